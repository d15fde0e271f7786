#pragma once
// Loopback redirect target for the Spotify sign-in: a short-lived listener on 127.0.0.1 that
// answers the browser's /callback and hands the query string to the page as "spotify://auth".
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qox::spotify_auth {

// Emits an event to the page; safe from any thread.
using EmitEvent = std::function<void(std::string event, nlohmann::json payload)>;

inline constexpr std::string_view kAuthEvent = "spotify://auth";

struct Timings {
    std::chrono::milliseconds listener{300'000};
    std::chrono::milliseconds connection{10'000};   // for a whole request, from accept to answer
    std::chrono::milliseconds accept_pause{200};    // how often an idle listener looks at its end
    std::chrono::milliseconds read_pause{50};       // unused: connections are polled
    std::chrono::milliseconds io_timeout{2'000};    // unused: connections are polled
};

// The 137-byte page and the two complete answers.
std::string_view answer_page();
std::string callback_answer();
inline constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kLineTooLongAnswer =
    "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHeadTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// From a buffer holding a complete head: the request line (before the first LF, lossily decoded,
// trimmed), nullopt when there is no LF.
std::optional<std::string> request_line_of(std::string_view buf);
// The query when the line is a GET for exactly /callback, nullopt otherwise.
std::optional<std::string> callback_query(std::string_view request_line);

// The current listener generation (process-wide).
std::uint64_t listener_generation();

// Makes every running listener stop at its next test (e.g. at exit); the next sign-in works as usual.
void stop_spotify_listeners();

// Command spotify_begin_auth: the listening port, or the failure text.
std::variant<std::uint16_t, std::string> spotify_begin_auth(EmitEvent emit, const Timings& timings = {});

}  // namespace qox::spotify_auth
