/*
 * Looks up a Steam registry value in the text file that holds it on Linux and hands it back as
 * typed bytes. A read goes from the home folder to the registry file, its text, the parsed tree
 * and then the node under Registry and HKCU; a step that fails leaves the result empty. Nothing is
 * kept between reads, so each one parses the file anew. SteamPath alone has a second source, the
 * Steam folder found on disk.
 */
#include "platform/vdf/steam_values.h"

#include "platform/vdf/vdf.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qox::platform::vdf {
namespace fs = std::filesystem;

// The bytes are stored as given, with no terminating NUL added; value_text only strips NULs that
// are there.
Value Value::text(std::string_view s, ValueType t) {
    return Value{t, std::vector<std::uint8_t>(s.begin(), s.end())};
}

// Shifting fixes the byte order whatever the host's own: 570 (0x23A) is stored as 3A 02 00 00.
Value Value::dword(std::uint32_t v) {
    return Value{ValueType::Dword,
                 {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                  static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}};
}

std::optional<std::string> value_text(const Value& v) {
    if (v.type != ValueType::Sz && v.type != ValueType::ExpandSz && v.type != ValueType::MultiSz)
        return std::nullopt;
    // Only NULs at the end are dropped, so those between the strings of a MultiSz stay in the
    // result.
    std::string s(v.data.begin(), v.data.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

SteamHome SteamHome::from_environment() {
    // An empty HOME counts as unset. If the password database has no answer either, home stays
    // empty and both lookups below return nullopt instead of probing relative paths.
    if (const char* h = std::getenv("HOME"); h && *h) return SteamHome{h};
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return SteamHome{pw->pw_dir};
    return SteamHome{};
}

std::optional<fs::path> SteamHome::registry_file() const {
    if (home.empty()) return std::nullopt;
    for (const fs::path& p : {home / ".steam" / "registry.vdf",
                              home / ".var/app/com.valvesoftware.Steam/.steam/registry.vdf"}) {
        // With an error_code, a path that cannot be examined counts as absent instead of throwing.
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

std::optional<fs::path> SteamHome::steam_root() const {
    if (home.empty()) return std::nullopt;
    for (const fs::path& p : {home / ".steam" / "steam", home / ".steam" / "root", home / ".local/share/Steam",
                              home / ".var/app/com.valvesoftware.Steam/.local/share/Steam"}) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            auto canon = fs::canonical(p, ec);
            // Links are resolved where possible; if that fails, the folder is still usable under
            // the path it was found by.
            return ec ? p : canon;
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_text_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets the fail bit on ss, not on the input, so it comes back as an empty string
    // and not as nullopt.
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

namespace {

constexpr std::array<std::string_view, 5> kDwordNames{"RunningAppID", "Running", "Updating", "Installed", "pid"};

bool is_dword_name(std::string_view name) {
    for (auto n : kDwordNames)
        if (iequals(n, name)) return true;
    return false;
}

std::vector<std::string_view> split_key(std::string_view key) {
    std::vector<std::string_view> parts;
    while (!key.empty()) {
        auto pos = key.find('\\');
        auto part = key.substr(0, pos);
        // Empty parts are skipped, so leading, doubled or trailing backslashes do not change the
        // path.
        if (!part.empty()) parts.push_back(part);
        // The last part has no backslash after it. Without this break, npos + 1 would wrap to 0,
        // nothing would be removed and the loop would not end.
        if (pos == std::string_view::npos) break;
        key.remove_prefix(pos + 1);
    }
    return parts;
}

}  // namespace

std::optional<Value> VdfSteamValues::read(std::string_view key, std::string_view name) const {
    std::optional<Value> found;
    if (auto file = home_.registry_file()) {
        if (auto text = read_text_file(*file)) {
            if (auto root = parse(*text)) {
                std::vector<std::string_view> path{"Registry", "HKCU"};
                for (auto p : split_key(key)) path.push_back(p);
                const Node* k = find_path(*root, path);
                // find_path may end on a leaf, which has no values under it, so only a block
                // counts as a key.
                if (k && k->block) {
                    const Node* v = find_child(*k, name);
                    if (v && !v->block) {
                        std::uint32_t n = 0;
                        const char* b = v->value.data();
                        const char* e = b + v->value.size();
                        auto r = std::from_chars(b, e, n);
                        // The whole text must be consumed: "570" becomes a Dword, while "12a"
                        // stops early, "-1" does not parse and "4294967296" is out of range, so
                        // these stay text.
                        if (is_dword_name(name) && !v->value.empty() && r.ec == std::errc() && r.ptr == e)
                            found = Value::dword(n);
                        else
                            found = Value::text(v->value);
                    }
                }
            }
        }
    }
    // Also reached when the file is absent or malformed, so SteamPath can be answered without it.
    if (!found && iequals(name, "SteamPath") && iequals(key, "Software\\Valve\\Steam")) {
        if (auto root = home_.steam_root()) found = Value::text(root->string());
    }
    return found;
}

}  // namespace qox::platform::vdf
