/*
 * Asks the window manager to move a window to the current desktop when both desktop numbers can be
 * read and differ. It opens a connection of its own, whose error count starts at 0, so an error
 * counted there comes from this call.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>

#include "platform/x11/desktop.h"
#include "platform/x11/display.h"

namespace qox::x11 {
namespace {

std::optional<unsigned long> cardinal(Display* d, Window w, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  const Atom prop = XInternAtom(d, name, False);
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &left, &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> v;
  // Xlib returns format 32 data as an array of long, whatever the width of long, hence the cast. A
  // missing property also returns Success, but with type None.
  if (data && type == XA_CARDINAL && format == 32 && n == 1) v = reinterpret_cast<unsigned long*>(data)[0];
  if (data) XFree(data);
  return v;
}

constexpr unsigned long kAllDesktops = 0xFFFFFFFFul;

}  // namespace

bool move_to_current_desktop(uint64_t window) {
  DisplayPtr d = open_display();
  if (!d || !window) return false;
  const Window root = DefaultRootWindow(d.get());
  const auto current = cardinal(d.get(), root, "_NET_CURRENT_DESKTOP");
  const auto on = cardinal(d.get(), Window(window), "_NET_WM_DESKTOP");
  XSync(d.get(), False);  // a window gone meanwhile is an error counted, not an exit
  if (error_count(d.get()) || !current || !on || *on == kAllDesktops || *on == *current) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = Window(window);
  e.xclient.message_type = XInternAtom(d.get(), "_NET_WM_DESKTOP", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(*current);
  e.xclient.data.l[1] = 2;  // source: a pager, i.e. the user's own choice
  XSendEvent(d.get(), root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d.get(), False);
  // True means that the request went out without a protocol error, not that the window has moved.
  return error_count(d.get()) == 0;
}

}  // namespace qox::x11
