/*
 * Finds the game the Steam client is running and describes it as JSON. probe_steam_game reads the
 * running app id and then that app's name from the Steam values, and steam_status_text adds a line
 * built from the still fresh entries of the game-state record. A missing id or name means no game,
 * while a missing status only leaves details null.
 */
#include "steam/probe.h"

#include "steam/text.h"

namespace qox::steam {
namespace {

constexpr std::string_view kJoiner = " · ";

// The separator appears only between two present parts; one part stands alone, and none gives
// nullopt.
std::optional<std::string> join(std::optional<std::string> a, std::optional<std::string> b) {
    if (a && b) return *a + std::string(kJoiner) + *b;
    if (a) return a;
    return b;
}

// Assembles the id by hand for either byte order: 570 is 0x023A, so a Dword holds 3A 02 00 00 and
// a DwordBigEndian 00 00 02 3A. The top byte is cast before its shift so that 0x80 or more does
// not run into the sign bit of int.
std::optional<std::uint32_t> running_app_id(const platform::vdf::Value& v) {
    using platform::vdf::ValueType;
    if (v.data.size() != 4) return std::nullopt;
    const auto& d = v.data;
    if (v.type == ValueType::Dword) return d[0] | d[1] << 8 | d[2] << 16 | static_cast<std::uint32_t>(d[3]) << 24;
    if (v.type == ValueType::DwordBigEndian)
        return d[3] | d[2] << 8 | d[1] << 16 | static_cast<std::uint32_t>(d[0]) << 24;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> steam_status_text(GsiState& state, std::uint32_t app_id, Clock::time_point now) {
    // Values are copied into the result while the lock is held, so nothing returned refers to the
    // shared record.
    std::lock_guard lock(state.mu);
    if (app_id == 570) {
        if (!state.dota) return std::nullopt;
        const DotaPart& d = *state.dota;
        std::optional<std::string> hero, mode;
        if (d.hero && is_fresh(d.hero->at, now)) hero = d.hero->value;
        if (d.game_mode && is_fresh(d.game_mode->at, now))
            if (const char* n = dota_mode_label(d.game_mode->value)) mode = n;
        return join(hero, mode);
    }
    if (app_id == 730) {
        if (!state.cs) return std::nullopt;
        const CsPart& c = *state.cs;
        std::optional<std::string> score, mode;
        if (c.mode && is_fresh(c.mode->at, now))
            if (const char* l = cs_mode_label(c.mode->value)) mode = l;
        // Both scores must be fresh, since one old half would show a false result.
        // Counter-terrorists come first: 7 and 5 give "7:5".
        if (c.score_ct && c.score_t && is_fresh(c.score_ct->at, now) && is_fresh(c.score_t->at, now))
            score = "Счёт " + std::to_string(c.score_ct->value) + ":" + std::to_string(c.score_t->value);
        return join(score, mode);
    }
    return std::nullopt;
}

std::optional<std::string> steam_status_text(std::uint32_t app_id) {
    return steam_status_text(gsi_state(), app_id, Clock::now());
}

std::optional<SteamGame> probe_steam_game(const platform::vdf::SteamValues& steam, GsiState& state,
                                          Clock::time_point now) {
    auto raw = steam.read("Software\\Valve\\Steam", "RunningAppID");
    if (!raw) return std::nullopt;
    auto id = running_app_id(*raw);
    // Id 0 counts as no game running.
    if (!id || *id == 0) return std::nullopt;
    auto name_value = steam.read("Software\\Valve\\Steam\\Apps\\" + std::to_string(*id), "Name");
    if (!name_value) return std::nullopt;
    auto name = platform::vdf::value_text(*name_value);
    // trim serves only to reject a blank name; the name returned keeps its outer spaces.
    if (!name || trim(*name).empty()) return std::nullopt;
    // registry.vdf is written by Steam in whatever bytes the game's name had: the answer is UTF-8.
    return SteamGame{*id, utf8_lossy(*name), steam_status_text(state, *id, now)};
}

nlohmann::json steam_game_json(const std::optional<SteamGame>& game) {
    if (!game) return nullptr;
    nlohmann::json j = nlohmann::json::object();
    j["appId"] = game->app_id;
    j["name"] = game->name;
    j["details"] = game->details ? nlohmann::json(*game->details) : nlohmann::json(nullptr);
    return j;
}

std::string serialize_steam_game(const std::optional<SteamGame>& game) {
    if (!game) return "null";
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["appId"] = game->app_id;
    j["name"] = game->name;
    j["details"] = game->details ? nlohmann::ordered_json(*game->details) : nlohmann::ordered_json(nullptr);
    // dump throws on invalid UTF-8 by default, so the name has to be converted beforehand, as
    // probe_steam_game does.
    return j.dump();
}

nlohmann::json steam_game(const platform::vdf::SteamValues& steam) {
    return steam_game_json(probe_steam_game(steam, gsi_state(), Clock::now()));
}

nlohmann::json steam_game() {
    platform::vdf::VdfSteamValues values(platform::vdf::SteamHome::from_environment());
    return steam_game(values);
}

}  // namespace qox::steam
