// The screen share module's side: the share's state and the commands' bodies over it.
#include "app/share/share_api.h"
#include "screen/session/session.h"

namespace {

using qox::app::ShareApi;
using qox::app::ShareEmit;
namespace screen = qox::screen;

// Built on the first call and shared by every command below, so start, stop and stats act on the
// same share.
screen::ScreenState& state() {
  static screen::ScreenState s;  // no share, start lock free
  return s;
}

bool start(const ShareEmit& emit, const std::string& url, const std::string& token, const std::string& monitor_id,
           const screen::ScreenSettings& settings, nlohmann::json& answer) {
  // The result holds either the size text or the error, so the std::get below runs only once the
  // text has been ruled out.
  auto r = screen::screen_start(state(), screen::default_backend(), emit, url, token, monitor_id, settings);
  if (auto* size = std::get_if<std::string>(&r)) {
    answer = *size;
    return true;
  }
  answer = std::get<screen::ScreenStartError>(r).to_json();
  return false;
}

void stop() { screen::stop_session(state()); }
bool apply(const screen::ScreenSettings& s) { return screen::screen_apply(state(), s); }
nlohmann::json stats() { return screen::screen_stats(state()); }
nlohmann::json codecs() { return screen::screen_codecs(); }
void stop_on_exit() { screen::stop_screen_session_on_exit(state()); }

}  // namespace

// Default visibility lets dlsym find the name. The initialisers are positional and must keep the
// field order of ShareApi.
extern "C" __attribute__((visibility("default"))) const ShareApi* qox_share_api() {
  static const ShareApi api{ShareApi::kVersion, &start, &stop, &apply, &stats, &codecs, &stop_on_exit};
  return &api;
}
