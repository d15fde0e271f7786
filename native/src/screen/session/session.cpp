/*
 * Starts a screen share, adjusts and measures it while it runs, and tells the page when it ends by
 * itself. A start selects the monitor, waits for one captured frame to learn the picture size,
 * connects the room, starts the capture pump, publishes video and then sound, and only then stores
 * the session in ScreenState. Capture, sound and the event watcher run on their own threads and
 * share one stop flag. The start lock lets one start run at a time, while the session mutex guards
 * the stored session, so settings and statistics calls meet either a fully built share or none.
 */
#include "screen/session/session.h"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "screen/audio/room_sink.h"
#include "screen/audio/screen_audio.h"
#include "screen/highlight/highlight.h"
#include "screen/monitors/monitors.h"

namespace qox::screen {
namespace {

using namespace std::chrono_literals;

// The one-shot channel from the frame callback to the start.
struct FirstFrame {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<uint32_t, uint32_t>> size;

  void send(uint32_t w, uint32_t h) {
    std::lock_guard lock(mu);
    // Only the first size counts: 1920 by 1080 followed by 1280 by 720 still answers 1920 by 1080.
    if (!size) size.emplace(w, h);
    cv.notify_all();
  }
  std::optional<std::pair<uint32_t, uint32_t>> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping, so a frame sent before the wait began is found at
    // once. On a timeout the size is still empty, and that is what the caller gets.
    cv.wait_for(lock, timeout, [&] { return size.has_value(); });
    return size;
  }
};

// Frames of the capture side into the room's native video source.
class RoomVideoSink final : public capture::VideoSink {
 public:
  explicit RoomVideoSink(std::shared_ptr<room::NativeVideoSource> src) : src_(std::move(src)) {}
  // The room frame is filled from f's planes and strides; f belongs to this call and stays alive
  // until captureFrame returns. The second argument is not used.
  void push(capture::I420Buffer f, int64_t) override {
    room::I420Frame frame{f.width(), f.height(), f.y(), f.u(), f.v(), f.stride_y(), f.stride_u(), f.stride_v()};
    src_->captureFrame(frame);
  }

 private:
  std::shared_ptr<room::NativeVideoSource> src_;
};

// Unknown names fall back to VP8, so a setting always yields some codec.
room::VideoCodec codec_of(const std::string& c) {
  if (c == "h264") return room::VideoCodec::H264;
  if (c == "vp9") return room::VideoCodec::VP9;
  if (c == "av1") return room::VideoCodec::AV1;
  return room::VideoCodec::VP8;
}

// Any value other than the two named here, an empty one included, keeps the resolution.
room::DegradationPreference degradation_of(const std::string& d) {
  if (d == "maintain-framerate") return room::DegradationPreference::MaintainFramerate;
  if (d == "balanced") return room::DegradationPreference::Balanced;
  return room::DegradationPreference::MaintainResolution;
}

// Pushes 10 ms of silence every 10 ms into an audio source while it lives.
class SilenceFeeder {
 public:
  // The thread starts in the constructor body, when done_ is already initialised. A thread that
  // cannot start leaves thread_ not joinable, which the destructor allows for.
  explicit SilenceFeeder(std::shared_ptr<room::NativeAudioSource> src) {
    try {
      thread_ = std::thread([this, src = std::move(src)] {
        // 480 samples for each of 2 channels: 480 / 48000 s is the 10 ms step used below.
        const std::vector<int16_t> zeros(480 * 2, 0);
        auto next = std::chrono::steady_clock::now();
        while (!done_.load()) {
          src->captureFrame(zeros.data(), 48000, 2, 480);
          // The deadline moves on from the previous deadline, not from the current time, so the
          // time spent in captureFrame does not add up to drift.
          next += 10ms;
          std::this_thread::sleep_until(next);
        }
      });
    } catch (const std::exception&) {
      // without it a silent machine's publication may time out; the start reports that
    }
  }
  ~SilenceFeeder() {
    // The flag must come before the join, or the loop would never end. Destruction therefore takes
    // up to about one 10 ms step.
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

ScreenStartError failed(std::string message) { return {ScreenStartError::Kind::Failed, std::move(message)}; }

// Accepts null and swallows exceptions, so failure paths and a watcher whose weak pointer has
// expired can call it without checks.
void close_room(const std::shared_ptr<room::RoomClient>& r) {
  try {
    if (r) r->close();
  } catch (...) {
  }
}

// Runs with start_lock held by screen_start, which also turns exceptions thrown here into a Failed
// answer.
StartResult start_locked(ScreenState& state, const SessionBackend& backend, EmitEvent emit,
                         const std::string& url, const std::string& token, const std::string& monitor_id,
                         const ScreenSettings& settings) {
  // The running share ends before the new request is checked, so a start that then fails on a bad
  // monitor id leaves nothing shared.
  stop_session(state);
  if (backend.hide_highlight) backend.hide_highlight();

  auto capturer = std::make_shared<capture::LockedCapturer>();
  capturer->capturer = backend.create_capturer ? backend.create_capturer() : nullptr;
  if (!capturer->capturer) return ScreenStartError{ScreenStartError::Kind::NoCapturer, {}};

  const auto sources = capturer->capturer->sources();
  const auto wanted = monitors::parse_monitor_id(monitor_id);
  // Text that is no number, such as "abc", is BadMonitor; a valid number that matches no listed
  // source is MonitorGone.
  if (!wanted) return ScreenStartError{ScreenStartError::Kind::BadMonitor, {}};
  const x11::CaptureSource* source = nullptr;
  for (const auto& s : sources) {
    if (s.id == *wanted) {
      source = &s;
      break;
    }
  }
  if (!source) return ScreenStartError{ScreenStartError::Kind::MonitorGone, {}};

  auto shared_settings = std::make_shared<SharedSettings>(settings);
  auto stats = std::make_shared<capture::CaptureStats>();
  auto slot = std::make_shared<capture::VideoSlot>();
  auto first = std::make_shared<FirstFrame>();

  {
    std::lock_guard lock(capturer->mutex);
    // The source can disappear between the listing and this call, so a refusal is reported like an
    // id that was not found.
    if (!capturer->capturer->select_source(source->id)) return ScreenStartError{ScreenStartError::Kind::MonitorGone, {}};
    // The callback runs only inside the capturer's own capture: the capturer outlives every call.
    x11::ScreenCapturer* cap = capturer->capturer.get();
    // The callback shares the slot now, but the slot gets its room sink only after the connection
    // is made. This first capture is needed for its size, which the video source is built with.
    auto callback = std::make_shared<capture::FrameCallback>(
        [first](uint32_t w, uint32_t h) { first->send(w, h); }, stats, slot, shared_settings, backend.cursor,
        [cap] { return cap->loss(); });
    capturer->capturer->start(capture::FrameCallback::bind(std::move(callback)));
  }
  {
    std::lock_guard lock(capturer->mutex);
    capturer->capturer->capture_frame();
  }
  // Waits with the capturer's mutex released. A timeout returns before the room is connected, so
  // there is no room to close.
  const auto size = first->wait(backend.first_frame_timeout);
  if (!size) return failed(kNoFirstFrame);
  const auto [width, height] = *size;

  auto conn = backend.connect ? backend.connect(url, token) : room::Result<room::Connection>::fail("нет клиента комнаты");
  if (!conn.ok()) return ScreenStartError{ScreenStartError::Kind::Connect, conn.error};
  auto room = conn.value->room;
  auto events = conn.value->events;

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto video = std::make_shared<room::NativeVideoSource>(int(width), int(height), true);
  const auto video_track = room::LocalVideoTrack::create("screen", video);
  {
    // The frame callback shares this slot, so the sink is set under the slot's mutex, and before
    // the pump starts so that the pump's first frame already has somewhere to go.
    std::lock_guard lock(slot->mutex);
    slot->sink = std::make_shared<RoomVideoSink>(video);
  }
  // The pump runs before the publication: the encoder makes its first frame (a keyframe) while the
  // connection comes up, and that frame is the first the viewers get.
  std::thread pump;
  try {
    pump = capture::start_capture_pump(stop, shared_settings, capturer, stats);
  } catch (const std::exception& e) {
    // No thread exists yet, so closing the room is all the cleanup needed. From the next step on,
    // failures go through give_up.
    stop->store(true);
    close_room(room);
    return failed(std::string("поток захвата не запустился: ") + e.what());
  }
  std::optional<std::thread> audio_thread;
  // Threads not handed to the session by the end of the start (a failure, an exception) end here.
  struct JoinOnExit {
    std::atomic<bool>& stop;
    std::thread& pump;
    std::optional<std::thread>& audio;
    // Destroying a joinable std::thread terminates the program. This object is declared after both
    // threads and so is destroyed before them, joining whatever is left. After a successful start
    // both have been moved into the session; the moved-from optional still holds a value, hence
    // the joinable test, and the early return leaves the stop flag unset.
    ~JoinOnExit() {
      if (!pump.joinable() && !(audio && audio->joinable())) return;
      stop.store(true);
      if (pump.joinable()) pump.join();
      if (audio && audio->joinable()) audio->join();
    }
  } join_on_exit{*stop, pump, audio_thread};
  // Any failure from here on: the flag first, the threads joined, then the room goes.
  auto give_up = [&](std::string message) {
    stop->store(true);
    if (pump.joinable()) pump.join();
    if (audio_thread && audio_thread->joinable()) audio_thread->join();
    close_room(room);
    return failed(std::move(message));
  };
  auto pub = room->localParticipant().publishTrack(video_track, video_publish_options(settings));
  if (!pub.ok()) return give_up("публикация: " + pub.error);

  if (settings.audio) {
    auto audio = std::make_shared<room::NativeAudioSource>(room::AudioSourceOptions{false, false, false}, 48000, 2, 0);
    room::Result<room::TrackPublication> apub;
    {
      // Other programs may be silent: silence carries the publication through.
      SilenceFeeder feeder(audio);
      apub = room->localParticipant().publishTrack(room::LocalAudioTrack::create("screen-audio", audio),
                                                   audio_publish_options());
    }
    // The feeder's destructor has joined its thread by now, so silence and captured sound never
    // write to the source at the same time.
    if (!apub.ok()) return give_up("публикация звука: " + apub.error);
    try {
      // Without a start_audio function the optional stays empty, which the session reads as having
      // no sound thread.
      if (backend.start_audio) audio_thread = backend.start_audio(stop, audio);
    } catch (const std::exception& e) {
      return give_up(std::string("поток звука не запустился: ") + e.what());
    }
  }

  try {
    // The watcher is detached and may outlive the session, so it owns copies of everything it
    // uses. The room is held weakly, so the watcher does not keep it alive once the session has
    // dropped it.
    std::thread([emit, events, stop, stats, weak_room = std::weak_ptr<room::RoomClient>(room)] {
      pthread_setname_np(pthread_self(), "screen-events");
      watch_room_events(emit, events, stop, stats);
      // Nothing left to show: the publisher leaves, so viewers lose the tile instead of a still picture.
      if (stats->source_gone.load()) close_room(weak_room.lock());
    }).detach();
  } catch (const std::exception&) {
    // Without the watcher the share still runs; only a drop by the room goes unreported.
  }

  auto session = std::make_unique<ScreenSession>();
  session->room = room;
  session->stop = stop;
  session->stats = stats;
  session->settings = shared_settings;
  session->video = video;
  session->capture_thread = std::move(pump);
  session->audio_thread = std::move(audio_thread);
  std::unique_ptr<ScreenSession> old;
  {
    std::lock_guard lock(state.session_mutex);
    // The swap is all that happens under the mutex. stop_session emptied the state at the top, so
    // old is expected to be empty; if it is not, its destructor sets the flag and detaches the
    // threads, and that runs outside the lock.
    old = std::move(state.session);
    state.session = std::move(session);
  }
  old.reset();
  // The escape is the multiplication sign, giving for example "1920×1080".
  return std::to_string(width) + "\u00d7" + std::to_string(height);
}

}  // namespace

// The cursor painter and the first-frame timeout keep the defaults of SessionBackend.
SessionBackend default_backend() {
  SessionBackend b;
  b.create_capturer = x11::create_screen_capturer;
  b.connect = [](const std::string& url, const std::string& token) { return room::connect(url, token); };
  b.hide_highlight = highlight::highlight_hide;
  // The stop flag passed on is the share's own, so stopping the share also reaches the sound
  // thread.
  b.start_audio = [](std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<room::NativeAudioSource> src) {
    auto sink = std::make_shared<audio::SourceSink<room::NativeAudioSource>>(std::move(src));
    return audio::start_screen_audio(std::move(stop), std::move(sink));
  };
  return b;
}

nlohmann::json ScreenStartError::to_json() const {
  if (kind == Kind::NoCapturer || kind == Kind::BadMonitor) return {{"code", "screen-unsupported"}};
  if (kind == Kind::MonitorGone) return {{"code", "screen-monitor-gone"}};
  // Connect and Failed share this code; only the message tells them apart.
  return {{"code", "unknown"}, {"message", message}};
}

room::TrackPublishOptions video_publish_options(const ScreenSettings& s) {
  room::TrackPublishOptions o;
  // Kilobits become bits per second: 2500 gives 2500000. The cast comes first so that the product
  // is computed in 64 bits.
  o.videoEncoding = room::VideoEncoding{uint64_t(s.maxBitrateKbps) * 1000, double(s.fps)};
  o.videoCodec = codec_of(s.codec);
  // VP9 and AV1 are published without simulcast even when the setting asks for it.
  o.simulcast = s.simulcast && s.codec != "vp9" && s.codec != "av1";
  o.source = room::TrackSource::ScreenShare;
  o.degradation = degradation_of(s.degradation);
  return o;
}

room::TrackPublishOptions audio_publish_options() {
  room::TrackPublishOptions o;
  o.audioEncoding = room::AudioEncoding{128000};
  o.dtx = false;
  o.red = false;
  o.source = room::TrackSource::ScreenShareAudio;
  return o;
}

StartResult screen_start(ScreenState& state, const SessionBackend& backend, EmitEvent emit,
                         const std::string& url, const std::string& token, const std::string& monitor_id,
                         const ScreenSettings& settings) {
  // A second start waits here until the first has finished, then stops that share and replaces it.
  std::lock_guard start(state.start_lock);
  try {
    return start_locked(state, backend, std::move(emit), url, token, monitor_id, settings);
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("показ экрана не запустился");
  }
}

// The new record is stored even when the answer is false. Going from 30 to 60 fps alone answers
// true; going from vp8 to vp9 answers false, because the codec was fixed when the track was
// published.
bool screen_apply(ScreenState& state, const ScreenSettings& next) {
  std::lock_guard lock(state.session_mutex);
  if (!state.session) return false;
  const ScreenSettings old = state.session->settings->replace(next);
  // The pump paces captures by the new rate; the track's own cap must follow or it keeps the old one.
  if (state.session->video) state.session->video->setMaxFramerate(double(next.fps));
  return old.codec == next.codec && old.simulcast == next.simulcast && old.audio == next.audio &&
         old.maxBitrateKbps == next.maxBitrateKbps;
}

namespace {

// The encoder's library as people know it, with the element that runs it.
std::string encoder_label(const std::string& factory) {
  // "x264enc" becomes "x264 (x264enc)"; a name not in the table is returned unchanged.
  static const std::pair<const char*, const char*> libs[] = {
      {"vp8enc", "libvpx"}, {"vp9enc", "libvpx"}, {"x264enc", "x264"}, {"av1enc", "libaom"}, {"opusenc", "libopus"}};
  for (const auto& [f, lib] : libs)
    if (factory == f) return std::string(lib) + " (" + factory + ")";
  return factory;
}

// Names the codec from the encoder that is really running; an empty or unknown encoder name gives
// the fallback, which screen_stats takes from the settings.
std::string codec_of_encoder(const std::string& factory, const std::string& fallback) {
  if (factory == "vp8enc") return "vp8";
  if (factory == "vp9enc") return "vp9";
  if (factory == "x264enc") return "h264";
  if (factory == "av1enc") return "av1";
  return fallback;
}

template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Zero means no value here, so the page gets null instead of a size of 0.
nlohmann::json positive(uint32_t v) { return v ? nlohmann::json(v) : nlohmann::json(nullptr); }

nlohmann::json rounded(const std::optional<double>& v) {
  // Rounds to the nearest whole number, so 29.97 is shown as 30; an absent value stays null.
  return v ? nlohmann::json(std::lround(*v)) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json screen_stats(ScreenState& state) {
  // Held to the end, so stop_session cannot take the session away while its statistics and room
  // are being read.
  std::lock_guard lock(state.session_mutex);
  if (!state.session) return nullptr;
  const ScreenSettings s = state.session->settings->get();
  const auto& st = *state.session->stats;
  std::vector<room::TrackSendStats> tracks;
  if (state.session->room) tracks = state.session->room->localParticipant().sendStats();
  const room::TrackSendStats* video = nullptr;
  const room::TrackSendStats* audio = nullptr;
  for (const auto& t : tracks) {
    // The first track of each kind wins. Both pointers aim into the local vector, which must not
    // change after this loop.
    if (t.video && !video) video = &t;
    if (!t.video && !audio) audio = &t;
  }
  nlohmann::json j = nlohmann::json::object();
  // What the encoder takes and puts out; the capture's own figures beside them.
  j["codec"] = video ? codec_of_encoder(video->encoder, s.codec) : s.codec;
  j["encoder"] = video && !video->encoder.empty() ? nlohmann::json(encoder_label(video->encoder)) : nlohmann::json(nullptr);
  j["width"] = video && video->width ? nlohmann::json(video->width) : nlohmann::json(nullptr);
  j["height"] = video && video->height ? nlohmann::json(video->height) : nlohmann::json(nullptr);
  j["fps"] = video ? rounded(video->fps) : nlohmann::json(nullptr);
  j["sourceWidth"] = positive(st.width.load());
  j["sourceHeight"] = positive(st.height.load());
  j["sourceFps"] = st.source_fps.load();
  j["requestedFps"] = s.fps;
  j["surface"] = "monitor";
  j["degradation"] = s.degradation;
  j["bitrateKbps"] = video ? rounded(video->bitrateKbps) : nlohmann::json(nullptr);
  j["targetKbps"] = video ? nlohmann::json(video->targetBps / 1000) : nlohmann::json(nullptr);
  j["rttMs"] = video ? rounded(video->rttMs) : nlohmann::json(nullptr);
  j["packetsLost"] = video ? opt(video->packetsLost) : nlohmann::json(nullptr);
  j["nack"] = video ? opt(video->nack) : nlohmann::json(nullptr);
  j["pli"] = video ? opt(video->pli) : nlohmann::json(nullptr);
  // Sound counts as sent once its packets leave; a track measured to send nothing is not sound.
  // Before its first measurement (the first second) the track is shown with its rate unknown.
  if (audio && (audio->packetsSent > 0 || !audio->bitrateKbps)) {
    j["audio"] = {{"bitrateKbps", rounded(audio->bitrateKbps)}, {"channels", audio->channels}};
  } else {
    j["audio"] = nullptr;
  }
  return j;
}

nlohmann::json screen_codecs() {
  nlohmann::json out = nlohmann::json::array();
  for (const char* name : {"vp8", "vp9", "h264", "av1"}) {
    // Goes through the same codec_of as publishing, so the answer is about the codec a share would
    // really use.
    const auto missing = room::missingElements(codec_of(name));
    nlohmann::json c = {{"codec", name}, {"available", missing.empty()}};
    if (!missing.empty()) {
      std::string list;
      // The separator goes before each name but the first: two missing elements a and b read "a,
      // b".
      for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
      c["reason"] = "в GStreamer этой системы нет " + list;
    }
    out.push_back(std::move(c));
  }
  return out;
}

void watch_room_events(EmitEvent emit, std::shared_ptr<room::EventStream> events,
                       std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<const capture::CaptureStats> capture) {
  for (;;) {
    // The short wait bounds how long a set stop flag or a lost source can go unnoticed when the
    // room is quiet.
    auto ev = events->next(200ms);
    // Stopped, restarted or exiting: the page asked for the end, nothing to report.
    if (stop->load()) return;
    if (capture && capture->source_gone.load()) {
      // Set before emitting, so the capture and sound threads are told to end even if emit throws.
      // The session itself stays in ScreenState until stop_session or the exit path takes it out.
      stop->store(true);
      try {
        // Any loss other than OffScreen is reported as the monitor being gone.
        const bool off = capture->source_loss.load() == x11::SourceLoss::OffScreen;
        if (emit) emit("screen://ended", {{"reason", off ? kMonitorOffScreen : kMonitorGone}});
      } catch (...) {
      }
      return;
    }
    if (!ev) {
      // A stream that ends without a Disconnected event ends the watcher silently and leaves the
      // stop flag alone; a mere timeout goes round again.
      if (events->ended()) return;
      continue;
    }
    if (ev->kind != room::RoomEvent::Kind::Disconnected) continue;
    stop->store(true);
    try {
      if (emit) emit("screen://ended", {{"reason", std::string(room::reasonName(ev->reason))}});
    } catch (...) {
    }
    return;
  }
}

}  // namespace qox::screen
