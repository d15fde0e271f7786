#pragma once
// Which game the Steam client runs now, with a one-line match status from the game-state record.
#include "platform/vdf/steam_values.h"
#include "steam/gsi_state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qox::steam {

struct SteamGame {
    std::uint32_t app_id;
    std::string name;
    std::optional<std::string> details;
};

std::optional<std::string> steam_status_text(GsiState& state, std::uint32_t app_id, Clock::time_point now);
std::optional<std::string> steam_status_text(std::uint32_t app_id);

std::optional<SteamGame> probe_steam_game(const platform::vdf::SteamValues& steam, GsiState& state,
                                          Clock::time_point now);

// {"appId","name","details"} in that order, or null. The value form loses the key order (the
// command bridge's JSON sorts keys); the text form keeps it.
nlohmann::json steam_game_json(const std::optional<SteamGame>& game);
std::string serialize_steam_game(const std::optional<SteamGame>& game);

// Command steam_game: never fails.
nlohmann::json steam_game(const platform::vdf::SteamValues& steam);
nlohmann::json steam_game();

}  // namespace qox::steam
