#pragma once
// Internal to the X11 backend: an owned display connection whose protocol errors are recorded
// instead of reaching Xlib's default handler (which would end the process).
#include <X11/Xlib.h>

#include <memory>

namespace qox::x11 {

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display();  // null when $DISPLAY cannot be opened

// Number of protocol errors seen on d so far (after an XSync the count is current).
unsigned long error_count(Display* d);

}  // namespace qox::x11
