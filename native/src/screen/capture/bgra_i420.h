#pragma once
// The two ways of the BGRA -> I420 conversion: the plain per-pixel reference and the AVX2 path.
// bgra_to_i420 (pixels.h) takes the fastest one the CPU has; both give the same bytes.
#include <cstddef>
#include <cstdint>

#include "screen/capture/i420.h"

namespace qox::screen::capture {

void bgra_to_i420_scalar(const uint8_t* src, int stride, int width, int height, I420Buffer& dst);

// False on CPUs (or builds) without AVX2; bgra_to_i420_avx2 must then not be called.
bool cpu_has_avx2();
void bgra_to_i420_avx2(const uint8_t* src, int stride, int width, int height, I420Buffer& dst);

}  // namespace qox::screen::capture
