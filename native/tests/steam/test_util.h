/*
 * Gives the tests a blocking IPv4 TCP client, a folder that deletes itself and binary whole-file
 * access. A client connects while it is constructed and keeps the outcome for connected() instead
 * of throwing; a test then sends, may shut down its writing side, and reads until the peer closes
 * or the time is up. A temp folder owns its tree, so it must outlive whatever still uses paths
 * inside it.
 */
#pragma once
// Loopback client and temp-folder helpers for the socket and fixture tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace qox::test {

// Owns the descriptor and is not copyable, since two copies would close the same number twice.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // False once the peer has gone (errors are expected then; no SIGPIPE).
    bool send(std::string_view data) {
        // The kernel may take part of the data, so the rest is sent until nothing is left.
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        ::close(fd_);
        // Keeps the destructor from closing a number that may belong to another file by then.
        fd_ = -1;
    }
    // Everything until the peer closes; nullopt when nothing came before `wait` ran out.
    // `closed` reports whether the peer closed (end of stream or reset) within the wait.
    std::string read_all(std::chrono::milliseconds wait, bool* closed = nullptr) {
        std::string out;
        // One deadline covers the whole read, so a peer that trickles bytes cannot extend it.
        auto deadline = std::chrono::steady_clock::now() + wait;
        if (closed) *closed = false;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which returns what
            // has arrived so far.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                return out;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("qox-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form does not throw, which matters in a destructor.
        std::filesystem::remove_all(path, ec);
    }
};

inline void write_text(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so a reader sees the
    // full text straight after.
    std::ofstream(p, std::ios::binary) << text;
}

inline std::optional<std::string> read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qox::test
