/*
 * Checks the arithmetic of the audio path on hand-made buffers, with no sound device. Float
 * samples become 16-bit ones, queued streams are summed into blocks of 960 interleaved stereo
 * samples, energies are turned into a log line, and a finished block is handed to a source. The
 * mixer and the statistics keep state between calls, so the order of calls within those tests
 * matters. Time is passed in as an argument, which lets 25 s go by without waiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screen/audio/blocks.h"

using namespace qox::screen::audio;

// The scale is 32767 and the fraction is cut toward zero: 0.5 gives 16383.5, hence 16383. Clamping
// reaches one step lower on the negative side, so -1.00003 (about -32767.98) still gives -32767,
// while -1.0001 (about -32770.3) stops at -32768.
TEST(ConvertSample, ClampsTruncatesAndZeroesNaN) {
  struct Case { float in; int16_t out; } cases[] = {
      {0.0f, 0},          {1.0f, 32767},       {1.5f, 32767},      {-1.0f, -32767},
      {-1.00003f, -32767}, {-1.0001f, -32768}, {-7.0f, -32768},    {0.5f, 16383},
      {-0.5f, -16383},    {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32768},
      {1e-6f, 0},
  };
  for (auto& c : cases) EXPECT_EQ(convert_sample(c.in), c.out) << "input " << c.in;
}

TEST(ConvertBlock, TakesOneBlockAndLeavesTheRest) {
  std::vector<float> buf(1500);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(i) / 2000.0f;
  int16_t out[kBlockSamples];
  convert_block(buf, out);
  // 1500 - 960 = 540 samples stay queued, and the old index 960 moves to the front.
  ASSERT_EQ(buf.size(), 540u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[959], convert_sample(959 / 2000.0f));
  EXPECT_FLOAT_EQ(buf[0], 960 / 2000.0f);
}

TEST(Mixer, WaitsForEveryStreamThenSums) {
  Mixer m;
  std::vector<float> out;
  m.track(1).assign(kBlockSamples, 0.25f);
  m.track(2).assign(kBlockSamples / 2, 0.5f);
  EXPECT_FALSE(m.next_block(out));  // stream 2 has only half a block
  m.track(2).insert(m.track(2).end(), kBlockSamples / 2, 0.5f);
  ASSERT_TRUE(m.next_block(out));
  ASSERT_EQ(out.size(), kBlockSamples);
  EXPECT_FLOAT_EQ(out[0], 0.75f);
  EXPECT_FLOAT_EQ(out[kBlockSamples - 1], 0.75f);
  EXPECT_TRUE(m.track(1).empty());
  EXPECT_FALSE(m.next_block(out));
}

TEST(Mixer, AStalledStreamDoesNotHoldTheOthersBeyondTheLead) {
  Mixer m;
  std::vector<float> out;
  m.track(1).assign(Mixer::kMaxLead, 0.1f);
  // Asking for an unknown track creates it empty, and from then on the mixer waits for it.
  m.track(2);  // a paused stream: nothing arrives
  ASSERT_TRUE(m.next_block(out));
  EXPECT_FLOAT_EQ(out[10], 0.1f);
  // Reaching the lead releases a block with the stalled stream counted as silence, and just one
  // block is taken from the queue.
  EXPECT_EQ(m.track(1).size(), Mixer::kMaxLead - kBlockSamples);
  // With stream 1 gone only the empty stream 2 is left, so there is nothing to release.
  m.remove(1);
  EXPECT_FALSE(m.next_block(out));
}

TEST(StatsLine, Text) {
  // 960 samples of value 0.5 in every sum: rms 0.5; output a tenth of the input's energy.
  double n = 960;
  // The arguments are sums of squares: sqrt(0.025) = 0.1581, and 10·log10(0.025 / 0.25) = -10 dB.
  EXPECT_EQ(format_stats_line(std::chrono::seconds(10), 0.25 * n, 0.25 * n, 0.025 * n, 960, true),
            "[screen/audio] 10s: опора=0.5000 вход=0.5000 выход=0.1581 (подавление -10 дБ)");
  EXPECT_EQ(format_stats_line(std::chrono::seconds(10), 0, 0.25 * n, 0.25 * n, 960, false),
            "[screen/audio] 10s: опора=0.0000 вход=0.5000 выход=0.5000");
  // No suppression part when the output is silent (log of 0).
  EXPECT_EQ(format_stats_line(std::chrono::seconds(10), 0, 0.25 * n, 0, 960, true),
            "[screen/audio] 10s: опора=0.0000 вход=0.5000 выход=0.0000");
}

TEST(AudioStats, OneLinePerWindowFromTheFirstBlock) {
  AudioStats s(std::chrono::seconds(10));
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int16_t block[kBlockSamples];
  std::fill(block, block + kBlockSamples, int16_t{16384});  // 0.5
  int lines = 0;
  std::string last;
  // 25 s of blocks every 10 ms.
  for (int i = 0; i <= 2500; ++i) {
    s.add_input(block);
    s.add_output(block);
    if (auto l = s.on_main_block(t0 + std::chrono::milliseconds(10 * i), true)) {
      ++lines;
      last = *l;
      // Block 0 opens the first window, which closes 10 s later at block 1000. The next window
      // opens with block 1001, not 1000, and so closes at 2001; a third would need block 3002.
      EXPECT_TRUE(i == 1000 || i == 2001) << "line at block " << i;
    }
  }
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(last, "[screen/audio] 10s: опора=0.0000 вход=0.5000 выход=0.5000 (подавление 0 дБ)");
}

#include "screen/audio/room_sink.h"

namespace {
// Stands in for the room client's audio source (same captureFrame signature).
struct RecordingSource {
  int rate = 0, channels = 0;
  size_t frames = 0;
  // The answer given to the sink, which must pass a refusal on to its own caller.
  bool accept = true;
  bool captureFrame(const int16_t*, int r, int c, size_t n) {
    rate = r, channels = c, frames = n;
    return accept;
  }
};
}  // namespace

TEST(SourceSinkFakeSource, HandsOverTenMillisecondStereoFrames) {
  auto src = std::make_shared<RecordingSource>();
  SourceSink<RecordingSource> sink(src);
  int16_t block[kBlockSamples] = {};
  EXPECT_TRUE(sink.push(block, kBlockFrames));
  EXPECT_EQ(src->rate, 48000);
  EXPECT_EQ(src->channels, 2);
  // Frames count left-right pairs: 960 samples / 2 channels = 480, or 10 ms at 48000 Hz.
  EXPECT_EQ(src->frames, 480u);
  src->accept = false;
  EXPECT_FALSE(sink.push(block, kBlockFrames));
}
