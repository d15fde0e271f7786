#pragma once
// The room client's own pieces, shared by its signalling (room.cpp), media (media.cpp) and sources (sources.cpp).
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gst/rtp/gstrtphdrext.h>
#include <libsoup/soup.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "room/internal.h"
#include "room/room.h"
#include "room/sources.h"
#include "signal.pb.h"

namespace qox::room::detail {

void ensureGst();

inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Events final : public EventStream {
 public:
  std::optional<RoomEvent> next(std::chrono::milliseconds timeout) override {
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [&] { return !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    RoomEvent e = q_.front();
    q_.pop_front();
    if (e.kind == RoomEvent::Kind::Disconnected) drained_ = true;
    return e;
  }
  bool ended() const override {
    std::lock_guard l(mu_);
    return drained_;
  }
  void push(RoomEvent e) {
    std::lock_guard l(mu_);
    if (closed_) return;
    if (e.kind == RoomEvent::Kind::Disconnected) closed_ = true;
    q_.push_back(std::move(e));
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RoomEvent> q_;
  bool closed_ = false, drained_ = false;
};

struct Published {
  std::string cid;
  std::string name;
  bool video = false;
  std::optional<pb::TrackInfo> info;
  std::string refused;  // the server's error answer to this track's request
  pb::AddTrackRequest request;  // as sent, sent again on a rejoin
  std::string branch;           // the encoder branch's description, built again on a rejoin
  bool again = false;           // published before a rejoin: its branch is rebuilt once the server confirms it
  int sentOn = 0;               // the join (RealRoom::joins_) whose connection carried the request; loop thread only
  GstPad* sinkPad = nullptr;  // webrtcbin's request pad
  GstElement* appsrc = nullptr;  // owned reference until the source is attached (the offer is made)
  std::shared_ptr<VideoSourceImpl> vsrc;
  std::shared_ptr<AudioSourceImpl> asrc;
  double maxFps = 0;
  bool evenSize = false;  // the codec takes even picture sizes only
  VideoCodec codec = VideoCodec::VP8;
  uint64_t maxBps = 0;                // as published
  std::atomic<uint64_t> bps{0};       // what the encoder is set to now
  GstElement* encoder = nullptr;      // owned reference, video only
  // Owned references, one per payloader: their mid is known once the offer is made.
  std::vector<GstRTPHeaderExtension*> midExts;
  // Simulcast: the lower layer's size (0: one stream), SSRC and encoder (owned reference).
  int lowWidth = 0, lowHeight = 0;
  uint32_t ssrc = 0, lowSsrc = 0;
  GstElement* lowEncoder = nullptr;
  // Keyframe requests, per layer (0 the track's own stream, 1 the lower): when one was last answered,
  // and whether one waits for its turn. Loop thread only.
  int64_t keyAtUs[2] = {0, 0};
  bool keyWaiting[2] = {false, false};
  std::string encoderName;
  int channels = 0;
  // Buffers out of the encoder, counted by a probe on its source pad (which holds its own copy).
  std::shared_ptr<std::atomic<uint64_t>> encoded = std::make_shared<std::atomic<uint64_t>>(0);
  // The last two samples of the connection's own figures, taken once a second.
  struct Sample {
    int64_t atUs = 0;
    uint64_t frames = 0, bytes = 0, packets = 0;
  };
  mutable std::mutex statsMu;
  Sample last, previous;
  RunningCount bytesSent, packetsSent;
  std::optional<int64_t> packetsLost;
  std::optional<double> rttMs;
  std::optional<uint64_t> nack, pli;
};

// Signalling members live in room.cpp, the publisher connection's in media.cpp.
class RealRoom final : public RoomClient, public LocalParticipant, public std::enable_shared_from_this<RealRoom> {
 public:
  RealRoom(std::string token, ConnectOptions opts, bool loopback)
      : token_(std::move(token)), opts_(opts), loopback_(loopback), events_(std::make_shared<Events>()) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~RealRoom() override;

  std::shared_ptr<Events> events() { return events_; }

  // baseUrl: the server's address as given (a rejoin builds its signalling URL again from it).
  Result<Unit> start(const std::string& baseUrl, const std::string& wsUrl);

  // RoomClient
  LocalParticipant& localParticipant() override { return *this; }
  std::string name() const override;
  void close() override { shutdown(DisconnectReason::ClientInitiated, true); }

  // LocalParticipant
  std::string identity() const override;
  std::string sid() const override;

  Result<TrackPublication> publishTrack(const LocalTrack& track, const TrackPublishOptions& o) override;
  std::vector<TrackSendStats> sendStats() const override;

 private:
  // ---- thread plumbing
  void post(std::function<void()> fn);
  void runSync(std::function<void()> fn);

  // Ends the room once: event, leave to the server (when we end it), socket closed.
  void shutdown(DisconnectReason reason, bool sendLeave);

  void finishJoin(std::string error);

  // A leave with RESUME or RECONNECT: the media goes down, the signalling joins again (with the latest
  // refresh token) and every track is published again on a new connection.
  void rejoin(DisconnectReason reason);
  // Ends the room from the loop thread (the server's doing): event, media down, socket closed.
  void endNow(DisconnectReason reason);
  // The signalling was lost (no pong in time, the socket closed, an attempt that failed): joins again
  // after livekit-client's delay for this attempt, or ends the room once its attempts are used up.
  void lost(DisconnectReason reason);
  static gboolean onRetryTimer(gpointer self_);
  // An attempt's time is up: its join or its media did not come, the next attempt follows.
  static gboolean onAttemptDeadline(gpointer self_);
  void stopRetrying();

  // ---- WebSocket
  static void onWsConnected(GObject* src, GAsyncResult* res, gpointer self_);

  static void onWsClosed(SoupWebsocketConnection*, gpointer self_);

  static void onWsMessage(SoupWebsocketConnection*, gint type, GBytes* data, gpointer self_);

  void sendNow(const pb::SignalRequest& r);

  void onSignal(const pb::SignalResponse& r);

  static gboolean onPingTimer(gpointer self_);

  // ---- media
  static std::string audioBranch(int rate, int channels, uint64_t bps, bool dtx);

  std::string ensurePipeline();

  std::string addBranch(std::shared_ptr<Published> p, const std::string& desc);

  // The offer carries each section's SSRC, which is known only once its pad has caps.
  void offerWhenReady();
  static gboolean onOfferTimer(gpointer self_);
  static void onOfferCreated(GstPromise* promise, gpointer self_);
  void onAnswer(const std::string& sdpText);
  static void onIceCandidate(GstElement*, guint mline, gchar* cand, gpointer self_);
  static void onConnState(GstElement* w, GParamSpec*, gpointer self_);
  static gboolean onBus(GstBus*, GstMessage* m, gpointer self_);
  // Once a second: the send figures of every track; a video track's receiver-reported loss sets its encoder's bitrate.
  static gboolean onRateTimer(gpointer self_);
  // A viewer's keyframe request (PLI, FIR) for one of our SSRCs, from the RTP session's feedback.
  static void onFeedback(GObject* session, guint type, guint fbtype, guint senderSsrc, guint mediaSsrc, GstBuffer* fci, gpointer self_);
  // Answers a request for the stream `ssrc` at most once per kKeyframeGapUs per layer; one that comes
  // sooner waits for its turn (loop thread).
  void requestKeyframe(uint32_t ssrc, bool allHeaders);
  void hookFeedback();
  bool feedbackHooked_ = false;
  // The RTP session gave up on one of our senders (no packet for 5 s, as when the process was frozen).
  static void onSenderTimeout(GstElement* rtpbin, guint session, guint ssrc, gpointer self_);
  void teardownMedia();

  const std::string token_;
  const ConnectOptions opts_;
  const bool loopback_;
  std::shared_ptr<Events> events_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* ws_ = nullptr;
  GSource* pingSource_ = nullptr;
  GSource* offerTimer_ = nullptr;
  GSource* busWatch_ = nullptr;
  GSource* rateTimer_ = nullptr;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<std::string> mids_;
  std::map<std::string, bool> known_;
  std::optional<DisconnectReason> leaveReason_;
  std::string baseUrl_;
  bool rejoining_ = false;
  int joins_ = 0;  // join responses so far; loop thread only
  std::atomic<int> rejoins_{0};  // in a row, without media coming up in between
  DisconnectReason rejoinReason_ = DisconnectReason::SignalClose;
  GSource* retryTimer_ = nullptr;
  GSource* attemptDeadline_ = nullptr;
  GCancellable* connecting_ = nullptr;  // the attempt's WebSocket connect
  int retries_ = 0;                     // attempts since the signalling was lost
  int64_t lostAtMs_ = 0;                // when it was lost; 0 while it is up
  int64_t lastPong_ = 0, pingTimeoutMs_ = 15000;
  uint32_t offerId_ = 0;
  std::atomic<bool> ended_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool joinDone_ = false;
  std::string joinError_;
  std::string sid_, identity_, roomName_;
  std::map<std::string, std::shared_ptr<Published>> pending_;
  std::vector<std::shared_ptr<Published>> published_;
  std::string mediaError_;
  std::string refreshToken_;  // the latest the server sent (secret like the token)
  bool answered_ = false, mediaUp_ = false;
  int cidCounter_ = 0;
};

}  // namespace qox::room::detail
