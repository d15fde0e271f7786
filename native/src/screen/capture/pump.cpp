/*
 * Paces screen captures on one thread and turns each good frame into an I420 frame for the video
 * sink. capture_pump requests a frame and the capturer calls FrameCallback inside that request, so
 * conversion, cursor, scaling and push all count towards the pump's period. The two share
 * CaptureStats: the callback raises source_gone, which ends the loop, and counts pushed frames,
 * from which the pump derives source_fps.
 */
#include "screen/capture/pump.h"

#include <pthread.h>

#include <chrono>

#include "screen/capture/pixels.h"
#include "screen/cursor/cursor_overlay.h"

namespace qox::screen::capture {

namespace {
void default_cursor(I420Buffer& b, int left, int top) {
  cursor::overlay_cursor({b.y(), b.size_y(), b.stride_y()}, {b.u(), b.size_uv(), b.stride_u()},
                         {b.v(), b.size_uv(), b.stride_v()}, b.width(), b.height(), left, top);
}
}  // namespace

FrameCallback::FrameCallback(FirstFrameSender first, std::shared_ptr<CaptureStats> stats,
                             std::shared_ptr<VideoSlot> slot, std::shared_ptr<const CaptureSettings> settings,
                             CursorPainter cursor, LossProbe loss)
    : first_(std::move(first)), stats_(std::move(stats)), slot_(std::move(slot)),
      settings_(std::move(settings)), cursor_(cursor ? std::move(cursor) : CursorPainter(default_cursor)),
      loss_(std::move(loss)) {}

void FrameCallback::operator()(x11::CaptureResult result, const x11::DesktopFrame* f) {
  if (result == x11::CaptureResult::PermanentError) {
    // Without a probe, or when it reports NotLost, Removed is stored, so a permanent error leaves
    // a real reason.
    const x11::SourceLoss why = loss_ ? loss_() : x11::SourceLoss::NotLost;
    // the reason first: whoever sees the flag reads it
    stats_->source_loss.store(why == x11::SourceLoss::NotLost ? x11::SourceLoss::Removed : why);
    stats_->source_gone.store(true);
  }
  if (result != x11::CaptureResult::Ok || !f) return;
  if (f->width <= 0 || f->height <= 0 || !f->data) return;
  stats_->width.store(uint32_t(f->width));
  stats_->height.store(uint32_t(f->height));
  std::shared_ptr<VideoSink> sink;
  {
    // Only the pointer is copied under the lock: a slow push does not block whoever swaps the
    // sink, and the sink stays alive until the push returns.
    std::lock_guard lock(slot_->mutex);
    sink = slot_->sink;
  }
  if (!sink) {
    FirstFrameSender send;
    {
      std::lock_guard lock(first_mutex_);
      // Taken out under the lock and called outside it, so it runs at most once; a moved-from
      // std::function is unspecified, hence the explicit null.
      send = std::move(first_);
      first_ = nullptr;
    }
    if (send) send(uint32_t(f->width), uint32_t(f->height));
    return;
  }
  I420Buffer buf(f->width, f->height);
  bgra_to_i420(f->data, f->stride, f->width, f->height, buf);
  // Drawn before scaling, because left and top are in desktop pixels, as is the unscaled frame.
  cursor_(buf, f->left, f->top);
  const std::string res = settings_ ? settings_->resolution() : std::string("native");
  const Size target = capped_size(f->width, f->height, res);
  if (target.width != f->width || target.height != f->height) buf = scale_i420(buf, target.width, target.height);
  sink->push(std::move(buf), 0);
  stats_->frames.fetch_add(1);
}

x11::ScreenCapturer::Callback FrameCallback::bind(std::shared_ptr<FrameCallback> self) {
  return [self = std::move(self)](x11::CaptureResult r, const x11::DesktopFrame* f) { (*self)(r, f); };
}

void capture_pump(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const CaptureSettings> settings,
                  std::shared_ptr<LockedCapturer> capturer, std::shared_ptr<CaptureStats> stats) {
  using clock = std::chrono::steady_clock;
  auto measured_since = clock::now();
  uint64_t frames_then = 0;
  while (!stop->load() && !stats->source_gone.load()) {
    // Read anew each cycle, so a changed rate applies from the next one; without settings the
    // period is one second.
    const int64_t period = pump_period_ns(settings ? settings->fps() : 0);
    const auto cycle = clock::now();
    {
      std::lock_guard lock(capturer->mutex);
      if (capturer->capturer) capturer->capturer->capture_frame();
    }
    const auto now = clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - measured_since).count();
    if (elapsed >= 1'000'000'000) {
      const uint64_t frames = stats->frames.load();
      // frames_then is the count at the window's start: 45 more frames over 1.5 s give 30.
      stats->source_fps.store(measured_fps(frames - frames_then, elapsed));
      measured_since = now;
      frames_then = frames;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - cycle).count();
    // A cycle that overran its period is followed at once by the next, with no catching up.
    if (spent < period) std::this_thread::sleep_for(std::chrono::nanoseconds(period - spent));
  }
}

std::thread start_capture_pump(std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<const CaptureSettings> settings,
                               std::shared_ptr<LockedCapturer> capturer, std::shared_ptr<CaptureStats> stats) {
  return std::thread([=]() mutable {
    pthread_setname_np(pthread_self(), "screen-capture");
    capture_pump(std::move(stop), std::move(settings), std::move(capturer), std::move(stats));
  });
}

}  // namespace qox::screen::capture
