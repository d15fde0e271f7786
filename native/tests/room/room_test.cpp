#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "room/internal.h"
#include "room/room.h"

using namespace qox::room;
using namespace std::chrono_literals;

TEST(RoomReasons, ProtocolNamesInOrder) {
  const std::pair<int, const char*> cases[] = {
      {0, "UnknownReason"}, {1, "ClientInitiated"}, {2, "DuplicateIdentity"}, {3, "ServerShutdown"},
      {4, "ParticipantRemoved"}, {5, "RoomDeleted"}, {6, "StateMismatch"}, {7, "JoinFailure"}, {8, "Migration"},
      {9, "SignalClose"}, {10, "RoomClosed"}, {11, "UserUnavailable"}, {12, "UserRejected"},
      {13, "SipTrunkFailure"}, {14, "ConnectionTimeout"}, {15, "MediaFailure"}, {16, "AgentError"},
      {17, "UnknownReason"}, {-1, "UnknownReason"}};
  for (auto [n, name] : cases) EXPECT_EQ(reasonName(reasonFromProtocol(n)), name) << n;
}

TEST(RoomUrl, SignalUrlTable) {
  struct Case { const char* in; const char* prefix; bool ok; };
  const Case cases[] = {
      {"ws://127.0.0.1:7880", "ws://127.0.0.1:7880/rtc?access_token=a%2Bb%3Dc&", true},
      {"ws://127.0.0.1:7880/", "ws://127.0.0.1:7880/rtc?access_token=a%2Bb%3Dc&", true},
      {"https://media.example", "wss://media.example/rtc?access_token=a%2Bb%3Dc&", true},
      {"http://h:1", "ws://h:1/rtc?", true},
      {"ftp://h", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto r = signalUrl(c.in, "a+b=c");
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(r.value->rfind(c.prefix, 0), 0u) << *r.value;
    if (c.ok) EXPECT_NE(r.value->find("auto_subscribe=0"), std::string::npos);
  }
}

TEST(RoomUrl, LoopbackDetection) {
  EXPECT_TRUE(isLoopbackUrl("ws://127.0.0.1:1"));
  EXPECT_TRUE(isLoopbackUrl("ws://localhost:1/x"));
  EXPECT_FALSE(isLoopbackUrl("wss://media.example.org"));
  EXPECT_FALSE(isLoopbackUrl("ws://127.0.0.10.example:1"));
}

TEST(RoomErrors, ScrubRemovesEveryCopy) {
  EXPECT_EQ(scrubSecret("x tok.en y tok.en", "tok.en"), "x … y …");
  EXPECT_EQ(scrubSecret("nothing", "tok.en"), "nothing");
}

namespace {
// A TCP port that accepts nothing (bound, closed right away) or a listener that never answers.
int freePort(bool keepListening, int* fdOut) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (keepListening) listen(fd, 4);
  else close(fd);
  if (fdOut) *fdOut = fd;
  return ntohs(a.sin_port);
}
const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.secret-part.signature-part";
}  // namespace

TEST(RoomConnect, UnreachableServerIsAClearTextWithoutToken) {
  int port = freePort(false, nullptr);
  auto r = connect("ws://127.0.0.1:" + std::to_string(port), kToken, {2000ms, 2000ms});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.find("медиасервер недоступен"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find("secret-part"), std::string::npos) << r.error;
}

TEST(RoomConnect, SilentServerTimesOutWithinTheBound) {
  int fd = -1;
  int port = freePort(true, &fd);
  auto t0 = std::chrono::steady_clock::now();
  auto r = connect("ws://127.0.0.1:" + std::to_string(port), kToken, {1500ms, 1500ms});
  auto took = std::chrono::steady_clock::now() - t0;
  close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.find("не ответил за"), std::string::npos) << r.error;
  EXPECT_LT(took, 60s);  // the error names the time-out; the bound only tells it from a hang
  EXPECT_EQ(r.error.find("secret-part"), std::string::npos);
}

TEST(RoomConnect, EmptyTokenAndBadUrlAreRefusedBeforeConnecting) {
  EXPECT_EQ(connect("ws://127.0.0.1:1", "").error, "нет токена доступа");
  EXPECT_EQ(connect("mailto:x", kToken).error, "неверный адрес медиасервера");
}

TEST(RoomCodecs, Av1HasNoPayloaderHereButVp8Works) {
  EXPECT_TRUE(codecAvailable(VideoCodec::VP8));
  // Debian 12 ships no AV1 RTP payloader; the check must say so rather than build a broken pipeline.
  EXPECT_FALSE(codecAvailable(VideoCodec::AV1));
  EXPECT_EQ(missingElements(VideoCodec::AV1), std::vector<std::string>{"rtpav1pay"});
  EXPECT_TRUE(missingElements(VideoCodec::H264).empty());
}

TEST(RoomSources, AudioSourceRejectsOtherFormats) {
  NativeAudioSource s({}, 48000, 2, 0);
  std::vector<int16_t> buf(960);
  EXPECT_TRUE(s.captureFrame(buf.data(), 48000, 2, 480));  // not published yet: accepted and dropped
  EXPECT_FALSE(s.captureFrame(buf.data(), 44100, 2, 441));
  EXPECT_FALSE(s.captureFrame(buf.data(), 48000, 1, 480));
  EXPECT_FALSE(s.captureFrame(nullptr, 48000, 2, 480));
}
