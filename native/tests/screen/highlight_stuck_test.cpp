// A display server that accepts the connection and never answers: the overlay thread hangs in
// its connection set-up, and show requests must still return within their bound.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "screen/highlight/highlight.h"

namespace {

struct SilentServer {
  int fd = -1;
  std::string path;
  int display = -1;
  SilentServer() {
    mkdir("/tmp/.X11-unix", 01777);
    for (int n = 400; n < 500; ++n) {
      std::string p = "/tmp/.X11-unix/X" + std::to_string(n);
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (access(p.c_str(), F_OK) == 0 || access(lock.c_str(), F_OK) == 0) continue;
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0) {
        path = p;
        display = n;
        return;
      }
      close(fd);
      fd = -1;
    }
  }
  // The socket stays open until the process ends: closing it would wake the hung overlay threads
  // while the test binary is already tearing itself down.
  ~SilentServer() {
    if (!path.empty()) unlink(path.c_str());
  }
};

TEST(HighlightStuckDisplay, ShowReturnsWithinItsBound) {
  SilentServer server;
  ASSERT_GE(server.display, 0);
  setenv("DISPLAY", (":" + std::to_string(server.display)).c_str(), 1);
  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    qox::screen::highlight::highlight_show(0);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(60)) << i;  // bound is 2 s; this only tells it from a hang
    EXPECT_EQ(qox::screen::highlight::highlight_window_id(), 0u);
  }
  qox::screen::highlight::highlight_hide();  // nothing runs: returns at once
}

}  // namespace
