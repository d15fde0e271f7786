#pragma once
// Start-up marks for the bench: with QOX_TRACE_START=1 each mark goes to standard error as
// "[start] <ms since the epoch> <what>", so a caller can lay them on its own clock.
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace qox::frame
