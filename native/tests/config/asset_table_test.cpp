/*
 * Packs short strings with brotli into an in-memory asset table, then checks which key answers a
 * request path, how packed bytes are unpacked and how a content type is chosen. The fixture owns
 * the strings and sorts its entries, a table is built over them, and the tests query that table or
 * call the free functions directly. A request that matches no readable asset gets the start page,
 * and the result is empty when that page is missing too. The entries hold raw pointers into the
 * fixture, so the fixture is declared before the table and outlives it.
 */
#include "config/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>

using namespace qox::config;

namespace {

// Packs one string at quality 9 with a 22-bit window; a failed encode is reported against the
// running test but does not stop it.
std::string brotli(const std::string& s) {
  size_t n = BrotliEncoderMaxCompressedSize(s.size()) + 16;
  std::string out(n, '\0');
  // n goes in as the buffer's capacity and comes back as the number of bytes written. The resize
  // below cuts the unused tail, which would otherwise follow the stream as trailing garbage.
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, s.size(), reinterpret_cast<const uint8_t*>(s.data()),
                                    &n, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// A small table: the start page, a hashed bundle, a page with an .html sibling, a folder index,
// a name with a space, a wasm module, a large file, and a corrupt stream.
struct Fixture {
  // A deque does not move its elements on push_back, so the pointers kept in entries stay valid.
  // In a growing vector, short strings held inline would move and leave those pointers dangling.
  std::deque<std::string> store;
  std::vector<AssetEntry> entries;
  void add(const std::string& path, const std::string& packed) {
    store.push_back(path);
    const std::string& p = store.back();
    store.push_back(packed);
    const std::string& d = store.back();
    // The size is passed along because packed data may contain zero bytes and cannot be measured
    // as a C string.
    entries.push_back({p.c_str(), reinterpret_cast<const unsigned char*>(d.data()), d.size()});
  }
  Fixture() {
    add("/index.html", brotli("<!doctype html><title>start</title>"));
    add("/assets/index-AbC123xy.js", brotli("console.log(1)"));
    add("/terms.html", brotli("<html>terms</html>"));
    add("/docs/index.html", brotli("<html>docs</html>"));
    add("/assets/my file.txt", brotli("spaced"));
    // The explicit length 8 is needed: the literal begins with a NUL, so the plain constructor
    // would yield an empty string.
    add("/assets/rnnoise-x.wasm", brotli(std::string("\0asm\1\0\0\0", 8)));
    add("/assets/broken.js", "\x1b\xff\xff\xff not brotli at all");
    add("/big.bin", brotli(std::string(300000, 'z') + "end"));
    // One side is turned into a string_view so that the text is compared; comparing the two char
    // pointers would order the entries by address.
    std::sort(entries.begin(), entries.end(),
              [](const AssetEntry& a, const AssetEntry& b) { return std::string_view(a.path) < b.path; });
  }
};

}  // namespace

// The returned path is the key that answered, so a fallback shows up as /index.html although the
// request succeeded. For example, /%2e%2e/%2e%2e/etc/passwd decodes to /../../etc/passwd, which is
// no key.
TEST(AssetServe, RequestPathsTable) {
  Fixture f;
  AssetTable table(f.entries);
  struct Case {
    const char* request;
    const char* served_key;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/assets/index-AbC123xy.js", "/assets/index-AbC123xy.js", "text/javascript"},
      {"/terms", "/terms.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/servers/42/channels/7", "/index.html", "text/html"},  // any single-page address shows the client
      {"/assets/my%20file.txt", "/assets/my file.txt", "text/plain"},
      {"/assets/rnnoise-x.wasm", "/assets/rnnoise-x.wasm", "application/wasm"},
      {"/assets/broken.js", "/index.html", "text/html"},  // a corrupt stream counts as missing
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"/assets/../terms.html", "/index.html", "text/html"},           // no path walking: a key or nothing
      {"/terms%00", "/index.html", "text/html"},                        // a NUL does not cut the name
      {"/terms.html%00.js", "/index.html", "text/html"},
      {"/assets/index-AbC123xy.js%", "/index.html", "text/html"},      // a stray percent sign
      {"/assets/index-AbC123xy.js%2", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto got = serve(table, c.request);
    ASSERT_TRUE(got) << c.request;
    EXPECT_EQ(got->path, c.served_key) << c.request;
    EXPECT_EQ(got->content_type, c.type) << c.request;
  }
}

// The inputs are 10000 letters, 10000 stray percent signs, 3400 encoded dots (10200 characters
// before decoding) and 10000 slashes.
TEST(AssetServe, VeryLongPathsShowTheStartPage) {
  Fixture f;
  AssetTable table(f.entries);
  for (const std::string& request : {"/" + std::string(10000, 'a'), "/" + std::string(10000, '%'),
                                     "/" + [] { std::string s; for (int i = 0; i < 3400; ++i) s += "%2e"; return s; }(),
                                     std::string(10000, '/')}) {
    auto got = serve(table, request);
    ASSERT_TRUE(got) << request.size();
    EXPECT_EQ(got->path, "/index.html");
  }
}

TEST(AssetServe, NotFoundOnlyWhenStartPageMissingToo) {
  Fixture f;
  // Erasing keeps the remaining entries in sorted order, so no second sort is needed.
  std::erase_if(f.entries, [](const AssetEntry& e) { return std::string_view(e.path) == "/index.html"; });
  AssetTable table(f.entries);
  EXPECT_FALSE(serve(table, "/nowhere"));
  EXPECT_TRUE(serve(table, "/terms"));
}

TEST(AssetTableGet, DecompressesAfreshAndIdentically) {
  Fixture f;
  AssetTable table(f.entries);
  auto a = table.get("/big.bin");
  auto b = table.get("/big.bin");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 300003u);
  EXPECT_EQ(*a, *b);
  // Both results are alive here, so different addresses prove that each call filled its own
  // buffer. The size is 300000 filler bytes plus the 3 of "end".
  EXPECT_NE(a->data(), b->data());
  EXPECT_EQ(std::string(a->end() - 3, a->end()), "end");
  EXPECT_FALSE(table.get("/assets/broken.js"));
  EXPECT_FALSE(table.get("index.html"));  // keys begin with "/"
}

// Cuts the stream to one byte, to half and to all but its last byte. Output decoded before the cut
// must not be returned as a shortened asset.
TEST(AssetTableGet, TruncatedStreamIsMissing) {
  std::string full = brotli(std::string(50000, 'q') + "tail");
  for (size_t cut : {size_t(1), full.size() / 2, full.size() - 1}) {
    std::string part = full.substr(0, cut);
    EXPECT_FALSE(brotli_decompress({reinterpret_cast<const unsigned char*>(part.data()), part.size()})) << cut;
  }
  // Trailing garbage after a complete stream is not a valid asset either.
  std::string extra = full + "xx";
  EXPECT_FALSE(brotli_decompress({reinterpret_cast<const unsigned char*>(extra.data()), extra.size()}));
}

// The extension is matched without regard to case and the bytes decide when there is none. A dot
// in a folder name, as in /dir.v2/noext, is not an extension, and unrecognised bytes give
// application/octet-stream.
TEST(ContentType, FromExtensionThenBytes) {
  auto bytes = [](const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  EXPECT_EQ(content_type_for("/a.JS", {}), "text/javascript");
  EXPECT_EQ(content_type_for("/manifest.webmanifest", {}), "application/manifest+json");
  EXPECT_EQ(content_type_for("/f/x.woff2", {}), "font/woff2");
  EXPECT_EQ(content_type_for("/s/join.wav", {}), "audio/wav");
  EXPECT_EQ(content_type_for("/noext", bytes("\x89PNG\r\n")), "image/png");
  EXPECT_EQ(content_type_for("/noext", bytes(std::string("\0asm", 4))), "application/wasm");
  EXPECT_EQ(content_type_for("/noext", bytes("  <!DOCTYPE html>")), "text/html");
  EXPECT_EQ(content_type_for("/dir.v2/noext", bytes("xyz")), "application/octet-stream");
}
