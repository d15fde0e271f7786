// Figures for the frame path: our BGRA -> I420 beside libyuv's ARGBToI420 on the same frame,
// the full path (convert, cursor, cap/scale) and the cursor blend. Not part of the test suite.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <random>

#include "screen/capture/bgra_i420.h"
#include "screen/capture/pixels.h"
#include "screen/cursor/cursor_overlay.h"

using namespace qox::screen;

namespace {

// The fixed seed gives equal bytes for equal sizes, so the converters are timed on identical
// input.
std::vector<uint8_t> random_frame(int w, int h) {
  std::vector<uint8_t> f(size_t(w) * h * 4);
  std::mt19937 rng(1);
  for (auto& b : f) b = uint8_t(rng());
  return f;
}

// The frame and the target buffer are made once, outside the timed loop, so allocation is left out
// of the figure.
void BM_BgraToI420(benchmark::State& st) {
  const int w = int(st.range(0)), h = int(st.range(1));
  auto f = random_frame(w, h);
  capture::I420Buffer b(w, h);
  for (auto _ : st) {
    capture::bgra_to_i420(f.data(), 4 * w, w, h, b);
    // Makes the output count as used; otherwise the compiler could drop work whose result nobody
    // reads.
    benchmark::DoNotOptimize(b.y());
  }
  // One item is one frame, so the items-per-second column reads as frames per second.
  st.SetItemsProcessed(st.iterations());
}

// The per-pixel reference the fast path is checked against.
void BM_BgraToI420Scalar(benchmark::State& st) {
  const int w = int(st.range(0)), h = int(st.range(1));
  auto f = random_frame(w, h);
  capture::I420Buffer b(w, h);
  for (auto _ : st) {
    capture::bgra_to_i420_scalar(f.data(), 4 * w, w, h, b);
    benchmark::DoNotOptimize(b.y());
  }
  st.SetItemsProcessed(st.iterations());
}

// libyuv names the format after the little-endian 32-bit word, so its ARGB is B, G, R, A in
// memory, the same layout our converter reads.
void BM_LibyuvArgbToI420(benchmark::State& st) {
  const int w = int(st.range(0)), h = int(st.range(1));
  auto f = random_frame(w, h);
  capture::I420Buffer b(w, h);
  for (auto _ : st) {
    libyuv::ARGBToI420(f.data(), 4 * w, b.y(), b.stride_y(), b.u(), b.stride_u(), b.v(), b.stride_v(), w, h);
    benchmark::DoNotOptimize(b.y());
  }
  st.SetItemsProcessed(st.iterations());
}

// Each of the 1024 pixels is drawn with alpha 200, so none is skipped and none is fully opaque.
cursor::CursorImage arrow() {
  cursor::CursorImage img;
  img.rows.assign(32, std::vector<cursor::CursorPixel>(32, {1, 20, 20, 20, 200}));
  return img;
}

// Allocate, convert, draw a 32x32 cursor, cap (range 2: 0 native, 1 "1080p") and hand over.
void BM_FramePath(benchmark::State& st) {
  const int w = int(st.range(0)), h = int(st.range(1));
  // The third argument only picks the name: with "1080p" a 3840x2160 frame is scaled to 1920x1080,
  // while both "native" runs fit their cap and skip the scaling below.
  const char* res = st.range(2) ? "1080p" : "native";
  auto f = random_frame(w, h);
  const auto img = arrow();
  for (auto _ : st) {
    capture::I420Buffer b(w, h);
    capture::bgra_to_i420(f.data(), 4 * w, w, h, b);
    cursor::draw_cursor({b.y(), b.size_y(), b.stride_y()}, {b.u(), b.size_uv(), b.stride_u()},
                        {b.v(), b.size_uv(), b.stride_v()}, w, h, 0, 0, w / 2, h / 2, img);
    const auto t = capture::capped_size(w, h, res);
    if (t.width != w || t.height != h) b = capture::scale_i420(b, t.width, t.height);
    benchmark::DoNotOptimize(b.y());
  }
  st.SetItemsProcessed(st.iterations());
}

// Draws at the middle of the frame, so nothing is clipped and the whole picture is blended. The
// buffer is never refilled, so each pass blends over the previous one.
void BM_CursorBlend(benchmark::State& st) {
  capture::I420Buffer b(1920, 1080);
  const auto img = arrow();
  for (auto _ : st) {
    cursor::draw_cursor({b.y(), b.size_y(), b.stride_y()}, {b.u(), b.size_uv(), b.stride_u()},
                        {b.v(), b.size_uv(), b.stride_v()}, 1920, 1080, 0, 0, 960, 540, img);
    // Forces the pixel writes to be treated as visible, as there is no returned value to hold on
    // to.
    benchmark::ClobberMemory();
  }
}

// Halves both axes. The scaled buffer is created anew on each pass, so its creation is part of the
// time.
void BM_ScaleTo1080p(benchmark::State& st) {
  capture::I420Buffer b(3840, 2160);
  for (auto _ : st) {
    auto s = capture::scale_i420(b, 1920, 1080);
    benchmark::DoNotOptimize(s.y());
  }
}

}  // namespace

BENCHMARK(BM_BgraToI420)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToI420Scalar)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvArgbToI420)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
// Takes three arguments, unlike the converters: width, height and the cap switch that BM_FramePath
// reads as range 2.
BENCHMARK(BM_FramePath)->Args({1920, 1080, 0})->Args({3840, 2160, 0})->Args({3840, 2160, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorBlend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScaleTo1080p)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Has to run before the benchmarks, since it reads flags such as the name filter from the
  // command line.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The ratio the figures are read by: ours over libyuv's on the same frame.
  benchmark::Shutdown();
  return 0;
}
