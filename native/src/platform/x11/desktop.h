#pragma once
// Xlib-free interfaces of the desktop: monitors, screen capture, cursor image, the highlight
// window. Callers in screen/ see only these; the X11 backend lives in the .cpp files beside.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qox::x11 {

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

struct MonitorInfo {
  uint64_t id = 0;    // stable source id (the RandR monitor name atom)
  uint32_t index = 0; // position in the RandR order
  std::string name;   // RandR name, e.g. "LEFT", "HDMI-1"
  Rect rect;
  bool primary = false;
};

class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // Re-queries every time: no event arrives when monitors change.
  virtual std::vector<MonitorInfo> monitors() = 0;
};
// nullptr when no display can be opened. Owns its own display connection.
std::unique_ptr<MonitorSource> create_monitor_source();

enum class CaptureResult { Ok, TemporaryError, PermanentError };

// One captured frame, valid only during the callback. Pixels B,G,R,X.
struct DesktopFrame {
  int32_t width = 0, height = 0, stride = 0;
  const uint8_t* data = nullptr;
  int32_t left = 0, top = 0;  // position on the virtual desktop
};

struct CaptureSource {
  uint64_t id = 0;
  std::string title;
};

// Why a capturer gives PermanentError: its monitor went away, or lies wholly outside the screen.
enum class SourceLoss { NotLost, Removed, OffScreen };

class ScreenCapturer {
 public:
  using Callback = std::function<void(CaptureResult, const DesktopFrame*)>;
  virtual ~ScreenCapturer() = default;
  virtual std::vector<CaptureSource> sources() = 0;
  virtual bool select_source(uint64_t id) = 0;
  virtual void start(Callback callback) = 0;
  // Calls the callback once, on the calling thread, before returning. A selected monitor that goes
  // away (or stays wholly off the screen) gives PermanentError from then on; one that is resized or
  // moved is followed, also while it is being redefined.
  virtual void capture_frame() = 0;
  // Why PermanentError is given; NotLost while it is not. Read on the thread that captures.
  virtual SourceLoss loss() const { return SourceLoss::NotLost; }
  // The screen's rectangle on the virtual desktop; nothing when unreadable.
  virtual std::optional<Rect> screen_rect() { return std::nullopt; }
  // Grabs r (which must lie on the screen) top to bottom in bands of at most band_rows rows, through
  // one small buffer reused for every band, and hands each band to `band` during the call: a
  // full-size copy of the area never exists. False (possibly after some bands) when a band failed.
  virtual bool capture_bands(const Rect& r, int band_rows,
                             const std::function<void(const DesktopFrame&)>& band) {
    (void)r, (void)band_rows, (void)band;
    return false;
  }
};
// nullptr when no display can be opened.
std::unique_ptr<ScreenCapturer> create_screen_capturer();

struct CursorInfo {
  uint64_t handle = 0;  // the cursor's serial: stable per cursor shape
  int32_t x = 0, y = 0; // pointer position on the virtual desktop
};

struct CursorPicture {
  int32_t width = 0, height = 0, hotspot_x = 0, hotspot_y = 0;
  std::vector<uint32_t> argb;  // premultiplied ARGB, row-major
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // Position and handle of the current cursor; nothing when hidden or unreadable.
  virtual std::optional<CursorInfo> info() = 0;
  // The picture of that handle; nothing when it is no longer the current one or unreadable.
  virtual std::optional<CursorPicture> load(uint64_t handle) = 0;
};
std::unique_ptr<CursorSource> create_cursor_source();

// The click-through, never-focused outline of a monitor. Used from one thread, except wake().
class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  virtual bool show(const Rect& r) = 0;  // place topmost over r and map
  virtual void hide() = 0;
  // Handles X events (keeps the outline on top) until wake() or the timeout.
  // False once the display connection is gone.
  virtual bool wait(int timeout_ms) = 0;
  virtual void wake() = 0;  // any thread
  virtual uint64_t window_id() const = 0;
};
// A window the window manager keeps on another virtual desktop cannot be shown, raised or focused
// from here (it stays unmapped there): it is moved to the desktop the user is on (the EWMH request
// a pager sends). False when it is there already, on every desktop, or nothing manages desktops.
bool move_to_current_desktop(uint64_t window);

constexpr int kHighlightBand = 6;
constexpr uint32_t kHighlightRgb = 0xE8A33D;  // amber
std::unique_ptr<OverlayWindow> create_overlay_window();

}  // namespace qox::x11
