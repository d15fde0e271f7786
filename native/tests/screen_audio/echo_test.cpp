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

// No echo in the mix: the wanted sound (a tone, and music-like noise) must come out at its level,
// whether the chat plays nothing or plays voices that never reach the mix.
TEST(EchoCanceller, LeavesTheWantedSoundAtItsLevelWithoutEcho) {
  for (bool far_voices : {false, true}) {
    std::string err;
    auto ec = EchoCanceller::create(err);
    ASSERT_TRUE(ec) << err;
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 0.15), hiss(0, 0.1);
    double lp = 0;
    size_t t = 0;
    std::vector<int16_t> in, out;
    for (int b = 0; b < 600; ++b) {
      int16_t far[kBlockSamples], mic[kBlockSamples];
      for (size_t i = 0; i < kBlockFrames; ++i, ++t) {
        lp = 0.7 * lp + 0.3 * noise(rng);
        double f = far_voices ? lp * (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t / 48000.0)) : 0.0;
        // music-like: two tones (one above 8 kHz, where the module only scales) over full-band noise
        double m = 0.2 * std::sin(2 * M_PI * 1000.0 * t / 48000.0) + 0.1 * std::sin(2 * M_PI * 12000.0 * t / 48000.0) + 0.3 * hiss(rng);
        far[2 * i] = far[2 * i + 1] = convert_sample(float(f));
        mic[2 * i] = mic[2 * i + 1] = convert_sample(float(m));
      }
      ASSERT_TRUE(ec->reverse(far, err)) << err;
      in.insert(in.end(), mic, mic + kBlockSamples);
      ASSERT_TRUE(ec->process(mic, 0, err)) << err;
      out.insert(out.end(), mic, mic + kBlockSamples);
    }
    size_t from = in.size() / 3;
    const char* name = far_voices ? "voices in the chat" : "chat silent";
    double low_db = 10 * std::log10(tone_power(out, from, 1000) / tone_power(in, from, 1000));
    double high_db = 10 * std::log10(tone_power(out, from, 12000) / tone_power(in, from, 12000));
    double all_db = 10 * std::log10(energy(out, from) / energy(in, from));
    std::printf("%s: 1 kHz %.2f dB, 12 kHz %.2f dB, all %.2f dB\n", name, low_db, high_db, all_db);
    EXPECT_NEAR(low_db, 0.0, 0.5) << name;
    EXPECT_NEAR(high_db, 0.0, 0.5) << name;
    EXPECT_NEAR(all_db, 0.0, 0.5) << name;
  }
}

TEST(EchoCanceller, ErrorTexts) {
  EXPECT_EQ(apm_error_text(-8), "kBadDataLengthError");
  EXPECT_EQ(apm_error_text(-99), "код -99");
}
