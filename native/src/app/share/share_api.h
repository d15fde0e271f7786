#pragma once
// The native screen share as a module of its own. It brings GStreamer, libnice, libsoup, PulseAudio
// and some fifty libraries behind them; linked into the executable, the loader maps and relocates
// all of them before main() on every start. The module is embedded in the executable (an update
// still swaps one file) and loaded on the first share command.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "screen/settings/screen_settings.h"

namespace qox::app {

using ShareEmit = std::function<void(const std::string& event, const nlohmann::json& payload)>;

struct ShareApi {
  static constexpr int kVersion = 1;
  int version = kVersion;
  // Starts the share; true with the first frame's size as "<width>×<height>" in `answer`, false with
  // the error object the page receives.
  bool (*start)(const ShareEmit& emit, const std::string& url, const std::string& token,
                const std::string& monitor_id, const screen::settings::ScreenSettings& settings,
                nlohmann::json& answer) = nullptr;
  void (*stop)() = nullptr;
  bool (*apply)(const screen::settings::ScreenSettings& settings) = nullptr;
  nlohmann::json (*stats)() = nullptr;
  nlohmann::json (*codecs)() = nullptr;
  // The exit path: the running share is stopped without waiting for its threads.
  void (*stop_on_exit)() = nullptr;
};

// The module's table, loaded on the first call; null with `error` set when it cannot be loaded.
const ShareApi* share_api(std::string* error = nullptr);
// Whether the module is loaded (a share can only run once it is).
bool is_share_loaded();
// The exit path of the share when the module was loaded; nothing otherwise.
void share_stop_on_exit();

}  // namespace qox::app

// The one symbol the module exports.
extern "C" const qox::app::ShareApi* qox_share_api();
