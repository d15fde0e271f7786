#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "screen/audio/blocks.h"
#include "screen/audio/echo.h"

using namespace qox::screen::audio;

namespace {

double energy(const std::vector<int16_t>& v, size_t from) {
  double s = 0;
  for (size_t i = from; i < v.size(); ++i) s += double(v[i]) * v[i];
  return s;
}

// Power of one frequency in the left channel (Goertzel), normalised by the sample count.
double tone_power(const std::vector<int16_t>& v, size_t from, double hz) {
  double k = 2 * std::cos(2 * M_PI * hz / 48000.0), s1 = 0, s2 = 0;
  size_t n = 0;
  for (size_t i = from; i + 1 < v.size(); i += 2, ++n) {
    double s = v[i] / 32768.0 + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (double(n) * n);
}

struct Run {
  std::vector<int16_t> in, out;
};

// 8 s of a noise-like stand-in for voices as the reference; the main capture carries it at half
// level 30 ms later (an echo path through another program always lags the reference, which is
// captured from the same sink at the same moment) plus, optionally, a near-end 1 kHz tone.
Run run(bool near_tone) {
  std::string err;
  auto ec = EchoCanceller::create(err);
  EXPECT_TRUE(ec) << err;
  Run r;
  if (!ec) return r;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 0.15);
  double lp = 0;
  size_t t = 0;
  std::vector<double> history;
  for (int b = 0; b < 800; ++b) {
    int16_t far[kBlockSamples], mic[kBlockSamples];
    for (size_t i = 0; i < kBlockFrames; ++i, ++t) {
      lp = 0.7 * lp + 0.3 * noise(rng);  // darker than white, like voices
      double f = lp * (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t / 48000.0));
      history.push_back(f);
      long j = long(history.size()) - 1 - 30 * 48;
      double m = 0.5 * (j >= 0 ? history[size_t(j)] : 0.0) + (near_tone ? 0.1 * std::sin(2 * M_PI * 1000.0 * t / 48000.0) : 0.0);
      far[2 * i] = far[2 * i + 1] = convert_sample(float(f));
      mic[2 * i] = mic[2 * i + 1] = convert_sample(float(m));
    }
    EXPECT_TRUE(ec->reverse(far, err)) << err;
    r.in.insert(r.in.end(), mic, mic + kBlockSamples);
    EXPECT_TRUE(ec->process(mic, 0, err)) << err;
    r.out.insert(r.out.end(), mic, mic + kBlockSamples);
  }
  return r;
}

}  // namespace

TEST(EchoCanceller, RemovesTheReferenceFromTheMix) {
  auto r = run(false);
  size_t from = r.in.size() / 2;  // after convergence
  double db = 10 * std::log10(energy(r.out, from) / energy(r.in, from));
  std::printf("echo suppression: %.1f dB\n", db);
  EXPECT_LT(db, -10.0);
}

TEST(EchoCanceller, KeepsTheNearEndTone) {
  auto r = run(true);
  size_t from = r.in.size() / 2;
  double in_tone = tone_power(r.in, from, 1000), out_tone = tone_power(r.out, from, 1000);
  double db = 10 * std::log10(out_tone / in_tone);
  std::printf("near-end tone kept at %.1f dB\n", db);
  EXPECT_GT(db, -10.0);  // double talk costs a few dB; an echo loses far more
}

TEST(EchoCanceller, ErrorTexts) {
  EXPECT_EQ(apm_error_text(-8), "kBadDataLengthError");
  EXPECT_EQ(apm_error_text(-99), "код -99");
}
