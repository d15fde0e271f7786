#pragma once
// Game-state integration: a loopback HTTP receiver for Dota 2 and Counter-Strike, and the qox.cfg
// files that point the games at it with a per-run token.
#include "platform/vdf/steam_values.h"
#include "steam/fd.h"
#include "steam/gsi_state.h"
#include "steam/loopback.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qox::steam {

inline constexpr std::string_view kGsiLogTarget = "qox_lib::steam::gsi";
inline constexpr std::uint16_t kGsiFirstPort = 48191;
inline constexpr int PORT_ATTEMPTS = 16;
inline constexpr std::size_t kGsiLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kGsiAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// ---- request parsing (pure) ----

// Offset of the first "\r\n\r\n" at or after `from`, or npos.
std::size_t find_head_end(std::string_view buf, std::size_t from = 0);
// The body length the head declares (head = the bytes before the blank line); nullopt when no
// usable Content-Length line is there.
std::optional<std::uint64_t> parse_content_length(std::string_view head);
// True when body."auth"."token" is a JSON string equal to token.
bool token_matches(const nlohmann::json& body, std::string_view token);
// Parses the body and stores it when the token matches; true when stored.
bool accept_gsi_body(std::string_view body, std::string_view token, GsiState& state, Clock::time_point now);

// ---- receiver ----

struct GsiReceiverOptions {
    std::chrono::milliseconds read_timeout{5000};  // for the whole request, from accept to answer
    std::size_t max_connections = 512;             // served at once
    std::size_t limit = kGsiLimit;                // head and declared body
    std::chrono::milliseconds stop_check{250};    // how often an idle receiver looks at its stop flag
};

// Binds 127.0.0.1 at the first free port of [first, first + attempts); the error text of the last
// attempt otherwise.
std::variant<Fd, std::string> bind_gsi_listener(std::uint16_t first = kGsiFirstPort, int attempts = PORT_ATTEMPTS);
std::string make_gsi_token();

// One request judged on the bytes so far: wait for more, drop without answer, or store and answer.
Verdict gsi_request_step(std::string_view buf, bool eof, HeadScan& head, std::string_view token, GsiState& state,
                         std::size_t limit);
// One connection: read, check, store, answer, close.
void serve_gsi_connection(Fd conn, std::string_view token, GsiState& state, const GsiReceiverOptions& opt);
// Serves connections, several at once, until stop is set.
void gsi_listener_loop(const Fd& listener, std::string_view token, GsiState& state, const std::atomic<bool>& stop,
                       const GsiReceiverOptions& opt);

// ---- configuration files ----

std::optional<std::string> steam_path(const platform::vdf::SteamValues& steam);
// Library folders from the text of libraryfolders.vdf, current ("0" { "path" ... }) or older
// ("1" "/path") form; only absolute paths; the Steam folder not included.
std::vector<std::string> library_paths_from_text(std::string_view text);
// The config for one game (570 or 730): its data blocks, the receiver's address and the token.
std::string gsi_config_text(std::uint32_t app_id, std::uint16_t port, std::string_view token);
// Where that game reads it in a library (following the game's appmanifest for its folder).
std::optional<std::filesystem::path> gsi_config_path(const std::filesystem::path& library, std::uint32_t app_id);
int write_gsi_configs(const platform::vdf::SteamValues& steam, std::uint16_t port, std::string_view token);

// ---- the command ----

struct GsiSetupEnv {
    const platform::vdf::SteamValues* steam = nullptr;  // nullptr: the current user's Steam files
    std::atomic<bool>* started = nullptr;               // nullptr: the process-wide flag
    GsiState* state = nullptr;                          // nullptr: the process-wide record; must outlive the thread
    std::shared_ptr<std::atomic<bool>> stop;            // nullptr: the process-wide stop flag
    std::uint16_t first_port = kGsiFirstPort;
    int attempts = PORT_ATTEMPTS;
    GsiReceiverOptions receiver;
};

// The process-wide flag that ends the receiver thread (set at exit if wanted; nothing else does).
std::shared_ptr<std::atomic<bool>> gsi_stop_flag();

// Command gsi_setup: nullopt resolves null; a text is the failure.
std::optional<std::string> gsi_setup(const GsiSetupEnv& env);
std::optional<std::string> gsi_setup();

}  // namespace qox::steam
