// BGRA -> I420 on AVX2: the integer formulas of the scalar path, 32 pixels of two rows at a time.
// Each row pair is read once for its luma and its chroma, so the frame goes through the cache once;
// the bytes written are the scalar path's (pixels_simd_test compares them).
#include "screen/capture/bgra_i420.h"

#include <algorithm>

#include "screen/capture/pixels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QOX_HAVE_X86 1
#endif

namespace qox::screen::capture {

namespace {

inline uint8_t luma(const uint8_t* p) {
  return uint8_t(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
}

// One chroma sample from columns x0, x1 of rows r0, r1.
inline void chroma(const uint8_t* r0, const uint8_t* r1, int x0, int x1, uint8_t* u, uint8_t* v) {
  const int b = (r0[4 * x0] + r0[4 * x1] + r1[4 * x0] + r1[4 * x1]) >> 2;
  const int g = (r0[4 * x0 + 1] + r0[4 * x1 + 1] + r1[4 * x0 + 1] + r1[4 * x1 + 1]) >> 2;
  const int r = (r0[4 * x0 + 2] + r0[4 * x1 + 2] + r1[4 * x0 + 2] + r1[4 * x1 + 2]) >> 2;
  *u = uint8_t(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128);
  *v = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

#ifdef QOX_HAVE_X86

// Exact 16-bit arithmetic with pmaddubsw. It multiplies unsigned bytes by signed bytes and adds
// neighbouring products into a saturating int16, so every partial sum must stay in int16:
// - Luma: 129 does not fit a signed byte, so the pixel is the signed side, as p ^ 0x80 = p - 128,
//   and the coefficients (25, 129, 66, 0) the unsigned side. Per pixel the two products are
//   25(b-128) + 129(g-128) in [-19712, 19558] and 66(r-128) in [-8448, 8382]; their sum
//   s = 66r + 129g + 25b - 28160 is in [-28160, 28100]. 28160 is 110 << 8, so the scalar
//   ((66r + 129g + 25b + 128) >> 8) + 16 is ((s + 128) >> 8) + 126.
// - Chroma: the 2x2 channel sums (at most 1020) >> 2 are bytes again (a mean "pixel"), and the
//   coefficients fit signed bytes: U pairs 112b - 74g in [-18870, 28560] and -38r in [-9690, 0],
//   V pairs -18b - 94g in [-28560, 0] and 112r in [0, 28560]; both sums s are in [-28560, 28560]
//   and the sample is ((s + 128) >> 8) + 128.
// The pair sums come from phaddw (wrapping, exact since every sum fits int16), and (s + 128) >> 8
// from pmulhrsw by 128, which is (128 s + (1 << 14)) >> 15: both results lie in [-112, 112], a
// signed byte after packsswb; the offset is one byte add. Fewer instructions than sums through
// pmaddwd and a shift, for the same bytes.

// 32 pixels of one row (4 registers) to their 32 luma bytes in order. Registers by value and each step
// written out: the speed then does not hang on the compiler unrolling loops over arrays (-O2 does not).
__attribute__((target("avx2"))) inline __m256i luma32(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
  const __m256i sign = _mm256_set1_epi8(char(0x80));
  const __m256i y_coef = _mm256_set1_epi32(int(0x00428119));  // bytes 25, 129, 66, 0 (B, G, R, A)
  const __m256i round = _mm256_set1_epi16(128);
  const __m256i y_add = _mm256_set1_epi8(126);
  // Lane order of the packs (4-pixel groups 0,2,4,6 | 1,3,5,7) back to pixel order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i m0 = _mm256_maddubs_epi16(y_coef, _mm256_xor_si256(p0, sign));
  const __m256i m1 = _mm256_maddubs_epi16(y_coef, _mm256_xor_si256(p1, sign));
  const __m256i m2 = _mm256_maddubs_epi16(y_coef, _mm256_xor_si256(p2, sign));
  const __m256i m3 = _mm256_maddubs_epi16(y_coef, _mm256_xor_si256(p3, sign));
  const __m256i lo = _mm256_mulhrs_epi16(_mm256_hadd_epi16(m0, m1), round);
  const __m256i hi = _mm256_mulhrs_epi16(_mm256_hadd_epi16(m2, m3), round);
  return _mm256_add_epi8(_mm256_permutevar8x32_epi32(_mm256_packs_epi16(lo, hi), order), y_add);
}

// Sums of the same channel of neighbouring pixels of one row, 0..510 in int16: per lane the
// channels of pixels 0+1 then 2+3 (B, G, R, A each).
__attribute__((target("avx2"))) inline __m256i pair_channels(__m256i a) {
  const __m256i ones8 = _mm256_set1_epi8(1);
  // Per lane, the same channel of two neighbouring pixels side by side: B0 B1 G0 G1 R0 R1 A0 A1 ...
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pairs), ones8);
}

// The means of the 2x2 blocks from the pair sums of their two rows.
__attribute__((target("avx2"))) inline __m256i means(__m256i a, __m256i b) {
  return _mm256_srli_epi16(_mm256_add_epi16(a, b), 2);
}

__attribute__((target("avx2"))) inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Row pair: luma of r0 into y0 and, when kTwo, of r1 into y1; chroma of the pair into u, v.
// r1 == r0 for the last row of an odd height.
template <bool kTwo>
__attribute__((target("avx2"))) void row_pair(const uint8_t* r0, const uint8_t* r1, int w, uint8_t* y0,
                                              uint8_t* y1, uint8_t* u, uint8_t* v) {
  const __m256i u_coef = _mm256_set1_epi32(int(0x00DAB670));  // 112, -74, -38, 0
  const __m256i v_coef = _mm256_set1_epi32(int(0x0070A2EE));  // -18, -94, 112, 0
  const __m256i round = _mm256_set1_epi16(128);
  const __m256i uv_add = _mm256_set1_epi8(char(128));
  // Chroma bytes come out as samples 0,1,4,5,2,3,6,7 (then 8..15 alike) in each lane after `order`.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i uv_order = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,
                                            0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
  // One index for all planes, counted in chroma samples: 8 source bytes, 2 luma bytes, 1 chroma byte each.
  const int steps = w / 32 * 16;
  int c = 0;
  for (; c < steps; c += 16) {
    const uint8_t* p0 = r0 + 8 * size_t(c);
    const uint8_t* p1 = r1 + 8 * size_t(c);
    // The hardware prefetcher alone stays too close behind two interleaved row streams on Zen 3 (4K:
    // 3.5 ms a frame without, 3.0 with); a prefetch past the frame's end does not fault.
    _mm_prefetch(reinterpret_cast<const char*>(p0 + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p0 + 1024 + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p1 + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p1 + 1024 + 64), _MM_HINT_T0);
    // Each row is read once, its luma written and its pair sums kept: fewer registers live at once.
    __m256i a0 = load(p0), a1 = load(p0 + 32), a2 = load(p0 + 64), a3 = load(p0 + 96);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + 2 * size_t(c)), luma32(a0, a1, a2, a3));
    a0 = pair_channels(a0), a1 = pair_channels(a1), a2 = pair_channels(a2), a3 = pair_channels(a3);
    const __m256i b0 = load(p1), b1 = load(p1 + 32), b2 = load(p1 + 64), b3 = load(p1 + 96);
    if constexpr (kTwo) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + 2 * size_t(c)), luma32(b0, b1, b2, b3));
    // Mean pixels as BGRA bytes: samples 0,1,4,5 | 2,3,6,7 and 8,9,12,13 | 10,11,14,15.
    const __m256i m0 = _mm256_packus_epi16(means(a0, pair_channels(b0)), means(a1, pair_channels(b1)));
    const __m256i m1 = _mm256_packus_epi16(means(a2, pair_channels(b2)), means(a3, pair_channels(b3)));
    const __m256i us = _mm256_mulhrs_epi16(_mm256_hadd_epi16(_mm256_maddubs_epi16(m0, u_coef), _mm256_maddubs_epi16(m1, u_coef)), round);
    const __m256i vs = _mm256_mulhrs_epi16(_mm256_hadd_epi16(_mm256_maddubs_epi16(m0, v_coef), _mm256_maddubs_epi16(m1, v_coef)), round);
    const __m256i p = _mm256_add_epi8(
        _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(_mm256_packs_epi16(us, vs), order), uv_order), uv_add);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + c), _mm256_castsi256_si128(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + c), _mm256_extracti128_si256(p, 1));
  }
  // The rest of the row as the scalar path does it; the last column repeats at an odd width.
  const int x = 2 * c;
  for (int i = x; i < w; ++i) {
    y0[i] = luma(r0 + 4 * i);
    if constexpr (kTwo) y1[i] = luma(r1 + 4 * i);
  }
  const int cw = (w + 1) / 2;
  for (int cx = c; cx < cw; ++cx) chroma(r0, r1, 2 * cx, std::min(2 * cx + 1, w - 1), u + cx, v + cx);
}

#endif

}  // namespace

bool cpu_has_avx2() {
#ifdef QOX_HAVE_X86
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

void bgra_to_i420_avx2(const uint8_t* src, int stride, int w, int h, I420Buffer& dst) {
#ifdef QOX_HAVE_X86
  const int ch = dst.chroma_height();
  for (int cy = 0; cy < ch; ++cy) {
    const bool two = 2 * cy + 1 < h;
    const uint8_t* r0 = src + size_t(2 * cy) * stride;
    const uint8_t* r1 = two ? r0 + stride : r0;
    uint8_t* y0 = dst.y() + size_t(2 * cy) * dst.stride_y();
    uint8_t* u = dst.u() + size_t(cy) * dst.stride_u();
    uint8_t* v = dst.v() + size_t(cy) * dst.stride_v();
    if (two)
      row_pair<true>(r0, r1, w, y0, y0 + dst.stride_y(), u, v);
    else
      row_pair<false>(r0, r1, w, y0, nullptr, u, v);
  }
#else
  bgra_to_i420_scalar(src, stride, w, h, dst);
#endif
}

void bgra_to_i420(const uint8_t* src, int stride, int w, int h, I420Buffer& dst) {
  if (cpu_has_avx2())
    bgra_to_i420_avx2(src, stride, w, h, dst);
  else
    bgra_to_i420_scalar(src, stride, w, h, dst);
}

}  // namespace qox::screen::capture
