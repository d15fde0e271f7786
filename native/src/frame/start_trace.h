#pragma once
// Start-up marks for the bench: with QOX_TRACE_START=1 each mark goes to standard error as
// "[start] <ms since the epoch> <what>", so a caller can lay them on its own clock.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qox::frame {

inline bool start_trace_on() {
  static const bool on = [] {
    const char* v = std::getenv("QOX_TRACE_START");
    return v && *v && std::string(v) != "0";
  }();
  return on;
}

inline void start_mark(const std::string& what) {
  if (!start_trace_on()) return;
  const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count() / 1000.0;
  std::fprintf(stderr, "[start] %.1f %s\n", ms, what.c_str());
}

// When the kernel started this process (before the loader and the libraries' own set-up), on the
// same clock as the marks; to the clock tick (10 ms).
inline void start_mark_exec() {
  if (!start_trace_on()) return;
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return;
  // field 22 (starttime, ticks after boot) comes after the name in parentheses, which may hold spaces
  const auto close = line.rfind(')');
  if (close == std::string::npos) return;
  std::size_t pos = close + 2;
  for (int field = 3; field < 22 && pos != std::string::npos; ++field) pos = line.find(' ', pos) + 1;
  if (pos == 0 || pos == std::string::npos) return;
  const double ticks = std::strtod(line.c_str() + pos, nullptr);
  timespec boot{}, real{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &real);
  const double boot_ms = (real.tv_sec - boot.tv_sec) * 1000.0 + (real.tv_nsec - boot.tv_nsec) / 1e6;
  std::fprintf(stderr, "[start] %.1f exec\n", boot_ms + ticks * 1000.0 / double(sysconf(_SC_CLK_TCK)));
}

}  // namespace qox::frame
