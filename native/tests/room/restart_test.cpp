// The share against the real livekit-server that is killed and started again on the same ports, round
// after round: every share started after a restart must publish its picture and its sound.
// The server binary: QOX_LIVEKIT_SERVER, else build/tools/livekit-server of the source tree.
// QOX_RESTART_ROUNDS sets the number of rounds (8).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback.h"
#include "room/room.h"

using namespace qox::room;
using namespace std::chrono_literals;

namespace {

int freePort(int type) {
  int port = 0;
  close(bindLoopback(type, &port));
  return port;
}

std::string b64url(const std::string& in) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(in.data()), in.size());
  std::string s = e;
  g_free(e);
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// An HS256 room token as the chat server mints one for a native share (publish only).
std::string token(const std::string& key, const std::string& secret, const std::string& identity, const std::string& room) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string body = "{\"sub\":\"" + identity + "\",\"name\":\"" + identity + "\",\"iss\":\"" + key + "\",\"nbf\":" +
                     std::to_string(now - 10) + ",\"exp\":" + std::to_string(now + 3600) +
                     ",\"video\":{\"roomJoin\":true,\"room\":\"" + room + "\",\"canPublish\":true,\"canSubscribe\":false,\"canPublishData\":false}}";
  std::string signing = b64url("{\"alg\":\"HS256\",\"typ\":\"JWT\"}") + "." + b64url(body);
  GHmac* h = g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(secret.data()), secret.size());
  g_hmac_update(h, reinterpret_cast<const guchar*>(signing.data()), gssize(signing.size()));
  guint8 digest[32];
  gsize n = sizeof digest;
  g_hmac_get_digest(h, digest, &n);
  g_hmac_unref(h);
  return signing + "." + b64url(std::string(reinterpret_cast<char*>(digest), n));
}

std::string serverBinary() {
  if (const char* p = std::getenv("QOX_LIVEKIT_SERVER"); p && *p) return p;
  return std::string(QOX_SOURCE_DIR) + "/build/tools/livekit-server";
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Answers once its HTTP side accepts connections.
bool listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class MediaServer {
 public:
  MediaServer(int port, int udpPort, std::string keys) : port_(port) {
    const std::string bin = serverBinary();
    std::string config = readFile(std::string(QOX_SOURCE_DIR) + "/media-server/livekit.yaml");
    // QOX_RESTART_SERVER_LOG=debug: the server's own account of every request, on stderr
    if (const char* lvl = std::getenv("QOX_RESTART_SERVER_LOG"); lvl && *lvl)
      if (auto at = config.find("level: info"); at != std::string::npos) config.replace(at, 11, std::string("level: ") + lvl);
    const std::string p = std::to_string(port), u = std::to_string(udpPort);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("LIVEKIT_KEYS", keys.c_str(), 1);
      unsetenv("LIVEKIT_CONFIG");
      if (!std::getenv("QOX_RESTART_SERVER_LOG")) {
        FILE* null = std::fopen("/dev/null", "w");
        dup2(fileno(null), 1);
        dup2(fileno(null), 2);
      }
      execl(bin.c_str(), bin.c_str(), "--config-body", config.c_str(), "--port", p.c_str(), "--udp-port", u.c_str(), nullptr);
      _exit(127);
    }
  }
  // Waits for the port, or for the process to end (a port still held by the one before is retried).
  bool ready() {
    for (;;) {
      if (listening(port_)) return true;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);  // polling a port: there is nothing to wait on
    }
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~MediaServer() { kill9(); }

 private:
  int port_;
  pid_t pid_ = -1;
};

// A picture and silence, fed while the tracks are published, as the screen session does.
struct Feeders {
  std::shared_ptr<NativeVideoSource> video = std::make_shared<NativeVideoSource>(640, 360, true);
  std::shared_ptr<NativeAudioSource> audio = std::make_shared<NativeAudioSource>(AudioSourceOptions{}, 48000, 2, 0);
  std::atomic<bool> stop{false};
  std::thread vt, at;
  Feeders() {
    vt = std::thread([this] {
      std::vector<uint8_t> y(640 * 360, 80), uv(320 * 180, 128);
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        video->captureFrame({640, 360, y.data(), uv.data(), uv.data(), 640, 320, 320});
        std::this_thread::sleep_until(next += 66ms);  // a frame rate, not a wait for a state
      }
    });
    at = std::thread([this] {
      std::vector<int16_t> buf(480 * 2, 0);
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        audio->captureFrame(buf.data(), 48000, 2, 480);
        std::this_thread::sleep_until(next += 10ms);
      }
    });
  }
  ~Feeders() {
    stop = true;
    vt.join();
    at.join();
  }
};

// QOX_RESTART_READERS: threads reading the send figures while the tracks are published (2).
int readersPerRound() {
  const char* r = std::getenv("QOX_RESTART_READERS");
  return r ? std::max(0, std::atoi(r)) : 2;
}

}  // namespace

TEST(RoomRestart, EveryShareAfterARestartPublishesPictureAndSound) {
  if (access(serverBinary().c_str(), X_OK) != 0) GTEST_SKIP() << serverBinary() << " is missing (make setup)";
  const char* r = std::getenv("QOX_RESTART_ROUNDS");
  const int rounds = r ? std::max(1, std::atoi(r)) : 8;
  const std::string key = "restart-test", secret = "restart-test-secret-of-enough-length-0123";
  const int port = freePort(SOCK_STREAM), udpPort = freePort(SOCK_DGRAM);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  // one immediate attempt to join again, then the end: each round waits for the room to end
  ConnectOptions quick;
  quick.reconnectDelays = {0ms};
  int failures = 0;
  for (int round = 0; round < rounds; round++) {
    MediaServer server(port, udpPort, key + ": " + secret);
    ASSERT_TRUE(server.ready()) << "livekit-server did not start (round " << round << ")";
    // Someone else shares in the same room at the same moment: updates about them reach the signalling.
    std::thread other([&] {
      auto c = connect(url, token(key, secret, "bob-screen", "voice-1"), quick);
      if (!c.ok()) return;
      Feeders f;
      TrackPublishOptions o;
      o.source = TrackSource::ScreenShareAudio;
      (void)c.value->room->localParticipant().publishTrack(LocalAudioTrack::create("screen-audio", f.audio), o);
      std::optional<RoomEvent> e;
      while (!(e = c.value->events->next(1s)) || e->kind != RoomEvent::Kind::Disconnected) {
      }
    });
    auto conn = connect(url, token(key, secret, "alice-screen", "voice-1"), quick);
    if (!conn.ok()) {
      server.kill9();
      other.join();
      FAIL() << "round " << round << ": " << conn.error;
    }
    auto room = conn.value->room;
    Feeders feed;
    // Readers of the send figures during the start, as the share's statistics are read at any time.
    std::atomic<bool> doneReading{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < readersPerRound(); i++)
      readers.emplace_back([&] {
        while (!doneReading) (void)room->localParticipant().sendStats();
      });
    TrackPublishOptions vo;
    vo.source = TrackSource::ScreenShare;
    vo.videoEncoding = VideoEncoding{1'000'000, 15};
    auto vp = room->localParticipant().publishTrack(LocalVideoTrack::create("screen", feed.video), vo);
    EXPECT_TRUE(vp.ok()) << "round " << round << ", picture: " << vp.error;
    TrackPublishOptions ao;
    ao.source = TrackSource::ScreenShareAudio;
    auto ap = room->localParticipant().publishTrack(LocalAudioTrack::create("screen-audio", feed.audio), ao);
    EXPECT_TRUE(ap.ok()) << "round " << round << ", sound: " << ap.error;
    doneReading = true;
    for (auto& t : readers) t.join();
    if (!vp.ok() || !ap.ok()) failures++;
    if (vp.ok()) {
      EXPECT_FALSE(vp.value->sid.empty());
    }
    if (ap.ok()) {
      EXPECT_FALSE(ap.value->sid.empty());
    }
    // the server dies under the share: the room must end on its own
    server.kill9();
    std::optional<RoomEvent> e;
    while (!(e = conn.value->events->next(1s)) || e->kind != RoomEvent::Kind::Disconnected) {
    }
    EXPECT_EQ(e->kind, RoomEvent::Kind::Disconnected);
    other.join();
    room->close();
  }
  EXPECT_EQ(failures, 0) << failures << " of " << rounds << " shares failed";
}

// The sound's feeder stalls (the capture thread frozen, as a stalled machine freezes it) and then
// hands over what piled up at once, as the capture does after a stall: the track must come back to
// its 50 packets a second, and stay there.
TEST(RoomSound, AfterAStalledFeederTheSoundIsBackAtItsRate) {
  if (access(serverBinary().c_str(), X_OK) != 0) GTEST_SKIP() << serverBinary() << " is missing (make setup)";
  const std::string key = "sound-test", secret = "sound-test-secret-of-enough-length-0123";
  const int port = freePort(SOCK_STREAM), udpPort = freePort(SOCK_DGRAM);
  MediaServer server(port, udpPort, key + ": " + secret);
  ASSERT_TRUE(server.ready());
  auto conn = connect("ws://127.0.0.1:" + std::to_string(port), token(key, secret, "alice-screen", "voice-1"));
  ASSERT_TRUE(conn.ok()) << conn.error;
  auto room = conn.value->room;
  auto audio = std::make_shared<NativeAudioSource>(AudioSourceOptions{}, 48000, 2, 0);
  std::atomic<bool> stop{false}, stall{false};
  std::thread feeder([&] {
    std::vector<int16_t> buf(480 * 2, 0);
    uint64_t k = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      if (stall.exchange(false)) {
        std::this_thread::sleep_for(4s);  // the stall itself
        // what piled up meanwhile comes at once (the capture keeps at most 2 s of it)
        next = std::chrono::steady_clock::now() - 2s;
      }
      for (int i = 0; i < 480; i++, k++) buf[size_t(i) * 2] = buf[size_t(i) * 2 + 1] = int16_t(8000 * std::sin(2 * M_PI * 440.0 * double(k) / 48000.0));
      audio->captureFrame(buf.data(), 48000, 2, 480);
      std::this_thread::sleep_until(next += 10ms);  // the sound's own pace
    }
  });
  TrackPublishOptions ao;
  ao.source = TrackSource::ScreenShareAudio;
  ao.dtx = false;
  auto ap = room->localParticipant().publishTrack(LocalAudioTrack::create("screen-audio", audio), ao);
  ASSERT_TRUE(ap.ok()) << ap.error;
  auto sent = [&] {
    for (auto& t : room->localParticipant().sendStats())
      if (t.name == "screen-audio") return t.packetsSent;
    return uint64_t{0};
  };
  // Packets a second over two seconds of the steady clock; waits (the deadline only ends a hang) until
  // they are at 50 (a 20 ms frame each).
  auto rate_settles = [&](const char* what) {
    double rate = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      const auto t0 = std::chrono::steady_clock::now();
      const uint64_t p0 = sent();
      std::this_thread::sleep_for(2s);  // the window the rate is measured over
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      rate = double(sent() - p0) / secs;
      std::printf("%s: %.1f packets/s\n", what, rate);
      if (rate > 47 && rate < 53) break;
    }
    EXPECT_GT(rate, 47) << what;
    EXPECT_LT(rate, 53) << what;
  };
  rate_settles("before the stall");
  for (int round = 0; round < 2; round++) {
    stall = true;
    while (stall) std::this_thread::sleep_for(10ms);  // until the feeder is in its stall
    rate_settles(round ? "after the second stall" : "after the stall");
    // and it stays there
    rate_settles("a while later");
  }
  stop = true;
  feeder.join();
  room->close();
}

namespace {

// Picture and sound out of the connection: both tracks' packets grow over a second and a half.
bool flowing(RoomClient& room) {
  auto packets = [&] {
    std::map<std::string, uint64_t> m;
    for (auto& t : room.localParticipant().sendStats()) m[t.name] = t.packetsSent;
    return m;
  };
  auto a = packets();
  std::this_thread::sleep_for(1500ms);  // the window the growth is read over
  auto b = packets();
  return b.count("screen") && b.count("screen-audio") && b["screen"] > a["screen"] && b["screen-audio"] > a["screen-audio"];
}

// Waits (the deadline only ends a hang) until the share flows, and tells whether the room ended meanwhile.
bool flowsWithoutEnding(Connection& c, const char* what) {
  const auto end = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < end) {
    while (auto e = c.events->next(0ms))
      if (e->kind == RoomEvent::Kind::Disconnected) {
        ADD_FAILURE() << what << ": the room ended (" << reasonName(e->reason) << ")";
        return false;
      }
    if (flowing(*c.room)) return true;
  }
  ADD_FAILURE() << what << ": the share never flowed again";
  return false;
}

}  // namespace

// The media server frozen for half a minute, then killed and started again: the share joins again by
// itself each time and publishes its picture and sound anew, as voice does; with the server gone for
// good it ends, once its attempts are used up.
TEST(RoomReconnect, AFrozenOrRestartedServerGetsTheShareBackAndAServerGoneForGoodEndsIt) {
  if (access(serverBinary().c_str(), X_OK) != 0) GTEST_SKIP() << serverBinary() << " is missing (make setup)";
  const std::string key = "reconnect-test", secret = "reconnect-test-secret-of-enough-length-0123";
  const int port = freePort(SOCK_STREAM), udpPort = freePort(SOCK_DGRAM);
  auto server = std::make_unique<MediaServer>(port, udpPort, key + ": " + secret);
  ASSERT_TRUE(server->ready());
  auto conn = connect("ws://127.0.0.1:" + std::to_string(port), token(key, secret, "alice-screen", "voice-1"));
  ASSERT_TRUE(conn.ok()) << conn.error;
  Connection c = *conn.value;
  Feeders feed;
  TrackPublishOptions vo;
  vo.source = TrackSource::ScreenShare;
  vo.videoEncoding = VideoEncoding{1'000'000, 15};
  ASSERT_TRUE(c.room->localParticipant().publishTrack(LocalVideoTrack::create("screen", feed.video), vo).ok());
  TrackPublishOptions ao;
  ao.source = TrackSource::ScreenShareAudio;
  ASSERT_TRUE(c.room->localParticipant().publishTrack(LocalAudioTrack::create("screen-audio", feed.audio), ao).ok());
  ASSERT_TRUE(flowsWithoutEnding(c, "at the start"));

  server->signal(SIGSTOP);
  std::this_thread::sleep_for(30s);  // the freeze itself: longer than the 15 s without a pong
  server->signal(SIGCONT);
  ASSERT_TRUE(flowsWithoutEnding(c, "after the freeze"));

  server.reset();  // killed
  server = std::make_unique<MediaServer>(port, udpPort, key + ": " + secret);
  ASSERT_TRUE(server->ready());
  ASSERT_TRUE(flowsWithoutEnding(c, "after the restart"));

  server.reset();
  std::optional<RoomEvent> e;
  while (!(e = c.events->next(1s)) || e->kind != RoomEvent::Kind::Disconnected) {
  }
  EXPECT_EQ(e->reason, DisconnectReason::SignalClose) << reasonName(e->reason);
  c.room->close();
}

// A whole publishing process frozen (SIGSTOP, as a stalled machine or a debugger freezes qox), its
// feeders catching up afterwards: the sound comes back to its 50 packets a second. Read from the
// connection's own figures, which must follow it too: the RTP session times the frozen senders out.
TEST(RoomSound, AfterTheWholeProcessWasFrozenTheSoundIsBackAtItsRate) {
  if (access(serverBinary().c_str(), X_OK) != 0) GTEST_SKIP() << serverBinary() << " is missing (make setup)";
  const std::string key = "frozen-test", secret = "frozen-test-secret-of-enough-length-0123";
  const int port = freePort(SOCK_STREAM), udpPort = freePort(SOCK_DGRAM);
  MediaServer server(port, udpPort, key + ": " + secret);
  ASSERT_TRUE(server.ready());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port), tok = token(key, secret, "alice-screen", "voice-1");
  pid_t probe = fork();
  if (probe == 0) {
    dup2(out[1], 1);
    close(out[0]);
    setenv("QOX_ROOM_URL", url.c_str(), 1);
    setenv("QOX_ROOM_TOKEN", tok.c_str(), 1);
    execl(QOX_ROOM_PROBE, QOX_ROOM_PROBE, "--stats", "--seconds", "600", "--size", "640x360", nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  // Packets a second of "screen-audio" over 2 s of the probe's own clock; reads on until they are at
  // 50 (the deadline only ends a hang).
  std::vector<std::pair<long long, unsigned long long>> seen;
  auto settles = [&](const char* what) {
    double rate = 0;
    const auto end = std::chrono::steady_clock::now() + 90s;
    char line[256], name[64];
    long long ms = 0;
    unsigned long long n = 0;
    while (std::chrono::steady_clock::now() < end && std::fgets(line, sizeof line, in)) {
      if (std::strncmp(line, "sent ", 5) != 0) std::fputs(line, stderr);  // the probe's steps
      if (std::sscanf(line, "sent %63s %lld %llu", name, &ms, &n) != 3 || std::string(name) != "screen-audio") continue;
      seen.emplace_back(ms, n);
      // the shortest window of at least 2 s
      while (seen.size() > 2 && seen.back().first - seen[1].first >= 2000) seen.erase(seen.begin());
      if (seen.back().first - seen.front().first < 2000 || seen.back().second < seen.front().second) continue;
      rate = 1000.0 * double(seen.back().second - seen.front().second) / double(seen.back().first - seen.front().first);
      if (rate > 47 && rate < 53) break;
    }
    std::printf("%s: %.1f packets/s\n", what, rate);
    EXPECT_GT(rate, 47) << what;
    EXPECT_LT(rate, 53) << what;
  };
  settles("before the freeze");
  if (int st = 0; waitpid(probe, &st, WNOHANG) == probe) FAIL() << "the probe ended: status " << st;
  kill(probe, SIGSTOP);
  std::this_thread::sleep_for(5s);  // the freeze itself
  kill(probe, SIGCONT);
  seen.clear();
  settles("after the freeze");
  kill(probe, SIGTERM);
  waitpid(probe, nullptr, 0);
  std::fclose(in);
}
