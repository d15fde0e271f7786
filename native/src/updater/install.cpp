#include "updater/install.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qox::updater {
namespace {

std::string errno_text(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> current_executable(std::string* error) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        if (error) *error = errno_text("readlink");
        return std::nullopt;
    }
    std::string p(buf, static_cast<std::size_t>(n));
    // The file was replaced or removed under the running process: nothing sane to replace.
    if (p.ends_with(" (deleted)")) {
        if (error) *error = "install: the running executable was removed";
        return std::nullopt;
    }
    return p;
}

std::optional<Staged> stage_beside(const std::string& target, std::string* error) {
    std::string tmpl = dir_of(target) + "/.qox-update-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno_text("mkstemp");
        return std::nullopt;
    }
    return Staged{std::string(name.data()), fd};
}

std::optional<std::string> install_staged(Staged& s, const std::string& target) {
    struct stat st {};
    mode_t mode = 0755;
    if (::stat(target.c_str(), &st) == 0) mode = (st.st_mode & 07777) | S_IXUSR;
    std::optional<std::string> err;
    if (::fchmod(s.fd, mode) != 0) err = errno_text("chmod");
    else if (::fsync(s.fd) != 0) err = errno_text("fsync");
    ::close(s.fd);
    s.fd = -1;
    if (!err && ::rename(s.path.c_str(), target.c_str()) != 0) err = errno_text("rename");
    if (err) {
        ::unlink(s.path.c_str());
        return err;
    }
    // The rename itself must survive a power cut too.
    int dir = ::open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

void discard_staged(Staged& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    if (!s.path.empty()) ::unlink(s.path.c_str());
    s.path.clear();
}

std::string restart_into(const std::string& path, char** argv) {
    std::vector<char*> args;
    std::string arg0 = path;
    args.push_back(arg0.data());
    for (int i = 1; argv && argv[i]; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(path.c_str(), args.data());
    return errno_text("execv");
}

}  // namespace qox::updater
