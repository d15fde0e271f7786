// Against the private PulseAudio daemon of the test wrapper (null sink, PULSE_SERVER set).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "screen/audio/screen_audio.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace qox::screen::audio;
using namespace std::chrono_literals;

namespace {

fs::path dir() {
  static fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("qox-screen-audio-" + std::to_string(getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

void sox(const std::string& args) {
  std::string cmd = "sox " + args + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

fs::path tone(int hz) {
  fs::path f = dir() / ("tone" + std::to_string(hz) + ".wav");
  if (!fs::exists(f)) sox("-n -r 48000 -c 2 -b 16 " + f.string() + " synth 30 sine " + std::to_string(hz) + " vol 0.3");
  return f;
}

// A player that is our own child (part of our process tree).
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A player outside our tree: started by a shell that exits at once, so it is re-parented.
struct Orphan {
  pid_t pid = -1;
  explicit Orphan(const fs::path& file, const std::string& player = "paplay") {
    std::string cmd = "sh -c '" + player + " " + file.string() + " </dev/null >/dev/null 2>&1 & echo $!'";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      long v = 0;
      if (std::fscanf(p, "%ld", &v) == 1) pid = static_cast<pid_t>(v);
      pclose(p);
    }
  }
  ~Orphan() {
    if (pid > 0) kill(pid, SIGTERM);
  }
};

struct CollectingSink : AudioSink {
  std::mutex mu;
  std::vector<int16_t> samples;
  size_t bad_frames = 0;
  bool push(const int16_t* s, size_t frames) override {
    std::lock_guard<std::mutex> g(mu);
    if (frames != 480) ++bad_frames;
    samples.insert(samples.end(), s, s + frames * 2);
    return true;
  }
  size_t frames() {
    std::lock_guard<std::mutex> g(mu);
    return samples.size() / 2;
  }
  std::vector<int16_t> last(size_t frames) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = std::min(samples.size(), frames * 2);
    return {samples.end() - static_cast<long>(n), samples.end()};
  }
};

struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(l);
      std::fprintf(stderr, "%s\n", l.c_str());
    };
  }
  bool has(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& l : lines)
      if (l == s) return true;
    return false;
  }
};

// Normalised power of one frequency in the left channel (Goertzel): a sine of amplitude A gives A²/4.
double power(const std::vector<int16_t>& v, double hz) {
  double k = 2 * std::cos(2 * M_PI * hz / 48000.0), s1 = 0, s2 = 0;
  size_t n = 0;
  for (size_t i = 0; i + 1 < v.size(); i += 2, ++n) {
    double s = v[i] / 32768.0 + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return n ? (s1 * s1 + s2 * s2 - k * s1 * s2) / (double(n) * n) : 0;
}

struct Running {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  Logs logs;
  std::thread thread;
  explicit Running(ScreenAudioOptions o = {}) {
    o.log = logs.fn();
    thread = start_screen_audio(stop, sink, o);
  }
  std::chrono::milliseconds finish() {
    auto t0 = std::chrono::steady_clock::now();
    stop->store(true);
    if (thread.joinable()) thread.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
  ~Running() { finish(); }
};

void expect_1k_not_440(const std::vector<int16_t>& v) {
  ASSERT_GE(v.size(), 2u * 24000) << "too little sound was pushed";
  double p1k = power(v, 1000), p440 = power(v, 440);
  std::printf("1 kHz %.6f, 440 Hz %.9f\n", p1k, p440);
  EXPECT_GT(p1k, 0.3 * 0.3 / 4 * 0.5);  // the tone at its level (within 3 dB)
  EXPECT_LT(p440, p1k * 1e-4);           // ours is 40 dB below
}

// Waits (the deadline only ends a hang) until the last half second of the mix carries the 1 kHz
// tone at its level, and gives that half second: a loaded machine starts players and streams late.
// Only sound pushed after `since` frames counts.
std::vector<int16_t> wait_for_1k(CollectingSink& sink, size_t since = 0, std::chrono::seconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const bool fresh = sink.frames() >= since + 24000;
    auto v = sink.last(24000);
    if ((fresh && power(v, 1000) > 0.3 * 0.3 / 4 * 0.5) || std::chrono::steady_clock::now() > end)
      return fresh ? v : std::vector<int16_t>{};
    std::this_thread::sleep_for(100ms);
  }
}

// Suppression figures of the per-window statistics lines logged so far.
std::vector<int> suppression(Logs& logs) {
  static const std::regex re(
      R"(^\[screen/audio\] 2s: опора=([0-9.]+) вход=([0-9.]+) выход=([0-9.]+) \(подавление (-?[0-9]+) дБ\)$)");
  std::lock_guard<std::mutex> g(logs.mu);
  std::vector<int> db;
  for (auto& l : logs.lines) {
    std::smatch m;
    if (std::regex_match(l, m, re)) {
      EXPECT_GT(std::stod(m[1]), 0.01) << "the reference carries the helper's sound";
      db.push_back(std::stoi(m[4]));
    }
  }
  return db;
}

}  // namespace

TEST(ScreenAudioPulse, MixHasOtherProgramsAndNotOurTree) {
  Orphan other(tone(1000));
  Child ours({"paplay", tone(440).string()});
  ASSERT_GT(other.pid, 0);
  ASSERT_GT(ours.pid, 0);
  Running r;
  auto heard = wait_for_1k(*r.sink);
  r.finish();
  EXPECT_TRUE(r.logs.has("[screen/audio] процесс webview не найден, эхо не вычитается"));
  EXPECT_TRUE(r.logs.has("[screen/audio] захват пошёл: микс без AEC"));
  EXPECT_EQ(r.sink->bad_frames, 0u);
  expect_1k_not_440(heard);
}

TEST(ScreenAudioPulse, StreamsThatStartLaterAreFollowed) {
  Running r;
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(r.sink->last(1).empty()) << "nothing plays yet";
  Orphan other(tone(1000));
  Child ours({"paplay", tone(440).string()});
  expect_1k_not_440(wait_for_1k(*r.sink));
  {
    // The stream that ends is dropped: the mix goes quiet (or stops) without failing.
    kill(other.pid, SIGTERM);
    std::this_thread::sleep_for(700ms);
  }
  const size_t before = r.sink->frames();
  Orphan again(tone(1000));
  expect_1k_not_440(wait_for_1k(*r.sink, before));
  r.finish();
  for (auto& l : r.logs.lines) EXPECT_EQ(l.find("не удался"), std::string::npos) << l;
}

TEST(ScreenAudioPulse, StopsOnTheFlagWithinTheBound) {
  for (bool playing : {false, true}) {
    std::unique_ptr<Orphan> other;
    if (playing) other = std::make_unique<Orphan>(tone(1000));
    Running r;
    // stopped once under way: with a tone, once it is heard; silent, once capture has started
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end &&
           !(playing ? !r.sink->last(1).empty() : r.logs.has("[screen/audio] захват пошёл: микс без AEC")))
      std::this_thread::sleep_for(20ms);
    auto ms = r.finish();
    // 200 ms wait plus one pass idle; the figure is printed, the bound only tells a stop from a hang
    std::printf("stop took %lld ms (%s)\n", static_cast<long long>(ms.count()), playing ? "playing" : "silent");
    EXPECT_LT(ms.count(), 20000);
  }
}

TEST(ScreenAudioPulse, EchoOfTheChatIsRemoved) {
  // The chat's own helper plays "voices" (band-limited like speech: above 8 kHz the module
  // only scales gains); another program re-plays them 60 ms later at half
  // level (an echo path), so they reach the mix.
  fs::path far = dir() / "far.wav", echo = dir() / "echo.wav";
  sox("-n -r 48000 -c 2 -b 16 " + far.string() + " synth 30 pinknoise lowpass 3000 tremolo 3 60 vol 0.4");
  sox(far.string() + " " + echo.string() + " pad 0.06 vol 0.5");
  fs::path engine = dir() / "QtWebEngineProcess";
  fs::remove(engine);
  fs::create_symlink("/usr/bin/pacat", engine);
  // Short buffers keep the two players' start offset small next to the echo's delay.
  Child helper({engine.string(), "--latency-msec=20", "--file-format", far.string()});
  std::this_thread::sleep_for(20ms);
  Orphan other(echo, "pacat --latency-msec=20 --file-format");
  std::this_thread::sleep_for(500ms);
  ScreenAudioOptions o;
  o.stats_window = 2s;
  Running r(o);
  // Converged when two windows in a row reach 10 dB (20-24 dB measured here idle); a loaded machine
  // can spoil a window (a late player, a dropped block), so the sound lasts long enough for more.
  auto converged = [](const std::vector<int>& db) {
    for (size_t i = 2; i < db.size(); ++i)
      if (db[i - 1] <= -10 && db[i] <= -10) return true;
    return false;
  };
  const auto end = std::chrono::steady_clock::now() + 26s;
  while (!converged(suppression(r.logs)) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  r.finish();
  EXPECT_TRUE(r.logs.has("[screen/audio] захват пошёл: микс + AEC"));
  auto db = suppression(r.logs);
  ASSERT_GE(db.size(), 3u);
  std::printf("suppression per window:");
  for (int d : db) std::printf(" %d", d);
  std::printf(" dB\n");
  EXPECT_TRUE(converged(db)) << "two windows in a row at 10 dB or more";
}

TEST(ScreenAudioPulse, WithoutEchoTheWantedToneKeepsItsLevel) {
  // The chat's helper talks ("voices"), another program plays a 1 kHz tone that carries no echo of
  // them: with cancellation on, the tone must come out at the level it was played (within 0.5 dB).
  fs::path far = dir() / "voices.wav";
  sox("-n -r 48000 -c 2 -b 16 " + far.string() + " synth 30 pinknoise lowpass 3000 tremolo 3 60 vol 0.4");
  fs::path engine = dir() / "QtWebEngineProcess";
  fs::remove(engine);
  fs::create_symlink("/usr/bin/pacat", engine);
  Child helper({engine.string(), "--latency-msec=20", "--file-format", far.string()});
  Orphan other(tone(1000));
  Running r;
  // The level is read in 1.5 s windows once 3 s have passed through the canceller; a loaded machine
  // can drop a block from one window, so it is the first two windows in a row that agree which count.
  constexpr size_t kWindow = 72000;
  auto reading = [&](size_t from) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (r.sink->frames() < from + kWindow && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    auto v = r.sink->last(kWindow);
    return v.size() < 2 * kWindow ? -100.0 : 10 * std::log10(power(v, 1000) / (0.3 * 0.3 / 4));
  };
  std::vector<double> readings{reading(3 * 48000)};
  for (int i = 1; i < 8; ++i) {
    readings.push_back(reading(3 * 48000 + i * kWindow));
    if (std::abs(readings[i] - readings[i - 1]) < 0.2) break;
  }
  r.finish();
  EXPECT_TRUE(r.logs.has("[screen/audio] захват пошёл: микс + AEC"));
  std::printf("wanted tone with cancellation on:");
  for (double d : readings) std::printf(" %.2f", d);
  std::printf(" dB\n");
  const double db = readings.back();
  EXPECT_NEAR(db, 0.0, 0.5);
}

// The capture in a process of its own, so that it can be frozen as a whole (SIGSTOP), as a stalled
// machine or a debugger freezes the program. It prints "<monotonic ms> <frames pushed> <1 kHz power
// of the last half second>" every 100 ms. Only run as that helper (QOX_STALL_HELPER set).
TEST(ScreenAudioPulse, StallHelper) {
  if (!std::getenv("QOX_STALL_HELPER")) GTEST_SKIP() << "the helper of CaptureRecoversAfterAStall";
  Running r;
  for (;;) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    std::printf("%lld %zu %.6f\n", static_cast<long long>(now.count()), r.sink->frames(), power(r.sink->last(24000), 1000));
    std::fflush(stdout);
    std::this_thread::sleep_for(100ms);
  }
}

TEST(ScreenAudioPulse, CaptureRecoversAfterAStall) {
  // two programs playing: the mix waits for every stream, and a stall leaves each with its own backlog
  Orphan other(tone(1000)), second(tone(440));
  ASSERT_GT(other.pid, 0);
  ASSERT_GT(second.pid, 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string self = fs::read_symlink("/proc/self/exe").string(), filter = "--gtest_filter=ScreenAudioPulse.StallHelper";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<std::string> env{"QOX_STALL_HELPER=1"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t helper = -1;
  ASSERT_EQ(posix_spawn(&helper, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  struct Report {
    long long ms = 0;
    size_t frames = 0;
    double p1k = 0;
  };
  auto next = [&](Report& r) {
    char line[256];
    while (std::fgets(line, sizeof line, in))
      if (std::sscanf(line, "%lld %zu %lf", &r.ms, &r.frames, &r.p1k) == 3) return true;
    return false;
  };
  // Frames a second over the last two seconds of reports (the helper's own clock), and the tone's
  // power at the end; waits (the deadline only ends a hang) until the capture runs at the rate the
  // tone is played and carries it at its level.
  auto wait_steady = [&](const char* what) {
    std::vector<Report> seen;
    double rate = 0, level = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    Report r;
    while (std::chrono::steady_clock::now() < end && next(r)) {
      seen.push_back(r);
      while (seen.size() > 1 && seen.back().ms - seen.front().ms > 2000) seen.erase(seen.begin());
      if (seen.back().ms - seen.front().ms < 1900 || seen.front().frames == 0) continue;
      rate = 1000.0 * double(seen.back().frames - seen.front().frames) / double(seen.back().ms - seen.front().ms);
      level = r.p1k;
      if (rate > 48000 * 0.95 && rate < 48000 * 1.05 && level > 0.3 * 0.3 / 4 * 0.5) break;
    }
    std::printf("%s: %.0f frames/s, 1 kHz %.6f\n", what, rate, level);
    EXPECT_GT(rate, 48000 * 0.95) << what;
    EXPECT_LT(rate, 48000 * 1.05) << what;
    EXPECT_GT(level, 0.3 * 0.3 / 4 * 0.5) << what;
  };
  wait_steady("before the stall");
  for (int round = 0; round < 2; ++round) {
    // the stall itself: the whole capture frozen for 4 s
    kill(helper, SIGSTOP);
    std::this_thread::sleep_for(4s);
    kill(helper, SIGCONT);
    wait_steady(round ? "after the second stall" : "after the stall");
  }
  kill(helper, SIGTERM);
  waitpid(helper, nullptr, 0);
  std::fclose(in);
}

TEST(ScreenAudioPulse, NoServerIsReportedAsCaptureFailure) {
  const char* old = std::getenv("PULSE_SERVER");
  std::string saved = old ? old : "";
  setenv("PULSE_SERVER", ("unix:" + (dir() / "nothing-here").string()).c_str(), 1);
  Logs logs;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ScreenAudioOptions o;
  o.log = logs.fn();
  auto t = start_screen_audio(stop, std::make_shared<CollectingSink>(), o);
  t.join();
  if (old) setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0].rfind("[screen/audio] захват звука не удался: подключение к PulseAudio: ", 0), 0u)
      << logs.lines[0];
}
