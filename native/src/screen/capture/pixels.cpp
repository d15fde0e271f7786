/*
 * Converts captured BGRA pixels to I420 with integer arithmetic and works out the numbers around
 * it: the size to push, the pump's period and the measured rate. The scalar conversion is the
 * reference the AVX2 path must match byte for byte, so a change to its rounding has to be made in
 * both. capped_size only decides a size; the caller compares it with the frame and calls
 * scale_i420 when they differ.
 */
#include "screen/capture/pixels.h"

#include "screen/capture/bgra_i420.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>

namespace qox::screen::capture {

void bgra_to_i420_scalar(const uint8_t* src, int stride, int w, int h, I420Buffer& dst) {
  // Luma: one pass over the pixels.
  for (int y = 0; y < h; ++y) {
    const uint8_t* __restrict s = src + size_t(y) * stride;
    uint8_t* __restrict d = dst.y() + size_t(y) * dst.stride_y();
    for (int x = 0; x < w; ++x) {
      const int b = s[4 * x], g = s[4 * x + 1], r = s[4 * x + 2];
      // White gives (220 * 255 + 128) >> 8 = 219, plus 16 is 235; black gives 16.
      d[x] = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  // Chroma: one pass over the 2x2 blocks; the last column and row repeat at odd sizes.
  const int cw = dst.chroma_width(), ch = dst.chroma_height();
  for (int cy = 0; cy < ch; ++cy) {
    const uint8_t* __restrict r0 = src + size_t(2 * cy) * stride;
    const uint8_t* __restrict r1 = src + size_t(std::min(2 * cy + 1, h - 1)) * stride;
    uint8_t* __restrict du = dst.u() + size_t(cy) * dst.stride_u();
    uint8_t* __restrict dv = dst.v() + size_t(cy) * dst.stride_v();
    const int full = w / 2;  // blocks with two real columns
    auto block = [&](int cx, int x0, int x1) {
      const int b = (r0[4 * x0] + r0[4 * x1] + r1[4 * x0] + r1[4 * x1]) >> 2;
      const int g = (r0[4 * x0 + 1] + r0[4 * x1 + 1] + r1[4 * x0 + 1] + r1[4 * x1 + 1]) >> 2;
      const int r = (r0[4 * x0 + 2] + r0[4 * x1 + 2] + r1[4 * x0 + 2] + r1[4 * x1 + 2]) >> 2;
      // The sum can be negative and the shift rounds down: pure red gives -9562 >> 8 = -38, so U
      // is 90.
      du[cx] = uint8_t(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128);
      dv[cx] = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    };
    for (int cx = 0; cx < full; ++cx) block(cx, 2 * cx, 2 * cx + 1);
    if (full < cw) block(full, w - 1, w - 1);
  }
}

Size capped_size(int w, int h, std::string_view res) {
  int cw, chh;
  if (res == "720p") {
    cw = 1280, chh = 720;
  } else if (res == "1080p") {
    cw = 1920, chh = 1080;
  } else if (res == "1440p") {
    cw = 2560, chh = 1440;
  } else {
    // Any other name lands here, "native" included; a frame within the cap keeps its exact size,
    // odd sides too.
    if (w <= 3840 && h <= 2160) return {w, h};
    cw = 3840, chh = 2160;
  }
  // Each side is capped on its own and the mask clears the lowest bit: 1367x768 under 1080p
  // becomes 1366x768.
  return {std::min(w, cw) & 0xFFE, std::min(h, chh) & 0xFFE};
}

int64_t pump_period_ns(uint32_t fps) {
  if (fps < 2) return 1'000'000'000;
  return 1'000'000'000 / int64_t(fps);
}

uint32_t measured_fps(uint64_t frames, int64_t elapsed_ns) {
  if (elapsed_ns <= 0) return 0;
  const double secs = double(elapsed_ns / 1'000'000'000) + double(elapsed_ns % 1'000'000'000) / 1e9;
  const double v = std::round(double(frames) / secs);  // std::round: halves away from zero
  if (!(v > 0)) return 0;
  // Converting a double beyond the uint32_t range is undefined, so it is clamped first.
  if (v >= 4294967295.0) return 4294967295u;
  return uint32_t(v);
}

I420Buffer scale_i420(const I420Buffer& s, int w, int h) {
  I420Buffer d(w, h);
  libyuv::I420Scale(s.y(), s.stride_y(), s.u(), s.stride_u(), s.v(), s.stride_v(), s.width(), s.height(),
                    d.y(), d.stride_y(), d.u(), d.stride_u(), d.v(), d.stride_v(), w, h,
                    libyuv::kFilterBilinear);
  return d;
}

}  // namespace qox::screen::capture
