#include "steam/gsi.h"

#include "log/log.h"
#include "platform/vdf/vdf.h"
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

struct GameEntry {
    std::uint32_t app_id;
    const char* install_dir;  // the usual folder under steamapps/common when no manifest names one
    const char* cfg_folder;   // the game's cfg folder inside its install folder, backslash-separated
    const char* cfg_subdir;   // where in it the game looks for gamestate_integration_*.cfg ("" = cfg itself)
    const char* data;         // the data blocks the receiver reads, as the game's config names them
};
constexpr GameEntry kGames[] = {
    // Dota 2 reads cfg/gamestate_integration/gamestate_integration_*.cfg.
    {570, "dota 2 beta", "game\\dota\\cfg", "gamestate_integration",
     "    \"provider\" \"1\"\n    \"map\" \"1\"\n    \"player\" \"1\"\n    \"hero\" \"1\"\n"},
    // Counter-Strike reads cfg/gamestate_integration_*.cfg.
    {730, "Counter-Strike Global Offensive", "game\\csgo\\cfg", "",
     "    \"provider\" \"1\"\n    \"map\" \"1\"\n    \"round\" \"1\"\n    \"player_id\" \"1\"\n"
     "    \"player_state\" \"1\"\n"},
};
constexpr std::string_view kCfgName = "gamestate_integration_qox.cfg";

const GameEntry* game_entry(std::uint32_t app_id) {
    for (const auto& g : kGames)
        if (g.app_id == app_id) return &g;
    return nullptr;
}

// The install folder the game's manifest in this library names, when it is a plain folder name.
std::string install_dir_of(const fs::path& steamapps, const GameEntry& game) {
    auto text = platform::vdf::read_text_file(steamapps / ("appmanifest_" + std::to_string(game.app_id) + ".acf"));
    if (text) {
        if (auto root = platform::vdf::parse(*text)) {
            if (const auto* dir = platform::vdf::find_path(*root, {"AppState", "installdir"}); dir && !dir->block) {
                const std::string& d = dir->value;
                if (!d.empty() && d != "." && d != ".." && d.find('/') == std::string::npos &&
                    d.find('\\') == std::string::npos && d.find('\0') == std::string::npos)
                    return d;
            }
        }
    }
    return game.install_dir;
}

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
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), SOMAXCONN) != 0) {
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

Verdict gsi_request_step(std::string_view buf, bool eof, HeadScan& head, std::string_view token, GsiState& state,
                         std::size_t limit) {
    if (!head.advance(buf)) {
        if (eof || buf.size() > limit) return Verdict::drop();  // no complete head: no answer
        return Verdict::more();
    }
    auto length = parse_content_length(buf.substr(0, head.end));
    if (length && *length <= limit) {
        const std::size_t body_at = head.end + 4;
        const std::size_t want = body_at + static_cast<std::size_t>(*length);
        if (buf.size() < want && !eof) return Verdict::more();
        // At the end of the stream what arrived is used.
        std::string_view body = buf.substr(body_at, static_cast<std::size_t>(*length));
        accept_gsi_body(body, token, state, Clock::now());
    }
    return Verdict::reply(std::string(kGsiAnswer));
}

namespace {
LoopbackOptions loopback_options(const GsiReceiverOptions& opt) {
    LoopbackOptions o;
    o.deadline = opt.read_timeout;
    o.max_connections = opt.max_connections;
    o.tick = opt.stop_check;
    o.max_buffer = opt.limit * 2 + 8192;  // head and body, each up to the limit
    return o;
}
}  // namespace

void serve_gsi_connection(Fd conn, std::string_view token, GsiState& state, const GsiReceiverOptions& opt) {
    const std::size_t limit = opt.limit;
    serve_one(
        std::move(conn),
        [&](std::string_view buf, bool eof, HeadScan& head) {
            return gsi_request_step(buf, eof, head, token, state, limit);
        },
        loopback_options(opt));
}

void gsi_listener_loop(const Fd& listener, std::string_view token, GsiState& state, const std::atomic<bool>& stop,
                       const GsiReceiverOptions& opt) {
    const std::size_t limit = opt.limit;
    serve_loopback(
        listener,
        [&](std::string_view buf, bool eof, HeadScan& head) {
            return gsi_request_step(buf, eof, head, token, state, limit);
        },
        loopback_options(opt), [&] { return !stop.load(); });
}

// ---- configuration files ----

std::optional<std::string> steam_path(const platform::vdf::SteamValues& steam) {
    auto v = steam.read("Software\\Valve\\Steam", "SteamPath");
    if (!v) return std::nullopt;
    auto text = platform::vdf::value_text(*v);
    if (!text || trim(*text).empty()) return std::nullopt;
    return text;
}

namespace {
// The line-by-line reading of "path" lines, for a file the KeyValues reader refuses.
std::vector<std::string> path_lines(std::string_view text) {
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

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
}  // namespace

std::vector<std::string> library_paths_from_text(std::string_view text) {
    std::vector<std::string> found;
    if (auto root = platform::vdf::parse(text)) {
        const platform::vdf::Node* list = platform::vdf::find_child(*root, "libraryfolders");
        if (list && list->block) {
            for (const auto& entry : list->children) {
                if (!all_digits(entry.key)) continue;  // TimeNextStatsReport, ContentStatsID, ...
                if (entry.block) {
                    // Current form: "0" { "path" "..." "label" "" "apps" { ... } }
                    if (const auto* p = platform::vdf::find_child(entry, "path"); p && !p->block) found.push_back(p->value);
                } else {
                    // Older form: "1" "/path/to/library"
                    found.push_back(entry.value);
                }
            }
        }
    } else {
        found = path_lines(text);
    }
    // Only absolute folders: a relative one would land under whatever the working folder is.
    std::vector<std::string> out;
    for (auto& p : found)
        if (!p.empty() && p.front() == '/' && p.find('\0') == std::string::npos) out.push_back(std::move(p));
    return out;
}

std::string gsi_config_text(std::uint32_t app_id, std::uint16_t port, std::string_view token) {
    const GameEntry* game = game_entry(app_id);
    std::string s;
    s += "\"Qox\"\n{\n";
    s += "  \"uri\" \"http://127.0.0.1:" + std::to_string(port) + "/gsi\"\n";
    s += "  \"timeout\" \"5.0\"\n";
    s += "  \"buffer\" \"0.5\"\n";
    s += "  \"throttle\" \"1.0\"\n";
    s += "  \"heartbeat\" \"30.0\"\n";
    s += "  \"data\"\n  {\n";
    if (game) s += game->data;
    s += "  }\n";
    s += "  \"auth\"\n  {\n";
    s += "    \"token\" \"" + std::string(token) + "\"\n";
    s += "  }\n}\n";
    return s;
}

std::optional<fs::path> gsi_config_path(const fs::path& library, std::uint32_t app_id) {
    const GameEntry* game = game_entry(app_id);
    if (!game) return std::nullopt;
    const fs::path steamapps = library / "steamapps";
    fs::path cfg = join_backslashed(steamapps / "common" / install_dir_of(steamapps, *game), game->cfg_folder);
    if (*game->cfg_subdir) cfg /= game->cfg_subdir;
    return cfg / std::string(kCfgName);
}

int write_gsi_configs(const platform::vdf::SteamValues& steam, std::uint16_t port, std::string_view token) {
    auto root = steam_path(steam);
    if (!root) return 0;
    auto text = platform::vdf::read_text_file(fs::path(*root) / "steamapps" / "libraryfolders.vdf");
    if (!text) return 0;

    std::vector<std::string> libraries{*root};
    for (auto& p : library_paths_from_text(*text)) libraries.push_back(std::move(p));

    int count = 0;
    for (const auto& lib : libraries) {
        for (const auto& game : kGames) {
            const fs::path file = *gsi_config_path(fs::path(lib), game.app_id);
            const fs::path dir = file.parent_path();
            const fs::path cfg = *game.cfg_subdir ? dir.parent_path() : dir;
            std::error_code ec;
            auto st = fs::status(cfg, ec);
            if (ec || !fs::exists(st)) continue;  // this game is not in this library
            // An earlier version wrote here under a name the games never read.
            const fs::path old = cfg / "gamestate_integration" / "qox.cfg";
            if (fs::is_regular_file(fs::symlink_status(old, ec))) fs::remove(old, ec);
            if (*game.cfg_subdir) {
                fs::create_directories(dir, ec);
                if (ec || !fs::is_directory(dir)) {
                    log::warn(kGsiLogTarget, "[gsi] не создать " + dir.string() + ": пропускаю");
                    continue;
                }
            }
            if (auto err = write_file(file, gsi_config_text(game.app_id, port, token))) {
                log::warn(kGsiLogTarget, "[gsi] не записать " + file.string() + ": " + *err);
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
