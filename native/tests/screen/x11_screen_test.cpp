// Under a private Xvfb with two monitors (LEFT primary at 0,0 and RIGHT at 1920,0, 1920x1080 each).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/x11/desktop.h"
#include "screen/capture/pixels.h"
#include "screen/capture/pump.h"
#include "screen/cursor/cursor_overlay.h"
#include "screen/highlight/highlight.h"
#include "screen/monitors/monitors.h"

// Xlib last: its macros (None, Bool, Status) clash with the test framework.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

using namespace qox;

namespace {

struct Dpy {
  Display* d = XOpenDisplay(nullptr);
  ~Dpy() {
    if (d) XCloseDisplay(d);
  }
};

unsigned long pixel_of(Display* d, uint32_t rgb) {
  XColor c{};
  c.red = uint16_t(((rgb >> 16) & 0xFF) * 257);
  c.green = uint16_t(((rgb >> 8) & 0xFF) * 257);
  c.blue = uint16_t((rgb & 0xFF) * 257);
  XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
  return c.pixel;
}

Window solid_window(Display* d, int x, int y, int w, int h, uint32_t rgb, long events = 0) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = pixel_of(d, rgb);
  a.event_mask = events;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, win);
  XSync(d, False);
  return win;
}

uint64_t id_of(const char* name) {
  auto src = x11::create_monitor_source();
  for (auto& m : src->monitors())
    if (m.name == name) return m.id;
  return 0;
}

// One BGRX frame of a monitor, copied out of the callback.
struct Grab {
  int w = 0, h = 0, stride = 0, left = 0, top = 0;
  std::vector<uint8_t> px;
  uint32_t rgb(int x, int y) const {
    const uint8_t* p = &px[size_t(y) * stride + 4 * size_t(x)];
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
};

Grab grab(uint64_t id) {
  Grab g;
  auto cap = x11::create_screen_capturer();
  EXPECT_TRUE(cap->select_source(id));
  cap->start([&](x11::CaptureResult r, const x11::DesktopFrame* f) {
    ASSERT_EQ(r, x11::CaptureResult::Ok);
    g.w = f->width, g.h = f->height, g.stride = f->stride, g.left = f->left, g.top = f->top;
    g.px.assign(f->data, f->data + size_t(f->stride) * f->height);
  });
  cap->capture_frame();
  return g;
}

TEST(X11Monitors, ListedPrimaryFirstWithNamesAndSizes) {
  auto src = x11::create_monitor_source();
  ASSERT_TRUE(src);
  auto list = src->monitors();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "LEFT");
  EXPECT_TRUE(list[0].primary);
  EXPECT_EQ(list[0].rect, (x11::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(list[1].name, "RIGHT");
  EXPECT_EQ(list[1].rect, (x11::Rect{1920, 0, 3840, 1080}));
  EXPECT_GE(list[0].id, 20u);  // atoms: never confused with an index

  auto answer = screen::monitors::screen_monitors();
  ASSERT_TRUE(answer.is_array());
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0]["name"], "Основной монитор");
  EXPECT_EQ(answer[0]["primary"], true);
  EXPECT_EQ(answer[0]["id"], std::to_string(list[0].id));
  EXPECT_EQ(answer[1]["name"], "Монитор 2");
  EXPECT_EQ(answer[1]["width"], 1920);
  EXPECT_EQ(answer[1]["height"], 1080);
  const std::string prefix = "data:image/bmp;base64,";
  for (auto& e : answer) {
    std::string p = e["preview"];
    ASSERT_EQ(p.rfind(prefix, 0), 0u);
    EXPECT_EQ(p.size() - prefix.size(), (172854 + 2) / 3 * 4);  // 320x180 file
    EXPECT_EQ(p.substr(prefix.size(), 4), "Qk02");               // "BM" and the size's low byte 0x36
  }
}

std::vector<uint8_t> unbase64(const std::string& s) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62 : c == '/' ? 63 : -1;
    if (v < 0) continue;  // padding
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

// The 24-bit preview file as RGB values, top row first.
struct Preview {
  int w = 0, h = 0;
  std::vector<uint32_t> rgb;
  explicit Preview(const std::string& url) {
    const std::string prefix = "data:image/bmp;base64,";
    if (url.rfind(prefix, 0) != 0) return;
    auto f = unbase64(url.substr(prefix.size()));
    if (f.size() < 54 || f[0] != 'B' || f[1] != 'M') return;
    auto le32 = [&](size_t at) { return int(f[at] | f[at + 1] << 8 | f[at + 2] << 16 | f[at + 3] << 24); };
    w = le32(18), h = le32(22);
    const size_t row = (3 * size_t(w) + 3) & ~size_t(3);
    if (f.size() != 54 + row * size_t(h)) return;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = &f[54 + size_t(h - 1 - y) * row + 3 * size_t(x)];
        rgb.push_back(uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
      }
  }
};

// Each preview shows its own monitor's picture, nothing of its neighbour's: a pattern on each
// monitor, with a band of colour on either side of the edge between them, read back from the previews.
TEST(X11Monitors, PreviewsShowEachMonitorsPicture) {
  Dpy x;
  ASSERT_TRUE(x.d);
  std::vector<Window> w;
  w.push_back(solid_window(x.d, 0, 0, 3840, 1080, 0x000000));
  w.push_back(solid_window(x.d, 0, 0, 960, 540, 0xFFFFFF));      // LEFT: top-left quarter white
  w.push_back(solid_window(x.d, 1914, 0, 6, 1080, 0xFF0000));    // LEFT: its last 6 columns red
  w.push_back(solid_window(x.d, 1920, 0, 6, 1080, 0x0000FF));    // RIGHT: its first 6 columns blue
  w.push_back(solid_window(x.d, 2880, 540, 960, 540, 0x00FF00)); // RIGHT: bottom-right quarter green
  auto left = [](int px, int py) -> uint32_t { return px == 319 ? 0xFF0000 : px < 160 && py < 90 ? 0xFFFFFF : 0; };
  auto right = [](int px, int py) -> uint32_t { return px == 0 ? 0x0000FF : px >= 160 && py >= 90 ? 0x00FF00 : 0; };

  auto answer = screen::monitors::screen_monitors();
  for (auto win : w) XDestroyWindow(x.d, win);
  XSync(x.d, False);
  ASSERT_EQ(answer.size(), 2u);
  struct Want {
    std::string id;
    std::function<uint32_t(int, int)> at;
  } wants[] = {{std::to_string(id_of("LEFT")), left}, {std::to_string(id_of("RIGHT")), right}};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(answer[i]["id"], wants[i].id);
    Preview p(answer[i]["preview"]);
    ASSERT_EQ(p.w, 320) << i;
    ASSERT_EQ(p.h, 180) << i;
    ASSERT_EQ(p.rgb.size(), 320u * 180u);
    int wrong = 0;
    for (int y = 0; y < 180; ++y)
      for (int xx = 0; xx < 320; ++xx)
        if (p.rgb[size_t(y) * 320 + xx] != wants[i].at(xx, y) && wrong++ < 5)
          ADD_FAILURE() << "monitor " << i << " preview at " << xx << "," << y << ": " << std::hex
                        << p.rgb[size_t(y) * 320 + xx] << " instead of " << wants[i].at(xx, y);
    EXPECT_EQ(wrong, 0) << "monitor " << i;
  }
}

TEST(X11Monitors, PrimaryFirstEvenWhenListedSecond) {
  const char* reset = "xrandr --delmonitor LEFT --delmonitor RIGHT >/dev/null 2>&1";
  std::system(reset);
  std::system("xrandr --setmonitor LEFT 1920/508x1080/286+0+0 screen >/dev/null 2>&1");
  std::system("xrandr --setmonitor '*RIGHT' 1920/508x1080/286+1920+0 none >/dev/null 2>&1");
  auto answer = screen::monitors::screen_monitors();
  const uint64_t right = id_of("RIGHT");
  std::system(reset);
  std::system("xrandr --setmonitor '*LEFT' 1920/508x1080/286+0+0 screen >/dev/null 2>&1");
  std::system("xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 none >/dev/null 2>&1");
  ASSERT_EQ(x11::create_monitor_source()->monitors().size(), 2u);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0]["id"], std::to_string(right));
  EXPECT_EQ(answer[0]["name"], "Основной монитор");
  EXPECT_EQ(answer[1]["name"], "Монитор 1");  // LEFT is first in the RandR order
}

struct LastFrame : screen::capture::VideoSink {
  screen::capture::I420Buffer frame;
  int pushes = 0;
  void push(screen::capture::I420Buffer f, int64_t) override {
    frame = std::move(f);
    ++pushes;
  }
};

struct NativeSettings : screen::capture::CaptureSettings {
  uint32_t fps() const override { return 30; }
  std::string resolution() const override { return "native"; }
};

TEST(X11Capture, KnownColoursGiveExactYuv) {
  Dpy x;
  ASSERT_TRUE(x.d);
  XWarpPointer(x.d, None, DefaultRootWindow(x.d), 0, 0, 0, 0, 10, 10);  // keep the cursor off RIGHT
  Window red = solid_window(x.d, 1920 + 100, 50, 32, 32, 0xFF0000);
  Window white = solid_window(x.d, 1920 + 132, 50, 32, 32, 0xFFFFFF);
  Window green = solid_window(x.d, 1920 + 164, 50, 32, 32, 0x00FF00);

  auto stats = std::make_shared<screen::capture::CaptureStats>();
  auto slot = std::make_shared<screen::capture::VideoSlot>();
  auto sink = std::make_shared<LastFrame>();
  std::pair<uint32_t, uint32_t> first{0, 0};
  auto cb = std::make_shared<screen::capture::FrameCallback>(
      [&](uint32_t w, uint32_t h) { first = {w, h}; }, stats, slot, std::make_shared<NativeSettings>());
  auto locked = std::make_shared<screen::capture::LockedCapturer>();
  locked->capturer = x11::create_screen_capturer();
  ASSERT_TRUE(locked->capturer->select_source(id_of("RIGHT")));
  locked->capturer->start(screen::capture::FrameCallback::bind(cb));
  locked->capturer->capture_frame();
  EXPECT_EQ(first, std::make_pair(1920u, 1080u));
  slot->sink = sink;
  locked->capturer->capture_frame();
  ASSERT_EQ(sink->pushes, 1);
  const auto& f = sink->frame;
  ASSERT_EQ(f.width(), 1920);
  ASSERT_EQ(f.height(), 1080);
  struct Probe {
    int x, y, Y, U, V;
  } probes[] = {{100 + 4, 54, 82, 90, 240}, {132 + 4, 54, 235, 128, 128}, {164 + 4, 54, 144, 54, 34}};
  for (const auto& p : probes) {
    EXPECT_EQ(f.y()[p.y * f.stride_y() + p.x], p.Y) << p.x;
    EXPECT_EQ(f.u()[(p.y / 2) * f.stride_u() + p.x / 2], p.U) << p.x;
    EXPECT_EQ(f.v()[(p.y / 2) * f.stride_v() + p.x / 2], p.V) << p.x;
  }
  EXPECT_EQ(stats->frames.load(), 1u);
  XDestroyWindow(x.d, red);
  XDestroyWindow(x.d, white);
  XDestroyWindow(x.d, green);
  XSync(x.d, False);
}

// What a capturer of one monitor gives, copied out of its callback.
struct Watched {
  std::unique_ptr<x11::ScreenCapturer> cap = x11::create_screen_capturer();
  x11::CaptureResult last = x11::CaptureResult::TemporaryError;
  int w = 0, h = 0, permanent = 0;
  explicit Watched(uint64_t id) {
    EXPECT_TRUE(cap->select_source(id));
    cap->start([this](x11::CaptureResult r, const x11::DesktopFrame* f) {
      last = r;
      if (r == x11::CaptureResult::PermanentError) ++permanent;
      if (r == x11::CaptureResult::Ok) w = f->width, h = f->height;
    });
  }
  // Captures at 30 fps until `until` holds or `limit` has passed; answers whether it held.
  template <class F>
  bool capture(F until, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      cap->capture_frame();
      if (until()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  }
  // Captures at 30 fps for `span`; answers whether it never gave up on the monitor meanwhile.
  bool keeps_it_for(std::chrono::milliseconds span) {
    capture([] { return false; }, span);
    return permanent == 0;
  }
};

// xrandr redefines a monitor as delete-then-set: on a busy machine it is missing for seconds. The
// capture keeps following it and takes up the new size; only a monitor that stays away ends it.
TEST(X11Capture, AMonitorRedefinedSlowlyIsFollowedOneThatStaysAwayIsLost) {
  ASSERT_EQ(std::system("xrandr --setmonitor SLOW 800/211x600/159+2100+100 none >/dev/null 2>&1"), 0);
  struct Remove {
    ~Remove() { std::system("xrandr --delmonitor SLOW >/dev/null 2>&1"); }
  } remove;
  Watched m(id_of("SLOW"));
  ASSERT_TRUE(m.capture([&] { return m.w == 800; }, std::chrono::seconds(5)));

  ASSERT_EQ(std::system("xrandr --delmonitor SLOW >/dev/null 2>&1"), 0);
  // missing as long as at load 62 (2.1 s), and more: still the share's monitor
  EXPECT_TRUE(m.keeps_it_for(std::chrono::milliseconds(2500)));
  ASSERT_EQ(std::system("xrandr --setmonitor SLOW 640/169x480/127+2100+100 none >/dev/null 2>&1"), 0);
  EXPECT_TRUE(m.capture([&] { return m.last == x11::CaptureResult::Ok && m.w == 640 && m.h == 480; }, std::chrono::seconds(5)))
      << m.w << "x" << m.h;
  EXPECT_EQ(m.permanent, 0);
  EXPECT_EQ(m.cap->loss(), x11::SourceLoss::NotLost);

  ASSERT_EQ(std::system("xrandr --delmonitor SLOW >/dev/null 2>&1"), 0);
  EXPECT_TRUE(m.capture([&] { return m.permanent > 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(m.cap->loss(), x11::SourceLoss::Removed);
}

// A monitor moved wholly past the screen's edge has nothing to capture: brought back in time it is
// followed, left there the capture gives up on it and says why.
TEST(X11Capture, AMonitorLeftPastTheScreenEdgeIsLost) {
  ASSERT_EQ(std::system("xrandr --setmonitor AWAY 800/211x600/159+2100+100 none >/dev/null 2>&1"), 0);
  struct Remove {
    ~Remove() { std::system("xrandr --delmonitor AWAY >/dev/null 2>&1"); }
  } remove;
  Watched m(id_of("AWAY"));
  ASSERT_TRUE(m.capture([&] { return m.w == 800; }, std::chrono::seconds(5)));
  Dpy x;
  ASSERT_TRUE(x.d);
  const int past = DisplayWidth(x.d, DefaultScreen(x.d)) + 100;
  // xrandr redefines a monitor only by deleting it first
  const std::string away = "xrandr --delmonitor AWAY >/dev/null 2>&1 && xrandr --setmonitor AWAY 800/211x600/159+" +
                           std::to_string(past) + "+100 none >/dev/null 2>&1";
  const std::string back = "xrandr --delmonitor AWAY >/dev/null 2>&1 && xrandr --setmonitor AWAY 800/211x600/159+2100+100 none >/dev/null 2>&1";

  ASSERT_EQ(std::system(away.c_str()), 0);
  EXPECT_TRUE(m.capture([&] { return m.last == x11::CaptureResult::TemporaryError; }, std::chrono::seconds(5)));
  EXPECT_TRUE(m.keeps_it_for(std::chrono::milliseconds(1000)));
  ASSERT_EQ(std::system(back.c_str()), 0);
  EXPECT_TRUE(m.capture([&] { return m.last == x11::CaptureResult::Ok; }, std::chrono::seconds(5)));
  EXPECT_EQ(m.permanent, 0);

  ASSERT_EQ(std::system(away.c_str()), 0);
  EXPECT_TRUE(m.capture([&] { return m.permanent > 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(m.cap->loss(), x11::SourceLoss::OffScreen);
}

TEST(X11Capture, PumpMeasuresSourceFps) {
  auto stats = std::make_shared<screen::capture::CaptureStats>();
  auto slot = std::make_shared<screen::capture::VideoSlot>();
  slot->sink = std::make_shared<LastFrame>();
  auto settings = std::make_shared<NativeSettings>();
  auto cb = std::make_shared<screen::capture::FrameCallback>(nullptr, stats, slot, settings);
  auto locked = std::make_shared<screen::capture::LockedCapturer>();
  locked->capturer = x11::create_screen_capturer();
  ASSERT_TRUE(locked->capturer->select_source(id_of("LEFT")));
  locked->capturer->start(screen::capture::FrameCallback::bind(cb));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto t = screen::capture::start_capture_pump(stop, settings, locked, stats);
  // runs until it has a rate and more than ten frames (the deadline only ends a hang)
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(stats->source_fps.load() > 0 && stats->frames.load() > 10u) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop->store(true);
  t.join();
  // A real rate, not a timer check: it exists and is in the requested range.
  EXPECT_GT(stats->source_fps.load(), 0u);
  EXPECT_LE(stats->source_fps.load(), 31u);
  EXPECT_GT(stats->frames.load(), 10u);
}

TEST(X11Cursor, DrawnAtPointerMinusHotspot) {
  Dpy x;
  XWarpPointer(x.d, None, DefaultRootWindow(x.d), 0, 0, 0, 0, 500, 400);
  XSync(x.d, False);
  auto src = x11::create_cursor_source();
  ASSERT_TRUE(src);
  auto info = src->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->x, 500);
  EXPECT_EQ(info->y, 400);
  auto pic = src->load(info->handle);
  ASSERT_TRUE(pic);
  ASSERT_GT(pic->width, 0);

  screen::capture::I420Buffer b(1920, 1080);
  std::fill(b.y(), b.y() + b.size_y(), 128);
  std::fill(b.u(), b.u() + b.size_uv(), 100);
  std::fill(b.v(), b.v() + b.size_uv(), 100);
  auto before = std::vector<uint8_t>(b.y(), b.y() + b.size_y());
  screen::cursor::overlay_cursor({b.y(), b.size_y(), b.stride_y()}, {b.u(), b.size_uv(), b.stride_u()},
                                 {b.v(), b.size_uv(), b.stride_v()}, 1920, 1080, 0, 0);
  const int x0 = 500 - pic->hotspot_x, y0 = 400 - pic->hotspot_y;
  int changed = 0, outside = 0;
  for (int y = 0; y < 1080; ++y)
    for (int xx = 0; xx < 1920; ++xx)
      if (b.y()[y * 1920 + xx] != before[size_t(y) * 1920 + xx]) {
        ++changed;
        if (xx < x0 || xx >= x0 + pic->width || y < y0 || y >= y0 + pic->height) ++outside;
      }
  EXPECT_GT(changed, 0);
  EXPECT_EQ(outside, 0);
  // The same frame as the right monitor: the pointer is elsewhere, nothing is drawn.
  std::fill(b.y(), b.y() + b.size_y(), 128);
  screen::cursor::overlay_cursor({b.y(), b.size_y(), b.stride_y()}, {b.u(), b.size_uv(), b.stride_u()},
                                 {b.v(), b.size_uv(), b.stride_v()}, 1920, 1080, 1920, 0);
  EXPECT_EQ(std::vector<uint8_t>(b.y(), b.y() + b.size_y()), std::vector<uint8_t>(b.size_y(), 128));
}

// The whole capture path (X11 capture, frame callback, system cursor) on monitors away from the
// root's origin: the cursor lands at the pointer minus the monitor's origin, in both directions.
TEST(X11Cursor, CapturedMonitorsAwayFromTheOriginCarryTheCursorWhereThePointerIs) {
  Dpy x;
  ASSERT_TRUE(x.d);
  // A third monitor inside RIGHT, away from the top too; removed again at the end.
  ASSERT_EQ(std::system("xrandr --setmonitor LOW 800/211x600/159+2300+300 none >/dev/null 2>&1"), 0);
  struct Remove {  // the other tests expect two monitors, whatever happens here
    ~Remove() { std::system("xrandr --delmonitor LOW >/dev/null 2>&1"); }
  } remove_low;
  struct Case {
    const char* monitor;
    int left, top, w, h;
    int px, py;  // pointer on the root
  } cases[] = {{"RIGHT", 1920, 0, 1920, 1080, 1920 + 700, 500}, {"LOW", 2300, 300, 800, 600, 2300 + 250, 300 + 170}};
  Window grey = solid_window(x.d, 1920, 0, 1920, 1080, 0x808080);
  for (const auto& c : cases) {
    XWarpPointer(x.d, None, DefaultRootWindow(x.d), 0, 0, 0, 0, c.px, c.py);
    XSync(x.d, False);
    auto cursor = x11::create_cursor_source();
    ASSERT_TRUE(cursor);
    auto info = cursor->info();
    ASSERT_TRUE(info);
    auto pic = cursor->load(info->handle);
    ASSERT_TRUE(pic && pic->width > 0);

    auto stats = std::make_shared<screen::capture::CaptureStats>();
    auto slot = std::make_shared<screen::capture::VideoSlot>();
    auto sink = std::make_shared<LastFrame>();
    slot->sink = sink;
    auto cb = std::make_shared<screen::capture::FrameCallback>(nullptr, stats, slot, std::make_shared<NativeSettings>());
    auto cap = x11::create_screen_capturer();
    const uint64_t id = id_of(c.monitor);
    ASSERT_NE(id, 0u) << c.monitor;
    ASSERT_TRUE(cap->select_source(id));
    cap->start(screen::capture::FrameCallback::bind(cb));
    cap->capture_frame();
    ASSERT_EQ(sink->pushes, 1) << c.monitor;
    const auto& f = sink->frame;
    ASSERT_EQ(f.width(), c.w);
    ASSERT_EQ(f.height(), c.h);
    // The monitor is plain grey: every other luma value is the cursor.
    const uint8_t grey_y = f.y()[5 * f.stride_y() + 5];
    const int x0 = c.px - c.left - pic->hotspot_x, y0 = c.py - c.top - pic->hotspot_y;
    int drawn = 0, outside = 0;
    for (int y = 0; y < f.height(); ++y)
      for (int xx = 0; xx < f.width(); ++xx)
        if (f.y()[y * f.stride_y() + xx] != grey_y) {
          ++drawn;
          if (xx < x0 || xx >= x0 + pic->width || y < y0 || y >= y0 + pic->height) ++outside;
        }
    EXPECT_GT(drawn, 10) << c.monitor << ": no cursor in the picture";
    EXPECT_EQ(outside, 0) << c.monitor << ": cursor pixels away from the pointer";
  }
  XDestroyWindow(x.d, grey);
  XSync(x.d, False);
}

struct Attr {
  bool viewable;
  int x, y, w, h;
  bool override_redirect;
};
Attr attr(Display* d, uint64_t w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, Window(w), &a)) return {};
  return {a.map_state == IsViewable, a.x, a.y, a.width, a.height, a.override_redirect != 0};
}

bool topmost(Display* d, Window w) {
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n);
  Window top = 0;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable) top = kids[i];
  }
  if (kids) XFree(kids);
  return top == w;
}

template <class F>
bool eventually(F f, int ms = 30000) {  // only ends a hang
  for (int i = 0; i < ms / 20; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

TEST(X11Highlight, OutlinesMonitorClickThroughAndHides) {
  namespace hl = screen::highlight;
  Dpy x;
  hl::screen_highlight_hide();  // before any show: nothing happens
  EXPECT_EQ(hl::highlight_window_id(), 0u);
  EXPECT_TRUE(hl::screen_highlight_show({{"monitorId", "1x"}}).is_null());
  EXPECT_EQ(hl::highlight_window_id(), 0u);
  hl::highlight_show(19);  // no such monitor: no thread is left behind
  EXPECT_EQ(hl::highlight_window_id(), 0u);

  const Grab plain = grab(id_of("RIGHT"));
  EXPECT_TRUE(hl::screen_highlight_show({{"monitorId", "+1"}}).is_null());
  const uint64_t w = hl::highlight_window_id();
  ASSERT_NE(w, 0u);
  auto a = attr(x.d, w);
  EXPECT_TRUE(a.viewable);
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(a.x, 1920);
  EXPECT_EQ(a.y, 0);
  EXPECT_EQ(a.w, 1920);
  EXPECT_EQ(a.h, 1080);
  int count = -1, ordering;
  XRectangle* rects = XShapeGetRectangles(x.d, Window(w), ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  EXPECT_EQ(count, 0);

  const Grab lit = grab(id_of("RIGHT"));
  for (auto [px, py] : {std::pair{0, 0}, {5, 540}, {1914, 540}, {960, 1079}, {960, 3}})
    EXPECT_EQ(lit.rgb(px, py), x11::kHighlightRgb) << px << "," << py;
  for (auto [px, py] : {std::pair{6, 540}, {960, 540}, {1913, 1073}})
    EXPECT_EQ(lit.rgb(px, py), plain.rgb(px, py)) << px << "," << py;

  // A window mapped later under the band: the outline comes back on top, clicks reach the window.
  Window below = solid_window(x.d, 1920, 100, 100, 100, 0x123456, ButtonPressMask);
  EXPECT_TRUE(eventually([&] { return topmost(x.d, Window(w)); }));
  std::system("xdotool mousemove 1922 150 click 1");
  XEvent ev;
  EXPECT_TRUE(eventually([&] { return XCheckTypedWindowEvent(x.d, below, ButtonPress, &ev) == True; }));
  XDestroyWindow(x.d, below);
  XSync(x.d, False);

  hl::highlight_show(0);  // moves, same window
  EXPECT_EQ(hl::highlight_window_id(), w);
  EXPECT_TRUE(eventually([&] { return attr(x.d, w).x == 0 && attr(x.d, w).viewable; }));
  hl::highlight_show(19);  // unknown: unchanged
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(attr(x.d, w).x, 0);
  EXPECT_TRUE(hl::screen_highlight_hide().is_null());
  EXPECT_TRUE(eventually([&] { return !attr(x.d, w).viewable; }));
  hl::highlight_show(id_of("RIGHT"));  // by source id
  EXPECT_TRUE(eventually([&] { return attr(x.d, w).x == 1920 && attr(x.d, w).viewable; }));
  hl::highlight_hide();
  EXPECT_TRUE(eventually([&] { return !attr(x.d, w).viewable; }));
}

}  // namespace
