/*
 * Turns float audio into 16-bit blocks, sums several streams into one block and gathers signal
 * levels for a periodic text line. The mixer keeps one queue per stream and takes a block off the
 * queues; conversion takes floats off the front of a caller's buffer. The level counters add up
 * squared samples until their time window has passed, then are formatted and reset.
 */
#include "screen/audio/blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qox::screen::audio {

int16_t convert_sample(float x) {
  float y = x * 32767.0f;
  // NaN would fail both range checks below, and casting it to an integer is undefined, so it
  // leaves first. 0.5 gives 16383.5 and becomes 16383.
  if (std::isnan(y)) return 0;
  if (y >= 32767.0f) return 32767;
  if (y <= -32768.0f) return -32768;
  return static_cast<int16_t>(y);  // truncation toward zero
}

void convert_block(std::vector<float>& buf, int16_t* out) {
  for (size_t i = 0; i < kBlockSamples; ++i) out[i] = convert_sample(buf[i]);
  buf.erase(buf.begin(), buf.begin() + kBlockSamples);
}

bool Mixer::next_block(std::vector<float>& out) {
  if (tracks_.empty()) return false;
  bool all = true, lead = false;
  for (auto& [k, t] : tracks_) {
    if (t.size() < kBlockSamples) all = false;
    if (t.size() >= kMaxLead) lead = true;
  }
  if (!all && !lead) return false;
  out.assign(kBlockSamples, 0.0f);
  for (auto& [k, t] : tracks_) {
    // Rounding down to an even count keeps left and right paired: 701 queued samples give 700, and
    // the rest of the block stays zero.
    size_t n = std::min(t.size(), kBlockSamples) & ~size_t{1};
    for (size_t i = 0; i < n; ++i) out[i] += t[i];
    t.erase(t.begin(), t.begin() + static_cast<long>(n));
  }
  return true;
}

std::string format_stats_line(std::chrono::seconds window, double ref_sum, double in_sum,
                              double out_sum, size_t samples, bool aec_active) {
  double n = samples ? static_cast<double>(samples) : 1.0;
  char buf[256];
  std::snprintf(buf, sizeof buf, "[screen/audio] %llds: опора=%.4f вход=%.4f выход=%.4f",
                static_cast<long long>(window.count()), std::sqrt(ref_sum / n),
                std::sqrt(in_sum / n), std::sqrt(out_sum / n));
  std::string line = buf;
  // Both sums must be positive for a finite logarithm; an out_sum at a hundredth of in_sum prints
  // -20.
  if (aec_active && in_sum > 0 && out_sum > 0) {
    std::snprintf(buf, sizeof buf, " (подавление %.0f дБ)", 10.0 * std::log10(out_sum / in_sum));
    line += buf;
  }
  return line;
}

double AudioStats::squares(const int16_t* block) {
  double s = 0;
  for (size_t i = 0; i < kBlockSamples; ++i) {
    double v = block[i] / 32768.0;
    s += v * v;
  }
  return s;
}

std::optional<std::string> AudioStats::on_main_block(std::chrono::steady_clock::time_point now,
                                                     bool aec_active) {
  if (!start_) start_ = now;
  ++blocks_;
  if (now - *start_ < window_) return std::nullopt;
  auto line = format_stats_line(std::chrono::duration_cast<std::chrono::seconds>(window_), ref_, in_,
                                out_, blocks_ * kBlockSamples, aec_active);
  start_.reset();
  blocks_ = 0;
  ref_ = in_ = out_ = 0;
  return line;
}

}  // namespace qox::screen::audio
