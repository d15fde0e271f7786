#pragma once
// The path of a screen-share frame: the pump paces captures, the frame callback converts to I420,
// draws the cursor, caps the size and pushes into the video sink.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/x11/desktop.h"
#include "screen/capture/i420.h"

namespace qox::screen::capture {

struct CaptureStats {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint32_t> source_fps{0};
  std::atomic<uint32_t> width{0};
  std::atomic<uint32_t> height{0};
  std::atomic<bool> source_gone{false};  // the capturer can no longer deliver (its monitor was removed)
  std::atomic<x11::SourceLoss> source_loss{x11::SourceLoss::NotLost};  // why; set before source_gone
};

// What the capture side reads of the share's settings (the session keeps them behind its lock).
class CaptureSettings {
 public:
  virtual ~CaptureSettings() = default;
  virtual uint32_t fps() const = 0;
  virtual std::string resolution() const = 0;
};

// Empty until the session has a video source; then every frame goes there.
struct VideoSlot {
  std::mutex mutex;
  std::shared_ptr<VideoSink> sink;
};

// The capturer and the mutex every capture request holds.
struct LockedCapturer {
  std::mutex mutex;
  std::unique_ptr<x11::ScreenCapturer> capturer;
};

// Receives (width, height) of the first frame captured before a sink exists; used once.
using FirstFrameSender = std::function<void(uint32_t width, uint32_t height)>;

// Draws the cursor into the planes; defaults to cursor::overlay_cursor.
using CursorPainter = std::function<void(I420Buffer&, int left, int top)>;

// Asks the capturer why it gave PermanentError (called inside its capture); without one, "removed".
using LossProbe = std::function<x11::SourceLoss()>;

class FrameCallback {
 public:
  FrameCallback(FirstFrameSender first, std::shared_ptr<CaptureStats> stats,
                std::shared_ptr<VideoSlot> slot, std::shared_ptr<const CaptureSettings> settings,
                CursorPainter cursor = {}, LossProbe loss = {});
  // on_screen_frame: called by the capturer inside capture_frame().
  void operator()(x11::CaptureResult result, const x11::DesktopFrame* frame);
  // Makes an x11::ScreenCapturer::Callback sharing this object.
  static x11::ScreenCapturer::Callback bind(std::shared_ptr<FrameCallback> self);

 private:
  std::mutex first_mutex_;
  FirstFrameSender first_;
  std::shared_ptr<CaptureStats> stats_;
  std::shared_ptr<VideoSlot> slot_;
  std::shared_ptr<const CaptureSettings> settings_;
  CursorPainter cursor_;
  LossProbe loss_;
};

// The body of the capture thread; returns at most one period (and one capture) after *stop, or
// once the source is gone.
void capture_pump(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const CaptureSettings> settings,
                  std::shared_ptr<LockedCapturer> capturer, std::shared_ptr<CaptureStats> stats);

// Starts capture_pump on a thread named "screen-capture"; the caller joins it.
std::thread start_capture_pump(std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<const CaptureSettings> settings,
                               std::shared_ptr<LockedCapturer> capturer, std::shared_ptr<CaptureStats> stats);

}  // namespace qox::screen::capture
