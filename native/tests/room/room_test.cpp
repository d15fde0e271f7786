/*
 * Checks the room client's pure helpers (reason names, signal addresses, token scrubbing, offer
 * rewriting, loss, counters, key frame timing) against fixed inputs, and the ways a connection
 * attempt can fail. No media server takes part: connect() is aimed at loopback ports that refuse
 * or stay silent, or is given arguments it turns down. The tests share just a port helper and a
 * made-up token, and keep no state between them. The codec test differs from the others in that
 * its result depends on the GStreamer plugins installed on the machine.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loopback.h"
#include "room/internal.h"
#include "room/room.h"

using namespace qox::room;
using namespace std::chrono_literals;

// 17 and -1 lie just outside the table at either end and must fall back to the same name as 0, so
// a number the client doesn't know still gives printable text.
TEST(RoomReasons, ProtocolNamesInOrder) {
  const std::pair<int, const char*> cases[] = {
      {0, "UnknownReason"}, {1, "ClientInitiated"}, {2, "DuplicateIdentity"}, {3, "ServerShutdown"},
      {4, "ParticipantRemoved"}, {5, "RoomDeleted"}, {6, "StateMismatch"}, {7, "JoinFailure"}, {8, "Migration"},
      {9, "SignalClose"}, {10, "RoomClosed"}, {11, "UserUnavailable"}, {12, "UserRejected"},
      {13, "SipTrunkFailure"}, {14, "ConnectionTimeout"}, {15, "MediaFailure"}, {16, "AgentError"},
      {17, "UnknownReason"}, {-1, "UnknownReason"}};
  for (auto [n, name] : cases) EXPECT_EQ(reasonName(reasonFromProtocol(n)), name) << n;
}

// The token "a+b=c" must arrive percent-encoded as a%2Bb%3Dc, since a bare + or = has its own
// meaning in a query. The second row has a trailing slash, which must not turn into "//rtc".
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
    // ASSERT leaves the test on a mismatch, so the lines below never read the value of a failed
    // result.
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    // rfind with position 0 can match only at the very start, which makes this a prefix check; the
    // parameters after the token may change freely.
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
  int port = 0;
  int fd = bindLoopback(SOCK_STREAM, &port);
  // Nobody calls accept, but the kernel completes TCP handshakes for a listening socket. The
  // client therefore gets connected and then waits for an answer that never comes.
  if (keepListening) listen(fd, 4);
  else close(fd);
  // With keepListening the caller owns this descriptor and must close it; without it the number is
  // already stale.
  if (fdOut) *fdOut = fd;
  return port;
}
// The tests search error texts for the middle part, so it has to be a string no ordinary message
// would contain.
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
  // Closed ahead of the assertions, because a failing ASSERT returns at once and would leak the
  // listener.
  close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.find("не ответил за"), std::string::npos) << r.error;
  EXPECT_LT(took, 60s);  // the error names the time-out; the bound only tells it from a hang
  EXPECT_EQ(r.error.find("secret-part"), std::string::npos);
}

// Each call has one bad argument and one good one, so the exact text shows which check answered.
TEST(RoomConnect, EmptyTokenAndBadUrlAreRefusedBeforeConnecting) {
  EXPECT_EQ(connect("ws://127.0.0.1:1", "").error, "нет токена доступа");
  EXPECT_EQ(connect("mailto:x", kToken).error, "неверный адрес медиасервера");
}

TEST(RoomCodecs, Av1HasNoPayloaderHereButVp8Works) {
  EXPECT_TRUE(codecAvailable(VideoCodec::VP8));
  // Debian 12 ships no AV1 RTP payloader; the check must say so rather than build a broken pipeline.
  EXPECT_FALSE(codecAvailable(VideoCodec::AV1));
  // The whole list is compared: the test also fails if anything besides the payloader is reported
  // missing for AV1.
  EXPECT_EQ(missingElements(VideoCodec::AV1), std::vector<std::string>{"rtpav1pay"});
  EXPECT_TRUE(missingElements(VideoCodec::H264).empty());
}

TEST(RoomSources, AudioSourceRejectsOtherFormats) {
  NativeAudioSource s({}, 48000, 2, 0);
  // 960 samples are 480 frames of two channels, 10 ms at 48 kHz. The rejected calls below each get
  // one thing wrong: the rate, the channel count or the pointer.
  std::vector<int16_t> buf(960);
  EXPECT_TRUE(s.captureFrame(buf.data(), 48000, 2, 480));  // not published yet: accepted and dropped
  EXPECT_FALSE(s.captureFrame(buf.data(), 44100, 2, 441));
  EXPECT_FALSE(s.captureFrame(buf.data(), 48000, 1, 480));
  EXPECT_FALSE(s.captureFrame(nullptr, 48000, 2, 480));
}

TEST(RoomOffer, TrackIdsBecomeCidsAndH264IsOfferedAsTheServerDoes) {
  // webrtcbin's own offer: track ids named after its transceivers, H.264 as x264 describes its stream
  const std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\na=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 packetization-mode=1;profile-level-id=42c01f;sprop-parameter-sets=Z0LAH9oBQBbs,aM48gA==\r\n"
      "a=ssrc:17 msid:user1 webrtctransceiver0\r\na=ssrc:17 cname:x\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\na=rtpmap:111 OPUS/48000/2\r\na=fmtp:111 sprop-stereo=1\r\n"
      "a=msid:user1 webrtctransceiver1\r\na=ssrc:18 msid:user1 webrtctransceiver1\r\n";
  // Ids are matched to media sections by position: the first goes to the video section, the second
  // to audio.
  const std::string out = offerForServer(sdp, {"TR_local_1_screen", "TR_local_2_screen-audio"}, "PA_x");
  EXPECT_EQ(out.find("webrtctransceiver"), std::string::npos) << out;
  EXPECT_NE(out.find("a=ssrc:17 msid:PA_x TR_local_1_screen\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=msid:PA_x TR_local_1_screen\r\n"), std::string::npos) << out;  // added where webrtcbin left it out
  EXPECT_NE(out.find("a=msid:PA_x TR_local_2_screen-audio\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=ssrc:18 msid:PA_x TR_local_2_screen-audio\r\n"), std::string::npos) << out;
  // The profile changes from 42c01f to 42e01f and sprop-parameter-sets is gone from the line.
  EXPECT_NE(out.find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=fmtp:111 sprop-stereo=1\r\n"), std::string::npos) << out;  // other codecs untouched
  // the video section's msid sits inside the video section, before the audio one starts
  EXPECT_LT(out.find("a=msid:PA_x TR_local_1_screen"), out.find("m=audio"));
  // a section with no cid (not ours yet) stays as it was
  EXPECT_NE(offerForServer(sdp, {"TR_a"}, "PA_x").find("a=ssrc:18 msid:user1 webrtctransceiver1"), std::string::npos);
}

// The refusing codes are not one range: 4 lies among them and must pass, so neither "non-zero" nor
// a threshold would do.
TEST(RoomRequests, OnlyErrorAnswersRefuse) {
  const std::pair<int, bool> cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {5, true}, {6, true}, {11, true}};
  for (auto [reason, refuses] : cases) EXPECT_EQ(refusesPublication(reason), refuses) << reason;
}

TEST(RoomRate, TransportFeedbackLoss) {
  GstStructure* s = gst_structure_new("twcc-stats", "packets-recv", G_TYPE_UINT, 90u, "packet-loss-pct", G_TYPE_DOUBLE, 25.0, nullptr);
  // The structure holds a percentage and the result is a fraction, 25.0 giving 0.25. The -1 makes
  // a missing value fail the comparison.
  EXPECT_DOUBLE_EQ(twccLoss(s).value_or(-1), 0.25);
  // The loss field still says 25, so the zero packet count alone must make the result empty.
  gst_structure_set(s, "packets-recv", G_TYPE_UINT, 0u, nullptr);
  EXPECT_FALSE(twccLoss(s).has_value());  // no feedback yet: nothing to go by
  gst_structure_free(s);
  EXPECT_FALSE(twccLoss(nullptr).has_value());
}

TEST(RoomOffer, SimulcastSectionAnnouncesItsLayersByStreamIdAndNoSsrc) {
  const std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video0\r\na=rtpmap:96 VP8/90000\r\n"
      "a=ssrc-group:FID 17 19\r\na=ssrc:17 msid:user1 webrtctransceiver0\r\na=ssrc:19 msid:user1 webrtctransceiver0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\na=rtpmap:111 OPUS/48000/2\r\na=ssrc:18 msid:user1 webrtctransceiver1\r\n";
  // The last argument runs parallel to the ids: two layers for the video, and an empty list that
  // leaves audio a plain single stream.
  const std::string out = offerForServer(sdp, {"TR_v", "TR_a"}, "PA_x", {{"q", "h"}, {}});
  const size_t audio = out.find("m=audio");
  const std::string video = out.substr(0, audio), rest = out.substr(audio);
  EXPECT_NE(video.find("a=rid:q send\r\na=rid:h send\r\na=simulcast:send q;h\r\n"), std::string::npos) << out;
  EXPECT_NE(video.find("a=msid:PA_x TR_v\r\n"), std::string::npos) << out;
  // The search text is also the start of "a=ssrc-group", so the FID line has to go as well.
  EXPECT_EQ(video.find("a=ssrc"), std::string::npos) << out;  // the layers are found by their ids
  EXPECT_NE(rest.find("a=ssrc:18 msid:PA_x TR_a\r\n"), std::string::npos) << out;  // a single stream keeps its SSRC
  EXPECT_EQ(rest.find("a=rid"), std::string::npos) << out;
}

TEST(RoomRate, SentCountsRunOnWhenTheSessionStartsASourceAgain) {
  // A reading below the previous one means a restart and is added whole: after 250, a 3 gives 253.
  // Otherwise only the increase counts: 40 after 3 adds 37, making 290.
  RunningCount c;
  const std::pair<uint64_t, uint64_t> steps[] = {{10, 10}, {250, 250}, {250, 250}, {3, 253}, {40, 290}, {0, 290}, {7, 297}};
  for (auto [fresh, total] : steps) EXPECT_EQ(c.take(fresh), total) << fresh;
}

TEST(RoomKeyframes, RequestsAreAnsweredAtMostOncePerGap) {
  struct Case { int64_t now, last, due; };
  const Case cases[] = {
      {1'000'000, 0, 1'000'000},          // the first: at once
      {2'000'000, 1'000'000, 2'000'000},  // a second later: at once
      {1'500'000, 1'000'000, 1'500'000},  // exactly the gap: at once
      {1'100'000, 1'000'000, 1'500'000},  // sooner: when the gap is over
      {1'499'999, 1'000'000, 1'500'000},
  };
  // The due time is the later of now and last plus the gap: asked at 1,100,000 after 1,000,000, it
  // is 1,500,000.
  for (const auto& c : cases) EXPECT_EQ(keyframeDueUs(c.now, c.last), c.due) << c.now << " after " << c.last;
  // The table's times are worked out for this gap, so changing the constant means recalculating
  // the rows.
  EXPECT_EQ(kKeyframeGapUs, 500'000);
}
