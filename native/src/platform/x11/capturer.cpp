#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/x11/desktop.h"
#include "platform/x11/display.h"
#include "platform/x11/monitors_internal.h"

namespace qox::x11 {
namespace {

// An XShm image of a fixed size, attached to one display. Released in reverse order.
class ShmImage {
 public:
  ShmImage(Display* d, int w, int h) : d_(d) {
    int screen = DefaultScreen(d);
    img_ = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                           &info_, w, h);
    if (!img_) return;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img_->bytes_per_line) * h, IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    void* p = shmat(info_.shmid, nullptr, 0);
    shmctl(info_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (p == reinterpret_cast<void*>(-1)) return;
    info_.shmaddr = img_->data = static_cast<char*>(p);
    info_.readOnly = False;
    unsigned long before = error_count(d);
    XShmAttach(d, &info_);
    XSync(d, False);
    attached_ = error_count(d) == before;
  }
  ~ShmImage() {
    if (attached_) {
      XShmDetach(d_, &info_);
      XSync(d_, False);
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (img_) {
      img_->data = nullptr;
      XDestroyImage(img_);
    }
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  bool ok() const { return attached_; }
  XImage* image() const { return img_; }

 private:
  Display* d_;
  XShmSegmentInfo info_{};
  XImage* img_ = nullptr;
  bool attached_ = false;
};

struct XImageFree {
  void operator()(XImage* i) const { if (i) XDestroyImage(i); }
};

class X11ScreenCapturer final : public ScreenCapturer {
 public:
  explicit X11ScreenCapturer(DisplayPtr d) : d_(std::move(d)) {
    int major, minor;
    Bool pixmaps;
    use_shm_ = XShmQueryVersion(d_.get(), &major, &minor, &pixmaps);
  }

  std::vector<CaptureSource> sources() override {
    std::vector<CaptureSource> out;
    for (auto& m : query_monitors(d_.get())) out.push_back({m.id, m.name});
    return out;
  }

  bool select_source(uint64_t id) override {
    for (auto& m : query_monitors(d_.get())) {
      if (m.id == id) {
        rect_ = m.rect;
        id_ = id;
        missing_ = false;
        trouble_since_.reset();
        loss_ = SourceLoss::NotLost;
        selected_ = true;
        checked_ = std::chrono::steady_clock::now();
        shm_.reset();
        return true;
      }
    }
    return false;
  }

  void start(Callback cb) override { cb_ = std::move(cb); }

  SourceLoss loss() const override { return loss_; }

  std::optional<Rect> screen_rect() override {
    XWindowAttributes root{};
    if (!XGetWindowAttributes(d_.get(), DefaultRootWindow(d_.get()), &root)) return std::nullopt;
    return Rect{0, 0, root.width, root.height};
  }

  bool capture_bands(const Rect& r, int band_rows,
                     const std::function<void(const DesktopFrame&)>& band) override {
    Display* d = d_.get();
    if (r.width() <= 0 || r.height() <= 0 || band_rows <= 0) return false;
    const int rows = std::min(band_rows, r.height());
    std::unique_ptr<ShmImage> shm;
    if (use_shm_) {
      shm = std::make_unique<ShmImage>(d, r.width(), rows);
      if (!shm->ok()) shm.reset();
    }
    for (int top = r.top; top < r.bottom; top += rows) {
      const int h = std::min(rows, r.bottom - top);
      const unsigned long before = error_count(d);
      XImage* img = nullptr;
      std::unique_ptr<XImage, XImageFree> plain;
      if (shm) {
        img = shm->image();
        img->height = h;  // the last band is shorter: the buffer holds more than asked
        const Bool ok = XShmGetImage(d, DefaultRootWindow(d), img, r.left, top, AllPlanes);
        if (!ok) img = nullptr;
      } else {
        plain.reset(XGetImage(d, DefaultRootWindow(d), r.left, top, unsigned(r.width()), unsigned(h),
                              AllPlanes, ZPixmap));
        img = plain.get();
      }
      if (!img || error_count(d) != before || img->bits_per_pixel != 32) {
        if (shm) shm->image()->height = rows;
        return false;
      }
      DesktopFrame f;
      f.width = img->width;
      f.height = h;
      f.stride = img->bytes_per_line;
      f.data = reinterpret_cast<const uint8_t*>(img->data);
      f.left = r.left;
      f.top = top;
      band(f);
    }
    if (shm) shm->image()->height = rows;  // freed at its full size
    return true;
  }

  void capture_frame() override {
    using namespace std::chrono_literals;
    if (!cb_) return;
    if (!selected_) return cb_(CaptureResult::PermanentError, nullptr);
    Display* d = d_.get();
    // No event tells of a monitor change: once a second the monitor is looked up again, moved or
    // resized the capture follows it. A monitor being redefined (deleted, then set again) is missing
    // meanwhile, for seconds on a busy machine; one moved past the screen's edge shows nothing. Either
    // is looked up four times a second, and only when it stays so for kTroubleGrace does the share end.
    const auto now = std::chrono::steady_clock::now();
    if (now - checked_ >= (trouble_since_ ? 250ms : 1000ms)) {
      checked_ = now;
      missing_ = true;
      for (auto& m : query_monitors(d)) {
        if (m.id != id_) continue;
        missing_ = false;
        rect_ = m.rect;
      }
    }
    // Clip to the root: a rectangle past its edge is a BadMatch.
    XWindowAttributes root{};
    if (!XGetWindowAttributes(d, DefaultRootWindow(d), &root))
      return cb_(CaptureResult::TemporaryError, nullptr);
    Rect r{std::max(rect_.left, 0), std::max(rect_.top, 0), std::min(rect_.right, root.width),
           std::min(rect_.bottom, root.height)};
    const bool off_screen = r.width() <= 0 || r.height() <= 0;
    if (!missing_ && !off_screen) {
      trouble_since_.reset();
    } else {
      if (!trouble_since_) trouble_since_ = now;
      if (now - *trouble_since_ >= kTroubleGrace) {
        selected_ = false;
        loss_ = missing_ ? SourceLoss::Removed : SourceLoss::OffScreen;
        shm_.reset();
        return cb_(CaptureResult::PermanentError, nullptr);
      }
      // while it is missing its last place is shown
      if (off_screen) return cb_(CaptureResult::TemporaryError, nullptr);
    }

    XImage* img = nullptr;
    std::unique_ptr<XImage, XImageFree> plain;
    unsigned long before = error_count(d);
    if (use_shm_) {
      if (!shm_ || shm_->image()->width != r.width() || shm_->image()->height != r.height()) {
        shm_.reset();
        shm_ = std::make_unique<ShmImage>(d, r.width(), r.height());
        if (!shm_->ok()) {
          shm_.reset();
          use_shm_ = false;  // e.g. a remote display: fall back to plain images
        }
      }
    }
    if (use_shm_) {
      if (!XShmGetImage(d, DefaultRootWindow(d), shm_->image(), r.left, r.top, AllPlanes))
        return cb_(CaptureResult::TemporaryError, nullptr);
      img = shm_->image();
    } else {
      plain.reset(XGetImage(d, DefaultRootWindow(d), r.left, r.top, r.width(), r.height(),
                            AllPlanes, ZPixmap));
      img = plain.get();
    }
    if (!img || error_count(d) != before) return cb_(CaptureResult::TemporaryError, nullptr);
    if (img->bits_per_pixel != 32) return cb_(CaptureResult::PermanentError, nullptr);
    DesktopFrame f;
    f.width = img->width;
    f.height = img->height;
    f.stride = img->bytes_per_line;
    f.data = reinterpret_cast<const uint8_t*>(img->data);
    f.left = r.left;
    f.top = r.top;
    cb_(CaptureResult::Ok, &f);
  }

 private:
  DisplayPtr d_;
  bool use_shm_ = false;
  // How long a monitor may be missing or off the screen before the share gives up on it.
  static constexpr std::chrono::seconds kTroubleGrace{5};
  bool selected_ = false;
  uint64_t id_ = 0;
  bool missing_ = false;
  std::optional<std::chrono::steady_clock::time_point> trouble_since_;
  SourceLoss loss_ = SourceLoss::NotLost;
  std::chrono::steady_clock::time_point checked_;
  Rect rect_;
  Callback cb_;
  std::unique_ptr<ShmImage> shm_;  // declared last: detached before the display closes
};

}  // namespace

std::unique_ptr<ScreenCapturer> create_screen_capturer() {
  auto d = open_display();
  if (!d) return nullptr;
  return std::make_unique<X11ScreenCapturer>(std::move(d));
}

}  // namespace qox::x11
