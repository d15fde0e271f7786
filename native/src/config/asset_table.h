#pragma once
// The embedded web client: one Brotli stream per file, keyed by URL path ("/index.html").
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qox::config {

struct AssetEntry {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};

// The table the build generated from web/dist (sorted by path).
std::span<const AssetEntry> embedded_asset_entries();

class AssetTable {
 public:
  // Entries must be sorted by path.
  explicit AssetTable(std::span<const AssetEntry> entries, std::vector<std::string> script_hashes = {});

  // Decompressed bytes, afresh on every call; nothing when the key is unknown or its stream is corrupt.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }

 private:
  std::span<const AssetEntry> entries_;
  std::vector<std::string> script_hashes_;
};

struct ServedAsset {
  std::string path;  // the key that answered, e.g. "/index.html"
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// Serving of the main window's local origin: percent-decode, drop the leading "/", empty means
// "index.html"; on a miss try path + ".html", path + "/index.html", then "index.html".
std::optional<ServedAsset> serve(const AssetTable& table, std::string_view request_path);

std::string percent_decode(std::string_view in);
// From the extension first, else from the leading bytes.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

// Brotli stream → bytes; nothing when the stream is corrupt or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> in);

}  // namespace qox::config
