#include "steam/gsi.h"

#include "log/log.h"
#include "steam/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qox::steam {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the peer went away: nothing to tell it
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One read of at most 4096 bytes appended to buf: >0 bytes read, 0 end of stream, -1 error/time-out.
ssize_t read_piece(int fd, std::string& buf) {
    char piece[4096];
    for (;;) {
        ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) buf.append(piece, static_cast<std::size_t>(n));
        return n;
    }
}

struct GameEntry {
    std::uint32_t app_id;
    const char* cfg_folder;  // relative to the library's games folder, backslash-separated
};
constexpr GameEntry kGames[] = {
    {570, "dota 2 beta\\game\\dota\\cfg"},
    {730, "Counter-Strike Global Offensive\\game\\csgo\\cfg"},
};

fs::path join_backslashed(fs::path base, std::string_view rel) {
    while (!rel.empty()) {
        auto pos = rel.find('\\');
        auto part = rel.substr(0, pos);
        if (!part.empty()) base /= std::string(part);
        if (pos == std::string_view::npos) break;
        rel.remove_prefix(pos + 1);
    }
    return base;
}

// Create or replace the file; the system's error text on failure.
std::optional<std::string> write_file(const fs::path& p, std::string_view content) {
    // The file carries the run token: readable by its owner only (the games run as that user).
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno_text(errno);
    std::optional<std::string> err;
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno_text(errno);
            break;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && !err) err = errno_text(errno);
    return err;
}

}  // namespace

// ---- parsing ----

std::size_t find_head_end(std::string_view buf, std::size_t from) {
    if (buf.size() < 4) return std::string_view::npos;
    return buf.find("\r\n\r\n", from);
}

std::optional<std::uint64_t> parse_content_length(std::string_view head_bytes) {
    std::string head = utf8_lossy(head_bytes);
    for (char& c : head)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static constexpr std::string_view kName = "CONTENT-LENGTH:";
    std::string_view rest = head;
    for (;;) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, kName.size()) == kName) {
            std::string_view v = trim(line.substr(kName.size()));
            if (!v.empty() && v.front() == '+') v.remove_prefix(1);
            if (v.empty()) return std::nullopt;
            std::uint64_t n = 0;
            for (char c : v) {
                if (c < '0' || c > '9') return std::nullopt;
                std::uint64_t d = static_cast<std::uint64_t>(c - '0');
                if (n > (UINT64_MAX - d) / 10) return std::nullopt;
                n = n * 10 + d;
            }
            return n;
        }
        if (nl == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(nl + 1);
    }
}

bool token_matches(const json& body, std::string_view token) {
    if (!body.is_object()) return false;
    auto auth = body.find("auth");
    if (auth == body.end() || !auth->is_object()) return false;
    auto tok = auth->find("token");
    if (tok == auth->end() || !tok->is_string()) return false;
    return tok->get_ref<const std::string&>() == token;
}

bool accept_gsi_body(std::string_view body, std::string_view token, GsiState& state, Clock::time_point now) {
    json v = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded() || !token_matches(v, token)) return false;
    store_gsi_payload(state, v, now);
    return true;
}

// ---- receiver ----

std::variant<Fd, std::string> bind_gsi_listener(std::uint16_t first, int attempts) {
    std::string last = "no attempt";
    for (int i = 0; i < attempts; ++i) {
        int port = first + i;
        if (port > 65535) break;
        Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s) {
            last = errno_text(errno);
            continue;
        }
        int one = 1;
        // Lets a restart reuse a port whose old connections linger in TIME_WAIT; a live listener still refuses.
        ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 16) != 0) {
            last = errno_text(errno);
            continue;
        }
        return s;
    }
    return last;
}

std::string make_gsi_token() {
    std::uint64_t v[2] = {0, 0};
    auto* p = reinterpret_cast<unsigned char*>(v);
    std::size_t got = 0;
    while (got < sizeof v) {
        ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no randomness source: refusing beats a guessable token
        }
        got += static_cast<std::size_t>(n);
    }
    char out[33];
    std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(v[0]),
                  static_cast<unsigned long long>(v[1]));
    return out;
}

void serve_gsi_connection(Fd conn, std::string_view token, GsiState& state, const GsiReceiverOptions& opt) {
    timeval tv{};
    tv.tv_sec = opt.read_timeout.count() / 1000;
    tv.tv_usec = (opt.read_timeout.count() % 1000) * 1000;
    if (::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return;

    std::string buf;
    buf.reserve(8192);
    std::size_t head_end = std::string_view::npos;
    for (;;) {
        std::size_t before = buf.size();
        if (read_piece(conn.get(), buf) <= 0) return;  // error, time-out or end before the head: no answer
        if (buf.size() >= 4) {
            // Resume the search just before the new bytes: the first match is the same.
            head_end = find_head_end(buf, before >= 3 ? before - 3 : 0);
            if (head_end != std::string_view::npos) break;
            if (buf.size() > opt.limit) return;
        }
    }

    auto length = parse_content_length(std::string_view(buf).substr(0, head_end));
    if (length && *length <= opt.limit) {
        const std::size_t body_at = head_end + 4;
        const std::size_t want = body_at + static_cast<std::size_t>(*length);
        while (buf.size() < want) {
            ssize_t n = read_piece(conn.get(), buf);
            if (n < 0) return;  // error or time-out in the body: no answer
            if (n == 0) break;  // end of stream: use what arrived
        }
        std::string_view body = std::string_view(buf).substr(body_at, static_cast<std::size_t>(*length));
        accept_gsi_body(body, token, state, Clock::now());
    }
    write_all(conn.get(), kGsiAnswer);
}

void gsi_listener_loop(const Fd& listener, std::string_view token, GsiState& state, const std::atomic<bool>& stop,
                       const GsiReceiverOptions& opt) {
    while (!stop.load()) {
        pollfd p{listener.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(opt.stop_check.count()));
        if (r <= 0) continue;
        int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;  // accept errors are dropped
        serve_gsi_connection(Fd(c), token, state, opt);
    }
}

// ---- configuration files ----

std::optional<std::string> steam_path(const platform::vdf::SteamValues& steam) {
    auto v = steam.read("Software\\Valve\\Steam", "SteamPath");
    if (!v) return std::nullopt;
    auto text = platform::vdf::value_text(*v);
    if (!text || trim(*text).empty()) return std::nullopt;
    return text;
}

std::vector<std::string> library_paths_from_text(std::string_view text) {
    std::vector<std::string> out;
    static constexpr std::string_view kKey = "\"path\"";
    for (;;) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.substr(0, kKey.size()) == kKey) {
            std::string_view rest = trim(line.substr(kKey.size()));
            if (!rest.empty() && rest.front() == '"') {
                rest.remove_prefix(1);
                std::string_view raw = rest.substr(0, rest.find('"'));
                std::string value;
                for (std::size_t i = 0; i < raw.size(); ++i) {
                    value += raw[i];
                    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') ++i;
                }
                if (!value.empty()) out.push_back(std::move(value));
            }
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string gsi_config_text(std::uint16_t port, std::string_view token) {
    std::string s;
    s += "\"Qox\"\n{\n";
    s += "  \"uri\" \"http://127.0.0.1:" + std::to_string(port) + "/gsi\"\n";
    s += "  \"timeout\" \"5\"\n";
    s += "  \"buffer\" \"0.5\"\n";
    s += "  \"throttle\" \"1\"\n";
    s += "  \"heartbeat\" \"30\"\n";
    s += "  \"auth\"\n  {\n";
    s += "    \"token\" \"" + std::string(token) + "\"\n";
    s += "  }\n}\n";
    return s;
}

int write_gsi_configs(const platform::vdf::SteamValues& steam, std::uint16_t port, std::string_view token) {
    auto root = steam_path(steam);
    if (!root) return 0;
    auto text = platform::vdf::read_text_file(fs::path(*root) / "steamapps" / "libraryfolders.vdf");
    if (!text) return 0;

    std::vector<std::string> libraries{*root};
    for (auto& p : library_paths_from_text(*text)) libraries.push_back(std::move(p));

    const std::string content = gsi_config_text(port, token);
    int count = 0;
    for (const auto& lib : libraries) {
        for (const auto& game : kGames) {
            fs::path cfg = join_backslashed(fs::path(lib) / "steamapps" / "common", game.cfg_folder);
            std::error_code ec;
            auto st = fs::status(cfg, ec);
            if (ec || !fs::exists(st)) continue;  // this game is not in this library
            fs::path dir = cfg / "gamestate_integration";
            fs::create_directories(dir, ec);
            if (ec || !fs::is_directory(dir)) {
                log::warn(kGsiLogTarget, "[gsi] не создать " + dir.string() + ": пропускаю");
                continue;
            }
            if (auto err = write_file(dir / "qox.cfg", content)) {
                log::warn(kGsiLogTarget, "[gsi] не записать " + dir.string() + ": " + *err);
                continue;
            }
            ++count;
        }
    }
    return count;
}

// ---- the command ----

std::shared_ptr<std::atomic<bool>> gsi_stop_flag() {
    static auto flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
}

namespace {
std::atomic<bool> g_started{false};
}

std::optional<std::string> gsi_setup(const GsiSetupEnv& env) {
    std::atomic<bool>& started = env.started ? *env.started : g_started;
    if (started.exchange(true)) return std::nullopt;

    auto bound = bind_gsi_listener(env.first_port, env.attempts);
    if (auto* err = std::get_if<std::string>(&bound)) return "gsi: нет свободного порта: " + *err;
    Fd listener = std::move(std::get<Fd>(bound));

    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return "gsi: local_addr: " + errno_text(errno);  // listener closes here
    const std::uint16_t port = ntohs(a.sin_port);

    std::string token = make_gsi_token();

    int n = 0;
    if (env.steam) {
        n = write_gsi_configs(*env.steam, port, token);
    } else {
        platform::vdf::VdfSteamValues values(platform::vdf::SteamHome::from_environment());
        n = write_gsi_configs(values, port, token);
    }
    if (n == 0) log::info(kGsiLogTarget, "[gsi] игр с cfg не найдено — приёмник поднят впустую");

    GsiState* state = env.state ? env.state : &gsi_state();
    auto stop = env.stop ? env.stop : gsi_stop_flag();
    std::thread([listener = std::move(listener), token = std::move(token), state, stop, opt = env.receiver]() {
        gsi_listener_loop(listener, token, *state, *stop, opt);
    }).detach();

    log::info(kGsiLogTarget, "[gsi] приёмник на 127.0.0.1:" + std::to_string(port) + ", cfg записаны: " +
                                 std::to_string(n));
    return std::nullopt;
}

std::optional<std::string> gsi_setup() { return gsi_setup(GsiSetupEnv{}); }

}  // namespace qox::steam
