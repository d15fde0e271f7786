// Instructions per frame of our BGRA -> I420 and of libyuv's ARGBToI420, counted by callgrind
// (scripts/bench/pixels.sh): a count does not move with the machine's load the way a time does.
// Each conversion runs once outside the count (page faults, libyuv's CPU detection), then once
// counted; the counter dump is named "<which> <width>x<height>". Outside valgrind it only converts.
#include <libyuv/convert.h>
#include <libyuv/cpu_id.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "screen/capture/bgra_i420.h"
#include "screen/capture/pixels.h"

using namespace qox::screen;

int main() {
  std::printf("ours: %s; libyuv: AVX2 %s, AVX-512 BW %s\n", capture::cpu_has_avx2() ? "AVX2" : "scalar",
              libyuv::TestCpuFlag(libyuv::kCpuHasAVX2) ? "yes" : "no",
              libyuv::TestCpuFlag(libyuv::kCpuHasAVX512BW) ? "yes" : "no");
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    std::vector<uint8_t> f(size_t(w) * h * 4);
    std::mt19937 rng(1);
    for (auto& b : f) b = uint8_t(rng());
    capture::I420Buffer b(w, h);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const auto count = [&](const std::string& name, auto&& convert) {
      convert();
      CALLGRIND_TOGGLE_COLLECT;
      convert();
      CALLGRIND_TOGGLE_COLLECT;
      const std::string label = name + " " + size;
      CALLGRIND_DUMP_STATS_AT(label.c_str());
    };
    count("ours", [&] { capture::bgra_to_i420(f.data(), 4 * w, w, h, b); });
    count("libyuv", [&] {
      libyuv::ARGBToI420(f.data(), 4 * w, b.y(), b.stride_y(), b.u(), b.stride_u(), b.v(), b.stride_v(), w, h);
    });
  }
}
