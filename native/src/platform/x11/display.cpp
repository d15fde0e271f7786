/*
 * Opens X connections and counts the protocol errors of each in a registry that open_display, the
 * closer, the process-wide error handler and error_count share under one mutex.
 */
#include "platform/x11/display.h"

#include <map>
#include <mutex>

namespace qox::x11 {
namespace {

std::mutex g_mutex;
std::map<Display*, unsigned long>& registry() {
  static auto* m = new std::map<Display*, unsigned long>;  // never destroyed: used by late threads
  return *m;
}
XErrorHandler g_previous = nullptr;

// An error on a connection outside the registry goes on to the handler installed before this one.
// That call is made after the lock is released, so the handler may itself use error_count.
int on_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_mutex);
    auto it = registry().find(d);
    if (it != registry().end()) {
      ++it->second;
      return 0;
    }
  }
  return g_previous ? g_previous(d, e) : 0;
}

}  // namespace

void DisplayCloser::operator()(Display* d) const {
  if (!d) return;
  XCloseDisplay(d);
  std::lock_guard lock(g_mutex);
  registry().erase(d);
}

DisplayPtr open_display() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XErrorHandler prev = XSetErrorHandler(on_error);
    if (prev != on_error) g_previous = prev;
  });
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  std::lock_guard lock(g_mutex);
  registry()[d] = 0;
  return DisplayPtr(d);
}

unsigned long error_count(Display* d) {
  std::lock_guard lock(g_mutex);
  auto it = registry().find(d);
  return it == registry().end() ? 0 : it->second;
}

}  // namespace qox::x11
