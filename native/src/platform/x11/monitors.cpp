/*
 * Lists the RandR monitors as MonitorInfo values, either on a caller's connection through
 * query_monitors or through a MonitorSource that owns its connection. An empty list stands for a
 * null connection and for a failed query alike.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "platform/x11/desktop.h"
#include "platform/x11/display.h"
#include "platform/x11/monitors_internal.h"

namespace qox::x11 {

std::vector<MonitorInfo> query_monitors(Display* d) {
  std::vector<MonitorInfo> out;
  if (!d) return out;
  int n = 0;
  // True asks for the active monitors only.
  XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  if (!m) return out;
  for (int i = 0; i < n; ++i) {
    MonitorInfo info;
    info.id = m[i].name;
    info.index = static_cast<uint32_t>(i);
    if (char* s = XGetAtomName(d, m[i].name)) {
      info.name = s;
      XFree(s);
    }
    // right and bottom are exclusive: a 1920x1080 monitor at x 1920, y 0 gives {1920, 0, 3840,
    // 1080}.
    info.rect = {m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height};
    info.primary = m[i].primary != 0;
    out.push_back(std::move(info));
  }
  XRRFreeMonitors(m);
  return out;
}

namespace {
class X11MonitorSource final : public MonitorSource {
 public:
  explicit X11MonitorSource(DisplayPtr d) : d_(std::move(d)) {}
  std::vector<MonitorInfo> monitors() override { return query_monitors(d_.get()); }

 private:
  DisplayPtr d_;
};
}  // namespace

std::unique_ptr<MonitorSource> create_monitor_source() {
  auto d = open_display();
  if (!d) return nullptr;
  return std::make_unique<X11MonitorSource>(std::move(d));
}

}  // namespace qox::x11
