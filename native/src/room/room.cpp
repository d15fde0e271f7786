// LiveKit signalling over libsoup's WebSocket, media through one webrtcbin (the publisher connection).
// Every GLib/GStreamer object of a room lives on the room's own main-context thread.
#include "room/room.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <libsoup/soup.h>
#include <nice/agent.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "room/internal.h"
#include "signal.pb.h"

namespace qox::room {

namespace {

constexpr const char* kReasonNames[] = {
    "UnknownReason", "ClientInitiated", "DuplicateIdentity", "ServerShutdown", "ParticipantRemoved",
    "RoomDeleted", "StateMismatch", "JoinFailure", "Migration", "SignalClose", "RoomClosed",
    "UserUnavailable", "UserRejected", "SipTrunkFailure", "ConnectionTimeout", "MediaFailure", "AgentError"};

void ensureGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

int64_t nowMs() {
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

}  // namespace

std::string_view reasonName(DisconnectReason r) {
  int i = static_cast<int>(r);
  if (i < 0 || i >= int(std::size(kReasonNames))) return kReasonNames[0];
  return kReasonNames[i];
}

DisconnectReason reasonFromProtocol(int value) {
  if (value < 0 || value >= int(std::size(kReasonNames))) return DisconnectReason::UnknownReason;
  return static_cast<DisconnectReason>(value);
}

std::string_view codecName(VideoCodec c) {
  switch (c) {
    case VideoCodec::VP9: return "vp9";
    case VideoCodec::H264: return "h264";
    case VideoCodec::AV1: return "av1";
    default: return "vp8";
  }
}

bool codecAvailable(VideoCodec c) {
  ensureGst();
  auto has = [](const char* f) {
    GstElementFactory* e = gst_element_factory_find(f);
    if (e) gst_object_unref(e);
    return e != nullptr;
  };
  switch (c) {
    case VideoCodec::VP8: return has("vp8enc") && has("rtpvp8pay");
    case VideoCodec::VP9: return has("vp9enc") && has("rtpvp9pay");
    case VideoCodec::H264: return has("x264enc") && has("h264parse") && has("rtph264pay");
    case VideoCodec::AV1: return has("av1enc") && has("rtpav1pay");
  }
  return false;
}

// ---- sources -------------------------------------------------------------------------------------

struct SourceSink {
  GstElement* appsrc = nullptr;   // owned reference
  GstElement* pipeline = nullptr;  // owned reference
};

class VideoSourceImpl {
 public:
  VideoSourceImpl(int w, int h, bool sc) : width(w), height(h), screencast(sc) {}
  ~VideoSourceImpl() { detach(); }
  void attach(GstElement* appsrc, GstElement* pipeline, double maxFps) {
    std::lock_guard l(mu);
    release();
    sink.appsrc = GST_ELEMENT(gst_object_ref(appsrc));
    sink.pipeline = GST_ELEMENT(gst_object_ref(pipeline));
    periodNs = maxFps > 0 ? int64_t(1e9 / maxFps) : 0;
    capsW = capsH = 0;
  }
  void detach() {
    std::lock_guard l(mu);
    release();
  }
  void push(const I420Frame& f) {
    if (f.width <= 0 || f.height <= 0 || (f.width & 1) || (f.height & 1) || !f.y || !f.u || !f.v) return;
    std::lock_guard l(mu);
    if (!sink.appsrc) return;
    int64_t now = int64_t(g_get_monotonic_time()) * 1000;
    if (periodNs) {  // frame rate cap, on the average: a frame a little early is let through
      if (lastNs && now < lastNs - periodNs / 4) return;
      lastNs = lastNs ? std::max(lastNs + periodNs, now - periodNs) : now + periodNs;
    }
    if (f.width != capsW || f.height != capsH) {
      GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, f.width,
                                          "height", G_TYPE_INT, f.height, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
      gst_app_src_set_caps(GST_APP_SRC(sink.appsrc), caps);
      gst_caps_unref(caps);
      capsW = f.width;
      capsH = f.height;
    }
    const int w = f.width, h = f.height, cw = w / 2, ch = h / 2;
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, size_t(w) * h + 2 * size_t(cw) * ch, nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    uint8_t* d = map.data;
    for (int r = 0; r < h; r++, d += w) std::memcpy(d, f.y + size_t(r) * f.strideY, w);
    for (int r = 0; r < ch; r++, d += cw) std::memcpy(d, f.u + size_t(r) * f.strideU, cw);
    for (int r = 0; r < ch; r++, d += cw) std::memcpy(d, f.v + size_t(r) * f.strideV, cw);
    gst_buffer_unmap(buf, &map);
    gst_app_src_push_buffer(GST_APP_SRC(sink.appsrc), buf);
  }
  const int width, height;
  const bool screencast;

 private:
  void release() {
    if (sink.appsrc) gst_object_unref(sink.appsrc);
    if (sink.pipeline) gst_object_unref(sink.pipeline);
    sink = {};
    lastNs = 0;
  }
  std::mutex mu;
  SourceSink sink;
  int64_t periodNs = 0, lastNs = 0;  // lastNs: when the next frame is due
  int capsW = 0, capsH = 0;
};

class AudioSourceImpl {
 public:
  AudioSourceImpl(AudioSourceOptions o, int rate, int ch, int q) : options(o), sampleRate(rate), channels(ch), queueMs(q) {}
  ~AudioSourceImpl() { detach(); }
  void attach(GstElement* appsrc, GstElement* pipeline) {
    std::lock_guard l(mu);
    release();
    sink.appsrc = GST_ELEMENT(gst_object_ref(appsrc));
    sink.pipeline = GST_ELEMENT(gst_object_ref(pipeline));
  }
  void detach() {
    std::lock_guard l(mu);
    release();
  }
  bool push(const int16_t* data, int rate, int ch, size_t n) {
    if (rate != sampleRate || ch != channels || !data || n == 0) return false;
    std::lock_guard l(mu);
    if (!sink.appsrc) return true;
    // Timestamps follow the sample count (arrival jitter would make the receiver conceal).
    GstClockTime running = 0;
    if (GstClock* clock = gst_element_get_clock(sink.pipeline)) {
      running = gst_clock_get_time(clock) - gst_element_get_base_time(sink.pipeline);
      gst_object_unref(clock);
    }
    GstClockTime pts = base + gst_util_uint64_scale(samples, GST_SECOND, sampleRate);
    if (samples == 0 || running > pts + 200 * GST_MSECOND || pts > running + 500 * GST_MSECOND) {
      base = running;  // first buffer, or the feeder stalled: restart the count
      samples = 0;
      pts = running;
    }
    GstBuffer* buf = gst_buffer_new_memdup(data, n * ch * sizeof(int16_t));
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(n, GST_SECOND, sampleRate);
    samples += n;
    gst_app_src_push_buffer(GST_APP_SRC(sink.appsrc), buf);
    return true;
  }
  const AudioSourceOptions options;
  const int sampleRate, channels, queueMs;

 private:
  void release() {
    if (sink.appsrc) gst_object_unref(sink.appsrc);
    if (sink.pipeline) gst_object_unref(sink.pipeline);
    sink = {};
    samples = 0;
  }
  std::mutex mu;
  SourceSink sink;
  GstClockTime base = 0;
  uint64_t samples = 0;
};

NativeVideoSource::NativeVideoSource(int w, int h, bool sc) : impl_(std::make_shared<VideoSourceImpl>(w, h, sc)) {}
NativeVideoSource::~NativeVideoSource() = default;
void NativeVideoSource::captureFrame(const I420Frame& f) { impl_->push(f); }
int NativeVideoSource::width() const { return impl_->width; }
int NativeVideoSource::height() const { return impl_->height; }
bool NativeVideoSource::screencast() const { return impl_->screencast; }

NativeAudioSource::NativeAudioSource(AudioSourceOptions o, int rate, int ch, int q)
    : impl_(std::make_shared<AudioSourceImpl>(o, rate, ch, q)) {}
NativeAudioSource::~NativeAudioSource() = default;
bool NativeAudioSource::captureFrame(const int16_t* d, int rate, int ch, size_t n) { return impl_->push(d, rate, ch, n); }
int NativeAudioSource::sampleRate() const { return impl_->sampleRate; }
int NativeAudioSource::channels() const { return impl_->channels; }

// ---- helpers shared with tests -------------------------------------------------------------------

std::string scrubSecret(std::string text, const std::string& secret) {
  if (secret.size() < 4) return text;
  for (size_t p; (p = text.find(secret)) != std::string::npos;) text.replace(p, secret.size(), "…");
  return text;
}

Result<std::string> signalUrl(const std::string& url, const std::string& token) {
  std::string base = url;
  if (base.rfind("http://", 0) == 0) base = "ws://" + base.substr(7);
  else if (base.rfind("https://", 0) == 0) base = "wss://" + base.substr(8);
  if (base.rfind("ws://", 0) != 0 && base.rfind("wss://", 0) != 0) return Result<std::string>::fail("неверный адрес медиасервера");
  while (!base.empty() && base.back() == '/') base.pop_back();
  char* esc = g_uri_escape_string(token.c_str(), nullptr, FALSE);
  std::string out = base + "/rtc?access_token=" + esc + "&auto_subscribe=0&sdk=cpp&version=0.1.0&protocol=16&adaptive_stream=0";
  g_free(esc);
  return {out, {}};
}

bool isLoopbackUrl(const std::string& url) {
  GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  std::string host = g_uri_get_host(u) ? g_uri_get_host(u) : "";
  g_uri_unref(u);
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

std::string videoBranch(VideoCodec c, const VideoEncoding& e) {
    const uint64_t bps = std::max<uint64_t>(e.maxBitrate, 100'000);
    const int fps = e.maxFramerate > 0 ? int(e.maxFramerate + 0.5) : 30;
    const int kf = std::max(fps * 3, 30);
    std::string head = "appsrc name=src format=time is-live=true do-timestamp=true block=false max-bytes=0 "
                       "max-buffers=4 leaky-type=downstream ! queue leaky=downstream max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! ";
    switch (c) {
      case VideoCodec::VP9:
        return head + "vp9enc deadline=1 cpu-used=8 threads=4 row-mt=true end-usage=cbr lag-in-frames=0 target-bitrate=" + std::to_string(bps) +
               " keyframe-max-dist=" + std::to_string(kf) + " ! rtpvp9pay picture-id-mode=15-bit mtu=1200 ! "
               "capsfilter caps=application/x-rtp,media=video,encoding-name=VP9,payload=98,clock-rate=90000";
      case VideoCodec::H264:
        return head + "x264enc tune=zerolatency speed-preset=ultrafast threads=4 bitrate=" + std::to_string(bps / 1000) +
               " key-int-max=" + std::to_string(kf) + " ! video/x-h264,profile=constrained-baseline ! h264parse ! "
               "rtph264pay config-interval=-1 aggregate-mode=zero-latency mtu=1200 ! "
               "capsfilter caps=application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000";
      case VideoCodec::AV1:
        return head + "av1enc usage-profile=realtime cpu-used=8 threads=4 end-usage=cbr min-quantizer=4 max-quantizer=56 target-bitrate=" +
               std::to_string(bps / 1000) + " keyframe-max-dist=" + std::to_string(kf) + " ! rtpav1pay mtu=1200 ! "
               "capsfilter caps=application/x-rtp,media=video,encoding-name=AV1,payload=35,clock-rate=90000";
      default:
        return head + "vp8enc deadline=1 cpu-used=-8 threads=4 end-usage=cbr target-bitrate=" + std::to_string(bps) +
               " keyframe-max-dist=" + std::to_string(kf) + " error-resilient=partitions token-partitions=2 lag-in-frames=0 ! "
               "rtpvp8pay picture-id-mode=15-bit mtu=1200 ! "
               "capsfilter caps=application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
    }
  }

// ---- the room ------------------------------------------------------------------------------------

namespace {

struct Published {
  std::string cid;
  std::string name;
  bool video = false;
  std::optional<pb::TrackInfo> info;
  GstPad* sinkPad = nullptr;  // webrtcbin's request pad
  std::shared_ptr<VideoSourceImpl> vsrc;
  std::shared_ptr<AudioSourceImpl> asrc;
  double maxFps = 0;
};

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
  ~RealRoom() override {
    shutdown(DisconnectReason::ClientInitiated, true);
    runSync([this] {
      teardownMedia();
      if (ws_) {
        g_signal_handlers_disconnect_by_data(ws_, this);
        g_object_unref(ws_);
        ws_ = nullptr;
      }
      if (session_) g_object_unref(session_);
      session_ = nullptr;
      if (pingSource_) {
        g_source_destroy(pingSource_);
        g_source_unref(pingSource_);
        pingSource_ = nullptr;
      }
    });
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  std::shared_ptr<Events> events() { return events_; }

  Result<Unit> start(const std::string& wsUrl) {
    post([this, wsUrl] {
      session_ = soup_session_new();
      SoupMessage* msg = soup_message_new("GET", wsUrl.c_str());
      if (!msg) {
        finishJoin("неверный адрес медиасервера");
        return;
      }
      soup_session_websocket_connect_async(session_, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr, &RealRoom::onWsConnected, this);
      g_object_unref(msg);
    });
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, opts_.connectTimeout, [&] { return joinDone_; })) {
      l.unlock();
      shutdown(DisconnectReason::JoinFailure, false);
      return Result<Unit>::fail("медиасервер не ответил за " + std::to_string(opts_.connectTimeout.count() / 1000) + " с");
    }
    if (!joinError_.empty()) {
      std::string e = joinError_;
      l.unlock();
      shutdown(DisconnectReason::JoinFailure, false);
      return Result<Unit>::fail(scrubSecret(e, token_));
    }
    return {Unit{}, {}};
  }

  // RoomClient
  LocalParticipant& localParticipant() override { return *this; }
  std::string name() const override {
    std::lock_guard l(mu_);
    return roomName_;
  }
  void close() override { shutdown(DisconnectReason::ClientInitiated, true); }

  // LocalParticipant
  std::string identity() const override {
    std::lock_guard l(mu_);
    return identity_;
  }
  std::string sid() const override {
    std::lock_guard l(mu_);
    return sid_;
  }

  Result<TrackPublication> publishTrack(const LocalTrack& track, const TrackPublishOptions& o) override {
    using R = Result<TrackPublication>;
    auto deadline = std::chrono::steady_clock::now() + opts_.publishTimeout;
    if (events_->closed()) return R::fail("комната уже закрыта");
    auto p = std::make_shared<Published>();
    pb::AddTrackRequest req;
    std::string branch;
    if (auto* v = std::get_if<LocalVideoTrack>(&track)) {
      if (!v->source) return R::fail("нет источника видео");
      if (!codecAvailable(o.videoCodec)) {
        return R::fail(o.videoCodec == VideoCodec::AV1 ? "кодек AV1 недоступен: нет упаковщика RTP для AV1"
                                                       : "кодек " + std::string(codecName(o.videoCodec)) + " недоступен");
      }
      p->video = true;
      p->vsrc = v->source->impl();
      p->name = v->name;
      req.set_type(pb::VIDEO);
      req.set_width(v->source->width());
      req.set_height(v->source->height());
      req.set_source(o.source == TrackSource::Camera ? pb::CAMERA : pb::SCREEN_SHARE);
      auto* layer = req.add_layers();
      layer->set_quality(2);
      layer->set_width(v->source->width());
      layer->set_height(v->source->height());
      VideoEncoding enc = o.videoEncoding.value_or(VideoEncoding{});
      layer->set_bitrate(uint32_t(std::min<uint64_t>(enc.maxBitrate, UINT32_MAX)));
      auto* sc = req.add_simulcast_codecs();
      static const char* mimes[] = {"VP8", "VP9", "H264", "AV1"};
      sc->set_codec(mimes[int(o.videoCodec)]);
      p->maxFps = enc.maxFramerate;
      branch = videoBranch(o.videoCodec, enc);
    } else {
      auto& a = std::get<LocalAudioTrack>(track);
      if (!a.source) return R::fail("нет источника звука");
      p->asrc = a.source->impl();
      p->name = a.name;
      req.set_type(pb::AUDIO);
      req.set_source(o.source == TrackSource::Microphone ? pb::MICROPHONE : pb::SCREEN_SHARE_AUDIO);
      req.set_disable_dtx(!o.dtx);
      req.set_disable_red(true);
      req.set_stereo(a.source->channels() == 2);
      branch = audioBranch(a.source->sampleRate(), a.source->channels(), o.audioEncoding.value_or(AudioEncoding{}).maxBitrate, o.dtx);
    }
    {
      std::lock_guard l(mu_);
      p->cid = "TR_local_" + std::to_string(++cidCounter_) + "_" + p->name;
      answered_ = false;
    }
    req.set_cid(p->cid);
    req.set_name(p->name);
    send([&] {
      pb::SignalRequest r;
      *r.mutable_add_track() = req;
      return r;
    }());
    {
      std::unique_lock l(mu_);
      pending_[p->cid] = p;
      bool got = cv_.wait_until(l, deadline, [&] { return p->info.has_value() || events_->closed() || !publishError_.empty(); });
      if (!publishError_.empty()) {
        std::string e = publishError_;
        publishError_.clear();
        pending_.erase(p->cid);
        return R::fail("сервер отказал в публикации: " + e);
      }
      if (events_->closed()) return R::fail("соединение с комнатой закрыто");
      if (!got) {
        pending_.erase(p->cid);
        return R::fail("сервер не подтвердил публикацию за " + std::to_string(opts_.publishTimeout.count() / 1000) + " с");
      }
    }
    std::string err;
    runSync([&] { err = addBranch(p, branch); });
    if (!err.empty()) return R::fail(err);
    std::unique_lock l(mu_);
    bool up = cv_.wait_until(l, deadline, [&] { return (answered_ && mediaUp_) || events_->closed() || !mediaError_.empty(); });
    if (!mediaError_.empty()) return R::fail(mediaError_);
    if (events_->closed()) return R::fail("соединение с комнатой закрыто");
    if (!up) return R::fail(answered_ ? "медиасоединение не установилось за " + std::to_string(opts_.publishTimeout.count() / 1000) + " с"
                                      : "сервер не ответил на предложение медиасоединения");
    return {TrackPublication{p->info->sid(), p->name, p->info->mime_type()}, {}};
  }

 private:
  // ---- thread plumbing
  void post(std::function<void()> fn) {
    auto* f = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(ctx_, G_PRIORITY_DEFAULT, [](gpointer d) -> gboolean {
      (*static_cast<std::function<void()>*>(d))();
      return G_SOURCE_REMOVE;
    }, f, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  }
  void runSync(std::function<void()> fn) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      fn();
      return;
    }
    std::mutex m;
    std::condition_variable c;
    bool done = false;
    post([&] {
      fn();
      std::lock_guard l(m);
      done = true;
      c.notify_all();
    });
    std::unique_lock l(m);
    c.wait(l, [&] { return done; });
  }

  // Ends the room once: event, leave to the server (when we end it), socket closed.
  void shutdown(DisconnectReason reason, bool sendLeave) {
    if (ended_.exchange(true)) return;
    runSync([&] {
      if (ws_ && soup_websocket_connection_get_state(ws_) == SOUP_WEBSOCKET_STATE_OPEN) {
        if (sendLeave) {
          pb::SignalRequest r;
          r.mutable_leave()->set_reason(int(DisconnectReason::ClientInitiated));
          r.mutable_leave()->set_action(0);
          sendNow(r);
        }
        soup_websocket_connection_close(ws_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      }
      teardownMedia();
    });
    events_->push({RoomEvent::Kind::Disconnected, {}, reason});
    std::lock_guard l(mu_);
    cv_.notify_all();
  }

  void finishJoin(std::string error) {
    std::lock_guard l(mu_);
    if (joinDone_) return;
    joinDone_ = true;
    joinError_ = std::move(error);
    cv_.notify_all();
  }

  // ---- WebSocket
  static void onWsConnected(GObject* src, GAsyncResult* res, gpointer self_) {
    auto* self = static_cast<RealRoom*>(self_);
    GError* err = nullptr;
    SoupWebsocketConnection* ws = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &err);
    if (!ws) {
      std::string text;
      SoupMessage* msg = soup_session_get_async_result_message(SOUP_SESSION(src), res);
      guint status = msg ? soup_message_get_status(msg) : 0;
      if (status == 401 || status == 403) text = "токен отклонён медиасервером";
      else if (status == 404) text = "медиасервер не принимает подключения по этому адресу (404)";
      else if (status >= 400) text = "медиасервер ответил ошибкой " + std::to_string(status);
      else text = std::string("медиасервер недоступен: ") + (err ? err->message : "нет соединения");
      if (err) g_error_free(err);
      self->finishJoin(text);
      return;
    }
    self->ws_ = ws;
    soup_websocket_connection_set_max_incoming_payload_size(ws, 4 * 1024 * 1024);
    g_signal_connect(ws, "message", G_CALLBACK(&RealRoom::onWsMessage), self);
    g_signal_connect(ws, "closed", G_CALLBACK(&RealRoom::onWsClosed), self);
  }

  static void onWsClosed(SoupWebsocketConnection*, gpointer self_) {
    auto* self = static_cast<RealRoom*>(self_);
    self->finishJoin("медиасервер закрыл соединение до входа в комнату");
    if (self->ended_.exchange(true)) return;
    self->teardownMedia();
    self->events_->push({RoomEvent::Kind::Disconnected, {}, self->leaveReason_.value_or(DisconnectReason::SignalClose)});
    std::lock_guard l(self->mu_);
    self->cv_.notify_all();
  }

  static void onWsMessage(SoupWebsocketConnection*, gint type, GBytes* data, gpointer self_) {
    auto* self = static_cast<RealRoom*>(self_);
    if (type != SOUP_WEBSOCKET_DATA_BINARY) return;
    gsize n = 0;
    const void* p = g_bytes_get_data(data, &n);
    pb::SignalResponse r;
    if (!r.ParseFromArray(p, int(n))) return;
    self->onSignal(r);
  }

  void sendNow(const pb::SignalRequest& r) {
    if (!ws_ || soup_websocket_connection_get_state(ws_) != SOUP_WEBSOCKET_STATE_OPEN) return;
    std::string bytes = r.SerializeAsString();
    soup_websocket_connection_send_binary(ws_, bytes.data(), bytes.size());
  }
  void send(pb::SignalRequest r) {
    post([this, r = std::move(r)] { sendNow(r); });
  }

  void onSignal(const pb::SignalResponse& r) {
    switch (r.message_case()) {
      case pb::SignalResponse::kJoin: {
        const auto& j = r.join();
        {
          std::lock_guard l(mu_);
          sid_ = j.participant().sid();
          identity_ = j.participant().identity();
          roomName_ = j.room().name();
        }
        for (const auto& o : j.other_participants()) events_->push({RoomEvent::Kind::ParticipantConnected, o.identity(), {}});
        int interval = j.ping_interval() > 0 ? j.ping_interval() : 5;
        pingTimeoutMs_ = (j.ping_timeout() > 0 ? j.ping_timeout() : 15) * 1000;
        lastPong_ = nowMs();
        pingSource_ = g_timeout_source_new_seconds(guint(interval));
        g_source_set_callback(pingSource_, &RealRoom::onPingTimer, this, nullptr);
        g_source_attach(pingSource_, ctx_);
        finishJoin({});
        break;
      }
      case pb::SignalResponse::kTrackPublished: {
        std::lock_guard l(mu_);
        auto it = pending_.find(r.track_published().cid());
        if (it != pending_.end()) {
          it->second->info = r.track_published().track();
          published_.push_back(it->second);
          pending_.erase(it);
        }
        cv_.notify_all();
        break;
      }
      case pb::SignalResponse::kAnswer: onAnswer(r.answer().sdp()); break;
      case pb::SignalResponse::kTrickle: {
        if (!webrtc_ || r.trickle().target() != pb::PUBLISHER) break;
        auto j = nlohmann::json::parse(r.trickle().candidateinit(), nullptr, false);
        if (!j.is_object() || !j.contains("candidate") || !j["candidate"].is_string()) break;
        std::string cand = j["candidate"];
        if (cand.empty()) break;
        guint mline = j.value("sdpMLineIndex", 0);
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, cand.c_str());
        break;
      }
      case pb::SignalResponse::kLeave: {
        // The server ends the room; the socket close that follows reports it.
        leaveReason_ = reasonFromProtocol(r.leave().reason());
        if (ended_.exchange(true)) break;
        teardownMedia();
        events_->push({RoomEvent::Kind::Disconnected, {}, *leaveReason_});
        if (ws_) soup_websocket_connection_close(ws_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        std::lock_guard l(mu_);
        cv_.notify_all();
        break;
      }
      case pb::SignalResponse::kUpdate:
        for (const auto& p : r.update().participants()) {
          if (p.identity() == identity_) continue;
          if (!known_.count(p.identity())) {
            known_.insert({p.identity(), true});
            events_->push({RoomEvent::Kind::ParticipantConnected, p.identity(), {}});
          }
        }
        break;
      case pb::SignalResponse::kRequestResponse: {
        std::lock_guard l(mu_);
        publishError_ = r.request_response().message().empty() ? "запрос отклонён" : r.request_response().message();
        cv_.notify_all();
        break;
      }
      case pb::SignalResponse::kPong:
      case pb::SignalResponse::kPongResp: lastPong_ = nowMs(); break;
      default: break;
    }
  }

  static gboolean onPingTimer(gpointer self_) {
    auto* self = static_cast<RealRoom*>(self_);
    if (self->ended_) return G_SOURCE_REMOVE;
    if (nowMs() - self->lastPong_ > self->pingTimeoutMs_) {
      self->ended_ = true;
      self->teardownMedia();
      self->events_->push({RoomEvent::Kind::Disconnected, {}, DisconnectReason::ConnectionTimeout});
      if (self->ws_) soup_websocket_connection_close(self->ws_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      return G_SOURCE_REMOVE;
    }
    pb::SignalRequest r;
    r.set_ping(nowMs());
    self->sendNow(r);
    return G_SOURCE_CONTINUE;
  }

  // ---- media
  static std::string audioBranch(int rate, int channels, uint64_t bps, bool dtx) {
    return "appsrc name=src format=time is-live=true do-timestamp=false block=false caps=audio/x-raw,format=S16LE,layout=interleaved,rate=" +
           std::to_string(rate) + ",channels=" + std::to_string(channels) +
           " ! queue max-size-time=200000000 leaky=downstream ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! "
           "opusenc frame-size=20 bitrate=" + std::to_string(std::clamp<uint64_t>(bps, 6000, 510000)) + (dtx ? " dtx=true" : " dtx=false") +
           " ! rtpopuspay mtu=1200 ! capsfilter caps=application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000";
  }

  std::string ensurePipeline() {
    if (pipeline_) return {};
    pipeline_ = gst_pipeline_new("room");
    webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
    if (!webrtc_) {
      gst_object_unref(pipeline_);
      pipeline_ = nullptr;
      return "нет элемента webrtcbin";
    }
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    if (loopback_) {
      // libnice leaves loopback out by default; a server on this machine is only reachable through it.
      GstWebRTCICE* ice = nullptr;
      g_object_get(webrtc_, "ice-agent", &ice, nullptr);
      if (ice) {
        NiceAgent* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
          NiceAddress addr;
          nice_address_init(&addr);
          nice_address_set_from_string(&addr, "127.0.0.1");
          nice_agent_add_local_address(agent, &addr);
          g_object_unref(agent);
        }
        gst_object_unref(ice);
      }
    }
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&RealRoom::onIceCandidate), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&RealRoom::onConnState), this);
    GstBus* bus = gst_element_get_bus(pipeline_);
    busWatch_ = gst_bus_create_watch(bus);
    g_source_set_callback(busWatch_, (GSourceFunc)(void*)&RealRoom::onBus, this, nullptr);
    g_source_attach(busWatch_, ctx_);
    gst_object_unref(bus);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    return {};
  }

  std::string addBranch(std::shared_ptr<Published> p, const std::string& desc) {
    if (ended_) return "соединение с комнатой закрыто";
    if (auto e = ensurePipeline(); !e.empty()) return e;
    GError* err = nullptr;
    GstElement* bin = gst_parse_bin_from_description(desc.c_str(), TRUE, &err);
    if (!bin) {
      std::string e = std::string("не удалось собрать кодировщик: ") + (err ? err->message : "?");
      if (err) g_error_free(err);
      return e;
    }
    gst_bin_add(GST_BIN(pipeline_), bin);
    GstPad* src = gst_element_get_static_pad(bin, "src");
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_object_get(sink, "transceiver", &tr, nullptr);
    if (tr) {
      g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
      if (p->video) g_object_set(tr, "do-nack", TRUE, nullptr);  // NACK on audio makes Chromium refuse the offer
      gst_object_unref(tr);
    }
    if (gst_pad_link(src, sink) != GST_PAD_LINK_OK) {
      gst_object_unref(src);
      return "кодировщик не подключился к медиасоединению";
    }
    gst_object_unref(src);
    p->sinkPad = sink;
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(bin), "src");
    gst_element_sync_state_with_parent(bin);
    if (p->vsrc) {
      p->vsrc->attach(appsrc, pipeline_, p->maxFps);
    } else {
      p->asrc->attach(appsrc, pipeline_);
    }
    gst_object_unref(appsrc);
    offerWhenReady();
    return {};
  }

  // The offer carries each section's SSRC, which is known only once its pad has caps.
  void offerWhenReady() {
    if (offerTimer_) return;
    offerTimer_ = g_timeout_source_new(20);
    g_source_set_callback(offerTimer_, &RealRoom::onOfferTimer, this, nullptr);
    g_source_attach(offerTimer_, ctx_);
  }
  static gboolean onOfferTimer(gpointer self_) {
    auto* self = static_cast<RealRoom*>(self_);
    if (self->ended_ || !self->webrtc_) {
      g_source_unref(self->offerTimer_);
      self->offerTimer_ = nullptr;
      return G_SOURCE_REMOVE;
    }
    for (auto& p : self->published_) {
      if (!p->sinkPad) continue;
      GstCaps* caps = gst_pad_get_current_caps(p->sinkPad);
      if (!caps) return G_SOURCE_CONTINUE;
      gst_caps_unref(caps);
    }
    g_source_unref(self->offerTimer_);
    self->offerTimer_ = nullptr;
    GstPromise* promise = gst_promise_new_with_change_func(&RealRoom::onOfferCreated, self, nullptr);
    g_signal_emit_by_name(self->webrtc_, "create-offer", nullptr, promise);
    return G_SOURCE_REMOVE;
  }
  static void onOfferCreated(GstPromise* promise, gpointer self_) {
    auto* self = static_cast<RealRoom*>(self_);
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    if (!offer) {
      std::lock_guard l(self->mu_);
      self->mediaError_ = "не удалось создать предложение медиасоединения";
      self->cv_.notify_all();
      return;
    }
    g_signal_emit_by_name(self->webrtc_, "set-local-description", offer, nullptr);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp = text;
    g_free(text);
    pb::SignalRequest r;
    auto* d = r.mutable_offer();
    d->set_type("offer");
    d->set_sdp(sdp);
    d->set_id(++self->offerId_);
    self->mids_.clear();
    for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); i++) {
      const GstSDPMedia* m = gst_sdp_message_get_media(offer->sdp, i);
      const char* mid = gst_sdp_media_get_attribute_val(m, "mid");
      self->mids_.push_back(mid ? mid : std::to_string(i));
    }
    // Sections follow the order the tracks were published in.
    {
      std::lock_guard l(self->mu_);
      size_t i = 0;
      for (auto& p : self->published_) {
        if (!p->sinkPad) continue;
        if (i < self->mids_.size()) (*d->mutable_mid_to_track_id())[self->mids_[i]] = p->cid;
        i++;
      }
    }
    gst_webrtc_session_description_free(offer);
    self->post([self, r] { self->sendNow(r); });
  }
  void onAnswer(const std::string& sdpText) {
    if (!webrtc_) return;
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdpText.data()), guint(sdpText.size()), sdp) != GST_SDP_OK) {
      gst_sdp_message_free(sdp);
      std::lock_guard l(mu_);
      mediaError_ = "сервер прислал неразборчивый ответ медиасоединения";
      cv_.notify_all();
      return;
    }
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    g_signal_emit_by_name(webrtc_, "set-remote-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
    std::lock_guard l(mu_);
    answered_ = true;
    cv_.notify_all();
  }
  static void onIceCandidate(GstElement*, guint mline, gchar* cand, gpointer self_) {
    auto* self = static_cast<RealRoom*>(self_);
    std::string c = cand ? cand : "";
    if (self->loopback_ && c.find(" 127.0.0.1 ") == std::string::npos) return;
    nlohmann::json j = {{"candidate", c}, {"sdpMLineIndex", mline},
                        {"sdpMid", mline < self->mids_.size() ? self->mids_[mline] : std::to_string(mline)}};
    pb::SignalRequest r;
    r.mutable_trickle()->set_candidateinit(j.dump());
    r.mutable_trickle()->set_target(pb::PUBLISHER);
    self->post([self, r] { self->sendNow(r); });
  }
  static void onConnState(GstElement* w, GParamSpec*, gpointer self_) {
    auto* self = static_cast<RealRoom*>(self_);
    GstWebRTCPeerConnectionState st;
    g_object_get(w, "connection-state", &st, nullptr);
    std::lock_guard l(self->mu_);
    if (st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) self->mediaUp_ = true;
    if (st == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) self->mediaError_ = "медиасоединение не установилось";
    self->cv_.notify_all();
  }
  static gboolean onBus(GstBus*, GstMessage* m, gpointer self_) {
    auto* self = static_cast<RealRoom*>(self_);
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      GError* e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      std::lock_guard l(self->mu_);
      self->mediaError_ = std::string("ошибка кодирования: ") + (e ? e->message : "?");
      if (e) g_error_free(e);
      self->cv_.notify_all();
    }
    return G_SOURCE_CONTINUE;
  }
  void teardownMedia() {
    for (auto& p : published_) {
      if (p->vsrc) p->vsrc->detach();
      if (p->asrc) p->asrc->detach();
    }
    if (offerTimer_) {
      g_source_destroy(offerTimer_);
      g_source_unref(offerTimer_);
      offerTimer_ = nullptr;
    }
    if (busWatch_) {
      g_source_destroy(busWatch_);
      g_source_unref(busWatch_);
      busWatch_ = nullptr;
    }
    if (pipeline_) {
      g_signal_handlers_disconnect_by_data(webrtc_, this);
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      for (auto& p : published_) {
        if (p->sinkPad) gst_object_unref(p->sinkPad);
        p->sinkPad = nullptr;
      }
      gst_object_unref(pipeline_);
      pipeline_ = nullptr;
      webrtc_ = nullptr;
    }
  }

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
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<std::string> mids_;
  std::map<std::string, bool> known_;
  std::optional<DisconnectReason> leaveReason_;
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
  std::string publishError_, mediaError_;
  bool answered_ = false, mediaUp_ = false;
  int cidCounter_ = 0;
};

}  // namespace

Result<Connection> connect(const std::string& url, const std::string& token, const ConnectOptions& options) {
  ensureGst();
  if (token.empty()) return Result<Connection>::fail("нет токена доступа");
  auto wsUrl = signalUrl(url, token);
  if (!wsUrl.ok()) return Result<Connection>::fail(wsUrl.error);
  auto room = std::make_shared<RealRoom>(token, options, isLoopbackUrl(url));
  auto started = room->start(*wsUrl.value);
  if (!started.ok()) return Result<Connection>::fail(started.error);
  return {Connection{room, room->events()}, {}};
}

}  // namespace qox::room
