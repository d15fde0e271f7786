#pragma once
// The native screen share: start, stop, live settings, statistics and the room-event watcher.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "platform/x11/desktop.h"
#include "room/room.h"
#include "screen/session/screen_state.h"

namespace qox::screen {

// Sends a native event to the page; safe from any thread.
using EmitEvent = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// What a start talks to. The defaults are the X11 capturer, the room client, the highlight
// overlay and the PulseAudio sound capture.
struct SessionBackend {
  std::function<std::unique_ptr<x11::ScreenCapturer>()> create_capturer;
  std::function<room::Result<room::Connection>(const std::string& url, const std::string& token)> connect;
  std::function<void()> hide_highlight;
  std::function<std::thread(std::shared_ptr<std::atomic<bool>>, std::shared_ptr<room::NativeAudioSource>)>
      start_audio;
  capture::CursorPainter cursor;  // empty: the system cursor
  std::chrono::milliseconds first_frame_timeout{3000};
};
SessionBackend default_backend();

struct ScreenStartError {
  // MonitorGone: a well-formed id that no capture source has (any more): unplugged since the list
  enum class Kind { NoCapturer, BadMonitor, MonitorGone, Connect, Failed };
  Kind kind;
  std::string message;  // Connect and Failed only
  // {"code":"screen-unsupported"}, {"code":"screen-monitor-gone"} or {"code":"unknown","message":...}
  nlohmann::json to_json() const;
};

inline constexpr const char* kNoFirstFrame = "экран не отдал кадр за 3 с";

// Success: the first frame's size as "<width>×<height>".
using StartResult = std::variant<std::string, ScreenStartError>;

StartResult screen_start(ScreenState& state, const SessionBackend& backend, EmitEvent emit,
                         const std::string& url, const std::string& token, const std::string& monitor_id,
                         const ScreenSettings& settings);

// True when the running share took every change live (codec, simulcast, audio and bitrate
// unchanged); false when nothing is shared or one of those changed.
bool screen_apply(ScreenState& state, const ScreenSettings& settings);

// ScreenShareStats, or null when nothing is shared.
nlohmann::json screen_stats(ScreenState& state);
// [{codec, available, reason?}] for vp8, vp9, h264, av1: what this machine can send, and why not.
nlohmann::json screen_codecs();

// Publish options of the share's tracks.
room::TrackPublishOptions video_publish_options(const ScreenSettings& s);
room::TrackPublishOptions audio_publish_options();

// Reads the room's events until it ends. A disconnect the share did not ask for sets `stop` and
// emits "screen://ended" {reason}; once `stop` is set by the share itself it ends silently.
// A capture whose source is gone ends the same way with reason "MonitorGone" (its monitor removed)
// or "MonitorOffScreen" (moved wholly past the screen's edge).
inline constexpr const char* kMonitorGone = "MonitorGone";
inline constexpr const char* kMonitorOffScreen = "MonitorOffScreen";
void watch_room_events(EmitEvent emit, std::shared_ptr<room::EventStream> events,
                       std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<const capture::CaptureStats> capture = nullptr);

}  // namespace qox::screen
