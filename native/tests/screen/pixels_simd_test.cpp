// The vectorised BGRA -> I420 against the scalar reference, byte for byte: random frames, padded
// strides, odd sizes, the sizes of the resolution caps, and the extremes of every channel.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "screen/capture/bgra_i420.h"
#include "screen/capture/pixels.h"

using namespace qox::screen::capture;

namespace {

enum class Fill { Random, White, Black, RandomExtremes };

std::vector<uint8_t> frame(int w, int h, int stride, Fill fill, uint32_t seed) {
  std::vector<uint8_t> f(size_t(stride) * h);
  std::mt19937 rng(seed);
  uint32_t bits = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i % 4 == 0) bits = rng();
    const uint8_t r = uint8_t(bits >> (8 * (i % 4)));
    switch (fill) {
      case Fill::Random: f[i] = r; break;
      case Fill::White: f[i] = 255; break;
      case Fill::Black: f[i] = 0; break;
      case Fill::RandomExtremes: f[i] = (r & 1) ? 255 : 0; break;
    }
  }
  (void)w;
  return f;
}

// First differing plane and offset, or "" when both buffers hold the same bytes.
std::string first_difference(const I420Buffer& a, const I420Buffer& b) {
  const struct {
    const char* name;
    const uint8_t *pa, *pb;
    size_t n;
  } planes[] = {{"Y", a.y(), b.y(), a.size_y()}, {"U", a.u(), b.u(), a.size_uv()}, {"V", a.v(), b.v(), a.size_uv()}};
  for (const auto& p : planes)
    for (size_t i = 0; i < p.n; ++i)
      if (p.pa[i] != p.pb[i])
        return std::string(p.name) + "[" + std::to_string(i) + "] " + std::to_string(p.pa[i]) + " vs " +
               std::to_string(p.pb[i]);
  return "";
}

struct Case {
  int w, h, pad;  // pad: bytes past 4 * w in each source row
};

const Case kCases[] = {
    {1, 1, 0},     {2, 2, 0},      {3, 3, 4},      {1, 7, 0},      {7, 1, 12},     {31, 3, 0},
    {32, 2, 0},    {33, 5, 4},     {63, 4, 0},     {64, 3, 8},     {65, 9, 4},     {67, 5, 4},
    {95, 2, 0},    {97, 6, 60},    {257, 17, 4},
    // the sizes of the resolution caps' cases, with and without row padding
    {1366, 768, 0}, {1366, 768, 64}, {1365, 767, 4}, {1280, 720, 0}, {1919, 1079, 4}, {1920, 1080, 0},
    {2560, 1440, 0}, {3840, 2160, 0}, {3841, 2161, 12}, {5120, 1440, 0},
};

TEST(BgraToI420Simd, SameBytesAsScalar) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  uint32_t seed = 1;
  for (const auto& c : kCases)
    for (Fill fill : {Fill::Random, Fill::White, Fill::Black, Fill::RandomExtremes}) {
      if (fill != Fill::Random && c.w * c.h > 1'000'000) continue;  // the big frames once, random
      const int stride = 4 * c.w + c.pad;
      const auto f = frame(c.w, c.h, stride, fill, seed++);
      I420Buffer want(c.w, c.h), got(c.w, c.h);
      bgra_to_i420_scalar(f.data(), stride, c.w, c.h, want);
      bgra_to_i420_avx2(f.data(), stride, c.w, c.h, got);
      ASSERT_EQ(first_difference(want, got), "") << c.w << "x" << c.h << " pad " << c.pad << " fill " << int(fill);
    }
}

TEST(BgraToI420Simd, EveryColourAsLumaAndAsChromaMean) {
  // The vector path does its sums in 16-bit lanes; this walks all 2^24 (B, G, R) values, each as a
  // 2x2 block of one colour, so both the luma and the chroma formulas see every input once.
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  const int w = 8192, h = 512, stride = 4 * w;  // 4096 x 256 blocks: 2^20 colours a frame
  std::vector<uint8_t> f(size_t(stride) * h);
  I420Buffer want(w, h), got(w, h);
  for (uint32_t part = 0; part < 16; ++part) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint32_t c = (part << 20) | (uint32_t(y / 2) << 12) | uint32_t(x / 2);
        uint8_t* p = &f[size_t(y) * stride + 4 * size_t(x)];
        p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16), p[3] = uint8_t(c * 7 + x);
      }
    bgra_to_i420_scalar(f.data(), stride, w, h, want);
    bgra_to_i420_avx2(f.data(), stride, w, h, got);
    ASSERT_EQ(first_difference(want, got), "") << "colours from " << (part << 20);
  }
}

TEST(BgraToI420Simd, DispatchedPathMatchesScalar) {
  // What the frame callback calls, whichever path this CPU takes.
  const int w = 1366, h = 769, stride = 4 * w + 8;
  const auto f = frame(w, h, stride, Fill::Random, 99);
  I420Buffer want(w, h), got(w, h);
  bgra_to_i420_scalar(f.data(), stride, w, h, want);
  bgra_to_i420(f.data(), stride, w, h, got);
  EXPECT_EQ(first_difference(want, got), "");
}

TEST(BgraToI420Simd, ReadsNoByteOutsideTheFrame) {
  // The frame sits at the very end of its allocation and row padding holds poison: a read past the
  // last pixel of a row or of the frame would change the output or fault under a sanitizer.
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  for (const Case c : {Case{33, 3, 0}, Case{65, 2, 28}, Case{1366, 5, 0}}) {
    const int stride = 4 * c.w + c.pad;
    auto f = frame(c.w, c.h, stride, Fill::Random, 7);
    for (int y = 0; y < c.h; ++y)
      for (int i = 4 * c.w; i < stride; ++i) f[size_t(y) * stride + i] = 0xFF;
    std::vector<uint8_t> tight(f.begin(), f.end() - c.pad);  // last row without its padding
    auto clean = f;
    for (int y = 0; y < c.h; ++y)
      for (int i = 4 * c.w; i < stride; ++i) clean[size_t(y) * stride + i] = 0x00;
    I420Buffer want(c.w, c.h), got(c.w, c.h);
    bgra_to_i420_scalar(clean.data(), stride, c.w, c.h, want);
    bgra_to_i420_avx2(tight.data(), stride, c.w, c.h, got);
    EXPECT_EQ(first_difference(want, got), "") << c.w << "x" << c.h;
  }
}

}  // namespace
