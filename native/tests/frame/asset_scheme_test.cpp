// The qox:// handler's answers (through the decompressed-once cache and the start-up warm-up) are
// exactly what the asset table serves.
#include "frame/asset_scheme.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>

using namespace qox;

namespace {

// Returns the packed form of s. The buffer starts at the encoder's worst-case size, and n then
// holds the real length, to which the string is cut.
std::string brotli(const std::string& s) {
  size_t n = BrotliEncoderMaxCompressedSize(s.size()) + 16;
  std::string out(n, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, s.size(), reinterpret_cast<const uint8_t*>(s.data()),
                                    &n, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// Names three files that the fixture stores and one, missing-Zz9.js, that it does not, so the
// warm-up also meets a name without an entry.
const char* kStartPage =
    "<!doctype html><html><head><script type=\"module\" crossorigin src=\"/assets/index-Ab1.js\"></script>"
    "<link rel=\"stylesheet\" href=\"/assets/index-Cd2.css\">"
    "<link rel=\"preload\" as=\"font\" crossorigin href=\"/assets/face-latin-400-Ef3.woff2\">"
    "<link rel=\"preload\" href=\"/assets/missing-Zz9.js\"></head><body></body></html>";

// Owns the strings behind the entries, whose pointers are not copies. The deque keeps its elements
// in place as it grows, and a Fixture must live as long as a table built on it.
struct Fixture {
  std::deque<std::string> store;
  std::vector<config::AssetEntry> entries;
  void add(const std::string& path, const std::string& packed) {
    store.push_back(path);
    const std::string& p = store.back();
    store.push_back(packed);
    const std::string& d = store.back();
    entries.push_back({p.c_str(), reinterpret_cast<const unsigned char*>(d.data()), d.size()});
  }
  Fixture() {
    add("/index.html", brotli(kStartPage));
    add("/assets/index-Ab1.js", brotli("console.log(1)"));
    add("/assets/index-Cd2.css", brotli("body{color:red}"));
    // The font body contains NUL bytes, so its first 8 bytes are given with a length; this also
    // makes the byte comparison below cover binary data.
    add("/assets/face-latin-400-Ef3.woff2", brotli(std::string("wOF2\0\1\0\0", 8) + std::string(5000, 'f')));
    // These bytes skip the encoder, so decoding them fails and the request falls back to the start
    // page.
    add("/assets/broken.js", "\x1b\xff\xff\xff not brotli at all");
    add("/terms.html", brotli("<html>terms</html>"));
    add("/big.bin", brotli(std::string(300000, 'z') + "end"));
    std::sort(entries.begin(), entries.end(), [](const config::AssetEntry& a, const config::AssetEntry& b) {
      return std::string_view(a.path) < b.path;
    });
  }
};

}  // namespace

// A name counts when it is the closed, quoted value of src= or href= and begins with /assets/.
// Quoted text, another attribute such as data-x, /logo.svg and a value without its closing quote
// are left out.
TEST(StartPageAssets, NamedFilesTable) {
  struct Case {
    std::string html;
    std::vector<std::string> want;
  } cases[] = {
      {kStartPage,
       {"/assets/index-Ab1.js", "/assets/missing-Zz9.js", "/assets/index-Cd2.css", "/assets/face-latin-400-Ef3.woff2"}},
      {"", {}},
      {"<p>\"/assets/quoted.js\" in text</p><a data-x=\"/assets/attr.js\">", {}},
      {"<img src=\"/logo.svg\"><script src=\"/assets/a.js\">", {"/assets/a.js"}},
      {"<link href=\"/assets/unterminated.css", {}},
  };
  for (const auto& c : cases) {
    auto got = frame::start_page_assets(c.html);
    // src= names first, then href= names, in page order within each
    std::vector<std::string> sorted_got = got, sorted_want = c.want;
    // Both lists are sorted, so the comparison fixes which names are found and how often, but not
    // their order.
    std::sort(sorted_got.begin(), sorted_got.end());
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(sorted_got, sorted_want) << c.html;
  }
}

// The expected answer comes from config::serve for each path, so the handler is held to the
// table's behaviour instead of a second list of results.
TEST(AssetSchemeHandler, AnswersAsTheTableServesBeforeAndAfterWarmUp) {
  Fixture f;
  config::AssetTable table(f.entries);
  const char* paths[] = {"/",          "/index.html",    "/assets/index-Ab1.js", "/assets/index-Cd2.css",
                         "/assets/face-latin-400-Ef3.woff2", "/terms",   "/no/such/page", "/big.bin",
                         "/assets/broken.js", "/assets/missing-Zz9.js"};
  // An ASSERT in this lambda returns from the lambda only; the later blocks of the test still run.
  // It therefore has to return void.
  auto check = [&](frame::AssetSchemeHandler& h, const char* when) {
    for (const char* p : paths) {
      for (int round = 0; round < 2; ++round) {  // the second answer comes from the cache
        auto want = config::serve(table, p);
        auto got = h.lookup(QByteArray(p));
        ASSERT_EQ(got.has_value(), want.has_value()) << when << " " << p;
        if (!want) continue;
        EXPECT_EQ(got->content_type.toStdString(), want->content_type) << when << " " << p;
        // Both strings are built with explicit bounds, so bytes after a NUL are compared as well.
        EXPECT_EQ(std::string(got->body.constData(), got->body.size()),
                  std::string(want->body.begin(), want->body.end()))
            << when << " " << p;
      }
    }
  };
  {
    // Each handler gets a block of its own and is destroyed before the next is made, while the
    // table outlives all of them.
    frame::AssetSchemeHandler cold(table);
    check(cold, "cold");
  }
  {
    frame::AssetSchemeHandler warm(table);
    warm.warm_up();
    check(warm, "during warm-up");  // the UI thread and the warm-up thread may decode the same file
  }
  {
    frame::AssetSchemeHandler warm(table);
    warm.warm_up();
    warm.warm_up();  // a second call starts nothing new
    check(warm, "warm");
  }
}

// An answer already handed out must keep its bytes when the same path is looked up again.
TEST(AssetSchemeHandler, ServedBytesStayWhenTheSameFileIsServedAgain) {
  Fixture f;
  config::AssetTable table(f.entries);
  frame::AssetSchemeHandler h(table);
  auto first = h.lookup("/assets/index-Ab1.js");
  ASSERT_TRUE(first);
  QByteArray kept = first->body;
  // Copying a QByteArray shares its buffer. Detaching gives kept its own bytes; otherwise a change
  // made in place to the first body would change the expected value too.
  kept.detach();
  auto second = h.lookup("/assets/index-Ab1.js");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, kept);
  EXPECT_EQ(first->body, kept);
}
