#pragma once
// The latest match details the games posted, one record for the whole process.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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

// A value counts while it is at most 59 whole seconds old.
bool is_fresh(Clock::time_point at, Clock::time_point now);

}  // namespace qox::steam
