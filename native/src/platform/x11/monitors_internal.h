/*
 * Lets other X11 sources list monitors on a connection they own.
 */
#pragma once
#include <X11/Xlib.h>

#include <vector>

#include "platform/x11/desktop.h"

namespace qox::x11 {
std::vector<MonitorInfo> query_monitors(Display* d);
}
