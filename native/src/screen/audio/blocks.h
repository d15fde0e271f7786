// 10 ms blocks of 48 kHz stereo: float to 16-bit conversion, the mixer of several streams,
// and the 10-second level statistics.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qox::screen::audio {

inline constexpr size_t kBlockFrames = 480;                 // per channel
inline constexpr size_t kBlockSamples = kBlockFrames * 2;   // interleaved

// Converts the first kBlockSamples floats of `buf` (x * 32767, clamped, NaN to 0, truncated
// toward zero) and removes them from the front. `buf` must hold at least kBlockSamples.
void convert_block(std::vector<float>& buf, int16_t* out);
int16_t convert_sample(float x);

// Sums sound streams that arrive each at its own pace. A block is mixed once every stream
// has one, or once any stream is this far ahead (a stream that stalls, e.g. paused, then
// adds silence instead of holding the others back).
class Mixer {
 public:
  static constexpr size_t kMaxLead = 4 * kBlockSamples;

  std::vector<float>& track(uint32_t key) { return tracks_[key]; }
  void remove(uint32_t key) { tracks_.erase(key); }
  bool empty() const { return tracks_.empty(); }
  // Mixes one block of kBlockSamples floats into `out` (replacing its content).
  bool next_block(std::vector<float>& out);

 private:
  std::map<uint32_t, std::vector<float>> tracks_;
};

// The statistics line without the trailing line break.
std::string format_stats_line(std::chrono::seconds window, double ref_sum, double in_sum,
                              double out_sum, size_t samples, bool aec_active);

class AudioStats {
 public:
  explicit AudioStats(std::chrono::milliseconds window = std::chrono::seconds(10))
      : window_(window) {}
  void add_reference(const int16_t* block) { ref_ += squares(block); }
  void add_input(const int16_t* block) { in_ += squares(block); }
  void add_output(const int16_t* block) { out_ += squares(block); }
  // After each main block: opens the window on the first block, counts it, and answers the
  // line once the window is complete (then everything starts again from 0).
  std::optional<std::string> on_main_block(std::chrono::steady_clock::time_point now, bool aec_active);

 private:
  static double squares(const int16_t* block);
  std::chrono::milliseconds window_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  size_t blocks_ = 0;
  double ref_ = 0, in_ = 0, out_ = 0;
};

}  // namespace qox::screen::audio
