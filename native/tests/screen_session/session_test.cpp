// The session's state machine with the capturer and the room replaced by in-memory fakes (the real
// ones run in screen_session_live_test).
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <vector>

#include "screen/session/session.h"

using namespace qox;
using namespace qox::screen;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// What the fakes saw, shared with the test.
struct Probe {
  // Taken around each write the fakes and the emitter make, because captures and emitted events
  // arrive from threads other than the test's. It is not recursive, so a test holding it must not
  // call alive() or another helper that locks it.
  std::mutex mu;
  // Raised in the capturer's constructor and lowered in its destructor, so 0 proves that the
  // session released the object, which is more than having stopped capturing.
  int capturers_alive = 0;
  int captures = 0;
  // Recorded before publishTrack decides whether to fail, so a refused track is listed too.
  std::vector<std::string> published;  // track names in order
  std::vector<room::TrackPublishOptions> options;
  std::vector<std::string> video_sources;  // "<w>x<h> screencast"
  // Shares ownership of the source with the session, which lets a test read its properties while
  // frames are still going into it.
  std::shared_ptr<room::NativeVideoSource> video;  // the last one published
  int rooms_closed = 0;
  int audio_started = 0;
  int highlight_hidden = 0;
  std::vector<std::pair<std::string, json>> emitted;
  std::vector<room::TrackSendStats> sent;  // what the room reports as sent
  // Picked up by the capturer at its next capture_frame(), so it can be set in the middle of a
  // running share.
  x11::SourceLoss lose = x11::SourceLoss::NotLost;  // set: the capturer loses its monitor so
};

// Produces frames synchronously: each capture_frame() call makes at most one callback, on the
// caller's thread, and nothing happens between calls. What the callback gets depends on the
// injected loss, on gives_frames and on whether a source was selected.
class FakeCapturer final : public x11::ScreenCapturer {
 public:
  // The cast to size_t comes first so that the whole product is computed in that type. The default
  // 64x48 frame takes 64 * 48 * 4 = 12288 bytes, each 0x40.
  FakeCapturer(std::shared_ptr<Probe> p, std::vector<x11::CaptureSource> sources, int w, int h, bool gives_frames)
      : p_(std::move(p)), sources_(std::move(sources)), w_(w), h_(h), frames_(gives_frames),
        pixels_(size_t(w) * h * 4, 0x40) {
    std::lock_guard l(p_->mu);
    ++p_->capturers_alive;
  }
  ~FakeCapturer() override {
    std::lock_guard l(p_->mu);
    --p_->capturers_alive;
  }
  std::vector<x11::CaptureSource> sources() override { return sources_; }
  // An unknown id returns false and leaves the earlier selection as it was. With the Rig's sources
  // 7 and 421, asking for 99 ends here, and the start is expected to answer screen-monitor-gone.
  bool select_source(uint64_t id) override {
    for (auto& s : sources_)
      if (s.id == id) return selected_ = true;
    return false;
  }
  // Stores the callback and delivers nothing yet; the first result comes from the first
  // capture_frame() after this.
  void start(Callback cb) override { cb_ = std::move(cb); }
  x11::SourceLoss loss() const override { return loss_; }
  // The order of the checks matters: the call is counted even when it yields nothing, and a lost
  // monitor wins over a merely missing frame, so the session sees PermanentError and not
  // TemporaryError.
  void capture_frame() override {
    {
      // Held in its own block so that it is released before the callback runs. The callback is the
      // session's code, and if it led back to the emitter, that would lock the same mutex again.
      std::lock_guard l(p_->mu);
      ++p_->captures;
      // The loss is latched: NotLost in the probe does not clear a loss_ that is already set, so a
      // lost monitor stays lost for this capturer.
      if (p_->lose != x11::SourceLoss::NotLost) loss_ = p_->lose;
    }
    if (!cb_) return;
    if (loss_ != x11::SourceLoss::NotLost) return cb_(x11::CaptureResult::PermanentError, nullptr);
    // A capturer that gives no frames repeats this answer for as long as it is asked, which drives
    // the start into its first-frame timeout.
    if (!frames_ || !selected_) return cb_(x11::CaptureResult::TemporaryError, nullptr);
    // The third value is the length of a row in bytes, 64 * 4 = 256 for the default width. The
    // frame is a local and its pixels belong to this object, so the pointer passed on is good only
    // during the callback.
    x11::DesktopFrame f{w_, h_, w_ * 4, pixels_.data(), 0, 0};
    cb_(x11::CaptureResult::Ok, &f);
  }

 private:
  std::shared_ptr<Probe> p_;
  std::vector<x11::CaptureSource> sources_;
  int w_, h_;
  bool frames_, selected_ = false;
  x11::SourceLoss loss_ = x11::SourceLoss::NotLost;
  std::vector<uint8_t> pixels_;
  Callback cb_;
};

// A queue of room events that a test or FakeRoom fills with push() and the session's watcher
// drains with next(). Events come out in the order they were pushed.
class FakeEvents final : public room::EventStream {
 public:
  std::optional<room::RoomEvent> next(std::chrono::milliseconds timeout) override {
    std::unique_lock l(mu_);
    // The predicate covers both an event queued before the wait began and a spurious wakeup. When
    // the timeout passes with the queue still empty, the caller gets nullopt, which does not mean
    // the stream has ended.
    cv_.wait_for(l, timeout, [&] { return !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    auto e = q_.front();
    q_.pop_front();
    // The stream counts as ended once the Disconnected event is taken out, not when it is pushed.
    // Events queued ahead of it are therefore still delivered while ended() is false.
    if (e.kind == room::RoomEvent::Kind::Disconnected) ended_ = true;
    return e;
  }
  bool ended() const override {
    std::lock_guard l(mu_);
    return ended_;
  }
  void push(room::RoomEvent e) {
    std::lock_guard l(mu_);
    q_.push_back(std::move(e));
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<room::RoomEvent> q_;
  bool ended_ = false;
};

// Plays the room and its local participant in one object, so the reference from localParticipant()
// lives exactly as long as the room does.
class FakeRoom final : public room::RoomClient, public room::LocalParticipant {
 public:
  FakeRoom(std::shared_ptr<Probe> p, std::shared_ptr<FakeEvents> ev, std::string fail_video, std::string fail_audio)
      : p_(std::move(p)), ev_(std::move(ev)), fail_video_(std::move(fail_video)), fail_audio_(std::move(fail_audio)) {}
  LocalParticipant& localParticipant() override { return *this; }
  std::string name() const override { return "room"; }
  // Counts the close and then queues the Disconnected event that the client's own leaving causes,
  // so a watcher waiting on the stream wakes up. The probe's lock is released before the push, so
  // the two mutexes are not held together.
  void close() override {
    {
      std::lock_guard l(p_->mu);
      ++p_->rooms_closed;
    }
    ev_->push({room::RoomEvent::Kind::Disconnected, {}, room::DisconnectReason::ClientInitiated});
  }
  std::string identity() const override { return "u1-screen"; }
  std::string sid() const override { return "PA_1"; }
  std::vector<room::TrackSendStats> sendStats() const override {
    std::lock_guard l(p_->mu);
    return p_->sent;
  }
  // Records the name, the options and, for video, the source's size before looking at the injected
  // error. A failing publication thus leaves the same trace as a successful one, and tests can see
  // how far a start got.
  room::Result<room::TrackPublication> publishTrack(const room::LocalTrack& t,
                                                    const room::TrackPublishOptions& o) override {
    const bool video = std::holds_alternative<room::LocalVideoTrack>(t);
    const std::string name = video ? std::get<room::LocalVideoTrack>(t).name : std::get<room::LocalAudioTrack>(t).name;
    {
      std::lock_guard l(p_->mu);
      p_->published.push_back(name);
      p_->options.push_back(o);
      if (video) {
        auto& src = *std::get<room::LocalVideoTrack>(t).source;
        // Replaces the source of an earlier publication, so after a restart the probe refers to
        // the newest share.
        p_->video = std::get<room::LocalVideoTrack>(t).source;
        p_->video_sources.push_back(std::to_string(src.width()) + "x" + std::to_string(src.height()) +
                                    (src.screencast() ? " screencast" : ""));
      }
    }
    // Each kind of track has its own error text, and an empty one means success. This lets the
    // video succeed while the sound fails.
    const std::string& fail = video ? fail_video_ : fail_audio_;
    if (!fail.empty()) return room::Result<room::TrackPublication>::fail(fail);
    return {room::TrackPublication{"TR_" + name, name, video ? "video/VP8" : "audio/opus"}, {}};
  }

 private:
  std::shared_ptr<Probe> p_;
  std::shared_ptr<FakeEvents> ev_;
  std::string fail_video_, fail_audio_;
};

// One of the two source ids the Rig's capturer offers; the other is 7.
constexpr uint64_t kMonitor = 421;

// Wires a ScreenState to a backend made of the fakes. A test changes the plain fields first and
// then calls start(), because the backend's functions read them at the moment they are called.
// Those functions capture this, so a Rig must stay where it was built.
struct Rig {
  // Shared with each fake, so a capturer or room that outlives the session's stop still writes to
  // valid memory.
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  // The newest connection is at the back, where tests push events to simulate what the server
  // does.
  std::vector<std::shared_ptr<FakeEvents>> events;  // one per connection
  ScreenState state;
  SessionBackend backend;
  bool has_capturer = true, gives_frames = true;
  int width = 64, height = 48;
  std::string connect_error, fail_video, fail_audio;

  Rig() {
    backend.create_capturer = [this]() -> std::unique_ptr<x11::ScreenCapturer> {
      // A null capturer is how the backend says there is no screen capture; the start is expected
      // to answer screen-unsupported.
      if (!has_capturer) return nullptr;
      return std::make_unique<FakeCapturer>(probe, std::vector<x11::CaptureSource>{{7, "LEFT"}, {kMonitor, "RIGHT"}},
                                            width, height, gives_frames);
    };
    // Ignores the address and the token. Failure is chosen by connect_error alone, and in that
    // case no event stream is added to events.
    backend.connect = [this](const std::string&, const std::string&) {
      if (!connect_error.empty()) return room::Result<room::Connection>::fail(connect_error);
      auto ev = std::make_shared<FakeEvents>();
      events.push_back(ev);
      // The room and the connection get the same stream, so the event pushed by close() reaches
      // whoever reads the connection's events.
      return room::Result<room::Connection>{room::Connection{std::make_shared<FakeRoom>(probe, ev, fail_video, fail_audio), ev}, {}};
    };
    backend.hide_highlight = [this] {
      std::lock_guard l(probe->mu);
      ++probe->highlight_hidden;
    };
    // Stands in for the sound capture with a thread that does nothing but poll the stop flag every
    // 5 ms. It ends only when the flag is set, so joining it before setting the flag would hang
    // the test.
    backend.start_audio = [this](std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<room::NativeAudioSource>) {
      {
        std::lock_guard l(probe->mu);
        ++probe->audio_started;
      }
      return std::thread([stop] {
        while (!stop->load()) std::this_thread::sleep_for(5ms);
      });
    };
    backend.cursor = [](capture::I420Buffer&, int, int) {};
    // Keeps the case without a first frame short. The error text that case expects says 3 s
    // regardless of this value.
    backend.first_frame_timeout = 300ms;
  }
  // Stops the session while the members still exist: the emitter and the backend functions point
  // into this Rig, and a thread still running after its destruction would use freed memory. It
  // also covers tests that leave early through a failed ASSERT.
  ~Rig() { stop_session(state); }

  StartResult start(const std::string& monitor = std::to_string(kMonitor), ScreenSettings s = {}) {
    return screen_start(state, backend, [this](const std::string& e, const json& p) {
      // The emitter locks the probe, so the session's events can be checked from the test thread.
      // The test must let go of that lock while it waits for an event.
      std::lock_guard l(probe->mu);
      probe->emitted.emplace_back(e, p);
    }, "ws://127.0.0.1:1", "token", monitor, s);
  }
  int alive() {
    std::lock_guard l(probe->mu);
    return probe->capturers_alive;
  }
};

// Turns either outcome into JSON: the error's code and message, or the size string on success. A
// start that succeeds where a failure was expected then shows its answer in the mismatch.
json code_of(const StartResult& r) {
  auto* e = std::get_if<ScreenStartError>(&r);
  return e ? e->to_json() : json(std::get<std::string>(r));
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {  // only ends a hang
  // Uses the steady clock, so a change of the system time cannot shorten or stretch the limit. The
  // last call after the loop gives the condition one more chance if the deadline passed during a
  // sleep.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

}  // namespace

TEST(ScreenStart, MonitorIdsThatSelectNothingAreUnsupportedOrGone) {
  // a malformed id is no monitor at all; a well-formed one no source has is a monitor unplugged since
  // the list was taken
  const json unsupported{{"code", "screen-unsupported"}}, gone{{"code", "screen-monitor-gone"}};
  // A null answer means the start must succeed. One leading plus is accepted but two are not, and
  // spaces or trailing letters are refused. 18446744073709551616 is 2^64, one more than a uint64_t
  // holds, so it must be refused as malformed and not wrap round to 0.
  const std::pair<std::string, json> cases[] = {
      {"421", nullptr},    {"+421", nullptr},    {"7", nullptr},       {"-421", unsupported}, {"", unsupported},
      {"+", unsupported},  {"42a", unsupported}, {" 421", unsupported}, {"421 ", unsupported},
      {"18446744073709551616", unsupported},     {"99", gone},          {"++421", unsupported}, {"+99", gone}};
  for (const auto& [id, answer] : cases) {
    Rig rig;
    const auto r = rig.start(id);
    if (answer.is_null()) {
      EXPECT_TRUE(std::holds_alternative<std::string>(r)) << id << " " << code_of(r).dump();
    } else {
      EXPECT_EQ(code_of(r), answer) << id;
      EXPECT_EQ(rig.alive(), 0) << id;
    }
  }
}

TEST(ScreenStart, FailuresAnswerTheirCodeAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> setup;
    json answer;
    std::vector<std::string> published;
    int rooms_closed;
  };
  // Ordered by how far the start gets. Up to the connection nothing is published and no room needs
  // closing; from the first publication on, the room is open and must be closed once. The session
  // puts its own prefix before the room's error text for a failed publication.
  const Case cases[] = {
      {"no capturer", [](Rig& r) { r.has_capturer = false; }, {{"code", "screen-unsupported"}}, {}, 0},
      {"no first frame", [](Rig& r) { r.gives_frames = false; },
       {{"code", "unknown"}, {"message", "экран не отдал кадр за 3 с"}}, {}, 0},
      {"connect", [](Rig& r) { r.connect_error = "токен отклонён медиасервером"; },
       {{"code", "unknown"}, {"message", "токен отклонён медиасервером"}}, {}, 0},
      {"video publication", [](Rig& r) { r.fail_video = "кодек av1 недоступен"; },
       {{"code", "unknown"}, {"message", "публикация: кодек av1 недоступен"}}, {"screen"}, 1},
      {"sound publication", [](Rig& r) { r.fail_audio = "сервер отказал"; },
       {{"code", "unknown"}, {"message", "публикация звука: сервер отказал"}}, {"screen", "screen-audio"}, 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.setup(rig);
    EXPECT_EQ(code_of(rig.start()), c.answer) << c.what;
    EXPECT_EQ(rig.alive(), 0) << c.what;
    EXPECT_EQ(rig.probe->published, c.published) << c.what;
    EXPECT_EQ(rig.probe->rooms_closed, c.rooms_closed) << c.what;
    // Zero even when the sound publication is what failed: the sound thread may start only after
    // its track has been accepted.
    EXPECT_EQ(rig.probe->audio_started, 0) << c.what;
    EXPECT_TRUE(screen_stats(rig.state).is_null()) << c.what;
    // The highlight must be hidden exactly once on each failing path, including the one where no
    // capturer was ever made.
    EXPECT_EQ(rig.probe->highlight_hidden, 1) << c.what;
  }
}

TEST(ScreenStart, AnswersTheSourceSizeAndPublishesScreenAndSound) {
  Rig rig;
  rig.width = 2560;
  rig.height = 1440;
  ScreenSettings s;
  s.resolution = "1080p";
  // The answer carries the captured size, not the 1080p asked for, and separates the numbers with
  // the multiplication sign U+00D7, not the letter x.
  EXPECT_EQ(std::get<std::string>(rig.start("+421", s)), "2560\u00d71440");
  EXPECT_EQ(rig.probe->published, (std::vector<std::string>{"screen", "screen-audio"}));
  EXPECT_EQ(rig.probe->audio_started, 1);
  // The source is sized by the first frame; the cap to 1080p applies to the frames pushed into it.
  EXPECT_EQ(rig.probe->video_sources, std::vector<std::string>{"2560x1440 screencast"});
  // Polled because the source size in the stats may appear only some time after start() has
  // returned.
  ASSERT_TRUE(eventually([&] { return screen_stats(rig.state)["sourceWidth"] == 2560; }))
      << screen_stats(rig.state).dump();
  EXPECT_EQ(screen_stats(rig.state)["sourceHeight"], 1440);
}

TEST(ScreenStart, WithoutSoundThereIsNoSoundTrackOrThread) {
  Rig rig;
  ScreenSettings s;
  s.audio = false;
  ASSERT_TRUE(std::holds_alternative<std::string>(rig.start(std::to_string(kMonitor), s)));
  EXPECT_EQ(rig.probe->published, std::vector<std::string>{"screen"});
  EXPECT_EQ(rig.probe->audio_started, 0);
  // state.session is shared with the session code, so tests lock this mutex before looking inside
  // it.
  std::lock_guard l(rig.state.session_mutex);
  EXPECT_FALSE(rig.state.session->audio_thread.has_value());
}

TEST(ScreenStart, PublishOptionsFollowTheSettings) {
  struct Case {
    std::string codec, degradation;
    bool simulcast;
    room::VideoCodec want_codec;
    bool want_simulcast;
    room::DegradationPreference want_degradation;
  };
  using D = room::DegradationPreference;
  // Codec and degradation names are matched exactly: "H264" and "Balanced" count as unknown and
  // fall back to VP8 and MaintainResolution, as empty strings do. Simulcast survives only for VP8
  // and H264; VP9 and AV1 turn it off even when it is asked for.
  const Case cases[] = {
      {"vp8", "maintain-resolution", true, room::VideoCodec::VP8, true, D::MaintainResolution},
      {"h264", "maintain-framerate", true, room::VideoCodec::H264, true, D::MaintainFramerate},
      {"vp9", "balanced", true, room::VideoCodec::VP9, false, D::Balanced},
      {"av1", "x", true, room::VideoCodec::AV1, false, D::MaintainResolution},
      {"H264", "Balanced", false, room::VideoCodec::VP8, false, D::MaintainResolution},
      {"", "", true, room::VideoCodec::VP8, true, D::MaintainResolution},
  };
  for (const auto& c : cases) {
    ScreenSettings s;
    s.codec = c.codec;
    s.degradation = c.degradation;
    s.simulcast = c.simulcast;
    s.fps = 60;
    // The largest 32-bit value checks that the conversion to bits per second is done in 64 bits:
    // 4294967295 * 1000 = 4294967295000, which 32-bit arithmetic would cut short.
    s.maxBitrateKbps = 4294967295u;
    const auto o = video_publish_options(s);
    EXPECT_EQ(o.videoCodec, c.want_codec) << c.codec;
    EXPECT_EQ(o.simulcast, c.want_simulcast) << c.codec;
    EXPECT_EQ(o.degradation, c.want_degradation) << c.degradation;
    EXPECT_EQ(o.source, room::TrackSource::ScreenShare);
    ASSERT_TRUE(o.videoEncoding);
    EXPECT_EQ(o.videoEncoding->maxBitrate, 4294967295000ull);
    EXPECT_EQ(o.videoEncoding->maxFramerate, 60.0);
  }
  const auto a = audio_publish_options();
  ASSERT_TRUE(a.audioEncoding);
  EXPECT_EQ(a.audioEncoding->maxBitrate, 128000u);
  EXPECT_FALSE(a.dtx);
  EXPECT_FALSE(a.red);
  EXPECT_EQ(a.source, room::TrackSource::ScreenShareAudio);

  // The start hands exactly these to the room.
  Rig rig;
  ScreenSettings s;
  s.codec = "vp9";
  s.simulcast = true;
  s.maxBitrateKbps = 8000;
  ASSERT_TRUE(std::holds_alternative<std::string>(rig.start(std::to_string(kMonitor), s)));
  // Index 0 is the screen and index 1 the sound, the order in which the start publishes them.
  ASSERT_EQ(rig.probe->options.size(), 2u);
  EXPECT_EQ(rig.probe->options[0].videoCodec, room::VideoCodec::VP9);
  EXPECT_FALSE(rig.probe->options[0].simulcast);
  EXPECT_EQ(rig.probe->options[0].videoEncoding->maxBitrate, 8'000'000u);
  EXPECT_EQ(rig.probe->options[1].source, room::TrackSource::ScreenShareAudio);
}

TEST(ScreenStats, NullWhenIdleThenTheShareFigures) {
  Rig rig;
  EXPECT_TRUE(screen_stats(rig.state).is_null());
  ScreenSettings s;
  s.codec = "h264";
  s.fps = 30;
  ASSERT_TRUE(std::holds_alternative<std::string>(rig.start(std::to_string(kMonitor), s)));
  ASSERT_TRUE(eventually([&] { return screen_stats(rig.state)["sourceWidth"] == 64; }));
  json st = screen_stats(rig.state);
  EXPECT_EQ(st["codec"], "h264");
  EXPECT_EQ(st["sourceHeight"], 48);
  EXPECT_EQ(st["requestedFps"], 30);
  EXPECT_EQ(st["surface"], "monitor");
  // The rate has to be a number from the beginning, before anything is measured; the polling below
  // reads it as uint32_t, and get() would throw on a null.
  EXPECT_TRUE(st["sourceFps"].is_number_unsigned());
  // Nothing sent yet: the sent size, the encoder's rate and the sound are unknown, not the capture's.
  for (const char* k : {"width", "height", "fps", "encoder", "bitrateKbps", "audio"}) EXPECT_TRUE(st[k].is_null()) << k;
  // After a full second of pump cycles the measured rate is there.
  EXPECT_TRUE(eventually([&] { return screen_stats(rig.state)["sourceFps"].get<uint32_t>() > 10; }, 30s))
      << screen_stats(rig.state).dump();
}

TEST(ScreenStats, SentFiguresComeFromTheRoomNotTheCapture) {
  Rig rig;
  ScreenSettings s;
  s.codec = "vp8";
  ASSERT_TRUE(std::holds_alternative<std::string>(rig.start(std::to_string(kMonitor), s)));
  // The fractions show that the stats round to the nearest whole number: 12.4 fps gives 12, 810.6
  // kbps gives 811 and 4.4 ms gives 4. The target is converted from bits, 2500000 to 2500 kbps.
  room::TrackSendStats v;
  v.name = "screen";
  v.video = true;
  v.encoder = "x264enc";
  v.width = 32;
  v.height = 24;
  v.fps = 12.4;
  v.bitrateKbps = 810.6;
  v.targetBps = 2'500'000;
  v.packetsLost = 3;
  v.rttMs = 4.4;
  v.nack = 1;
  v.pli = 2;
  room::TrackSendStats a;
  a.name = "screen-audio";
  a.encoder = "opusenc";
  a.channels = 2;
  a.bitrateKbps = 127.7;
  struct Case {
    uint64_t audio_packets;
    std::optional<double> kbps;
    json audio;
  };
  // A sound track measured to send nothing is not shown as sound; one that sends is; one not yet
  // measured is shown with its rate unknown.
  for (const Case& c : {Case{0, 127.7, nullptr}, Case{40, 127.7, {{"bitrateKbps", 128}, {"channels", 2}}},
                        Case{0, std::nullopt, {{"bitrateKbps", nullptr}, {"channels", 2}}}}) {
    a.packetsSent = c.audio_packets;
    a.bitrateKbps = c.kbps;
    {
      std::lock_guard l(rig.probe->mu);
      // The sound is listed ahead of the video, so the stats have to tell the two tracks apart by
      // their contents and not by position.
      rig.probe->sent = {a, v};
    }
    const json st = screen_stats(rig.state);
    EXPECT_EQ(st["codec"], "h264") << "the codec the encoder runs, over the settings' " << s.codec;
    EXPECT_EQ(st["encoder"], "x264 (x264enc)");
    EXPECT_EQ(st["width"], 32);
    EXPECT_EQ(st["height"], 24);
    EXPECT_EQ(st["fps"], 12);
    EXPECT_EQ(st["bitrateKbps"], 811);
    EXPECT_EQ(st["targetKbps"], 2500);
    EXPECT_EQ(st["packetsLost"], 3);
    EXPECT_EQ(st["rttMs"], 4);
    EXPECT_EQ(st["nack"], 1);
    EXPECT_EQ(st["pli"], 2);
    EXPECT_EQ(st["audio"], c.audio) << c.audio_packets;
  }
  // The capture is 64 wide while the room reports 32 sent, so a mix-up of the two widths would
  // show.
  EXPECT_TRUE(eventually([&] { return screen_stats(rig.state)["sourceWidth"] == 64; }));
}

TEST(ScreenApply, AnswersWhetherEveryChangeWasTakenLive) {
  Rig rig;
  // With no share running there is nothing to apply to: the answer is false, and the call must not
  // create a session either.
  EXPECT_FALSE(screen_apply(rig.state, ScreenSettings{}));
  EXPECT_TRUE(screen_stats(rig.state).is_null());
  ASSERT_TRUE(std::holds_alternative<std::string>(rig.start()));

  struct Case {
    const char* what;
    std::function<void(ScreenSettings&)> change;
    bool live;
  };
  const Case cases[] = {
      {"nothing", [](ScreenSettings&) {}, true},
      {"fps", [](ScreenSettings& s) { s.fps = 5; }, true},
      {"resolution", [](ScreenSettings& s) { s.resolution = "720p"; }, true},
      {"degradation", [](ScreenSettings& s) { s.degradation = "balanced"; }, true},
      {"contentHint", [](ScreenSettings& s) { s.contentHint = "motion"; }, true},
      {"bitrate", [](ScreenSettings& s) { s.maxBitrateKbps = 9000; }, false},
      {"codec", [](ScreenSettings& s) { s.codec = "vp9"; }, false},
      {"simulcast", [](ScreenSettings& s) { s.simulcast = true; }, false},
      {"audio", [](ScreenSettings& s) { s.audio = false; }, false},
  };
  for (const auto& c : cases) {
    ScreenSettings base;  // the share holds the defaults before each case
    // The result is ignored on purpose: undoing the codec or bitrate of the previous case is
    // itself a change that cannot be taken live.
    screen_apply(rig.state, base);
    ScreenSettings next = base;
    c.change(next);
    EXPECT_EQ(screen_apply(rig.state, next), c.live) << c.what;
    std::lock_guard l(rig.state.session_mutex);
    EXPECT_EQ(rig.state.session->settings->get(), next) << c.what;  // stored either way
  }
  ScreenSettings s;
  s.fps = 120;
  s.codec = "av1";
  screen_apply(rig.state, s);
  EXPECT_EQ(screen_stats(rig.state)["requestedFps"], 120);
  // The room reports no sent figures here, so the codec shown is the one from the settings, even
  // though the running track was published with another.
  EXPECT_EQ(screen_stats(rig.state)["codec"], "av1");
}

TEST(ScreenApply, FpsChangesThePumpPeriodLive) {
  Rig rig;
  ScreenSettings s;
  s.fps = 2;
  ASSERT_TRUE(std::holds_alternative<std::string>(rig.start(std::to_string(kMonitor), s)));
  auto captures = [&] {
    std::lock_guard l(rig.probe->mu);
    return rig.probe->captures;
  };
  // Captures per second over a window of about a second, timed as it really went (a loaded machine
  // oversleeps): 2 and 50 asked for; the bounds leave room for a late pump either way.
  auto rate = [&] {
    const int before = captures();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const int n = captures() - before;
    // Divides by the time that really passed: 50 captures in a window that stretched to 1.25 s
    // count as 40 per second.
    return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::this_thread::sleep_for(600ms);  // the 500 ms period in progress ends first
  const double slow = rate();
  s.fps = 50;
  EXPECT_TRUE(screen_apply(rig.state, s));
  std::this_thread::sleep_for(600ms);
  // Measured before the probe is locked below, because rate() locks the same mutex through
  // captures().
  const double fast = rate();
  EXPECT_LE(slow, 4);
  EXPECT_GE(fast, 10) << "slow " << slow;
  // The track's own cap follows too, or the room would keep sending the old rate.
  std::lock_guard l(rig.probe->mu);
  ASSERT_TRUE(rig.probe->video);
  EXPECT_DOUBLE_EQ(rig.probe->video->maxFramerate(), 50);
}

TEST(ScreenStop, IdleIsANoOpRunningEndsEverything) {
  Rig rig;
  stop_session(rig.state);
  EXPECT_EQ(rig.probe->rooms_closed, 0);
  ASSERT_TRUE(std::holds_alternative<std::string>(rig.start()));
  // A copy of the shared flag, taken while the session exists. stop_session() removes the session
  // from the state, and the flag could not be read through it afterwards.
  std::shared_ptr<std::atomic<bool>> stop;
  {
    std::lock_guard l(rig.state.session_mutex);
    stop = rig.state.session->stop;
  }
  EXPECT_EQ(rig.alive(), 1);  // the pump holds the capturer
  stop_session(rig.state);
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(rig.alive(), 0);  // joined: the pump and with it the capturer are gone
  EXPECT_EQ(rig.probe->rooms_closed, 1);
  EXPECT_TRUE(screen_stats(rig.state).is_null());
  // The end was asked for: the page hears nothing about it.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(rig.probe->emitted.empty());
}

TEST(ScreenStart, ASecondStartEndsTheFirstShare) {
  Rig rig;
  ASSERT_TRUE(std::holds_alternative<std::string>(rig.start()));
  std::shared_ptr<std::atomic<bool>> first;
  {
    std::lock_guard l(rig.state.session_mutex);
    first = rig.state.session->stop;
  }
  // Two starts race while a share is already running. Whichever comes last wins, and the test does
  // not care which: of three shares, two must be closed and one capturer must remain.
  std::thread other([&] { EXPECT_TRUE(std::holds_alternative<std::string>(rig.start("7"))); });
  EXPECT_TRUE(std::holds_alternative<std::string>(rig.start()));
  other.join();
  EXPECT_TRUE(first->load());
  EXPECT_EQ(rig.probe->rooms_closed, 2);
  EXPECT_EQ(rig.alive(), 1);
  std::lock_guard l(rig.state.session_mutex);
  EXPECT_TRUE(rig.state.session && !rig.state.session->stop->load());
}

TEST(ScreenEnded, ARoomDropEmitsTheReasonAndKeepsTheStats) {
  Rig rig;
  ASSERT_TRUE(std::holds_alternative<std::string>(rig.start()));
  std::shared_ptr<std::atomic<bool>> stop;
  {
    std::lock_guard l(rig.state.session_mutex);
    stop = rig.state.session->stop;
  }
  // Someone joining is not an end, so the watcher has to read past this event to the disconnect
  // behind it.
  rig.events.back()->push({room::RoomEvent::Kind::ParticipantConnected, "u2", {}});
  rig.events.back()->push({room::RoomEvent::Kind::Disconnected, {}, room::DisconnectReason::ParticipantRemoved});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(rig.probe->mu);
    return !rig.probe->emitted.empty();
  }));
  // Checked without polling, so the flag must already be up by the time the event is emitted.
  EXPECT_TRUE(stop->load());
  {
    std::lock_guard l(rig.probe->mu);
    ASSERT_EQ(rig.probe->emitted.size(), 1u);
    EXPECT_EQ(rig.probe->emitted[0].first, "screen://ended");
    EXPECT_EQ(rig.probe->emitted[0].second, json({{"reason", "ParticipantRemoved"}}));
  }
  EXPECT_TRUE(eventually([&] { return rig.alive() == 0; }));  // the pump ended on the flag
  // A share that ended by itself stays in the state with its last figures until stop_session()
  // clears it, so the stats are not null yet.
  EXPECT_EQ(screen_stats(rig.state)["sourceWidth"], 64);
  EXPECT_FALSE(screen_apply(rig.state, ScreenSettings{.codec = "vp9"}));
  stop_session(rig.state);
  EXPECT_TRUE(screen_stats(rig.state).is_null());
}

// The capturer gives up on its monitor: the page reads why, and the publisher leaves the room.
TEST(ScreenEnded, ALostMonitorEndsTheShareWithItsReason) {
  const std::pair<x11::SourceLoss, const char*> cases[] = {{x11::SourceLoss::Removed, "MonitorGone"},
                                                           {x11::SourceLoss::OffScreen, "MonitorOffScreen"}};
  for (const auto& [loss, reason] : cases) {
    SCOPED_TRACE(reason);
    Rig rig;
    ASSERT_TRUE(std::holds_alternative<std::string>(rig.start()));
    {
      std::lock_guard l(rig.probe->mu);
      // The running pump meets the loss at its next capture, so no call into the session is
      // needed.
      rig.probe->lose = loss;
    }
    // Waits for both the event and the closed room, so the test does not depend on which of them
    // happens first.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(rig.probe->mu);
      return !rig.probe->emitted.empty() && rig.probe->rooms_closed == 1;
    }));
    std::lock_guard l(rig.probe->mu);
    ASSERT_EQ(rig.probe->emitted.size(), 1u);
    EXPECT_EQ(rig.probe->emitted[0].second, json({{"reason", reason}}));
  }
}

TEST(ScreenEnded, WatcherTable) {
  struct Case {
    std::vector<room::RoomEvent> events;
    bool stopped_before;
    std::vector<std::string> reasons;
  };
  using K = room::RoomEvent::Kind;
  using R = room::DisconnectReason;
  // The watcher reports the first Disconnected and then returns, so RoomDeleted behind AgentError
  // goes unreported. If the stop flag was already set, the end was wanted and no event is emitted.
  const Case cases[] = {
      {{{K::Disconnected, {}, R::ServerShutdown}}, false, {"ServerShutdown"}},
      {{{K::TrackPublished, "x", {}}, {K::Disconnected, {}, R::SignalClose}}, false, {"SignalClose"}},
      {{{K::Disconnected, {}, R::AgentError}, {K::Disconnected, {}, R::RoomDeleted}}, false, {"AgentError"}},
      {{{K::Disconnected, {}, R::ClientInitiated}}, true, {}},
  };
  for (const auto& c : cases) {
    auto ev = std::make_shared<FakeEvents>();
    // Everything is queued in advance because watch_room_events() runs on the test's own thread
    // and returns only when it reaches the end of the share.
    for (auto& e : c.events) ev->push(e);
    auto stop = std::make_shared<std::atomic<bool>>(c.stopped_before);
    std::vector<std::string> reasons;
    watch_room_events([&](const std::string& name, const json& p) {
      EXPECT_EQ(name, "screen://ended");
      reasons.push_back(p.at("reason"));
    }, ev, stop);
    EXPECT_EQ(reasons, c.reasons);
    EXPECT_TRUE(stop->load());
  }
  // A failing emitter does not stop the flag from being set.
  auto ev = std::make_shared<FakeEvents>();
  ev->push({K::Disconnected, {}, R::MediaFailure});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The exception must be caught inside the watcher: if it escaped, this test would fail, and on a
  // thread of its own it would terminate the process.
  watch_room_events([](const std::string&, const json&) { throw std::runtime_error("no page"); }, ev, stop);
  EXPECT_TRUE(stop->load());
}

TEST(ScreenExit, TakesTheShareOutWithoutClosingTheRoom) {
  Rig rig;
  stop_screen_session_on_exit(rig.state);  // idle: nothing
  ASSERT_TRUE(std::holds_alternative<std::string>(rig.start()));
  std::shared_ptr<std::atomic<bool>> stop;
  {
    std::lock_guard l(rig.state.session_mutex);
    stop = rig.state.session->stop;
  }
  stop_screen_session_on_exit(rig.state);
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(screen_stats(rig.state).is_null());
  // Unlike stop_session(), the exit path sends no close, so the counter stays at 0. The Rig's
  // destructor adds none either, as the session has already left the state.
  EXPECT_EQ(rig.probe->rooms_closed, 0);
  EXPECT_TRUE(eventually([&] { return rig.alive() == 0; }));  // detached pump ends on the flag
}
