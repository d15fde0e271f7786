#include "screen/session/screen_state.h"

namespace qox::screen {

void stop_screen_session_on_exit(ScreenState& state) {
  std::unique_ptr<ScreenSession> s;
  {
    std::lock_guard lock(state.session_mutex);
    s = std::move(state.session);
  }
  if (s) s->stop_flag->store(true);
}

}  // namespace qox::screen
