#include "steam/loopback.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qox::steam {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After an answer the rest of what the client sends is read and thrown away for a moment, so
// closing with unread bytes does not reset the connection before the client has read the answer.
constexpr std::chrono::milliseconds kDrainTime{1000};

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct Conn {
    Fd fd;
    std::string buf;
    SteadyClock::time_point accepted;
    SteadyClock::time_point deadline;
    bool draining = false;
    HeadScan head;
};

enum class Next { Keep, Close, Stop };

// Reads what is there and lets step judge it after every piece.
Next service(Conn& c, const RequestStep& step, const LoopbackOptions& opt) {
    Verdict v;
    bool at_eof = false;
    for (;;) {
        char piece[4096];
        ssize_t n = ::recv(c.fd.get(), piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::Keep;
        if (n < 0) return Next::Close;  // reset or other error: nobody to answer
        const bool eof = n == 0;
        if (c.draining) {
            if (eof) return Next::Close;
            continue;
        }
        if (!eof) {
            if (c.buf.size() + static_cast<std::size_t>(n) > opt.max_buffer) return Next::Close;
            c.buf.append(piece, static_cast<std::size_t>(n));
        }
        v = step(c.buf, eof, c.head);
        if (v.kind == Verdict::Drop) return Next::Close;
        if (v.kind == Verdict::More) {
            if (eof) return Next::Close;
            continue;
        }
        at_eof = eof;
        break;
    }
    std::string_view out = v.answer;
    while (!out.empty()) {
        ssize_t n = ::send(c.fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{c.fd.get(), POLLOUT, 0};
            if (::poll(&p, 1, 200) > 0) continue;
        }
        break;  // the peer is gone or does not read: it loses the rest
    }
    if (v.stop) return Next::Stop;
    if (at_eof) return Next::Close;
    ::shutdown(c.fd.get(), SHUT_WR);
    c.draining = true;
    c.buf.clear();
    c.buf.shrink_to_fit();
    c.deadline = std::min(c.deadline, SteadyClock::now() + kDrainTime);
    return Next::Keep;
}

// The bound asked for, within what the process may open (the engine needs most of it).
std::size_t connection_bound(std::size_t wanted) {
    rlimit r{};
    std::size_t cap = 64;
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) cap = std::max<std::size_t>(16, r.rlim_cur / 8);
    else if (::getrlimit(RLIMIT_NOFILE, &r) == 0) cap = wanted;
    return std::max<std::size_t>(1, std::min(wanted, cap));
}

int millis_until(SteadyClock::time_point t, SteadyClock::time_point now) {
    if (t <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

bool HeadScan::advance(std::string_view buf) {
    if (end != std::string_view::npos) return true;
    std::size_t from = scanned >= 3 ? scanned - 3 : 0;
    std::size_t at = buf.find("\r\n\r\n", from);
    scanned = buf.size();
    if (at == std::string_view::npos) return false;
    end = at;
    return true;
}

bool serve_loopback(const Fd& listener, const RequestStep& step, const LoopbackOptions& opt,
                    const std::function<bool()>& keep_going) {
    if (!set_nonblocking(listener.get())) return false;
    const std::size_t bound = connection_bound(opt.max_connections);
    // After running out of descriptors the listener rests a moment instead of spinning.
    SteadyClock::time_point rest_until{};
    std::vector<Conn> conns;
    std::vector<pollfd> fds;
    // The connection that gives way when all places are taken: one that is only draining, else
    // the longest-silent one past a short grace, else the longest-waiting one past the grace;
    // none while every one is younger (new clients then wait in the backlog).
    auto victim = [&](SteadyClock::time_point now) -> std::vector<Conn>::iterator {
        auto best = conns.end();
        int best_rank = 3;
        for (auto it = conns.begin(); it != conns.end(); ++it) {
            int rank = 3;
            if (it->draining) rank = 0;
            else if (it->buf.empty() && it->accepted + opt.idle_grace <= now) rank = 1;
            else if (it->accepted + opt.grace <= now) rank = 2;
            if (rank < best_rank || (rank == best_rank && rank < 3 && it->accepted < best->accepted)) {
                best = it;
                best_rank = rank;
            }
        }
        return best;
    };
    while (!keep_going || keep_going()) {
        auto now = SteadyClock::now();
        int wait = static_cast<int>(opt.tick.count());
        bool listen = (conns.size() < bound || victim(now) != conns.end()) && now >= rest_until;
        fds.clear();
        // While full, new clients wait in the backlog until a place can be made.
        fds.push_back({listener.get(), static_cast<short>(listen ? POLLIN : 0), 0});
        for (const auto& c : conns) {
            fds.push_back({c.fd.get(), POLLIN, 0});
            wait = std::min(wait, millis_until(c.deadline, now));
            if (!listen) wait = std::min(wait, millis_until(c.accepted + (c.buf.empty() ? opt.idle_grace : opt.grace), now));
        }
        if (now < rest_until) wait = std::min(wait, millis_until(rest_until, now));
        int r = ::poll(fds.data(), fds.size(), wait);
        if (r < 0 && errno != EINTR) return false;
        now = SteadyClock::now();

        // Existing connections first, so a flood of new ones cannot push out a request that is in.
        std::vector<bool> gone(conns.size(), false);
        for (std::size_t i = 0; i < conns.size(); ++i) {
            if (r > 0 && fds[i + 1].revents) {
                Next n = service(conns[i], step, opt);
                if (n == Next::Stop) return true;
                if (n == Next::Close) gone[i] = true;
            }
            if (!gone[i] && conns[i].deadline <= now) gone[i] = true;
        }
        std::size_t keep = 0;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            if (gone[i]) continue;
            if (keep != i) conns[keep] = std::move(conns[i]);  // never onto itself: that may empty the buffer
            ++keep;
        }
        conns.resize(keep);

        if (r > 0 && (fds[0].revents & POLLIN)) {
            for (int k = 0; k < 64; ++k) {
                if (conns.size() >= bound) {
                    auto v = victim(now);
                    if (v == conns.end()) break;
                    conns.erase(v);
                }
                int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        auto v = victim(now);
                        if (v != conns.end()) conns.erase(v);
                        rest_until = now + std::chrono::milliseconds(100);
                    }
                    break;  // nothing more waiting (or an aborted connection)
                }
                Conn c{Fd(fd), {}, now, now + opt.deadline, false, {}};
                // A client that sent its request with the connect is answered right away.
                Next n = service(c, step, opt);
                if (n == Next::Stop) return true;
                if (n == Next::Close) continue;
                conns.push_back(std::move(c));
            }
        }
    }
    return false;
}

void serve_one(Fd conn, const RequestStep& step, const LoopbackOptions& opt) {
    if (!set_nonblocking(conn.get())) return;
    auto now = SteadyClock::now();
    Conn c{std::move(conn), {}, now, now + opt.deadline, false, {}};
    for (;;) {
        now = SteadyClock::now();
        if (c.deadline <= now) return;
        pollfd p{c.fd.get(), POLLIN, 0};
        int r = ::poll(&p, 1, millis_until(c.deadline, now));
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        if (service(c, step, opt) != Next::Keep) return;
    }
}

}  // namespace qox::steam
