#pragma once
// The one native state record the frame hands to the commands: the running share, if any.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "room/room.h"
#include "screen/capture/pump.h"
#include "screen/settings/screen_settings.h"

namespace qox::screen {

using settings::ScreenSettings;

// The share's own copy of the settings. The capture side reads resolution and fps from it for
// every frame and pump cycle; screen_apply replaces it whole.
class SharedSettings final : public capture::CaptureSettings {
 public:
  explicit SharedSettings(ScreenSettings s) : s_(std::move(s)) {}
  uint32_t fps() const override;
  std::string resolution() const override;
  ScreenSettings get() const;
  // Stores `next` and answers the record it replaced.
  ScreenSettings replace(ScreenSettings next);

 private:
  mutable std::shared_mutex mu_;
  ScreenSettings s_;
};

// One running share.
struct ScreenSession {
  std::shared_ptr<room::RoomClient> room;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<capture::CaptureStats> stats;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<room::NativeVideoSource> video;  // the "screen" track's source
  std::thread capture_thread;
  std::optional<std::thread> audio_thread;  // none when the share has no sound

  ScreenSession() = default;
  ScreenSession(const ScreenSession&) = delete;
  ScreenSession& operator=(const ScreenSession&) = delete;
  // Threads still running (the exit path) are left to end on the stop flag.
  ~ScreenSession();
};

struct ScreenState {
  std::mutex session_mutex;                // held only for short steps, never across a wait
  std::unique_ptr<ScreenSession> session;  // none when nothing is shared
  std::mutex start_lock;                   // held for the whole of screen_start
};

// Takes the share out, sets its stop flag, joins its threads and closes its room. Never fails.
void stop_session(ScreenState& state);

// Exit path: take the share out, set its stop flag and drop it without waiting for its threads.
void stop_screen_session_on_exit(ScreenState& state);

}  // namespace qox::screen
