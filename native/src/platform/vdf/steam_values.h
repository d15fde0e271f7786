#pragma once
// The Steam client's per-user values behind a typed-value interface shaped like the registry key
// "Software\Valve\Steam" it uses elsewhere. On Linux the values live in ~/.steam/registry.vdf.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qox::platform::vdf {

enum class ValueType { Sz, ExpandSz, MultiSz, Dword, DwordBigEndian, Qword, Binary };

struct Value {
    ValueType type;
    std::vector<std::uint8_t> data;

    static Value text(std::string_view s, ValueType t = ValueType::Sz);
    static Value dword(std::uint32_t v);  // little-endian, 4 bytes
};

class SteamValues {
public:
    virtual ~SteamValues() = default;
    // key: a backslash-separated path under the current user, e.g. "Software\Valve\Steam\Apps\570".
    // nullopt when the key or the value is missing.
    virtual std::optional<Value> read(std::string_view key, std::string_view name) const = 0;
};

// Text of a string-typed value, trailing NULs dropped; nullopt for any other type.
std::optional<std::string> value_text(const Value& v);

// The whole file as text (Steam's .vdf files); nullopt when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& p);

// Where Steam keeps its files under a home folder (injectable for tests).
struct SteamHome {
    std::filesystem::path home;

    static SteamHome from_environment();  // $HOME, else the password database
    // ~/.steam/registry.vdf (or the Flatpak one), the first that exists.
    std::optional<std::filesystem::path> registry_file() const;
    // ~/.steam/steam, ~/.steam/root, ~/.local/share/Steam, the Flatpak one: the first folder that exists.
    std::optional<std::filesystem::path> steam_root() const;
};

// Values read from registry.vdf at every call (the Steam client rewrites it while running).
// Numbers Steam keeps as registry DWORDs (RunningAppID, Running, ...) are typed Dword when they
// read as decimal 32-bit numbers; everything else is Sz. "SteamPath" falls back to the located
// Steam folder when the file does not carry it.
class VdfSteamValues final : public SteamValues {
public:
    explicit VdfSteamValues(SteamHome home) : home_(std::move(home)) {}
    std::optional<Value> read(std::string_view key, std::string_view name) const override;

private:
    SteamHome home_;
};

}  // namespace qox::platform::vdf
