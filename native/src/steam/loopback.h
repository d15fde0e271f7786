#pragma once
// A small loopback HTTP server loop shared by the game-state receiver and the Spotify sign-in
// listener: many connections at once within a bound, each with one deadline for its whole
// request, so a slow or silent local client cannot hold up the others.
#include "steam/fd.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qox::steam {

// What to do with a connection after new bytes (or the end of its stream) arrived.
struct Verdict {
    enum Kind { More, Drop, Answer } kind = More;
    std::string answer;  // for Answer
    bool stop = false;   // for Answer: end the loop once it is sent
    static Verdict more() { return {}; }
    static Verdict drop() { return {Drop, {}, false}; }
    static Verdict reply(std::string a, bool stop = false) { return {Answer, std::move(a), stop}; }
};

// Where the request head ends in the connection's bytes, kept between calls so a client that
// trickles bytes is not searched from the start each time.
struct HeadScan {
    std::size_t scanned = 0;                      // no blank line before this offset
    std::size_t end = std::string_view::npos;     // offset of the "\r\n\r\n", once found
    // Searches the bytes not looked at yet; true once the head is complete.
    bool advance(std::string_view buf);
};

// buf holds every byte the client sent so far; eof: the client has closed its side.
using RequestStep = std::function<Verdict(std::string_view buf, bool eof, HeadScan& head)>;

struct LoopbackOptions {
    std::chrono::milliseconds deadline{5000};    // from accept to the answer
    std::size_t max_connections = 512;           // served at once (fewer when descriptors are few);
                                                 // beyond it one gives way:
    std::chrono::milliseconds idle_grace{250};   // ... a silent one after this long
    std::chrono::milliseconds grace{500};        // ... one with a partial request after this long
    std::chrono::milliseconds tick{250};         // how often keep_going is asked when idle
    std::size_t max_buffer = 1 << 20;            // bytes kept per connection; more is a Drop
};

// Serves the (already listening) socket until keep_going() says no or an answer asks to stop.
// Returns true when it ended through such an answer.
bool serve_loopback(const Fd& listener, const RequestStep& step, const LoopbackOptions& opt,
                    const std::function<bool()>& keep_going);

// One connection served to its end on the calling thread (used where a single peer is known).
void serve_one(Fd conn, const RequestStep& step, const LoopbackOptions& opt);

}  // namespace qox::steam
