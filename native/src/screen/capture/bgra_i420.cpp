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

// 32 unshifted sums (4 registers of dwords, each below 65536) to 32 bytes in order: sum >> 8.
// The shift runs on 16-bit lanes after the first pack, which is exact as the sums fit 16 bits.
__attribute__((target("avx2"))) inline __m256i pack_shifted(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i ab = _mm256_srli_epi16(_mm256_packus_epi32(a, b), 8);
  const __m256i cd = _mm256_srli_epi16(_mm256_packus_epi32(c, d), 8);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
}

// Row pair: luma of r0 into y0 and, when y1 is set, of r1 into y1; chroma of the pair into u, v.
// r1 == r0 for the last row of an odd height.
__attribute__((target("avx2"))) void row_pair(const uint8_t* r0, const uint8_t* r1, int w, uint8_t* y0,
                                              uint8_t* y1, uint8_t* u, uint8_t* v) {
  const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
  // 16-bit lanes of a pixel after splitting: lo = (B, R), hi = (G, A).
  const __m256i y_lo = _mm256_set1_epi32((66 << 16) | 25);
  const __m256i y_hi = _mm256_set1_epi32(129);
  const __m256i y_add = _mm256_set1_epi32(128 + (16 << 8));  // +16 folded in: 16 << 8 is exact
  const __m256i u_lo = _mm256_set1_epi32((-38 << 16) | 112), u_hi = _mm256_set1_epi32(0xFFFF & -74);
  const __m256i v_lo = _mm256_set1_epi32((112 << 16) | (0xFFFF & -18)), v_hi = _mm256_set1_epi32(0xFFFF & -94);
  // (t + 128) >> 8 + 128 as (t + 128 + (128 << 8)) >> 8: never negative, and below 65536.
  const __m256i uv_add = _mm256_set1_epi32(128 + (128 << 8));
  // Chroma bytes come out as samples 0,1,4,5,2,3,6,7 (then 8..15 alike) in each lane: put them in order.
  const __m256i uv_order = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,
                                            0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
  int x = 0;
  for (; x + 32 <= w; x += 32) {
    __m256i ya[4], yb[4], lo[4], hi[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 4 * (x + 8 * k)));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 4 * (x + 8 * k)));
      const __m256i alo = _mm256_and_si256(a, low_bytes), ahi = _mm256_srli_epi16(a, 8);
      const __m256i blo = _mm256_and_si256(b, low_bytes), bhi = _mm256_srli_epi16(b, 8);
      ya[k] = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(alo, y_lo), _mm256_madd_epi16(ahi, y_hi)), y_add);
      yb[k] = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(blo, y_lo), _mm256_madd_epi16(bhi, y_hi)), y_add);
      lo[k] = _mm256_add_epi16(alo, blo);  // the two rows
      hi[k] = _mm256_add_epi16(ahi, bhi);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), pack_shifted(ya[0], ya[1], ya[2], ya[3]));
    if (y1) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), pack_shifted(yb[0], yb[1], yb[2], yb[3]));
    // The pixel pairs of two registers: a 32-bit add of neighbouring dwords adds their 16-bit halves
    // without a carry (each half stays below 1021). Then the averages and the chroma formulas.
    __m256i us[2], vs[2];
    for (int j = 0; j < 2; ++j) {
      const __m256i l = _mm256_srli_epi16(_mm256_hadd_epi32(lo[2 * j], lo[2 * j + 1]), 2);
      const __m256i g = _mm256_srli_epi16(_mm256_hadd_epi32(hi[2 * j], hi[2 * j + 1]), 2);
      us[j] = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(l, u_lo), _mm256_madd_epi16(g, u_hi)), uv_add);
      vs[j] = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(l, v_lo), _mm256_madd_epi16(g, v_hi)), uv_add);
    }
    const __m256i p = _mm256_shuffle_epi8(pack_shifted(us[0], us[1], vs[0], vs[1]), uv_order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(p, 1));
  }
  // The rest of the row as the scalar path does it; the last column repeats at an odd width.
  for (int i = x; i < w; ++i) {
    y0[i] = luma(r0 + 4 * i);
    if (y1) y1[i] = luma(r1 + 4 * i);
  }
  const int cw = (w + 1) / 2;
  for (int cx = x / 2; cx < cw; ++cx) chroma(r0, r1, 2 * cx, std::min(2 * cx + 1, w - 1), u + cx, v + cx);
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
    row_pair(r0, r1, w, y0, two ? y0 + dst.stride_y() : nullptr, dst.u() + size_t(cy) * dst.stride_u(),
             dst.v() + size_t(cy) * dst.stride_v());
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
