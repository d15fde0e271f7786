/*
 * Puts a new executable in the place of the running one and starts it. A staged file is created in
 * the target's directory, filled by the caller through its descriptor, and then either installed
 * by rename or discarded. Restarting is a separate last step that ends child processes, marks
 * descriptors to close, and calls execv under the same process id.
 */
#include "updater/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string_view>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qox::updater {
namespace {

// Reads errno, so it has to be called directly after the failing call.
std::string errno_text(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// "/opt/qox" gives "/opt", "/qox" gives "/", and a bare "qox" gives ".".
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
    // readlink writes no terminating zero, so the length comes from its result.
    std::string p(buf, static_cast<std::size_t>(n));
    // The file was replaced or removed under the running process: nothing sane to replace.
    if (p.ends_with(" (deleted)")) {
        if (error) *error = "install: the running executable was removed";
        return std::nullopt;
    }
    return p;
}

// The clean-up removes each regular file of this user with the staging prefix, without following
// symlinks. A staging still in use would match too, so two must not overlap in one directory;
// Updater checks its installing_ flag before calling this.
std::optional<Staged> stage_beside(const std::string& target, std::string* error) {
    // Downloads cut off by a crash or a power loss would otherwise pile up beside the program.
    if (DIR* d = ::opendir(dir_of(target).c_str())) {
        while (dirent* e = ::readdir(d)) {
            struct stat st {};
            if (std::string_view(e->d_name).starts_with(".qox-update-") &&
                ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                st.st_uid == ::getuid())
                ::unlinkat(::dirfd(d), e->d_name, 0);
        }
        ::closedir(d);
    }
    std::string tmpl = dir_of(target) + "/.qox-update-XXXXXX";
    // mkostemp overwrites the XXXXXX in place and so needs a writable, zero-terminated buffer.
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
    // The owner's execute bit is added whatever the old mode was: 0644 becomes 0744, 0755 stays. A
    // target that cannot be examined leaves the default 0755.
    if (::stat(target.c_str(), &st) == 0) mode = (st.st_mode & 07777) | S_IXUSR;
    std::optional<std::string> err;
    // Mode and contents are flushed before the rename; otherwise a power cut could leave the
    // target's name on an incomplete file.
    if (::fchmod(s.fd, mode) != 0) err = errno_text("chmod");
    else if (::fsync(s.fd) != 0) err = errno_text("fsync");
    ::close(s.fd);
    // Marks the descriptor as closed, so a discard_staged after a failed install does not close it
    // twice.
    s.fd = -1;
    if (!err && ::rename(s.path.c_str(), target.c_str()) != 0) err = errno_text("rename");
    if (err) {
        ::unlink(s.path.c_str());
        return err;
    }
    // The rename itself must survive a power cut too.
    int dir = ::open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so a failure here is not reported.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

// Can be called repeatedly, since both the descriptor and the path are reset.
void discard_staged(Staged& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    if (!s.path.empty()) ::unlink(s.path.c_str());
    s.path.clear();
}

namespace {

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not process numbers, such as "self".
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
        const auto close = stat.rfind(')');
        // A process that ended since the listing leaves an empty text and is passed over.
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
            out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

// The old image's helper processes (the web engine's zygotes) would otherwise outlive it as
// strays of the same process id.
void end_children(std::chrono::milliseconds grace) {
    auto kids = children_of(::getpid());
    for (pid_t k : kids) ::kill(k, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!kids.empty() && std::chrono::steady_clock::now() < deadline) {
        // waitpid gives 0 while a child still runs. A reaped child and an error both drop the
        // entry, so the wait ends early once none are left.
        std::erase_if(kids, [](pid_t k) { return ::waitpid(k, nullptr, WNOHANG) != 0; });
        if (!kids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever outlasted the grace period is killed, then reaped with a blocking wait.
    for (pid_t k : kids) {
        ::kill(k, SIGKILL);
        ::waitpid(k, nullptr, 0);
    }
}

// Nothing of the old image stays open in the new one (the engine's sockets, its debugging port).
void close_on_exec_from(int first) {
    if (DIR* d = ::opendir("/proc/self/fd")) {
        // The listing's own descriptor appears in the list but is gone after closedir, so it is
        // left out.
        const int own = ::dirfd(d);
        std::vector<int> fds;
        while (dirent* e = ::readdir(d)) {
            const int fd = std::atoi(e->d_name);
            if (fd >= first && fd != own) fds.push_back(fd);
        }
        ::closedir(d);
        for (int fd : fds) {
            const int flags = ::fcntl(fd, F_GETFD);
            // Marking instead of closing keeps the descriptors usable if execv fails.
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

}  // namespace

std::string restart_into(const std::string& path, char** argv) {
    end_children(std::chrono::milliseconds(2000));
    // Starting at 3 leaves standard input, output and error open for the new program.
    close_on_exec_from(3);
    std::vector<char*> args;
    // execv wants mutable pointers; this copy has to live until the call. It replaces the old
    // argv[0], and a null argv just means no further arguments.
    std::string arg0 = path;
    args.push_back(arg0.data());
    for (int i = 1; argv && argv[i]; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(path.c_str(), args.data());
    return errno_text("execv");
}

}  // namespace qox::updater
