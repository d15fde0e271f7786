// Table tests of the pixel formulas, the caps, the pump arithmetic, the cursor blend and the previews.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>

#include "screen/capture/pixels.h"
#include "screen/capture/pump.h"
#include "screen/cursor/cursor_overlay.h"
#include "screen/monitors/monitors.h"

using namespace qox::screen;
using capture::I420Buffer;

namespace {

// Channels stand in the order they have in the frame's memory, blue first, so {0, 0, 255} in the
// tables below is red.
struct Bgr {
  uint8_t b, g, r;
};

// Lays the colours out row by row as a four-byte-per-pixel frame with a stride of 4 * w + pad.
// `px` must hold at least w * h entries, since it is indexed without a check. Padding bytes keep
// the 0xAB fill, so a conversion that strayed into them would pick up a colour no test asked for.
std::vector<uint8_t> frame_of(int w, int h, const std::vector<Bgr>& px, int pad = 0) {
  const int stride = 4 * w + pad;
  std::vector<uint8_t> f(size_t(stride) * h, 0xAB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Bgr& p = px[size_t(y) * w + x];
      uint8_t* d = &f[size_t(y) * stride + 4 * x];
      // The fourth byte is 0, so a conversion that weighted colours by it would turn every frame
      // black.
      d[0] = p.b, d[1] = p.g, d[2] = p.r, d[3] = 0x00;
    }
  return f;
}

struct PixelCase {
  const char* name;
  Bgr px;
  int y, u, v;
};

// Expected values follow the integer formulas spelled out in LargeFrameMatchesPerPixelFormula. For
// red, Y = ((66 * 255 + 128) >> 8) + 16 = 66 + 16 = 82, and V = ((112 * 255 + 128) >> 8) + 128 =
// 112 + 128 = 240.
TEST(BgraToI420, SinglePixelColours) {
  const PixelCase cases[] = {
      {"white", {255, 255, 255}, 235, 128, 128},
      {"black", {0, 0, 0}, 16, 128, 128},
      {"red", {0, 0, 255}, 82, 90, 240},
      {"green", {0, 255, 0}, 144, 54, 34},
      {"blue", {255, 0, 0}, 41, 240, 110},
  };
  for (const auto& c : cases) {
    // A 2x2 frame of one colour: every sample is that colour's.
    auto f = frame_of(2, 2, {c.px, c.px, c.px, c.px}, 8);
    I420Buffer b(2, 2);
    // The stride of 16 is 4 * 2 pixels plus the 8 padding bytes asked of `frame_of`; the two must
    // change together.
    capture::bgra_to_i420(f.data(), 16, 2, 2, b);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.y()[i], c.y) << c.name;
    EXPECT_EQ(b.u()[0], c.u) << c.name;
    EXPECT_EQ(b.v()[0], c.v) << c.name;
  }
}

// An odd size rounds the chroma planes up, so 3x3 pixels give 2x2 samples, and the last sample has
// to reuse column 2 and row 2 instead of reading past the frame.
TEST(BgraToI420, OddSizeRepeatsLastColumnAndRow) {
  // 3x3: black everywhere but red at (2,2); sample (1,1) averages (2,2) four times.
  std::vector<Bgr> px(9, {0, 0, 0});
  px[8] = {0, 0, 255};
  auto f = frame_of(3, 3, px);
  I420Buffer b(3, 3);
  ASSERT_EQ(b.chroma_width(), 2);
  ASSERT_EQ(b.chroma_height(), 2);
  capture::bgra_to_i420(f.data(), 12, 3, 3, b);
  // Index 3 is chroma sample (1,1) in a plane two samples wide. It takes the full red values 90
  // and 240, which it could not if pixels outside the frame were averaged in as black.
  EXPECT_EQ(b.u()[3], 90);
  EXPECT_EQ(b.v()[3], 240);
  EXPECT_EQ(b.u()[0], 128);
  EXPECT_EQ(b.v()[0], 128);
  EXPECT_EQ(b.y()[8], 82);
  EXPECT_EQ(b.y()[7], 16);
  // Sample (1,0) covers columns 2,2 and rows 0,1: black, black, black, red -> R avg 127.
  EXPECT_EQ(b.u()[1], 128);
  // (0,1) covers rows 2,2 columns 0,1: all black.
  EXPECT_EQ(b.v()[2], 128);
}

// The channel mean is taken before the chroma formula. For reds 255, 255, 0, 0 the sum 510 >> 2 is
// 127, and V = ((112 * 127 + 128) >> 8) + 128 = 56 + 128 = 184.
TEST(BgraToI420, AverageRoundsDown) {
  struct Case {
    std::array<uint8_t, 4> reds;
    int u, v;
  } cases[] = {
      {{255, 255, 0, 0}, 109, 184},  // R avg 127
      {{255, 0, 0, 0}, 119, 156},    // R avg 63
      {{255, 255, 255, 255}, 90, 240},
  };
  for (const auto& c : cases) {
    auto f = frame_of(2, 2, {{0, 0, c.reds[0]}, {0, 0, c.reds[1]}, {0, 0, c.reds[2]}, {0, 0, c.reds[3]}});
    I420Buffer b(2, 2);
    capture::bgra_to_i420(f.data(), 8, 2, 2, b);
    EXPECT_EQ(b.u()[0], c.u);
    EXPECT_EQ(b.v()[0], c.v);
  }
}

// Recomputes each sample with plain loops and compares it with the converter's output. The
// multipliers 7, 13 and 29 wrap at 256 and make the channels vary independently, so swapped
// channels or shifted columns show up as a mismatch.
TEST(BgraToI420, LargeFrameMatchesPerPixelFormula) {
  // Wide enough for vectorised loops; odd in both axes.
  const int w = 67, h = 5;
  std::vector<Bgr> px;
  for (int i = 0; i < w * h; ++i) px.push_back({uint8_t(i * 7), uint8_t(i * 13), uint8_t(i * 29)});
  auto f = frame_of(w, h, px, 4);
  I420Buffer b(w, h);
  capture::bgra_to_i420(f.data(), 4 * w + 4, w, h, b);
  for (int i = 0; i < w * h; ++i) {
    const auto& p = px[size_t(i)];
    // Luma is indexed as one run of w * h samples, which holds only while the Y plane has no row
    // padding; the chroma checks below go through the strides.
    ASSERT_EQ(b.y()[i], ((66 * p.r + 129 * p.g + 25 * p.b + 128) >> 8) + 16) << i;
  }
  for (int cy = 0; cy < b.chroma_height(); ++cy)
    for (int cx = 0; cx < b.chroma_width(); ++cx) {
      int sb = 0, sg = 0, sr = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          // Clamping repeats the last column and row. For cx = 33 the block covers columns 66 and
          // 67, and 67 becomes 66.
          const auto& p = px[size_t(std::min(2 * cy + dy, h - 1)) * w + std::min(2 * cx + dx, w - 1)];
          sb += p.b, sg += p.g, sr += p.r;
        }
      sb >>= 2, sg >>= 2, sr >>= 2;
      // The sum can be negative, and the shift then rounds towards minus infinity: pure red gives
      // -9562 >> 8 = -38, hence U = 90, where a division by 256 would give -37 and 91.
      ASSERT_EQ(b.u()[cy * b.stride_u() + cx], ((112 * sb - 38 * sr - 74 * sg + 128) >> 8) + 128);
      ASSERT_EQ(b.v()[cy * b.stride_v() + cx], ((112 * sr - 94 * sg - 18 * sb + 128) >> 8) + 128);
    }
}

// Each axis is limited on its own, so the aspect ratio may change: 5120x1440 becomes 3840x1440.
// Under a named cap even a size that fits is rounded down to even numbers (1919x1079 to
// 1918x1078). With "native" a fitting size stays odd (1365x767), but once one axis is cut the
// other becomes even too. Unknown and empty names give the same result as "native", including its
// 3840x2160 limit.
TEST(CappedSize, PerAxisCaps) {
  struct Case {
    int w, h;
    const char* res;
    capture::Size want;
  } cases[] = {
      {1366, 768, "720p", {1280, 720}},   {1280, 720, "1080p", {1280, 720}},
      {1919, 1079, "1080p", {1918, 1078}}, {5120, 1440, "native", {3840, 1440}},
      {3841, 2161, "native", {3840, 2160}}, {1365, 767, "native", {1365, 767}},
      {1365, 767, "720p", {1280, 720}},     {1001, 555, "720p", {1000, 554}},
      {2560, 1440, "1440p", {2560, 1440}},  {3840, 2160, "1440p", {2560, 1440}},
      {5120, 1440, "bogus", {3840, 1440}},  {3840, 2160, "native", {3840, 2160}},
      {1920, 1080, "1080P", {1920, 1080}},  {4000, 999, "", {3840, 998}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture::capped_size(c.w, c.h, c.res), c.want) << c.w << "x" << c.h << " " << c.res;
}

// A rate of 0 is treated as 1, which avoids a division by zero. The period is truncated to whole
// nanoseconds: 1'000'000'000 / 60 gives 16'666'666.
TEST(Pump, Period) {
  EXPECT_EQ(capture::pump_period_ns(0), 1'000'000'000);
  EXPECT_EQ(capture::pump_period_ns(1), 1'000'000'000);
  EXPECT_EQ(capture::pump_period_ns(2), 500'000'000);
  EXPECT_EQ(capture::pump_period_ns(60), 16'666'666);
  EXPECT_EQ(capture::pump_period_ns(7), 142'857'142);
}

// Frames over elapsed nanoseconds, rounded to the nearest whole rate: 31 frames in 1.02 s is
// 30.39, so 30. A result too large for 32 bits saturates at 4294967295 instead of wrapping.
TEST(Pump, MeasuredFpsRounding) {
  EXPECT_EQ(capture::measured_fps(45, 1'500'000'000), 30u);
  EXPECT_EQ(capture::measured_fps(31, 1'020'000'000), 30u);
  EXPECT_EQ(capture::measured_fps(61, 2'000'000'000), 31u);  // 30.5 rounds away from zero
  EXPECT_EQ(capture::measured_fps(0, 1'000'000'000), 0u);
  EXPECT_EQ(capture::measured_fps(uint64_t(1) << 40, 1'000'000'000), 4294967295u);
}

// --- frame callback, with a recording sink (the video source is another module's) ---

struct RecordingSink : capture::VideoSink {
  std::vector<std::pair<int, int>> sizes;
  // Keeps just the size of what arrives, which is enough to see whether the cap was applied. The
  // timestamp is expected to be 0 on each push.
  void push(I420Buffer f, int64_t ts) override {
    EXPECT_EQ(ts, 0);
    sizes.emplace_back(f.width(), f.height());
  }
};

// Settings a test can alter between calls, which shows that the code under test reads them anew
// and does not keep a copy from construction.
struct FixedSettings : capture::CaptureSettings {
  uint32_t f = 30;
  std::string res = "native";
  uint32_t fps() const override { return f; }
  std::string resolution() const override { return res; }
};

// Walks one callback through its states in order: a failed capture, two good frames with no sink,
// two with a sink, then an empty frame. Each count checked depends on the calls before it, so the
// steps can't be reordered.
TEST(FrameCallback, FirstFrameReportedOnceThenConvertedCappedPushed) {
  auto stats = std::make_shared<capture::CaptureStats>();
  auto slot = std::make_shared<capture::VideoSlot>();
  auto settings = std::make_shared<FixedSettings>();
  settings->res = "720p";
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  int cursor_calls = 0;
  capture::FrameCallback cb([&](uint32_t w, uint32_t h) { reports.emplace_back(w, h); }, stats, slot, settings,
                            [&](I420Buffer&, int, int) { ++cursor_calls; });
  std::vector<uint8_t> px(size_t(1366) * 768 * 4, 0x80);
  qox::x11::DesktopFrame f{1366, 768, 1366 * 4, px.data(), 0, 0};
  // The frame pointer is valid here, so it is the result code alone that must keep the frame out
  // of the statistics.
  cb(qox::x11::CaptureResult::TemporaryError, &f);
  EXPECT_EQ(stats->width.load(), 0u);
  cb(qox::x11::CaptureResult::Ok, &f);
  cb(qox::x11::CaptureResult::Ok, &f);
  ASSERT_EQ(reports.size(), 1u);
  // The report carries the size of the source, 1366x768, although the "720p" cap is in force.
  EXPECT_EQ(reports[0], std::make_pair(1366u, 768u));
  // Without a sink the frames are neither counted nor, as `cursor_calls` shows at the end, drawn
  // on.
  EXPECT_EQ(stats->frames.load(), 0u);
  auto sink = std::make_shared<RecordingSink>();
  slot->sink = sink;
  cb(qox::x11::CaptureResult::Ok, &f);
  settings->res = "native";
  cb(qox::x11::CaptureResult::Ok, &f);
  // Zero width with a non-null data pointer: the frame must be dropped because of its size,
  // leaving both counters at 2.
  qox::x11::DesktopFrame empty{0, 768, 0, px.data(), 0, 0};
  cb(qox::x11::CaptureResult::Ok, &empty);
  EXPECT_EQ(stats->frames.load(), 2u);
  EXPECT_EQ(cursor_calls, 2);
  ASSERT_EQ(sink->sizes.size(), 2u);
  EXPECT_EQ(sink->sizes[0], std::make_pair(1280, 720));
  EXPECT_EQ(sink->sizes[1], std::make_pair(1366, 768));
  EXPECT_EQ(stats->width.load(), 1366u);
}

struct CountingCapturer : qox::x11::ScreenCapturer {  // stands in for the X capturer
  // Borrowed from the test, which must keep the counter alive until the pump thread is joined. It
  // is atomic because the pump thread increments it while the test polls it.
  std::atomic<int>* calls;
  explicit CountingCapturer(std::atomic<int>* c) : calls(c) {}
  std::vector<qox::x11::CaptureSource> sources() override { return {}; }
  bool select_source(uint64_t) override { return true; }
  void start(Callback) override {}
  void capture_frame() override { ++*calls; }
};

// Waits for three captures to prove that the pump is running, then sets the flag. The join is the
// real check: a pump that ignored the flag would hang the test here.
TEST(Pump, EndsWithinAPeriodOfStop) {
  std::atomic<int> calls{0};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto settings = std::make_shared<FixedSettings>();
  settings->f = 100;
  auto cap = std::make_shared<capture::LockedCapturer>();
  cap->capturer = std::make_unique<CountingCapturer>(&calls);
  auto t = capture::start_capture_pump(stop, settings, cap, std::make_shared<capture::CaptureStats>());
  while (calls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop->store(true);
  t.join();
  // Read after the join, when no thread is left to raise the count, so the comparison at the end
  // is exact.
  const int after = calls.load();
  EXPECT_GE(after, 3);
  auto stop2 = std::make_shared<std::atomic<bool>>(true);
  // Runs the pump on the test's own thread, so the call has to return by itself for the test to go
  // on.
  capture::capture_pump(stop2, settings, cap, std::make_shared<capture::CaptureStats>());
  EXPECT_EQ(calls.load(), after);  // a set flag ends the pump before any capture
}

// --- cursor ---

struct Frame {
  I420Buffer b;
  // Fills luma and chroma with flat known values, so any sample that a draw touches stands out
  // against the background.
  Frame(int w, int h, uint8_t y, uint8_t uv) : b(w, h) {
    std::fill(b.y(), b.y() + b.size_y(), y);
    std::fill(b.u(), b.u() + b.size_uv(), uv);
    std::fill(b.v(), b.v() + b.size_uv(), uv);
  }
  // The planes point into `b` and do not copy it: what `draw_cursor` writes is read back through
  // `f.b`, and a plane must not outlive its Frame.
  cursor::Plane Y() { return {b.y(), b.size_y(), b.stride_y()}; }
  cursor::Plane U() { return {b.u(), b.size_uv(), b.stride_u()}; }
  cursor::Plane V() { return {b.v(), b.size_uv(), b.stride_v()}; }
};

// Builds a picture of one repeated pixel. The pixel's fields are the drawn flag, blue, green, red
// and alpha, as ArgbUnpremultiplied shows with an opaque blue.
cursor::CursorImage solid(int w, int h, cursor::CursorPixel p, int hx = 0, int hy = 0) {
  cursor::CursorImage img;
  img.rows.assign(size_t(h), std::vector<cursor::CursorPixel>(size_t(w), p));
  img.hotspot_x = hx, img.hotspot_y = hy;
  return img;
}

// The pointer is at (1,1) and so is the hotspot, so the picture's corner lands on pixel (0,0).
TEST(Cursor, HalfAlphaBlackOverGrey) {
  Frame f(4, 4, 200, 50);
  cursor::draw_cursor(f.Y(), f.U(), f.V(), 4, 4, 0, 0, 1, 1, solid(1, 1, {1, 0, 0, 0, 128}, 1, 1));
  EXPECT_EQ(f.b.y()[0], 107);  // (16*128 + 127*200) / 255
  EXPECT_EQ(f.b.y()[1], 200);
  EXPECT_EQ(f.b.u()[0], 128);  // chroma replaced, not blended
  EXPECT_EQ(f.b.v()[0], 128);
}

TEST(Cursor, ClippedAtRightEdgeWithoutWrapping) {
  Frame f(4, 2, 100, 60);
  // White, opaque, 3 wide: starts at column 2, only columns 2 and 3 are inside.
  cursor::draw_cursor(f.Y(), f.U(), f.V(), 4, 2, 0, 0, 2, 0, solid(3, 1, {1, 255, 255, 255, 255}));
  // Two rows of four. Entry 4 is the start of the second row, where the third cursor pixel would
  // land if the clip were missing.
  const uint8_t want[8] = {100, 100, 235, 235, 100, 100, 100, 100};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f.b.y()[i], want[i]) << i;
  // Chroma is written from pixels whose column and row are both even; (2,0) maps to sample 1,
  // while sample 0 keeps its 60.
  EXPECT_EQ(f.b.u()[1], 128);  // (2,0) is even
  EXPECT_EQ(f.b.u()[0], 60);
}

TEST(Cursor, RowsAboveTopAreSkippedAndUndrawnPixelsLeftAlone) {
  Frame f(2, 2, 100, 60);
  cursor::CursorImage img;
  // The rows differ in length, and the last pixel has its drawn flag at 0 with full alpha: the
  // flag decides whether it is drawn, not the alpha.
  img.rows = {{{1, 0, 0, 0, 255}}, {{1, 0, 0, 0, 255}}, {{1, 255, 255, 255, 255}, {0, 0, 0, 0, 255}}};
  cursor::draw_cursor(f.Y(), f.U(), f.V(), 2, 2, 0, 0, 0, -2, img);
  EXPECT_EQ(f.b.y()[0], 235);  // picture row 2 lands on frame row 0
  EXPECT_EQ(f.b.y()[1], 100);  // not drawn
  EXPECT_EQ(f.b.y()[2], 100);
}

// The picture's corner is pointer minus frame origin minus hotspot. The first call gives 100 -
// 1920 - 1 = -1821, wholly outside; the second gives 1923 - 1920 - 1 = 2 across and 3 - 0 - 1 = 2
// down.
TEST(Cursor, OffsetByFrameOriginAndOtherMonitorDrawsNothing) {
  Frame f(4, 4, 100, 60);
  auto img = solid(2, 2, {1, 0, 0, 0, 255}, 1, 1);
  cursor::draw_cursor(f.Y(), f.U(), f.V(), 4, 4, 1920, 0, 100, 100, img);  // pointer on the left monitor
  for (size_t i = 0; i < f.b.size_y(); ++i) EXPECT_EQ(f.b.y()[i], 100);
  cursor::draw_cursor(f.Y(), f.U(), f.V(), 4, 4, 1920, 0, 1923, 3, img);  // origin (2,2)
  EXPECT_EQ(f.b.y()[2 * 4 + 2], 16);
  EXPECT_EQ(f.b.y()[3 * 4 + 3], 16);
  EXPECT_EQ(f.b.y()[1 * 4 + 1], 100);
  EXPECT_EQ(f.b.u()[1 * 2 + 1], 128);
}

// X cursor colours come multiplied by alpha, and the blend needs them undone: 0x80404040 has alpha
// 128 and colour 64, and 64 * 255 / 128 = 127.5 becomes 128. Alpha 0 yields an undrawn pixel, so
// nothing is divided by zero.
TEST(Cursor, ArgbUnpremultiplied) {
  qox::x11::CursorPicture pic{3, 1, 2, 0, {0x00000000u, 0x80404040u, 0xFF0000FFu}};
  auto img = cursor::cursor_image_from_argb(pic);
  ASSERT_EQ(img.rows.size(), 1u);
  EXPECT_EQ(img.rows[0][0].drawn, 0);
  EXPECT_EQ(img.rows[0][1], (cursor::CursorPixel{1, 128, 128, 128, 128}));
  EXPECT_EQ(img.rows[0][2], (cursor::CursorPixel{1, 255, 0, 0, 255}));
  EXPECT_EQ(img.hotspot_x, 2);
}

struct FakeCursorSource : qox::x11::CursorSource {  // the X cursor, scripted
  // An empty value stands for a hidden cursor.
  std::optional<qox::x11::CursorInfo> current;
  bool loadable = true;
  int loads = 0;
  std::optional<qox::x11::CursorInfo> info() override { return current; }
  std::optional<qox::x11::CursorPicture> load(uint64_t) override {
    // Counted before the failure check, so failed attempts show in `loads` too.
    ++loads;
    if (!loadable) return std::nullopt;
    return qox::x11::CursorPicture{1, 1, 0, 0, {0xFF000000u}};
  }
};

// The cursor source is global to the process, and the cache sizes are checked as absolute numbers,
// so an entry left behind by an earlier test would break this one.
TEST(Cursor, OverlayCachesPerHandleAndHiddenDrawsNothing) {
  auto src = std::make_shared<FakeCursorSource>();
  cursor::set_cursor_source(src);
  Frame f(2, 2, 100, 60);
  cursor::overlay_cursor(f.Y(), f.U(), f.V(), 2, 2, 0, 0);  // hidden
  EXPECT_EQ(f.b.y()[0], 100);
  src->current = qox::x11::CursorInfo{7, 1, 1};
  src->loadable = false;
  cursor::overlay_cursor(f.Y(), f.U(), f.V(), 2, 2, 0, 0);
  EXPECT_EQ(cursor::cursor_cache_size(), 0u);  // unreadable: not cached, tried again next time
  EXPECT_EQ(f.b.y()[3], 100);
  src->loadable = true;
  cursor::overlay_cursor(f.Y(), f.U(), f.V(), 2, 2, 0, 0);
  cursor::overlay_cursor(f.Y(), f.U(), f.V(), 2, 2, 0, 0);
  // One failed load and one successful one; the last overlay call found handle 7 in the cache and
  // loaded nothing.
  EXPECT_EQ(src->loads, 2);
  EXPECT_EQ(cursor::cursor_cache_size(), 1u);
  EXPECT_EQ(f.b.y()[3], 16);
  // Detaches the fake so that later tests in this process do not draw with it.
  cursor::set_cursor_source(nullptr);
}

// --- monitor list helpers ---

TEST(Monitors, ParseId) {
  // A single leading plus is accepted. The whole string must be digits after it, and the value
  // must fit 64 bits: the largest is taken, one more is refused rather than wrapped.
  EXPECT_EQ(monitors::parse_monitor_id("0"), 0u);
  EXPECT_EQ(monitors::parse_monitor_id("+42"), 42u);
  EXPECT_EQ(monitors::parse_monitor_id("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", " 1", "1a", "18446744073709551616", "++1"})
    EXPECT_FALSE(monitors::parse_monitor_id(bad)) << bad;
}

// The primary monitor's name ignores the number, and number 0 is raised to 1.
TEST(Monitors, Names) {
  EXPECT_EQ(monitors::monitor_name(true, 3), "Основной монитор");
  EXPECT_EQ(monitors::monitor_name(false, 2), "Монитор 2");
  EXPECT_EQ(monitors::monitor_name(false, 1), "Монитор 1");
  EXPECT_EQ(monitors::monitor_name(false, 0), "Монитор 1");
}

// Reads four bytes, lowest first, without a bounds check. The top byte is widened before its shift
// because, as an int, a value of 128 or more would reach the sign bit.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Width is limited to 320 and height follows in proportion, but never below 1: 10 rows at a
// sixteenth would be 0. Smaller pictures are not enlarged. Rows take three bytes a pixel, rounded
// up to a multiple of 4, so 3 pixels need 12 bytes and 1920x1080 gives 54 + 960 * 180 = 172854.
TEST(Monitors, PreviewSizes) {
  struct Case {
    int w, h;
    uint32_t tw, th, row, file;
  } cases[] = {
      {1920, 1080, 320, 180, 960, 172854},
      {1280, 1024, 320, 256, 960, 54 + 960 * 256},
      {5120, 10, 320, 1, 960, 54 + 960},
      {3, 2, 3, 2, 12, 54 + 24},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> px(size_t(c.w) * c.h * 4, 7);
    auto bmp = monitors::monitor_thumbnail_bmp(px.data(), c.w, c.h, c.w * 4);
    ASSERT_EQ(bmp.size(), c.file) << c.w;
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(le32(bmp, 2), c.file);
    // Pixels start after a 14-byte file header and a 40-byte info header. The height is stored as
    // a positive number, which in a BMP means that the bottom row comes first.
    EXPECT_EQ(le32(bmp, 10), 54u);
    EXPECT_EQ(le32(bmp, 14), 40u);
    EXPECT_EQ(le32(bmp, 18), c.tw);
    EXPECT_EQ(le32(bmp, 22), c.th);
    EXPECT_EQ(bmp[26] | bmp[27] << 8, 1);
    EXPECT_EQ(bmp[28] | bmp[29] << 8, 24);
    EXPECT_EQ(le32(bmp, 30), 0u);
    EXPECT_EQ(le32(bmp, 34), c.row * c.th);
  }
  EXPECT_TRUE(monitors::monitor_thumbnail_bmp(nullptr, 0, 0, 0).empty());
}

TEST(Monitors, PreviewPixelsBottomRowFirstBoxAveraged) {
  // 3x2 stays 3x2: rows stored bottom first, each padded to 12 bytes.
  auto f = frame_of(3, 2, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}, {16, 17, 18}});
  auto bmp = monitors::monitor_thumbnail_bmp(f.data(), 3, 2, 12);
  const uint8_t want[24] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
  for (int i = 0; i < 24; ++i) EXPECT_EQ(bmp[54 + i], want[i]) << i;
  // 640x2 -> 320x1: every output pixel is the floor average of a 2x2 box.
  std::vector<Bgr> px(size_t(640) * 2, {0, 0, 0});
  // These four pixels form the first 2x2 box, 640 being the start of the second row. Blue is 255 /
  // 4 = 63, green 3 / 4 = 0 and red 3 / 4 = 0.
  px[0] = {255, 1, 0};
  px[1] = {0, 1, 0};
  px[640] = {0, 1, 0};
  px[641] = {0, 0, 3};
  auto g = frame_of(640, 2, px);
  auto small = monitors::monitor_thumbnail_bmp(g.data(), 640, 2, 640 * 4);
  EXPECT_EQ(small[54], 63);
  EXPECT_EQ(small[55], 0);
  EXPECT_EQ(small[56], 0);
}

// Fed in bands of any height, with padded rows, the builder gives the very file of the whole picture.
TEST(Monitors, PreviewFromBandsIsThePreviewOfTheWhole) {
  struct Case {
    int w, h, pad;
    std::vector<int> bands;  // rows per call, repeated until the picture is done
  } cases[] = {
      {1920, 1080, 0, {68}},       // a 3840-wide megabyte band
      {1366, 768, 12, {1}},        // boxes of 4 and 5 columns
      {1280, 1024, 0, {1000, 7}},  // a band that ends inside a box
      {5120, 10, 4, {3}},          // one output row from every row
      {3, 2, 0, {2}},              // smaller than a preview: copied
      {700, 321, 8, {320, 1}},
  };
  // The fixed seed makes a failure repeat with the same pixels.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    const int stride = 4 * c.w + c.pad;
    std::vector<uint8_t> f(size_t(stride) * c.h);
    for (auto& b : f) b = uint8_t(rng());
    const auto want = monitors::monitor_thumbnail_bmp(f.data(), c.w, c.h, stride);
    monitors::ThumbnailBuilder b(c.w, c.h);
    int row = 0;
    for (size_t i = 0; row < c.h; ++i) {
      // The last band is cut to the rows that remain: for 1280x1024 the calls bring 1000, 7 and
      // then 17 rows.
      const int n = std::min(c.bands[i % c.bands.size()], c.h - row);
      // Asking early must return nothing and also leave the builder's partial sums intact, or the
      // comparison after the loop would fail.
      EXPECT_TRUE(b.take().empty()) << c.w << "x" << c.h << ": a file before the last row";
      b.add_rows(f.data() + size_t(row) * stride, stride, row, n);
      row += n;
    }
    ASSERT_TRUE(b.done()) << c.w << "x" << c.h;
    EXPECT_TRUE(b.take() == want) << c.w << "x" << c.h;
  }
  // An empty picture has no last row to reach, so its builder is never done and yields no file.
  monitors::ThumbnailBuilder none(0, 0);
  EXPECT_FALSE(none.done());
  EXPECT_TRUE(none.take().empty());
}

// Covers both padding lengths, the case without padding, and bytes that produce '/', which tells
// the standard alphabet from the URL one.
TEST(Monitors, Base64) {
  EXPECT_EQ(monitors::base64({}), "");
  EXPECT_EQ(monitors::base64({'f'}), "Zg==");
  EXPECT_EQ(monitors::base64({'f', 'o'}), "Zm8=");
  EXPECT_EQ(monitors::base64({'f', 'o', 'o'}), "Zm9v");
  EXPECT_EQ(monitors::base64({0xFF, 0xFE, 0xFD, 0x00}), "//79AA==");
}

// The id is a JSON string, not a number. The size check fails when a field is added or dropped, so
// a change to the entry's shape has to be made here as well.
TEST(Monitors, EntryJson) {
  monitors::MonitorEntry e{"123", "Монитор 2", 1920, 1080, false, ""};
  auto j = monitors::to_json(e);
  EXPECT_EQ(j["id"], "123");
  EXPECT_EQ(j["width"], 1920);
  EXPECT_EQ(j["primary"], false);
  EXPECT_EQ(j["preview"], "");
  EXPECT_EQ(j.size(), 6u);
}

}  // namespace
