#include "spotify_auth/spotify_auth.h"

#include "steam/fd.h"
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

timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = ms.count() / 1000;
    tv.tv_usec = (ms.count() % 1000) * 1000;
    return tv;
}

// The connection is non-blocking: wait for room to write within the write time-out.
void write_all(int fd, std::string_view data, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // peer gone: dropped
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

struct Context {
    EmitEvent emit;
    Fd listener;
    std::uint64_t generation;
    Timings timings;
};

// True when the connection was the callback.
bool handle_spotify_callback(Context& ctx, Fd conn) {
    const auto deadline = SteadyClock::now() + ctx.timings.connection;
    timeval tv = to_timeval(ctx.timings.io_timeout);
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    std::string buf;
    buf.reserve(1024);
    for (;;) {
        if (SteadyClock::now() >= deadline) return false;
        char piece[1024];
        ssize_t n = ::recv(conn.get(), piece, sizeof piece, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                std::this_thread::sleep_for(ctx.timings.read_pause);
                continue;
            }
            return false;
        }
        if (n == 0) {
            if (buf.empty()) return false;
            break;
        }
        buf.append(piece, static_cast<std::size_t>(n));
        if (buf.size() >= 4 && buf.find("\r\n\r\n") != std::string::npos) break;
        if (buf.size() > 8192) return false;
    }

    auto line = request_line_of(buf);
    if (!line) return false;
    if (auto query = callback_query(*line)) {
        write_all(conn.get(), callback_answer(), ctx.timings.io_timeout);
        try {
            if (ctx.emit) ctx.emit(std::string(kAuthEvent), nlohmann::json(*query));
        } catch (...) {
            // a failing emit is dropped: the listener has done its part
        }
        return true;
    }
    write_all(conn.get(), kNotFoundAnswer, ctx.timings.io_timeout);
    return false;
}

void spotify_listener_thread(Context ctx) {
    const auto deadline = SteadyClock::now() + ctx.timings.listener;
    int flags = ::fcntl(ctx.listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(ctx.listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
    for (;;) {
        if (SteadyClock::now() >= deadline) break;
        if (g_generation.load() != ctx.generation) break;
        // Linux does not pass the listener's non-blocking mode on to accepted sockets: ask for it.
        int c = ::accept4(ctx.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
                std::this_thread::sleep_for(ctx.timings.accept_pause);
                continue;
            }
            break;
        }
        if (handle_spotify_callback(ctx, Fd(c))) break;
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
    if (line.substr(0, 13) != "GET /callback") return std::nullopt;
    auto q = line.find('?');
    if (q == std::string_view::npos) return std::string();
    std::string_view rest = line.substr(q + 1);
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
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 16) != 0)
        return "bind: " + errno_text(errno);
    socklen_t len = sizeof a;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return "local_addr: " + errno_text(errno);
    const std::uint16_t port = ntohs(a.sin_port);

    const std::uint64_t gen = g_generation.fetch_add(1) + 1;
    std::thread(spotify_listener_thread, Context{std::move(emit), std::move(s), gen, timings}).detach();
    return port;
}

}  // namespace qox::spotify_auth
