// LiveKit signalling over libsoup's WebSocket; the publisher connection is in media.cpp.
// Every GLib/GStreamer object of a room lives on the room's own main-context thread.
#include <nlohmann/json.hpp>

#include "room/internal.h"
#include "room/room_impl.h"

namespace qox::room {

namespace {

// Joins a media room over a signalling socket, publishes local tracks into it and brings the room
// back when the socket or the server goes. Callers' threads enter through connect(),
// publishTrack() and the destructor; they hand work to the loop thread with post() or runSync()
// and wait on cv_, with mu_ guarding the fields both sides touch. On the loop thread onSignal()
// turns server messages into that shared state and into events. A lost connection runs in a
// circle, lost() to a timer to rejoin() to a new join, until onAttemptDeadline() finds it up or
// endNow() gives up. ended_ is set once by whichever path ends the room, and that path pushes the
// Disconnected event.
constexpr const char* kReasonNames[] = {
    "UnknownReason", "ClientInitiated", "DuplicateIdentity", "ServerShutdown", "ParticipantRemoved",
    "RoomDeleted", "StateMismatch", "JoinFailure", "Migration", "SignalClose", "RoomClosed",
    "UserUnavailable", "UserRejected", "SipTrunkFailure", "ConnectionTimeout", "MediaFailure", "AgentError"};

}  // namespace

// The enum value is the index into kReasonNames, so the table must keep the enumerators' numeric
// order: 9 gives "SignalClose", while -1 or 17 falls back to entry 0.
std::string_view reasonName(DisconnectReason r) {
  int i = static_cast<int>(r);
  if (i < 0 || i >= int(std::size(kReasonNames))) return kReasonNames[0];
  return kReasonNames[i];
}

// The bound is the length of the name table, so a newer server's unlisted code, say 17, becomes
// UnknownReason instead of an enum value without a name.
DisconnectReason reasonFromProtocol(int value) {
  if (value < 0 || value >= int(std::size(kReasonNames))) return DisconnectReason::UnknownReason;
  return static_cast<DisconnectReason>(value);
}

// ---- helpers shared with tests -------------------------------------------------------------------

std::string scrubSecret(std::string text, const std::string& secret) {
  // The minimum length also makes the loop below end: the ellipsis takes 3 bytes in UTF-8, so
  // replacing 4 or more shortens the text each time and can never put the secret back in.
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
  // With no extra characters allowed, all but URI-unreserved ones are escaped: "a+b" becomes
  // "a%2Bb", so a token cannot break up the query string.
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

bool refusesPublication(int reason) { return reason != 0 && reason != 4; }  // OK, QUEUED

// ---- the room ------------------------------------------------------------------------------------

namespace detail {

namespace {
// livekit-client's bound on the whole of a reconnection
constexpr int64_t kMaxReconnectMs = 60'000;

// Destroying detaches the source from its context and the unref gives up our own reference; the
// pointer is then nulled, so a second call does nothing.
void dropSource(GSource*& s) {
  if (!s) return;
  g_source_destroy(s);
  g_source_unref(s);
  s = nullptr;
}

// Lets go of a signalling socket without hearing from it again.
void dropSocket(SoupWebsocketConnection*& ws, gpointer owner) {
  if (!ws) return;
  // Disconnected before the close: otherwise the "closed" signal would reach onWsClosed() and
  // count a deliberate drop as a new loss. The owner must be the same pointer the handlers were
  // connected with.
  g_signal_handlers_disconnect_by_data(ws, owner);
  if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  g_clear_object(&ws);
}
}  // namespace

// Must not run on the loop thread, because join() would then wait for itself. Objects are released
// on that thread first, and only then is the loop stopped, since runSync() needs it running.
RealRoom::~RealRoom() {
  shutdown(DisconnectReason::ClientInitiated, true);
  // Done again here because shutdown() returns at once when the room had already ended by another
  // path.
  runSync([this] {
    stopRetrying();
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

// Blocks the caller until finishJoin() has run on the loop thread or connectTimeout is over. An
// empty joinError_ means the join succeeded.
Result<Unit> RealRoom::start(const std::string& baseUrl, const std::string& wsUrl) {
  baseUrl_ = baseUrl;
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
    // Released before shutdown(), which locks mu_ itself and waits for the loop thread, whose
    // handlers take mu_ too.
    l.unlock();
    shutdown(DisconnectReason::JoinFailure, false);
    return Result<Unit>::fail("медиасервер не ответил за " + std::to_string(opts_.connectTimeout.count() / 1000) + " с");
  }
  if (!joinError_.empty()) {
    std::string e = joinError_;
    l.unlock();
    shutdown(DisconnectReason::JoinFailure, false);
    // The text can include the library's own error message, and the address being connected to
    // carries the token, so the token is blanked out before the caller sees it.
    return Result<Unit>::fail(scrubSecret(e, token_));
  }
  return {Unit{}, {}};
}

std::string RealRoom::name() const {
  std::lock_guard l(mu_);
  return roomName_;
}

std::string RealRoom::identity() const {
  std::lock_guard l(mu_);
  return identity_;
}

std::string RealRoom::sid() const {
  std::lock_guard l(mu_);
  return sid_;
}

// Registers the track, sends the request, waits for the server to confirm it, builds the media
// branch on the loop thread, then waits for the answer and for media to come up. Blocks the
// calling thread, so it must not be called from the loop thread that has to deliver those answers.
Result<TrackPublication> RealRoom::publishTrack(const LocalTrack& track, const TrackPublishOptions& o) {
  using R = Result<TrackPublication>;
  // One deadline for both waits below: if the confirmation takes 3 s of a 10 s time-out, the media
  // has 7 s left.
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
    VideoEncoding enc = o.videoEncoding.value_or(VideoEncoding{});
    // The encoder option is 64 bits wide and the request field 32, so a larger rate is capped
    // instead of wrapping round.
    const uint32_t bps = uint32_t(std::min<uint64_t>(enc.maxBitrate, UINT32_MAX));
    // Simulcast (VP8, H.264): a lower layer of half the size at a quarter of the rate beside the full
    // one, so the server can step a viewer with a poor link down. VP9 and AV1 carry layers in one stream.
    if (o.simulcast && (o.videoCodec == VideoCodec::VP8 || o.videoCodec == VideoCodec::H264) && v->source->width() >= 4 && v->source->height() >= 4) {
      // Halved, then rounded down to an even number: 1366x768 gives 683 and then 682, by 384. The
      // minimum side of 4 above keeps the result at 2 or more.
      p->lowWidth = (v->source->width() / 2) & ~1;
      p->lowHeight = (v->source->height() / 2) & ~1;
      auto* low = req.add_layers();
      low->set_quality(0);  // LOW
      low->set_width(uint32_t(p->lowWidth));
      low->set_height(uint32_t(p->lowHeight));
      // A quarter of the full rate but at least 100,000: 2,000,000 gives 500,000, while 300,000
      // gives 100,000 and not 75,000.
      low->set_bitrate(std::max<uint32_t>(bps / 4, 100'000));
    }
    auto* layer = req.add_layers();
    layer->set_quality(2);  // HIGH
    layer->set_width(v->source->width());
    layer->set_height(v->source->height());
    layer->set_bitrate(bps);
    auto* sc = req.add_simulcast_codecs();
    // Indexed by the enum value, so the order here must follow VideoCodec, and a new codec needs
    // an entry.
    static const char* mimes[] = {"VP8", "VP9", "H264", "AV1"};
    sc->set_codec(mimes[int(o.videoCodec)]);
    // Each of our streams carries one spatial layer. Unsaid, the server takes a VP9 stream for SVC, and
    // its SVC forwarder drops the packet of the keyframe it starts a viewer on: the first packet, with
    // the picture's header, so the viewer could decode nothing until it had asked for another keyframe.
    sc->set_video_layer_mode(pb::VideoLayer::ONE_SPATIAL_LAYER_PER_STREAM);
    p->maxFps = enc.maxFramerate;
    p->evenSize = needsEvenSize(o.videoCodec);
    p->codec = o.videoCodec;
    p->maxBps = std::max<uint64_t>(enc.maxBitrate, 100'000);
    p->bps = p->maxBps;
    branch = videoBranch(o.videoCodec, enc, p->lowWidth, p->lowHeight);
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
    p->maxBps = std::clamp<uint64_t>(o.audioEncoding.value_or(AudioEncoding{}).maxBitrate, 6000, 510000);
    branch = audioBranch(a.source->sampleRate(), a.source->channels(), o.audioEncoding.value_or(AudioEncoding{}).maxBitrate, o.dtx);
  }
  {
    std::lock_guard l(mu_);
    // The counter keeps cids apart when two tracks share a name; the cid is the key in pending_
    // and the one thing that ties a server reply to this publication.
    p->cid = "TR_local_" + std::to_string(++cidCounter_) + "_" + p->name;
    // Cleared so that the last wait below is not satisfied by the answer to an earlier track's
    // offer.
    answered_ = false;
  }
  req.set_cid(p->cid);
  // the codec entry names the track too: the server binds the stream's layers to it by that cid
  if (req.simulcast_codecs_size()) req.mutable_simulcast_codecs(0)->set_cid(p->cid);
  req.set_name(p->name);
  // Request and branch text are kept after this call: a rejoin sends the same request again and
  // rebuilds the branch from the same text.
  p->request = req;
  p->branch = branch;
  // Known before the request goes out: the server answers at once, and an answer for a cid not yet
  // pending was dropped, so the publication waited out its time-out.
  {
    std::lock_guard l(mu_);
    pending_[p->cid] = p;
  }
  pb::SignalRequest add;
  *add.mutable_add_track() = req;
  post([this, p, add = std::move(add)] {
    // a rejoin under way sends every pending request once its join arrives; this one may have gone already
    if (rejoining_ || p->sentOn == joins_) return;
    // Records the join this request went out on. If the socket happens to be down, sendNow() drops
    // the message, but the entry stays in pending_ and the next rejoin sends it.
    p->sentOn = joins_;
    sendNow(add);
  });
  {
    std::unique_lock l(mu_);
    // The time-out does not stand alone: a refusal or the end of the room wakes the wait early,
    // and both are tested before the time-out so the caller gets the more exact error.
    bool got = cv_.wait_until(l, deadline, [&] { return p->info.has_value() || events_->closed() || !p->refused.empty(); });
    if (!p->refused.empty()) {
      pending_.erase(p->cid);
      return R::fail("сервер отказал в публикации: " + p->refused);
    }
    if (events_->closed()) return R::fail("соединение с комнатой закрыто");
    if (!got) {
      // Forgotten on time-out, so that a later rejoin does not publish a track whose caller was
      // told it failed; a late confirmation then finds no entry and is ignored.
      pending_.erase(p->cid);
      return R::fail("сервер не подтвердил публикацию за " + std::to_string(opts_.publishTimeout.count() / 1000) + " с");
    }
  }
  std::string err;
  // Called with mu_ released: the loop thread may be in a handler that needs mu_, and runSync()
  // would then wait on it for ever.
  runSync([&] { err = addBranch(p, branch); });
  if (!err.empty()) return R::fail(err);
  std::unique_lock l(mu_);
  bool up = cv_.wait_until(l, deadline, [&] { return (answered_ && mediaUp_) || events_->closed() || !mediaError_.empty(); });
  if (!mediaError_.empty()) return R::fail(mediaError_);
  if (events_->closed()) return R::fail("соединение с комнатой закрыто");
  if (!up) return R::fail(answered_ ? "медиасоединение не установилось за " + std::to_string(opts_.publishTimeout.count() / 1000) + " с"
                                    : "сервер не ответил на предложение медиасоединения");
  // Still under mu_, because rejoin() resets info under the same lock.
  return {TrackPublication{p->info->sid(), p->name, p->info->mime_type()}, {}};
}

// Runs fn on the loop thread. Called from that thread it runs at once, before post() returns; from
// another it is queued. The copy on the heap outlives the caller's frame and is freed by the
// destroy callback.
void RealRoom::post(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(ctx_, G_PRIORITY_DEFAULT, [](gpointer d) -> gboolean {
    (*static_cast<std::function<void()>*>(d))();
    return G_SOURCE_REMOVE;
  }, f, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

void RealRoom::runSync(std::function<void()> fn) {
  // On the loop thread itself, waiting for a queued task would block the very loop that has to run
  // it.
  if (std::this_thread::get_id() == thread_.get_id()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable c;
  bool done = false;
  post([&] {
    fn();
    // Notified with m held: m and c live on the waiter's stack, and it cannot return and destroy
    // them until this lock is released.
    std::lock_guard l(m);
    done = true;
    c.notify_all();
  });
  std::unique_lock l(m);
  c.wait(l, [&] { return done; });
}

// Ends the room from the caller's side. The first caller of any ending path wins the exchange;
// later ones return at once, perhaps before the first has finished.
void RealRoom::shutdown(DisconnectReason reason, bool sendLeave) {
  if (ended_.exchange(true)) return;
  runSync([&] {
    stopRetrying();
    if (ws_ && soup_websocket_connection_get_state(ws_) == SOUP_WEBSOCKET_STATE_OPEN) {
      if (sendLeave) {
        pb::SignalRequest r;
        // The server is told ClientInitiated whatever the reason passed in; that reason goes only
        // into the local event.
        r.mutable_leave()->set_reason(int(DisconnectReason::ClientInitiated));
        r.mutable_leave()->set_action(0);
        sendNow(r);
      }
      soup_websocket_connection_close(ws_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    }
    teardownMedia();
  });
  events_->push({RoomEvent::Kind::Disconnected, {}, reason});
  // Wakes a publishTrack() still waiting, which tests events_->closed(), so the event is pushed
  // first.
  std::lock_guard l(mu_);
  cv_.notify_all();
}

void RealRoom::finishJoin(std::string error) {
  std::lock_guard l(mu_);
  // The first result stands. onWsClosed() can therefore report a failed join without checking:
  // after a successful one the call changes nothing.
  if (joinDone_) return;
  joinDone_ = true;
  joinError_ = std::move(error);
  cv_.notify_all();
}

// Ends both the first connection and every rejoin attempt. Success only installs the socket; the
// room counts as joined when the join message arrives in onSignal().
void RealRoom::onWsConnected(GObject* src, GAsyncResult* res, gpointer self_) {
  auto* self = static_cast<RealRoom*>(self_);
  GError* err = nullptr;
  SoupWebsocketConnection* ws = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &err);
  if (!ws) {
    std::string text;
    SoupMessage* msg = soup_session_get_async_result_message(SOUP_SESSION(src), res);
    // Zero when no HTTP response came, as with an unreachable host; such failures take the last
    // branch and use the library's message.
    guint status = msg ? soup_message_get_status(msg) : 0;
    if (status == 401 || status == 403) text = "токен отклонён медиасервером";
    else if (status == 404) text = "медиасервер не принимает подключения по этому адресу (404)";
    else if (status >= 400) text = "медиасервер ответил ошибкой " + std::to_string(status);
    else text = std::string("медиасервер недоступен: ") + (err ? err->message : "нет соединения");
    if (err) g_error_free(err);
    // An attempt cancelled after its deadline also arrives here, but onAttemptDeadline() has
    // cleared rejoining_ by then, so it goes on to finishJoin(), which does nothing in a room once
    // joined.
    if (self->rejoining_) {
      self->rejoining_ = false;
      if (status == 401 || status == 403) self->endNow(self->rejoinReason_);  // no other attempt would be let in
      else self->lost(self->rejoinReason_);
      return;
    }
    self->finishJoin(text);
    return;
  }
  // The finish call hands over a reference; dropSocket() or the destructor gives it back.
  self->ws_ = ws;
  // Raised to 4 MiB from libsoup's default of 128 KiB, since a larger message than the limit makes
  // libsoup close the connection.
  soup_websocket_connection_set_max_incoming_payload_size(ws, 4 * 1024 * 1024);
  g_signal_connect(ws, "message", G_CALLBACK(&RealRoom::onWsMessage), self);
  g_signal_connect(ws, "closed", G_CALLBACK(&RealRoom::onWsClosed), self);
}

void RealRoom::onWsClosed(SoupWebsocketConnection*, gpointer self_) {
  auto* self = static_cast<RealRoom*>(self_);
  self->finishJoin("медиасервер закрыл соединение до входа в комнату");
  if (self->ended_) return;
  // In the room once: the server went (restarted, a network cut), not the room; it is joined again.
  if (self->joins_ > 0 && !self->leaveReason_) {
    // If the socket closed during a rejoin, that attempt is over. ws_ stays set for now: sendNow()
    // sees that it is not open, and rejoin() drops it.
    self->rejoining_ = false;
    self->lost(DisconnectReason::SignalClose);
    return;
  }
  if (self->ended_.exchange(true)) return;
  self->teardownMedia();
  self->events_->push({RoomEvent::Kind::Disconnected, {}, self->leaveReason_.value_or(DisconnectReason::SignalClose)});
  std::lock_guard l(self->mu_);
  self->cv_.notify_all();
}

void RealRoom::onWsMessage(SoupWebsocketConnection*, gint type, GBytes* data, gpointer self_) {
  auto* self = static_cast<RealRoom*>(self_);
  if (type != SOUP_WEBSOCKET_DATA_BINARY) return;
  gsize n = 0;
  const void* p = g_bytes_get_data(data, &n);
  pb::SignalResponse r;
  // Text frames and bytes that do not parse are ignored and leave the connection up.
  if (!r.ParseFromArray(p, int(n))) return;
  self->onSignal(r);
}

void RealRoom::sendNow(const pb::SignalRequest& r) {
  // Messages for a closed or absent socket are dropped without notice, so whatever must survive a
  // loss has to be kept elsewhere, as pending_ does for track requests.
  if (!ws_ || soup_websocket_connection_get_state(ws_) != SOUP_WEBSOCKET_STATE_OPEN) return;
  std::string bytes = r.SerializeAsString();
  soup_websocket_connection_send_binary(ws_, bytes.data(), bytes.size());
}

void RealRoom::onSignal(const pb::SignalResponse& r) {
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
      // An absent or zero value falls back to a ping every 5 s and a time-out of 15 s; the
      // time-out is held in milliseconds, so 15 becomes 15,000.
      int interval = j.ping_interval() > 0 ? j.ping_interval() : 5;
      pingTimeoutMs_ = (j.ping_timeout() > 0 ? j.ping_timeout() : 15) * 1000;
      // Starts the count afresh; a time left from before a cut would make the first ping check
      // declare the new connection dead.
      lastPong_ = nowMs();
      pingSource_ = g_timeout_source_new_seconds(guint(interval));
      g_source_set_callback(pingSource_, &RealRoom::onPingTimer, this, nullptr);
      g_source_attach(pingSource_, ctx_);
      // Raised before the requests are sent again below, since sentOn must hold the number of the
      // new join.
      joins_++;
      finishJoin({});
      if (rejoining_) {
        rejoining_ = false;
        // Only the connecting step is over. attemptDeadline_ keeps running, because it also judges
        // whether the media of the restored tracks comes up.
        if (connecting_) g_clear_object(&connecting_);
        std::vector<pb::AddTrackRequest> again;
        {
          std::lock_guard l(mu_);
          for (const auto& [cid, p] : pending_) {
            p->sentOn = joins_;
            // Copied under mu_ and sent after it is released. pending_ now holds both the tracks
            // rejoin() moved back and any whose publishTrack() is still waiting.
            again.push_back(p->request);
          }
        }
        for (const auto& req : again) {
          pb::SignalRequest s;
          *s.mutable_add_track() = req;
          sendNow(s);
        }
      }
      break;
    }
    case pb::SignalResponse::kTrackPublished: {
      std::shared_ptr<Published> rebuild;
      {
        std::lock_guard l(mu_);
        auto it = pending_.find(r.track_published().cid());
        if (it != pending_.end()) {
          it->second->info = r.track_published().track();
          published_.push_back(it->second);
          // A first publication gets its branch from the waiting publishTrack(); one restored by a
          // rejoin has no such caller, so the branch is built here, after mu_ is released.
          if (it->second->again) rebuild = it->second;
          pending_.erase(it);
        }
        cv_.notify_all();
      }
      if (rebuild) {
        rebuild->again = false;
        if (auto e = addBranch(rebuild, rebuild->branch); !e.empty()) {
          std::lock_guard l(mu_);
          // No caller is here to take the error, so it is stored for a publishTrack() waiting on
          // its media.
          mediaError_ = e;
          cv_.notify_all();
        }
      }
      break;
    }
    case pb::SignalResponse::kAnswer: onAnswer(r.answer().sdp()); break;
    case pb::SignalResponse::kTrickle: {
      if (!webrtc_ || r.trickle().target() != pb::PUBLISHER) break;
      auto j = nlohmann::json::parse(r.trickle().candidateinit(), nullptr, false);
      // Parsing was asked not to throw; malformed text gives a discarded value, which is not an
      // object and stops here.
      if (!j.is_object() || !j.contains("candidate") || !j["candidate"].is_string()) break;
      std::string cand = j["candidate"];
      if (cand.empty()) break;
      guint mline = j.value("sdpMLineIndex", 0);
      g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, cand.c_str());
      break;
    }
    case pb::SignalResponse::kLeave: {
      // RESUME (1) or RECONNECT (2): the server wants us back (its side of the media failed, or it
      // moves us); a full rejoin serves both. A few in a row without media coming up end the room.
      const int action = r.leave().action();
      // rejoin() raises the count for its own retries too, not only for these requests. At 4 one
      // more is allowed; at 5 the leave ends the room.
      if ((action == 1 || action == 2) && !ended_ && rejoins_ < 5) {
        rejoin(reasonFromProtocol(r.leave().reason()));
        break;
      }
      // The server ends the room; the socket close that follows reports it.
      leaveReason_ = reasonFromProtocol(r.leave().reason());
      // The reason is stored first. The close below then finds ended_ set in onWsClosed(), so it
      // neither rejoins nor pushes a second event.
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
        // The server may send an update for the same participant many times; known_ lets only the
        // first of them raise an event.
        if (!known_.count(p.identity())) {
          known_.insert({p.identity(), true});
          events_->push({RoomEvent::Kind::ParticipantConnected, p.identity(), {}});
        }
      }
      break;
    case pb::SignalResponse::kRequestResponse: {
      // Only an error answer to one of our pending publications fails it: the server also answers
      // other requests, and "queued" (a track of the same cid already pending) is no error.
      const auto& rr = r.request_response();
      if (!refusesPublication(rr.reason()) || rr.request_case() != pb::RequestResponse::kAddTrack) break;
      std::lock_guard l(mu_);
      auto it = pending_.find(rr.add_track().cid());
      if (it == pending_.end()) break;
      // The server's own text is preferred. The entry stays in pending_ here, and the waiting
      // publishTrack() removes it.
      it->second->refused = !rr.message().empty() ? rr.message() : rr.reason() == 2 ? "нет права публиковать" : "запрос отклонён";
      cv_.notify_all();
      break;
    }
    case pb::SignalResponse::kRefreshToken: {
      std::lock_guard l(mu_);
      refreshToken_ = r.refresh_token();
      break;
    }
    case pb::SignalResponse::kPong:
    case pb::SignalResponse::kPongResp: lastPong_ = nowMs(); break;
    default: break;
  }
}

// Starts one attempt from nothing: old media and socket go, published tracks return to pending_,
// and a new socket is opened. The rest happens later, in onWsConnected(), then the join and track
// cases of onSignal(). Loop thread only.
void RealRoom::rejoin(DisconnectReason reason) {
  rejoins_++;
  rejoinReason_ = reason;
  teardownMedia();
  dropSource(pingSource_);
  dropSocket(ws_, this);
  std::string token;
  {
    std::lock_guard l(mu_);
    // Reset so that waiting publishers and onAttemptDeadline() judge the new connection, not what
    // the old one had reached.
    answered_ = false;
    mediaUp_ = false;
    mediaError_.clear();
    for (auto& p : published_) {
      p->info.reset();
      p->again = true;
      pending_[p->cid] = p;
    }
    published_.clear();
    // A token refreshed by the server during the session is preferred, because the first one may
    // have expired by now.
    token = refreshToken_.empty() ? token_ : refreshToken_;
  }
  auto url = signalUrl(baseUrl_, token);
  SoupMessage* msg = url.ok() ? soup_message_new("GET", url.value->c_str()) : nullptr;
  if (!msg) {
    endNow(reason);
    return;
  }
  rejoining_ = true;
  if (connecting_) g_clear_object(&connecting_);
  // A new one for each attempt, since a cancellable once cancelled would stop the next connection
  // at once.
  connecting_ = g_cancellable_new();
  dropSource(attemptDeadline_);
  // the join and then the media of the tracks published again, each in its own time
  attemptDeadline_ = g_timeout_source_new(guint((opts_.connectTimeout + opts_.publishTimeout).count()));
  g_source_set_callback(attemptDeadline_, &RealRoom::onAttemptDeadline, this, nullptr);
  g_source_attach(attemptDeadline_, ctx_);
  soup_session_websocket_connect_async(session_, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, connecting_, &RealRoom::onWsConnected, this);
  g_object_unref(msg);
}


// Plans the next attempt or ends the room. Several signs of one loss may call it; while a retry
// timer is armed the later ones change nothing.
void RealRoom::lost(DisconnectReason reason) {
  if (ended_) return;
  const int64_t now = nowMs();
  // Zero means no loss is open. The time and the count are set at the first loss only, so failed
  // attempts add up against the same limits.
  if (!lostAtMs_) {
    lostAtMs_ = now;
    retries_ = 0;
  }
  if (retryTimer_) return;  // the next attempt is already due
  stopRetrying();
  // the media goes down at once: nothing is sent into a connection that is gone
  teardownMedia();
  dropSource(pingSource_);
  rejoinReason_ = reason;
  // With three delays the first three losses arm a timer and the fourth ends the room. The time is
  // tested only when planning, so an attempt planned 59 s after the loss still runs.
  if (retries_ >= int(opts_.reconnectDelays.size()) || now - lostAtMs_ > kMaxReconnectMs) {
    endNow(reason);
    return;
  }
  retryTimer_ = g_timeout_source_new(guint(opts_.reconnectDelays[size_t(retries_++)].count()));
  g_source_set_callback(retryTimer_, &RealRoom::onRetryTimer, this, nullptr);
  g_source_attach(retryTimer_, ctx_);
}

gboolean RealRoom::onRetryTimer(gpointer self_) {
  auto* self = static_cast<RealRoom*>(self_);
  g_source_unref(self->retryTimer_);
  // Cleared before rejoin(), which can lead back to lost(); a pointer still set would make lost()
  // think an attempt was due and plan none.
  self->retryTimer_ = nullptr;
  if (!self->ended_) self->rejoin(self->rejoinReason_);
  return G_SOURCE_REMOVE;
}

gboolean RealRoom::onAttemptDeadline(gpointer self_) {
  auto* self = static_cast<RealRoom*>(self_);
  g_source_unref(self->attemptDeadline_);
  self->attemptDeadline_ = nullptr;
  if (self->ended_) return G_SOURCE_REMOVE;
  bool up;
  {
    std::lock_guard l(self->mu_);
    // Joined is not enough when there are tracks: their media must be up too. A room without
    // tracks needs only the join.
    up = !self->rejoining_ && (self->mediaUp_ || (self->published_.empty() && self->pending_.empty()));
  }
  if (up) {
    // Reset here and not at the join, so a server that lets us in but never brings the media up
    // still uses up the attempts.
    self->lostAtMs_ = 0;  // back: a later loss has every attempt again
    self->retries_ = 0;
    return G_SOURCE_REMOVE;
  }
  self->rejoining_ = false;
  // Dropped without its "closed" signal, so this failure reaches lost() once, through the call
  // below.
  dropSocket(self->ws_, self);
  self->lost(self->rejoinReason_);
  return G_SOURCE_REMOVE;
}

void RealRoom::stopRetrying() {
  dropSource(retryTimer_);
  dropSource(attemptDeadline_);
  if (connecting_) {
    // The cancelled connection still completes, with an error, in onWsConnected().
    g_cancellable_cancel(connecting_);
    g_clear_object(&connecting_);
  }
}

// Ends the room from the loop thread when no further attempt is to be made. Unlike shutdown() it
// sends no leave message.
void RealRoom::endNow(DisconnectReason reason) {
  if (ended_.exchange(true)) return;
  stopRetrying();
  teardownMedia();
  events_->push({RoomEvent::Kind::Disconnected, {}, reason});
  if (ws_) soup_websocket_connection_close(ws_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  std::lock_guard l(mu_);
  cv_.notify_all();
}

gboolean RealRoom::onPingTimer(gpointer self_) {
  auto* self = static_cast<RealRoom*>(self_);
  if (self->ended_) return G_SOURCE_REMOVE;
  // Tested before each ping, so a silence is noticed at the first tick past the time-out: with a 5
  // s interval and 15 s allowed, some 15 to 20 s after the last pong.
  if (nowMs() - self->lastPong_ > self->pingTimeoutMs_) {
    // the server stopped answering (frozen, or the path to it cut): joined again, as voice does
    g_source_unref(self->pingSource_);  // the returned REMOVE destroys it
    // Nulled before lost(), which drops pingSource_ itself and would otherwise release the same
    // reference twice.
    self->pingSource_ = nullptr;
    dropSocket(self->ws_, self);
    self->lost(DisconnectReason::ConnectionTimeout);
    return G_SOURCE_REMOVE;
  }
  pb::SignalRequest r;
  r.set_ping(nowMs());
  self->sendNow(r);
  return G_SOURCE_CONTINUE;
}

}  // namespace detail

// Blocks until the room is joined or has failed. On failure the last reference to the room goes
// with this call, and its destructor stops the thread.
Result<Connection> connect(const std::string& url, const std::string& token, const ConnectOptions& options) {
  detail::ensureGst();
  if (token.empty()) return Result<Connection>::fail("нет токена доступа");
  auto wsUrl = signalUrl(url, token);
  if (!wsUrl.ok()) return Result<Connection>::fail(wsUrl.error);
  auto room = std::make_shared<detail::RealRoom>(token, options, isLoopbackUrl(url));
  auto started = room->start(url, *wsUrl.value);
  if (!started.ok()) return Result<Connection>::fail(started.error);
  return {Connection{room, room->events()}, {}};
}

}  // namespace qox::room
