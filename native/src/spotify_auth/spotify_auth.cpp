#include "spotify_auth/spotify_auth.h"

#include "steam/fd.h"
#include "steam/loopback.h"
#include "steam/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qox::spotify_auth {
namespace {

using Fd = qox::steam::Fd;
using SteadyClock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_generation{0};

constexpr std::string_view kPage =
    "<!doctype html><meta charset=\"utf-8\"><h3>Готово — вернитесь в Qox</h3><p>Это окно можно закрыть.</p>";

std::string errno_text(int e) { return std::strerror(e); }

constexpr std::size_t kHeadLimit = 8192;

struct Context {
    EmitEvent emit;
    Fd listener;
    std::uint64_t generation;
    Timings timings;
};

qox::steam::Verdict callback_step(std::string_view buf, bool eof, qox::steam::HeadScan& head,
                                  std::optional<std::string>& query) {
    using qox::steam::Verdict;
    if (!head.advance(buf)) {
        if (buf.size() > kHeadLimit) {
            const bool line_ends = buf.substr(0, kHeadLimit).find('\n') != std::string_view::npos;
            return Verdict::reply(std::string(line_ends ? kHeadTooLargeAnswer : kLineTooLongAnswer));
        }
        // A client that closes after its request line (no blank line) is still answered.
        if (!eof || buf.empty()) return eof ? Verdict::drop() : Verdict::more();
    }
    auto line = request_line_of(buf);
    if (!line) return Verdict::drop();
    if (auto q = callback_query(*line)) {
        query = std::move(q);
        return Verdict::reply(callback_answer(), /*stop=*/true);
    }
    return Verdict::reply(std::string(kNotFoundAnswer));
}

void spotify_listener_thread(Context ctx) {
    const auto deadline = SteadyClock::now() + ctx.timings.listener;
    qox::steam::LoopbackOptions opt;
    opt.deadline = ctx.timings.connection;
    opt.tick = ctx.timings.accept_pause;
    opt.max_buffer = kHeadLimit * 2;
    std::optional<std::string> query;
    const bool done = qox::steam::serve_loopback(
        ctx.listener,
        [&](std::string_view buf, bool eof, qox::steam::HeadScan& head) { return callback_step(buf, eof, head, query); },
        opt, [&] { return SteadyClock::now() < deadline && g_generation.load() == ctx.generation; });
    if (!done || !query) return;
    ctx.listener.reset();  // the sign-in has its answer: later connections are refused
    try {
        if (ctx.emit) ctx.emit(std::string(kAuthEvent), nlohmann::json(*query));
    } catch (...) {
        // a failing emit is dropped: the listener has done its part
    }
}

}  // namespace

std::string_view answer_page() { return kPage; }

std::string callback_answer() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(kPage.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kPage);
}

std::optional<std::string> request_line_of(std::string_view buf) {
    auto nl = buf.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string line = qox::steam::utf8_lossy(buf.substr(0, nl));
    return std::string(qox::steam::trim(line));
}

std::optional<std::string> callback_query(std::string_view line) {
    static constexpr std::string_view kStart = "GET /callback";
    if (line.substr(0, kStart.size()) != kStart) return std::nullopt;
    std::string_view rest = line.substr(kStart.size());
    // The path is exactly /callback: "/callbackevil" or "/callback/x" are other paths.
    if (rest.empty()) return std::string();
    if (rest.front() == ' ') return std::string();
    if (rest.front() != '?') return std::nullopt;
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find(' ')));
}

std::uint64_t listener_generation() { return g_generation.load(); }

void stop_spotify_listeners() { g_generation.fetch_add(1); }

std::variant<std::uint16_t, std::string> spotify_begin_auth(EmitEvent emit, const Timings& timings) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return "bind: " + errno_text(errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), SOMAXCONN) != 0)
        return "bind: " + errno_text(errno);
    socklen_t len = sizeof a;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return "local_addr: " + errno_text(errno);
    const std::uint16_t port = ntohs(a.sin_port);

    const std::uint64_t gen = g_generation.fetch_add(1) + 1;
    std::thread(spotify_listener_thread, Context{std::move(emit), std::move(s), gen, timings}).detach();
    return port;
}

}  // namespace qox::spotify_auth
