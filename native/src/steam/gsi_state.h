#pragma once
// The latest match details the games posted, one record for the whole process.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qox::steam {

using Clock = std::chrono::steady_clock;

template <class T>
struct Stamped {
    T value;
    Clock::time_point at;
};

struct DotaPart {
    std::optional<std::string> match_id;
    std::optional<Stamped<std::string>> hero;
    std::optional<Stamped<std::uint32_t>> game_mode;
};

struct CsPart {
    std::optional<Stamped<std::string>> mode;
    std::optional<Stamped<std::uint64_t>> score_ct;
    std::optional<Stamped<std::uint64_t>> score_t;
};

struct GsiState {
    std::mutex mu;
    std::optional<DotaPart> dota;
    std::optional<CsPart> cs;
};

// The process-wide record, created on first use.
GsiState& gsi_state();

// Copies the fields of one accepted payload; values it does not carry keep their value and instant.
void store_gsi_payload(GsiState& state, const nlohmann::json& payload, Clock::time_point now);
inline void store_gsi_payload(const nlohmann::json& payload) { store_gsi_payload(gsi_state(), payload, Clock::now()); }

// The display name of a Dota 2 hero from its internal name ("npc_dota_hero_antimage" -> "Anti-Mage");
// nullopt for a name of another form.
std::optional<std::string> dota_hero_display_name(std::string_view internal);
// Dota 2 game modes: the number a payload's "DOTA_GAMEMODE_*" name stands for, and the label shown.
std::optional<std::uint32_t> dota_mode_code(std::string_view name);
const char* dota_mode_label(std::uint32_t code);
// Counter-Strike "map.mode" values as shown; nullptr for one not known.
const char* cs_mode_label(std::string_view mode);

// A value counts while it is at most 59 whole seconds old.
bool is_fresh(Clock::time_point at, Clock::time_point now);

}  // namespace qox::steam
