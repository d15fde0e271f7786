/*
 * Turns a request path into decompressed bytes with a content type, reading from a sorted table of
 * Brotli streams. serve decodes the path and tries several keys in turn; each try goes through
 * AssetTable::get, which hands the stream it finds to brotli_decompress, and the first hit is
 * typed by content_type_for. Nothing is cached here, so each hit costs a full decompression. A
 * corrupt stream and an unknown key look alike to serve, which moves on to its next candidate in
 * both cases.
 */
#include "config/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qox::config {

// The span is stored without copying the entries, so the array behind it must outlive the table;
// the script hashes are owned.
AssetTable::AssetTable(std::span<const AssetEntry> entries, std::vector<std::string> script_hashes)
    : entries_(entries), script_hashes_(std::move(script_hashes)) {}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> in) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  // Output starts at the compressed length and grows; input and output pass in 4 KiB windows.
  constexpr std::size_t kWindow = 4096;
  std::vector<std::uint8_t> out;
  out.reserve(std::max<std::size_t>(in.size(), 1));
  std::uint8_t buf[kWindow];
  std::size_t pos = 0;
  // Each pass offers the next unread input, so 10000 bytes enter as 4096, 4096 and 1808. Running
  // out of input before the decoder reports success means a truncated stream; empty input ends
  // that way on the first pass.
  for (;;) {
    std::size_t chunk = std::min(kWindow, in.size() - pos);
    const std::uint8_t* next_in = in.data() + pos;
    std::size_t avail_in = chunk;
    BrotliDecoderResult r;
    // One input window can expand to many output windows, so buf is emptied into out and offered
    // again until the decoder stops asking for room. next_in and avail_in carry over between these
    // calls.
    do {
      std::uint8_t* next_out = buf;
      std::size_t avail_out = kWindow;
      r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), buf, buf + (kWindow - avail_out));
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    pos += chunk - avail_in;
    // Bytes left over after the end of the stream make the whole input invalid.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return pos == in.size() ? std::optional(std::move(out)) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // NEEDS_MORE_INPUT
    if (pos >= in.size()) return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return std::string_view(e.path) < k; });
  // lower_bound gives the first path not below the key, so an absent key lands on a neighbour or
  // on the end.
  if (it == entries_.end() || std::string_view(it->path) != key) return std::nullopt;
  return brotli_decompress({it->data, it->size});
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape is decoded only when both digits are present and valid: "%20" gives 2 * 16 + 0 =
    // 32, a space, while "%2" at the end or "%zz" is copied as it stands.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> b) {
  std::string_view p = path;
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  auto dot = p.rfind('.');
  std::string ext;
  // A dot counts only in the last path segment: "/v1.2/app" has no extension and is typed by its
  // bytes.
  if (dot != std::string_view::npos && p.find('/', dot) == std::string_view::npos) {
    ext = std::string(p.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static const struct { const char* ext; const char* type; } kByExt[] = {
      {"html", "text/html"}, {"htm", "text/html"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"}, {"json", "application/json"}, {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"wasm", "application/wasm"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"}, {"txt", "text/plain"}, {"map", "application/json"},
  };
  for (const auto& e : kByExt)
    if (ext == e.ext) return e.type;
  auto starts = [&](std::initializer_list<std::uint8_t> sig) {
    return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
  };
  if (starts({0x89, 'P', 'N', 'G'})) return "image/png";
  if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts({'G', 'I', 'F', '8'})) return "image/gif";
  if (starts({0x00, 'a', 's', 'm'})) return "application/wasm";
  if (starts({'w', 'O', 'F', '2'})) return "font/woff2";
  if (starts({'w', 'O', 'F', 'F'})) return "font/woff";
  // RIFF is a container shared by several formats; bytes 8 to 11 name the kind, hence the need for
  // 12 bytes before memcmp.
  if (b.size() >= 12 && starts({'R', 'I', 'F', 'F'}) && std::memcmp(b.data() + 8, "WAVE", 4) == 0) return "audio/wav";
  if (b.size() >= 12 && starts({'R', 'I', 'F', 'F'}) && std::memcmp(b.data() + 8, "WEBP", 4) == 0) return "image/webp";
  std::string_view head(reinterpret_cast<const char*>(b.data()), std::min<std::size_t>(b.size(), 256));
  auto first = head.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos) {
    auto h = head.substr(first);
    // Fifteen characters cover the longest prefix tested, "<!doctype html" with 14, and
    // lower-casing makes the markup tests ignore case.
    std::string low(h.substr(0, 15));
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low.starts_with("<!doctype html") || low.starts_with("<html")) return "text/html";
    if (low.starts_with("<svg") || low.starts_with("<?xml")) return "image/svg+xml";
    if (h.starts_with("{") || h.starts_with("[")) return "application/json";
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve(const AssetTable& table, std::string_view request_path) {
  std::string path = percent_decode(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // "/about" tries "/about", "/about.html", "/about/index.html" and "/index.html", so an unknown
  // path is answered with the start page.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& c : candidates) {
    std::string key = "/" + c;
    if (auto body = table.get(key)) {
      // The type comes from the key that answered, not from the request. Braced initialisers run
      // left to right, so content_type_for reads the body before it is moved out.
      ServedAsset a{key, content_type_for(key, *body), std::move(*body)};
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace qox::config
