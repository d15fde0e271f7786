/*
 * Draws a monitor's outline as one window in the highlight colour, cut by the Shape extension to
 * four edge bands. create_overlay_window leaves the window unmapped and subscribes to events of
 * the root's children. show then sizes, shapes and maps it, and wait uses those events to raise it
 * again when another window is mapped or reconfigured. wake goes through an eventfd instead of
 * Xlib, so another thread can end a wait.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include "platform/x11/desktop.h"
#include "platform/x11/display.h"

namespace qox::x11 {
namespace {

// A counter used as a wake-up flag: signals add up, and one read resets them to 0. A signal sent
// while nobody waits is kept, so the next poll returns at once.
class EventFd {
 public:
  EventFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~EventFd() { if (fd_ >= 0) close(fd_); }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
  }
  void drain() const {
    uint64_t v;
    [[maybe_unused]] auto n = read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

class X11OverlayWindow final : public OverlayWindow {
 public:
  X11OverlayWindow(DisplayPtr d, Window w) : d_(std::move(d)), w_(w) {}
  ~X11OverlayWindow() override {
    // Runs before d_ closes the connection, which this request still needs.
    XDestroyWindow(d_.get(), w_);
    XSync(d_.get(), False);
  }

  bool show(const Rect& r) override {
    Display* d = d_.get();
    if (r.width() <= 0 || r.height() <= 0) return false;
    // Errors arrive asynchronously, so the count is compared again only after the XSync below.
    unsigned long before = error_count(d);
    XMoveResizeWindow(d, w_, r.left, r.top, unsigned(r.width()), unsigned(r.height()));
    // Visible only on the four bands, each clipped to the window.
    const int w = r.width(), h = r.height();
    // A side shorter than the band gets a band of its own length. For 1920x1080 the bottom band
    // starts at y 1074 and the right one at x 1914.
    const int bw = std::min(kHighlightBand, w), bh = std::min(kHighlightBand, h);
    XRectangle bands[4] = {
        {0, 0, (unsigned short)w, (unsigned short)bh},
        {0, (short)(h - bh), (unsigned short)w, (unsigned short)bh},
        {0, 0, (unsigned short)bw, (unsigned short)h},
        {(short)(w - bw), 0, (unsigned short)bw, (unsigned short)h},
    };
    XShapeCombineRectangles(d, w_, ShapeBounding, 0, 0, bands, 4, ShapeSet, Unsorted);
    // Empty input shape: clicks and the wheel go to the windows below.
    XShapeCombineRectangles(d, w_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XMapRaised(d, w_);
    XSync(d, False);
    shown_ = true;
    return error_count(d) == before;
  }

  void hide() override {
    XUnmapWindow(d_.get(), w_);
    XSync(d_.get(), False);
    shown_ = false;
  }

  bool wait(int timeout_ms) override {
    Display* d = d_.get();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      bool raise = false;
      // Xlib may already have read events into its own queue, where poll cannot see them, so the
      // queue is emptied before each poll.
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        // Without a window manager a window mapped or raised later covers the outline.
        if ((ev.type == MapNotify && ev.xmap.window != w_) ||
            (ev.type == ConfigureNotify && ev.xconfigure.window != w_))
          raise = true;
      }
      // The ConfigureNotify this raise causes for w_ itself is ignored above; otherwise one raise
      // could trigger the next.
      if (raise && shown_) {
        XRaiseWindow(d, w_);
        XFlush(d);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return true;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      // An interrupting signal ends the wait early, with true.
      if (poll(fds, 2, int(left)) < 0) return errno == EINTR;
      if (fds[1].revents & POLLIN) {
        wake_.drain();
        return true;
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) return false;
    }
  }

  void wake() override { wake_.signal(); }
  uint64_t window_id() const override { return w_; }

 private:
  DisplayPtr d_;
  Window w_;
  EventFd wake_;
  bool shown_ = false;
};

}  // namespace

std::unique_ptr<OverlayWindow> create_overlay_window() {
  auto dp = open_display();
  if (!dp) return nullptr;
  Display* d = dp.get();
  int ev, err;
  if (!XShapeQueryExtension(d, &ev, &err)) return nullptr;
  int screen = DefaultScreen(d);
  XColor c{};
  // Times 257 repeats the byte in both halves of the 16-bit channel: 0xE8 becomes 0xE8E8.
  c.red = uint16_t(((kHighlightRgb >> 16) & 0xFF) * 257);
  c.green = uint16_t(((kHighlightRgb >> 8) & 0xFF) * 257);
  c.blue = uint16_t((kHighlightRgb & 0xFF) * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(d, DefaultColormap(d, screen), &c)) return nullptr;
  XSetWindowAttributes a{};
  a.override_redirect = True;  // never managed, never focused
  a.background_pixel = c.pixel;  // the server paints the bands itself
  a.border_pixel = 0;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel, &a);
  if (!w) return nullptr;
  XClassHint cls{const_cast<char*>("monitor-highlight"), const_cast<char*>("Qox::MonitorHighlight")};
  XSetClassHint(d, w, &cls);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(d, w, &hints);
  // Without this mask on the root, wait would get no MapNotify or ConfigureNotify of other
  // windows.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  return std::make_unique<X11OverlayWindow>(std::move(dp), w);
}

}  // namespace qox::x11
