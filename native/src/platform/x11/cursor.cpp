/*
 * Reads the current X cursor through XFixes on a display connection opened for it. info() fetches
 * the position, serial and picture in one request and keeps the picture; load() answers from that
 * copy without asking the server, so info() has to come first. One mutex covers both calls, since
 * they share the connection and the kept picture.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <mutex>

#include "platform/x11/desktop.h"
#include "platform/x11/display.h"

namespace qox::x11 {
namespace {

class X11CursorSource final : public CursorSource {
 public:
  explicit X11CursorSource(DisplayPtr d) : d_(std::move(d)) {
    int ev, err;
    // Without the extension info() always returns nullopt, so load() never has a picture to give.
    ok_ = XFixesQueryExtension(d_.get(), &ev, &err);
  }

  std::optional<CursorInfo> info() override {
    std::lock_guard lock(mutex_);
    if (!ok_) return std::nullopt;
    unsigned long before = error_count(d_.get());
    XFixesCursorImage* img = XFixesGetCursorImage(d_.get());
    if (!img) return std::nullopt;
    // Frees the image on every return below, including the rejected ones.
    std::unique_ptr<XFixesCursorImage, int (*)(void*)> hold(img, XFree);
    if (error_count(d_.get()) != before || img->width == 0 || img->height == 0) return std::nullopt;
    // One round trip gives the picture too: keep it for load() of the same serial.
    last_.width = img->width;
    last_.height = img->height;
    last_.hotspot_x = img->xhot;
    last_.hotspot_y = img->yhot;
    last_.argb.resize(size_t(img->width) * img->height);
    // The pixels are unsigned long (8 bytes on LP64) with ARGB in the low 32 bits.
    for (size_t i = 0; i < last_.argb.size(); ++i) last_.argb[i] = uint32_t(img->pixels[i]);
    // Set only after the pixels are copied, so a failed fetch leaves the previous picture and its
    // serial paired.
    last_serial_ = img->cursor_serial;
    have_last_ = true;
    return CursorInfo{img->cursor_serial, img->x, img->y};
  }

  // The handle is the serial from info(). Only the latest picture is kept, so an older handle
  // gives nullopt once info() has seen another cursor.
  std::optional<CursorPicture> load(uint64_t handle) override {
    std::lock_guard lock(mutex_);
    if (!have_last_ || last_serial_ != handle) return std::nullopt;
    return last_;
  }

 private:
  std::mutex mutex_;
  DisplayPtr d_;
  bool ok_ = false;
  bool have_last_ = false;
  uint64_t last_serial_ = 0;
  CursorPicture last_;
};

}  // namespace

std::unique_ptr<CursorSource> create_cursor_source() {
  auto d = open_display();
  if (!d) return nullptr;
  return std::make_unique<X11CursorSource>(std::move(d));
}

}  // namespace qox::x11
