#include "screen/session/screen_state.h"

namespace qox::screen {

uint32_t SharedSettings::fps() const {
  std::shared_lock lock(mu_);
  return s_.fps;
}

std::string SharedSettings::resolution() const {
  std::shared_lock lock(mu_);
  return s_.resolution;
}

ScreenSettings SharedSettings::get() const {
  std::shared_lock lock(mu_);
  return s_;
}

ScreenSettings SharedSettings::replace(ScreenSettings next) {
  std::unique_lock lock(mu_);
  std::swap(s_, next);
  return next;
}

ScreenSession::~ScreenSession() {
  if (stop) stop->store(true);
  if (capture_thread.joinable()) capture_thread.detach();
  if (audio_thread && audio_thread->joinable()) audio_thread->detach();
}

void stop_session(ScreenState& state) {
  std::unique_ptr<ScreenSession> s;
  {
    std::lock_guard lock(state.session_mutex);
    s = std::move(state.session);
  }
  if (!s) return;
  s->stop->store(true);
  // Both threads end within a period of the flag; a thread that died is not reported.
  try {
    if (s->capture_thread.joinable()) s->capture_thread.join();
    if (s->audio_thread && s->audio_thread->joinable()) s->audio_thread->join();
  } catch (...) {
  }
  try {
    if (s->room) s->room->close();
  } catch (...) {
  }
  s.reset();
}

void stop_screen_session_on_exit(ScreenState& state) {
  std::unique_ptr<ScreenSession> s;
  {
    std::lock_guard lock(state.session_mutex);
    s = std::move(state.session);
  }
  if (s) s->stop->store(true);
  // Released here: the threads are detached and end on the flag.
}

}  // namespace qox::screen
