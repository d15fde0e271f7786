/*
 * Turns origin strings into one canonical spelling and keeps the granted ones in a set and in a
 * JSON file. Loading, lookup and granting go through canonical_origin first, so membership is
 * plain string equality. The constructor fills the set; after that mu_ guards it. grant holds mu_
 * across the disk write, so concurrent grants reach the file and the set in the same order, and
 * write relies on that lock instead of taking one.
 */
#include "mic_permission/granted_origins.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace qox::mic_permission {
namespace {

constexpr const char* kKey = "microphone";

// Changes ASCII letters only, so the canonical form does not depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Digits, '+', '-' and '.' count only after a leading letter: "h2" passes, "2h" does not.
bool scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (first) return false;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

}  // namespace

std::optional<std::string> canonical_origin(std::string_view t) {
    const auto sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < sep; ++i) {
        if (!scheme_char(t[i], i == 0)) return std::nullopt;
        out += lower(t[i]);
    }
    const std::string scheme = out;
    out += "://";
    std::string_view rest = t.substr(sep + 3);
    if (rest.empty()) return std::nullopt;

    std::string_view host, port;
    // A bracketed host holds colons itself, so the port is looked for after ']' and not at the
    // first ':'. In "[::1]:8080" close is 4, the host "[::1]" and the port "8080".
    if (rest.front() == '[') {  // IPv6 literal
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close < 2) return std::nullopt;
        host = rest.substr(0, close + 1);
        for (char c : host.substr(1, host.size() - 2))
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
                return std::nullopt;
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else {
        // With no colon, substr(0, npos) takes the whole rest as host. In "a:80:90" the port
        // becomes "80:90", which the digit loop below refuses.
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
            // A bare trailing colon has to be refused here, because further down an empty port
            // means that none was given.
            if (port.empty()) return std::nullopt;
        }
        if (host.empty()) return std::nullopt;
        for (char c : host)
            if (!host_char(c)) return std::nullopt;  // '/', '?', '#', '@' and the rest end up here
    }
    for (char c : host) out += lower(c);

    if (!port.empty()) {
        // At most five digits keep n at 99999 or less, so it cannot overflow before the range
        // check.
        if (port.size() > 5) return std::nullopt;
        unsigned n = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (n == 0 || n > 65535) return std::nullopt;
        const bool default_port = (n == 80 && (scheme == "http" || scheme == "ws")) ||
                                  (n == 443 && (scheme == "https" || scheme == "wss"));
        // Printed from n and not from the input, so leading zeros vanish: ":08080" becomes
        // ":8080".
        if (!default_port) out += ":" + std::to_string(n);
    }
    return out;
}

GrantedOrigins::GrantedOrigins(std::filesystem::path file) : file_(std::move(file)) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions off, broken JSON gives a discarded value, which the is_object test turns
    // into an empty record.
    const auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!j.is_object()) return;
    auto it = j.find(kKey);
    if (it == j.end() || !it->is_array()) return;
    for (const auto& v : *it) {
        if (!v.is_string()) continue;
        // only entries that are still bare origins count: a hand-edited file grants nothing broader
        if (auto o = canonical_origin(v.get<std::string>())) origins_.insert(*o);
    }
}

bool GrantedOrigins::contains(std::string_view origin) const {
    auto o = canonical_origin(origin);
    if (!o) return false;
    std::lock_guard lock(mu_);
    return origins_.count(*o) > 0;
}

std::vector<std::string> GrantedOrigins::origins() const {
    std::lock_guard lock(mu_);
    return {origins_.begin(), origins_.end()};
}

std::optional<std::string> GrantedOrigins::grant(std::string_view origin) {
    auto o = canonical_origin(origin);
    if (!o) return "not an origin: " + std::string(origin);
    std::lock_guard lock(mu_);
    // The change is made on a copy that replaces origins_ only once the file is written. Inserting
    // into origins_ first would leave a grant in memory after a failed write that the next start
    // would not know.
    auto next = origins_;
    next.insert(*o);
    // written even when already present: a second call must leave the same state on disk as well
    if (auto err = write(next)) return err;
    origins_ = std::move(next);
    return std::nullopt;
}

std::optional<std::string> GrantedOrigins::write(const std::set<std::string>& all) const {
    std::error_code ec;
    if (file_.has_parent_path()) {
        std::filesystem::create_directories(file_.parent_path(), ec);
        if (ec) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
    nlohmann::json j;
    j[kKey] = nlohmann::json::array();
    for (const auto& o : all) j[kKey].push_back(o);
    const std::string text = j.dump(2) + "\n";

    // The temporary sits beside the record, so the rename stays within one directory and replaces
    // the old file in one step.
    const std::string tmp = file_.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno_text(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved at once, since close and unlink may overwrite errno.
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return errno_text(e);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the record's name does not come to stand for
    // unwritten contents. The first error wins: a close failure counts only if fsync succeeded.
    int e = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
        ::unlink(tmp.c_str());
        return errno_text(e);
    }
    if (::rename(tmp.c_str(), file_.c_str()) != 0) {
        e = errno;
        ::unlink(tmp.c_str());
        return errno_text(e);
    }
    return std::nullopt;
}

}  // namespace qox::mic_permission
