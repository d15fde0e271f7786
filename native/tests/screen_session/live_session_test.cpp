// A real share under a private Xvfb and PulseAudio: the X11 capturer, the cursor, the sound capture
// and the room client against livekit-server (started here on free ports with a fresh secret).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "screen/session/session.h"

extern char** environ;

using namespace qox;
using namespace qox::screen;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The media server in a Node child, one JSON line per request and answer.
class MediaHarness {
 public:
  // Starts the child with its stdin and stdout on two pipes and waits for its first line, which
  // carries the server's url. On a failure url_ stays empty, and MediaEnv turns that into a test
  // failure.
  MediaHarness() {
    int in[2], out[2];
    // Close-on-exec keeps our pipe ends out of the child; only the copies made on 0 and 1 survive.
    // If the child inherited the write end of its own input, closing to_ would never give it an
    // end of input.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, QOX_DEVSERVER_DIR);
    std::string tsx = std::string(QOX_DEVSERVER_DIR) + "/node_modules/.bin/tsx";
    std::string script = QOX_MEDIA_HARNESS;
    char* argv[] = {tsx.data(), script.data(), nullptr};
    if (posix_spawn(&pid_, tsx.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies now. With our copy of out[1] still open, read_line would not
    // see the end of the output when the child dies.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ > 0) {
      // the limits end a hang only: tsx and livekit-server start slowly on a busy machine
      json hello = read_line(180s);
      if (hello.contains("url")) url_ = hello["url"];
    }
  }
  ~MediaHarness() {
    if (to_ >= 0) close(to_);  // the harness stops its server when its input ends
    if (pid_ > 0) {
      // Up to 100 checks 50 ms apart give the harness about 5 s to leave by itself; after that it
      // gets SIGTERM and is waited for, so no zombie stays.
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }
  const std::string& url() const { return url_; }
  // Sends one line and takes the next line read as its answer. Nothing here matches answers to
  // requests, so calls must be made one at a time. A short write or a missing answer gives null.
  json request(const json& req) {
    const std::string line = req.dump() + "\n";
    if (write(to_, line.data(), line.size()) != ssize_t(line.size())) return nullptr;
    return read_line(180s);
  }
  std::string token(const std::string& identity, const std::string& room) {
    json r = request({{"op", "token"}, {"identity", identity}, {"room", room}});
    return r.value("token", "");
  }
  json state(const std::string& room) { return request({{"op", "state"}, {"room", room}}); }

 private:
  // Returns the next full line as JSON, or null on timeout, error or end of output. A read may
  // bring part of a line or more than one: what follows the newline stays in buf_ for the next
  // call.
  json read_line(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // With exceptions off, a malformed line gives a discarded value instead of a throw.
        return json::parse(line, nullptr, false);
      }
      // The time left is worked out anew on each pass, so the timeout bounds the whole line and
      // not each piece of it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return nullptr;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, size_t(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string url_, buf_;
};

MediaHarness* media = nullptr;

class MediaEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // Runs once before the first test, so the tests share one server and keep apart by using their
    // own room names. After a fatal failure here gtest runs no tests.
    media = new MediaHarness();
    ASSERT_FALSE(media->url().empty()) << "the media server did not start";
  }
  void TearDown() override {
    delete media;
    media = nullptr;
  }
};
// The initialiser runs during static initialisation, before main, which is why no main of our own
// is needed. gtest takes ownership of the environment and deletes it.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new MediaEnv);

// A player outside our process tree (its shell exits at once): the share's sound takes it.
struct Player {
  pid_t pid = -1;
  explicit Player(const fs::path& file) {
    // The player's own output goes to /dev/null, so the pipe carries just the pid echoed by the
    // shell.
    std::string cmd = "sh -c 'paplay " + file.string() + " </dev/null >/dev/null 2>&1 & echo $!'";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      long v = 0;
      if (std::fscanf(p, "%ld", &v) == 1) pid = pid_t(v);
      pclose(p);
    }
  }
  ~Player() {
    // Signalled but not waited for: once its shell is gone the player is no child of ours.
    if (pid > 0) kill(pid, SIGTERM);
  }
};

// The file is made on the first call and reused by later ones, so each Player gets the same 30 s
// tone.
fs::path tone() {
  static const fs::path f = [] {
    fs::path dir = fs::temp_directory_path() / ("qox-screen-live-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path wav = dir / "tone.wav";
    std::string cmd = "sox -n -r 48000 -c 2 -b 16 " + wav.string() + " synth 30 sine 440 vol 0.3 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return wav;
  }();
  return f;
}

// Collects the payloads of the end events and ignores other events. The callback keeps a plain
// pointer to this object, so the share has to be stopped before it goes away. The mutex lets a
// test read while another thread reports.
struct Emitted {
  std::mutex mu;
  std::vector<json> ended;
  EmitEvent fn() {
    return [this](const std::string& name, const json& p) {
      std::lock_guard l(mu);
      if (name == "screen://ended") ended.push_back(p);
    };
  }
  std::vector<json> get() {
    std::lock_guard l(mu);
    return ended;
  }
};

// Polls f every 50 ms. Limits below 60 s are raised to 60 s, so a call with 5 s may wait a full
// minute before it fails.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  // A loaded machine is slow to start players and encoders: the limit only ends a hang.
  const auto end = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(limit, 60s);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline, for a condition that came true during the final sleep or a
  // slow call.
  return f();
}

// A value that is not an array, such as the null of an unanswered request, counts as not
// containing v.
bool has(const json& list, const std::string& v) {
  return list.is_array() && std::find(list.begin(), list.end(), json(v)) != list.end();
}

// The id of the first source as text, the form screen_start takes; empty without a capturer or a
// source.
std::string first_monitor() {
  auto c = x11::create_screen_capturer();
  if (!c) return {};
  auto s = c->sources();
  return s.empty() ? std::string() : std::to_string(s.front().id);
}

// The lock keeps the session from being replaced or dropped while its counter is read. Callers
// must not hold session_mutex themselves. Without a session the count is 0.
uint64_t frames_of(ScreenState& st) {
  std::lock_guard l(st.session_mutex);
  return st.session ? st.session->stats->frames.load() : 0;
}

// Gives 0 when nothing is shared, since the statistics are null then.
uint32_t source_fps(ScreenState& st) {
  json s = screen_stats(st);
  return s.is_object() ? s["sourceFps"].get<uint32_t>() : 0;
}

}  // namespace

TEST(LiveShare, PublishesScreenAndSoundAppliesLiveAndStopsOnRequest) {
  const std::string monitor = first_monitor();
  ASSERT_FALSE(monitor.empty()) << "no X display";
  Player player(tone());
  ScreenState state;
  Emitted emitted;
  ScreenSettings s;
  s.fps = 15;
  // The monitor id is passed with a leading plus here and without one in the other tests; both
  // forms must select the same monitor.
  const auto r = screen_start(state, default_backend(), emitted.fn(), media->url(), media->token("u1-screen", "voice-1"),
                              "+" + monitor, s);
  ASSERT_TRUE(std::holds_alternative<std::string>(r)) << std::get<ScreenStartError>(r).to_json().dump();
  EXPECT_EQ(std::get<std::string>(r), "1920\u00d71080");

  // The server sees the screen participant and media on both of its tracks.
  ASSERT_TRUE(eventually([&] { return has(media->state("voice-1")["media"], "u1-screen: screen video/VP8"); }, 15s))
      << media->state("voice-1").dump();
  EXPECT_TRUE(has(media->state("voice-1")["participants"], "u1-screen"));
  EXPECT_TRUE(eventually([&] { return has(media->state("voice-1")["media"], "u1-screen: screen-audio audio/OPUS"); }, 15s))
      << media->state("voice-1").dump();

  const json st = screen_stats(state);
  EXPECT_EQ(st["codec"], "vp8");
  EXPECT_EQ(st["encoder"], "libvpx (vp8enc)");
  EXPECT_EQ(st["width"], 1920);
  EXPECT_EQ(st["height"], 1080);
  EXPECT_EQ(st["sourceWidth"], 1920);
  EXPECT_EQ(st["sourceHeight"], 1080);
  EXPECT_EQ(st["requestedFps"], 15);
  EXPECT_EQ(st["surface"], "monitor");
  // Asked for 15, at least 10 is enough: the margin allows for a slow machine.
  EXPECT_TRUE(eventually([&] { return source_fps(state) >= 10; }, 5s)) << screen_stats(state).dump();
  // The encoder's own output and the sound as the connection sends them, not the capture's figures.
  EXPECT_TRUE(eventually([&] {
    // All checks use one reading, so a value cannot change between its type check and its use. The
    // type checks come first because get<int>() throws on null, which a figure may still be.
    const json j = screen_stats(state);
    return j["fps"].is_number() && j["fps"].get<int>() > 0 && j["bitrateKbps"].is_number() && j["bitrateKbps"].get<int>() > 0 &&
           j["audio"].is_object() && j["audio"]["bitrateKbps"].is_number() && j["audio"]["bitrateKbps"].get<int>() > 0;
  }, 8s)) << screen_stats(state).dump();
  EXPECT_EQ(screen_stats(state)["audio"]["channels"], 2);
  EXPECT_EQ(screen_stats(state)["targetKbps"], s.maxBitrateKbps);
  // Counts from here, so the ten frames must come after the checks above and show that the capture
  // is still running.
  const uint64_t sent = frames_of(state);
  EXPECT_TRUE(eventually([&] { return frames_of(state) - sent >= 10u; }, 60s));

  // The frame rate changes on the running share; a bitrate change needs a restart.
  ScreenSettings slower = s;
  slower.fps = 4;
  EXPECT_TRUE(screen_apply(state, slower));
  EXPECT_EQ(screen_stats(state)["requestedFps"], 4);
  // One frame above the requested 4 is allowed, which still tells the new rate clearly from the
  // old 15.
  EXPECT_TRUE(eventually([&] { return source_fps(state) <= 5; }, 5s)) << screen_stats(state).dump();
  std::fprintf(stderr, "[bench] source fps after apply(4): %u\n", source_fps(state));
  // Copied from the settings now in force, so the bitrate is the only difference and the refusal
  // can come from nothing else.
  ScreenSettings richer = slower;
  richer.maxBitrateKbps = 9000;
  EXPECT_FALSE(screen_apply(state, richer));

  stop_session(state);
  EXPECT_TRUE(screen_stats(state).is_null());
  EXPECT_TRUE(eventually([&] { return !has(media->state("voice-1")["participants"], "u1-screen"); }, 5s));
  // Leaves time for a late end event to arrive; checked at once, the empty list would prove
  // little.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(emitted.get().empty()) << "a stop asked for is not reported as an end";
}

TEST(LiveShare, RemovalByTheRoomEndsTheShareAndTellsThePage) {
  const std::string monitor = first_monitor();
  ASSERT_FALSE(monitor.empty());
  Player player(tone());
  ScreenState state;
  Emitted emitted;
  ScreenSettings s;
  s.audio = false;
  s.codec = "h264";
  s.resolution = "720p";
  const auto r = screen_start(state, default_backend(), emitted.fn(), media->url(), media->token("u2-screen", "voice-2"),
                              monitor, s);
  ASSERT_TRUE(std::holds_alternative<std::string>(r)) << std::get<ScreenStartError>(r).to_json().dump();
  EXPECT_EQ(std::get<std::string>(r), "1920\u00d71080");  // the source size, before the cap
  ASSERT_TRUE(eventually([&] { return has(media->state("voice-2")["media"], "u2-screen: screen video/H264"); }, 15s))
      << media->state("voice-2").dump();
  {
    std::lock_guard l(state.session_mutex);
    ASSERT_TRUE(state.session);
    // With sound switched off no audio thread may be started at all.
    EXPECT_FALSE(state.session->audio_thread.has_value());
  }
  std::this_thread::sleep_for(1s);
  for (const auto& m : media->state("voice-2")["media"]) EXPECT_NE(m, "u2-screen: screen-audio audio/OPUS");

  // The room side removes the participant, as a moderator would; the share has not been asked to
  // stop.
  EXPECT_EQ(media->request({{"op", "remove"}, {"room", "voice-2"}, {"identity", "u2-screen"}})["status"], 200);
  ASSERT_TRUE(eventually([&] { return !emitted.get().empty(); }, 5s));
  EXPECT_EQ(emitted.get(), std::vector<json>{json({{"reason", "ParticipantRemoved"}})});
  {
    // The lock has its own block because frames_of, called below, takes the same mutex and would
    // deadlock if it were still held.
    std::lock_guard l(state.session_mutex);
    ASSERT_TRUE(state.session);
    EXPECT_TRUE(state.session->stop->load());
  }
  // The pump ended on the flag (no frame for half a second); the record stays until the stop.
  EXPECT_TRUE(eventually([&] {
    const uint64_t frames = frames_of(state);
    std::this_thread::sleep_for(500ms);
    return frames_of(state) == frames;
  }, 60s));
  // The 720p cap: the capture is the whole monitor, the connection gets the smaller picture.
  EXPECT_EQ(screen_stats(state)["sourceWidth"], 1920);
  // The cap keeps the aspect ratio: 1080 lines become 720, a factor of 2/3, and 1920 columns
  // become 1280.
  EXPECT_EQ(screen_stats(state)["width"], 1280);
  EXPECT_EQ(screen_stats(state)["height"], 720);
  EXPECT_EQ(screen_stats(state)["encoder"], "x264 (x264enc)");
  EXPECT_TRUE(screen_stats(state)["audio"].is_null()) << "no sound track, no sound shown";
  EXPECT_EQ(screen_stats(state)["codec"], "h264");
  stop_session(state);
  EXPECT_TRUE(screen_stats(state).is_null());
  // The stop that follows the removal must not add a second end event.
  EXPECT_EQ(emitted.get().size(), 1u);
}

TEST(LiveShare, AResizedMonitorIsFollowedARemovedOneEndsTheShareAndTellsThePage) {
  // Adds a monitor of 800x600 pixels tied to no output, placed at x 2000, to the right of the 1920
  // wide one.
  ASSERT_EQ(std::system("xrandr --setmonitor EXTRA 800/211x600/159+2000+100 none >/dev/null 2>&1"), 0);
  struct Remove {  // gone already when the test passes
    // Runs on an early return from a failed assertion too, so later tests do not meet the extra
    // monitor. Being declared before the state, it is destroyed after it.
    ~Remove() { std::system("xrandr --delmonitor EXTRA >/dev/null 2>&1"); }
  } remove_extra;
  std::string extra;
  // The id is looked up by title, because first_monitor may give the other monitor.
  if (auto c = x11::create_screen_capturer())
    for (const auto& src : c->sources())
      if (src.title == "EXTRA") extra = std::to_string(src.id);
  ASSERT_FALSE(extra.empty());
  ScreenState state;
  Emitted emitted;
  ScreenSettings s;
  s.audio = false;
  s.fps = 15;
  const auto r = screen_start(state, default_backend(), emitted.fn(), media->url(), media->token("u5-screen", "voice-5"),
                              extra, s);
  ASSERT_TRUE(std::holds_alternative<std::string>(r)) << std::get<ScreenStartError>(r).to_json().dump();
  EXPECT_EQ(std::get<std::string>(r), "800\u00d7600");
  ASSERT_TRUE(eventually([&] { return has(media->state("voice-5")["media"], "u5-screen: screen video/VP8"); }, 15s));
  ASSERT_TRUE(eventually([&] { return screen_stats(state)["width"] == 800; }, 5s)) << screen_stats(state).dump();

  // Redefined smaller, as slowly as a busy machine does it (missing for 2 s in between): the capture
  // follows and the encoder keeps putting out frames of the new size.
  ASSERT_EQ(std::system("xrandr --delmonitor EXTRA >/dev/null 2>&1 && sleep 2 && "
                        "xrandr --setmonitor EXTRA 640/169x480/127+2000+100 none >/dev/null 2>&1"), 0);
  // The source width comes from the capture and the other two from what is sent, so both ends must
  // have taken the new size; 800 on either side keeps the wait going.
  EXPECT_TRUE(eventually([&] {
    const json j = screen_stats(state);
    return j["sourceWidth"] == 640 && j["width"] == 640 && j["height"] == 480;
  }, 5s)) << screen_stats(state).dump();
  // Read after the size change, so the ten further frames belong to the resized monitor.
  const uint64_t frames = frames_of(state);
  EXPECT_TRUE(eventually([&] { return frames_of(state) >= frames + 10; }, 5s));
  EXPECT_TRUE(eventually([&] { return screen_stats(state)["fps"].is_number() && screen_stats(state)["fps"].get<int>() > 0; }, 5s))
      << screen_stats(state).dump();
  // The 2 s without the monitor must pass as a change and not as an end; only a longer absence may
  // be reported.
  EXPECT_TRUE(emitted.get().empty());

  // Removed: once it stays away the page is told and the publisher leaves, so no viewer keeps a still picture.
  ASSERT_EQ(std::system("xrandr --delmonitor EXTRA >/dev/null 2>&1"), 0);
  ASSERT_TRUE(eventually([&] { return !emitted.get().empty(); }, 20s));
  EXPECT_EQ(emitted.get(), std::vector<json>{json({{"reason", "MonitorGone"}})});
  // Checked before stop_session, so it is the loss of the monitor that made the publisher leave
  // and not the stop.
  EXPECT_TRUE(eventually([&] { return !has(media->state("voice-5")["participants"], "u5-screen"); }, 5s))
      << media->state("voice-5").dump();
  stop_session(state);
  EXPECT_EQ(emitted.get().size(), 1u);
}

TEST(LiveShare, SoundIsPublishedWhileEveryOtherProgramIsSilent) {
  const std::string monitor = first_monitor();
  ASSERT_FALSE(monitor.empty());
  ScreenState state;
  Emitted emitted;
  // No Player is started here, and the default settings must have sound on for the track to
  // appear. A share has to offer its sound track before anything is heard.
  const auto r = screen_start(state, default_backend(), emitted.fn(), media->url(), media->token("u4-screen", "voice-4"),
                              monitor, ScreenSettings{});
  ASSERT_TRUE(std::holds_alternative<std::string>(r)) << std::get<ScreenStartError>(r).to_json().dump();
  EXPECT_TRUE(eventually([&] { return has(media->state("voice-4")["media"], "u4-screen: screen-audio audio/OPUS"); }, 10s))
      << media->state("voice-4").dump();
  stop_session(state);
  EXPECT_TRUE(emitted.get().empty());
}

TEST(LiveShare, FailuresAgainstTheRealServer) {
  const std::string monitor = first_monitor();
  ASSERT_FALSE(monitor.empty());
  ScreenState state;
  Emitted emitted;
  ScreenSettings s;
  s.audio = false;

  // A token the server refuses: the connection's own text, without the token.
  const std::string bad = "eyJhbGciOiJIUzI1NiJ9.e30.c2lnbmF0dXJl";
  // A failed start gives back an error object instead of the size text, so r can be reused for the
  // attempts that follow.
  auto r = screen_start(state, default_backend(), emitted.fn(), media->url(), bad, monitor, s);
  ASSERT_TRUE(std::holds_alternative<ScreenStartError>(r));
  json e = std::get<ScreenStartError>(r).to_json();
  EXPECT_EQ(e["code"], "unknown");
  EXPECT_EQ(e["message"], "токен отклонён медиасервером");

  // A monitor id no source has: a monitor gone since the list was taken.
  r = screen_start(state, default_backend(), emitted.fn(), media->url(), media->token("u3-screen", "voice-3"), "1", s);
  ASSERT_TRUE(std::holds_alternative<ScreenStartError>(r));
  // The whole object is compared: this error has a code of its own and no message, unlike the
  // "unknown" ones, which carry their text.
  EXPECT_EQ(std::get<ScreenStartError>(r).to_json(), json({{"code", "screen-monitor-gone"}}));

  // A codec this machine cannot send: the publication fails and the room is left.
  s.codec = "av1";
  // Where AV1 can be sent this start would succeed, so the case runs only on machines without it.
  if (!room::codecAvailable(room::VideoCodec::AV1)) {
    r = screen_start(state, default_backend(), emitted.fn(), media->url(), media->token("u3-screen", "voice-3"), monitor, s);
    ASSERT_TRUE(std::holds_alternative<ScreenStartError>(r));
    e = std::get<ScreenStartError>(r).to_json();
    EXPECT_EQ(e["code"], "unknown");
    // Only the prefix is compared; the reason after it may differ between systems.
    EXPECT_EQ(e["message"].get<std::string>().rfind("публикация: ", 0), 0u) << e.dump();
    // The participant must be gone without any stop_session call: the failed start cleans up after
    // itself.
    EXPECT_TRUE(eventually([&] { return !has(media->state("voice-3")["participants"], "u3-screen"); }, 5s));
  }
  // None of the failed starts may leave a session behind or report an end, since no share ever
  // ran.
  EXPECT_TRUE(screen_stats(state).is_null());
  EXPECT_TRUE(emitted.get().empty());
}
