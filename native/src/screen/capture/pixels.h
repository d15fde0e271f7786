#pragma once
// BT.601 limited-range BGRA -> I420 in integers, the resolution caps and the pump's arithmetic.
#include <cstdint>
#include <string_view>

#include "screen/capture/i420.h"

namespace qox::screen::capture {

// src: rows of `stride` bytes, pixels B,G,R,A. dst must be width x height.
void bgra_to_i420(const uint8_t* src, int stride, int width, int height, I420Buffer& dst);

struct Size {
  int width, height;
  bool operator==(const Size&) const = default;
};
// The pushed size of a captured frame under a `resolution` setting (never scaled up).
Size capped_size(int width, int height, std::string_view resolution);

// Pump period in nanoseconds: 1 s below 2 fps, else 1e9 / fps.
int64_t pump_period_ns(uint32_t fps);

// Frames per second over elapsed_ns, rounded half away from zero and clamped to 32 bits.
uint32_t measured_fps(uint64_t frames, int64_t elapsed_ns);

// I420 -> I420 scaling (libyuv, bilinear).
I420Buffer scale_i420(const I420Buffer& src, int width, int height);

}  // namespace qox::screen::capture
