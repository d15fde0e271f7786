#pragma once
// The amber outline of one monitor while the user points at it in the monitor picker. It lives on
// the "monitor-highlight" thread with its own display connection, started on first use.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

#include "platform/x11/desktop.h"

namespace qox::screen::highlight {

// Below 20 an index into the RandR order; otherwise (or past the end) a monitor's source id.
std::optional<x11::Rect> monitor_rect(x11::MonitorSource& source, uint64_t id);

void highlight_show(uint64_t monitor_id);
void highlight_hide();

// Command bodies; both answer null whatever happens.
nlohmann::json screen_highlight_show(const nlohmann::json& args);  // args["monitorId"]: string
nlohmann::json screen_highlight_hide();

// For tests: the X window id of the outline, 0 while no overlay thread runs.
uint64_t highlight_window_id();

}  // namespace qox::screen::highlight
