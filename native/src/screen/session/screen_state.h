#pragma once
// The one native state record the frame hands to the commands: the running share, if any.
#include <atomic>
#include <memory>
#include <mutex>

namespace qox::screen {

class ScreenSession {
 public:
  virtual ~ScreenSession() = default;
  // Shared with the share's threads; they stop when it is set.
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
};

struct ScreenState {
  std::mutex session_mutex;
  std::unique_ptr<ScreenSession> session;  // none when nothing is shared
  std::mutex start_lock;                   // held for the whole of screen_start
};

// Exit path: take the share out, set its stop flag and drop it without waiting for its threads.
void stop_screen_session_on_exit(ScreenState& state);

}  // namespace qox::screen
