// The publisher connection: one webrtcbin, an encoder branch per track, offer/answer and ICE.
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/video/video.h>
#include <nice/agent.h>

#include <nlohmann/json.hpp>

#include "room/internal.h"
#include "room/room_impl.h"

namespace qox::room {

std::string_view codecName(VideoCodec c) {
  switch (c) {
    case VideoCodec::VP9: return "vp9";
    case VideoCodec::H264: return "h264";
    case VideoCodec::AV1: return "av1";
    default: return "vp8";
  }
}

std::vector<std::string> missingElements(VideoCodec c) {
  detail::ensureGst();
  std::vector<const char*> needs;
  switch (c) {
    case VideoCodec::VP8: needs = {"vp8enc", "rtpvp8pay"}; break;
    case VideoCodec::VP9: needs = {"vp9enc", "rtpvp9pay"}; break;
    case VideoCodec::H264: needs = {"x264enc", "h264parse", "rtph264pay"}; break;
    case VideoCodec::AV1: needs = {"av1enc", "rtpav1pay"}; break;
  }
  std::vector<std::string> missing;
  for (const char* f : needs) {
    GstElementFactory* e = gst_element_factory_find(f);
    if (e) gst_object_unref(e);
    else missing.emplace_back(f);
  }
  return missing;
}

bool codecAvailable(VideoCodec c) { return missingElements(c).empty(); }

// Offered with every video section: the viewers' keyframe requests (PLI, FIR) reach the encoder
// through webrtcbin's RTP session, which turns them into force-key-unit events.
constexpr const char* kFeedback = ",rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";

bool needsEvenSize(VideoCodec c) { return c == VideoCodec::H264; }
bool needsRateInCaps(VideoCodec c) { return c == VideoCodec::H264; }

std::optional<double> reportedLoss(const GstStructure* stats, std::optional<uint32_t> ssrc) {
  struct Seen {
    std::optional<uint32_t> ssrc;
    std::optional<double> loss;
  } seen{ssrc, std::nullopt};
  gst_structure_foreach(stats, [](GQuark, const GValue* v, gpointer out) -> gboolean {
    if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
    auto* seen = static_cast<Seen*>(out);
    const GstStructure* s = gst_value_get_structure(v);
    GstWebRTCStatsType type;
    double lost = 0;
    guint own = 0;
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) || type != GST_WEBRTC_STATS_REMOTE_INBOUND_RTP ||
        !gst_structure_get_double(s, "fraction-lost", &lost))
      return TRUE;
    if (seen->ssrc) {
      if (gst_structure_get_uint(s, "ssrc", &own) && own == *seen->ssrc) seen->loss = lost;
    } else if (!seen->loss || lost > *seen->loss) {
      seen->loss = lost;
    }
    return TRUE;
  }, &seen);
  return seen.loss;
}

std::optional<uint32_t> padSsrc(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return std::nullopt;
  guint ssrc = 0;
  bool ok = gst_caps_get_size(caps) > 0 && gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc", &ssrc);
  gst_caps_unref(caps);
  return ok ? std::optional<uint32_t>(ssrc) : std::nullopt;
}

std::string offerForServer(const std::string& sdp, const std::vector<std::string>& cids, const std::string& stream,
                           const std::vector<std::vector<std::string>>& rids) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < sdp.size();) {
    size_t end = sdp.find('\n', at);
    if (end == std::string::npos) end = sdp.size();
    std::string l = sdp.substr(at, end - at);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) lines.push_back(l);
    at = end + 1;
  }
  std::string out;
  int section = -1;
  bool hasMsid = false;
  std::vector<std::string> h264;
  auto cid = [&]() -> std::string { return section >= 0 && size_t(section) < cids.size() ? cids[size_t(section)] : ""; };
  auto close = [&] {
    if (section >= 0 && !hasMsid && !cid().empty()) out += "a=msid:" + stream + " " + cid() + "\r\n";
    // simulcast: the streams are told apart by their ids (the rid header extension), not by SSRC
    if (section >= 0 && size_t(section) < rids.size() && !rids[size_t(section)].empty()) {
      std::string list;
      for (const auto& r : rids[size_t(section)]) {
        out += "a=rid:" + r + " send\r\n";
        list += (list.empty() ? "" : ";") + r;
      }
      out += "a=simulcast:send " + list + "\r\n";
    }
  };
  for (const auto& l : lines) {
    if (l.rfind("m=", 0) == 0) {
      close();
      section++;
      hasMsid = false;
      h264.clear();
      out += l + "\r\n";
      continue;
    }
    if (!cid().empty() && l.rfind("a=msid:", 0) == 0) {
      hasMsid = true;
      out += "a=msid:" + stream + " " + cid() + "\r\n";
      continue;
    }
    // simulcast: no SSRC is announced (as browsers do): the server finds each layer by its stream id
    const bool layered = section >= 0 && size_t(section) < rids.size() && !rids[size_t(section)].empty();
    if (layered && (l.rfind("a=ssrc:", 0) == 0 || l.rfind("a=ssrc-group:", 0) == 0)) continue;
    if (!cid().empty() && l.rfind("a=ssrc:", 0) == 0 && l.find(" msid:") != std::string::npos) {
      out += l.substr(0, l.find(" msid:")) + " msid:" + stream + " " + cid() + "\r\n";
      continue;
    }
    if (l.rfind("a=rtpmap:", 0) == 0 && l.find(" H264/") != std::string::npos) h264.push_back(l.substr(9, l.find(' ') - 9));
    if (l.rfind("a=fmtp:", 0) == 0) {
      const std::string pt = l.substr(7, l.find(' ') - 7);
      if (std::find(h264.begin(), h264.end(), pt) != h264.end()) {
        out += "a=fmtp:" + pt + " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
        continue;
      }
    }
    out += l + "\r\n";
  }
  close();
  return out;
}

std::optional<double> twccLoss(const GstStructure* s) {
  guint recv = 0;
  double pct = 0;
  if (!s || !gst_structure_get_uint(s, "packets-recv", &recv) || recv == 0 || !gst_structure_get_double(s, "packet-loss-pct", &pct))
    return std::nullopt;
  return std::clamp(pct / 100.0, 0.0, 1.0);
}

uint64_t lossBasedBitrate(uint64_t current, uint64_t max, double fractionLost) {
  const uint64_t floor = std::min<uint64_t>(max, kMinVideoBitrate);
  double next = double(current);
  if (fractionLost > 0.10) next *= 1 - 0.5 * fractionLost;
  else if (fractionLost < 0.02) next *= 1.05;
  return std::clamp<uint64_t>(uint64_t(next), floor, max);
}

namespace {

int payloadType(VideoCodec c) { return c == VideoCodec::VP9 ? 98 : c == VideoCodec::H264 ? 102 : c == VideoCodec::AV1 ? 35 : 96; }

// One layer's encoder and payloader ("enc<suffix>", "pay<suffix>"), raw video in, RTP out. The
// payloader is told its payload type: behind a funnel the track's caps never reach it.
std::string encoderChain(VideoCodec c, uint64_t bps, int fps, const std::string& suffix) {
  const int kf = std::max(fps * 3, 30);
  const std::string enc = "name=enc" + suffix + " ", pay = "name=pay" + suffix + " pt=" + std::to_string(payloadType(c)) + " ";
  switch (c) {
    case VideoCodec::VP9:
      // One thread at the fastest real-time speed, as for VP8: on a loaded machine more threads only
      // wait on each other (1080p, load 30-40: 112-147 fps at 8-12 ms CPU a frame with one thread,
      // 85-147 fps with four, 55-73 with two). Still blocks are skipped as for VP8. The quantizer stops
      // at 8: on a still picture the bits left over took it to 0, each frame sharpened what had not
      // changed (1080p share: 14.7 -> 9.1 ms a frame, 723 -> 185 kbit/s, luma 56.5 -> 53.5 dB).
      return "vp9enc " + enc + "deadline=1 cpu-used=9 threads=1 static-threshold=100 end-usage=cbr min-quantizer=8 lag-in-frames=0 target-bitrate=" + std::to_string(bps) +
             " keyframe-max-dist=" + std::to_string(kf) + " ! rtpvp9pay " + pay + "picture-id-mode=15-bit mtu=1200";
    case VideoCodec::H264:
      // Whole access units into the payloader, their parameter sets already in front of each keyframe's
      // first slice (x264's own, or the parser's): the payloader's own insertion puts them before every
      // slice of a sliced picture, which starts a new access unit for any decoder but Chromium's. No
      // delimiter units: the sets the payloader still adds for a full-headers request (FIR) went in
      // front of the delimiter, a unit of their own.
      return "x264enc " + enc + "tune=zerolatency speed-preset=ultrafast threads=4 aud=false bitrate=" + std::to_string(bps / 1000) +
             " key-int-max=" + std::to_string(kf) + " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au ! "
             "h264parse config-interval=-1 ! rtph264pay " + pay + "aggregate-mode=zero-latency mtu=1200";
    case VideoCodec::AV1:
      return "av1enc " + enc + "usage-profile=realtime cpu-used=8 threads=4 end-usage=cbr min-quantizer=4 max-quantizer=56 target-bitrate=" +
             std::to_string(bps / 1000) + " keyframe-max-dist=" + std::to_string(kf) + " ! rtpav1pay " + pay + "mtu=1200";
    default:
      // One thread: libvpx's VP8 threads spin-wait on each other, and on a loaded machine they fall to
      // a few frames a second (1080p: 120 frames took over 60 s with 4 threads, 3.3 s with one).
      // Blocks that barely changed are skipped, as libvpx advises for screen content: a 1080p30 share
      // of mostly still pictures took 0.52-0.58 cores with the default threshold, 0.31-0.34 with it.
      return "vp8enc " + enc + "deadline=1 cpu-used=-16 threads=1 static-threshold=100 end-usage=cbr target-bitrate=" + std::to_string(bps) +
             " keyframe-max-dist=" + std::to_string(kf) + " error-resilient=partitions token-partitions=2 lag-in-frames=0 ! "
             "rtpvp8pay " + pay + "picture-id-mode=15-bit mtu=1200";
  }
}

std::string rtpCaps(VideoCodec c) {
  const char* name = c == VideoCodec::VP9 ? "VP9" : c == VideoCodec::H264 ? "H264" : c == VideoCodec::AV1 ? "AV1" : "VP8";
  return std::string("capsfilter name=rtpcaps caps=application/x-rtp,media=video,encoding-name=") + name + ",payload=" +
         std::to_string(payloadType(c)) + ",clock-rate=90000" + kFeedback;
}

}  // namespace

std::string videoBranch(VideoCodec c, const VideoEncoding& e, int lowWidth, int lowHeight) {
  const uint64_t bps = std::max<uint64_t>(e.maxBitrate, 100'000);
  const int fps = e.maxFramerate > 0 ? int(e.maxFramerate + 0.5) : 30;
  const std::string head = "appsrc name=src format=time is-live=true do-timestamp=true block=false max-bytes=0 "
                           "max-buffers=4 leaky-type=downstream ! queue leaky=downstream max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! ";
  if (lowWidth <= 0 || lowHeight <= 0) return head + encoderChain(c, bps, fps, "") + " ! " + rtpCaps(c);
  // The lower layer: the same pictures at the given size and a quarter of the rate, its own SSRC, into
  // the one stream the connection sends (the track's caps come last: its SSRC is appended to them).
  const std::string leaky = "queue leaky=downstream max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! ";
  return head + "tee name=t t. ! " + leaky + "videoscale ! capsfilter name=lowcaps caps=video/x-raw,width=" + std::to_string(lowWidth) + ",height=" +
         std::to_string(lowHeight) + " ! " + encoderChain(c, std::max<uint64_t>(bps / 4, 100'000), fps, kLowSuffix) +
         " ! fun.  t. ! " + leaky + encoderChain(c, bps, fps, "") + " ! fun.  rtpfunnel name=fun ! " + rtpCaps(c);
}

void countFramesOut(GstElement* encoder, std::shared_ptr<std::atomic<uint64_t>> count) {
  GstPad* out = gst_element_get_static_pad(encoder, "src");
  if (!out) return;
  gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad*, GstPadProbeInfo*, gpointer d) {
    (*static_cast<std::shared_ptr<std::atomic<uint64_t>>*>(d))->fetch_add(1);
    return GST_PAD_PROBE_OK;
  }, new std::shared_ptr<std::atomic<uint64_t>>(std::move(count)), [](gpointer d) {
    delete static_cast<std::shared_ptr<std::atomic<uint64_t>>*>(d);
  });
  gst_object_unref(out);
}

bool whenFirstFrameOut(GstElement* encoder, const std::atomic<uint64_t>& count, std::function<void()> fn) {
  if (count.load() > 0) return false;
  GstPad* out = gst_element_get_static_pad(encoder, "src");
  if (!out) return false;
  // a frame that slipped out since the count was read only makes it the next one
  gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad*, GstPadProbeInfo*, gpointer d) {
    (*static_cast<std::function<void()>*>(d))();
    return GST_PAD_PROBE_REMOVE;
  }, new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  gst_object_unref(out);
  return true;
}

namespace detail {

std::string RealRoom::audioBranch(int rate, int channels, uint64_t bps, bool dtx) {
  return "appsrc name=src format=time is-live=true do-timestamp=false block=false caps=audio/x-raw,format=S16LE,layout=interleaved,rate=" +
         std::to_string(rate) + ",channels=" + std::to_string(channels) +
         " ! queue max-size-time=200000000 leaky=downstream ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! "
         // the level of each buffer rides to the payloader, whose audio-level extension lets the server see speaking
         "level audio-level-meta=true post-messages=false ! opusenc name=aenc frame-size=20 bitrate=" + std::to_string(std::clamp<uint64_t>(bps, 6000, 510000)) + (dtx ? " dtx=true" : " dtx=false") +
         " ! rtpopuspay name=pay mtu=1200 ! capsfilter name=rtpcaps caps=application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000";
}

std::string RealRoom::ensurePipeline() {
  if (pipeline_) return {};
  pipeline_ = gst_pipeline_new("room");
  webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
  if (!webrtc_) {
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    return "нет элемента webrtcbin";
  }
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // Sender reports map NTP to RTP time by the capture time of the last packet. Synced to its send time
  // instead, the session needs a configured latency, which a branch added to the playing pipeline never
  // gets: every packet's time was unknown and the reports' RTP clock ran twice as fast as the media's.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
    g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
    // after webrtcbin's own handler, which forgets the SSRC
    g_signal_connect(rtpbin, "on-sender-timeout", G_CALLBACK(&RealRoom::onSenderTimeout), this);
    gst_object_unref(rtpbin);
  }
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice) {
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      // No UPnP: a media server needs no port mapping from us, and its discovery multicasts on the LAN.
      g_object_set(agent, "upnp", FALSE, nullptr);
      if (loopback_) {
        // libnice leaves loopback out by default; a server on this machine is only reachable through it.
        NiceAddress addr;
        nice_address_init(&addr);
        nice_address_set_from_string(&addr, "127.0.0.1");
        nice_agent_add_local_address(agent, &addr);
      }
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }
  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&RealRoom::onIceCandidate), this);
  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&RealRoom::onConnState), this);
  GstBus* bus = gst_element_get_bus(pipeline_);
  busWatch_ = gst_bus_create_watch(bus);
  g_source_set_callback(busWatch_, (GSourceFunc)(void*)&RealRoom::onBus, this, nullptr);
  g_source_attach(busWatch_, ctx_);
  gst_object_unref(bus);
  rateTimer_ = g_timeout_source_new_seconds(1);
  g_source_set_callback(rateTimer_, &RealRoom::onRateTimer, this, nullptr);
  g_source_attach(rateTimer_, ctx_);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  return {};
}

std::string RealRoom::addBranch(std::shared_ptr<Published> p, const std::string& desc) {
  if (ended_) return "соединение с комнатой закрыто";
  if (auto e = ensurePipeline(); !e.empty()) return e;
  GError* err = nullptr;
  // The branch's own SSRC, fixed in its RTP caps: webrtcbin puts it in the offer from the caps alone,
  // so the offer goes out before the encoder has made its first frame and the SSRC the remote side
  // expects is the one the packets carry.
  p->ssrc = uint32_t(g_random_int_range(1, G_MAXINT32));
  const std::string withSsrc = desc + ",ssrc=(uint)" + std::to_string(p->ssrc);
  GstElement* bin = gst_parse_bin_from_description(withSsrc.c_str(), TRUE, &err);
  if (!bin) {
    std::string e = std::string("не удалось собрать кодировщик: ") + (err ? err->message : "?");
    if (err) g_error_free(err);
    return e;
  }
  gst_bin_add(GST_BIN(pipeline_), bin);
  const bool simulcast = p->video && p->lowWidth > 0;
  // Header extensions, as LiveKit's publisher side takes them: the section's mid on every packet, the
  // transport-wide sequence numbers the server's congestion feedback refers to (video), the level
  // (audio), and with simulcast each layer's stream id, by which the server tells the layers apart.
  for (const std::string& suffix : {std::string(), std::string(kLowSuffix)}) {
    GstElement* pay = gst_bin_get_by_name(GST_BIN(bin), ("pay" + suffix).c_str());
    if (!pay) continue;
    auto add = [&](const char* uri, int id) -> GstRTPHeaderExtension* {
      GstRTPHeaderExtension* e = gst_rtp_header_extension_create_from_uri(uri);
      if (!e) return nullptr;
      gst_rtp_header_extension_set_id(e, guint(id));
      g_signal_emit_by_name(pay, "add-extension", e);
      return e;
    };
    if (GstRTPHeaderExtension* mid = add(kUriMid, kExtMid)) p->midExts.push_back(mid);
    GstRTPHeaderExtension* other = p->video ? add(kUriTwcc, kExtTwcc) : add(kUriAudioLevel, kExtAudioLevel);
    if (other) gst_object_unref(other);
    if (simulcast) {
      if (GstRTPHeaderExtension* rid = gst_rtp_header_extension_create_from_uri(kUriRid)) {
        gst_rtp_header_extension_set_id(rid, guint(kExtRid));
        g_object_set(rid, "rid", suffix.empty() ? kRidFull : kRidLow, nullptr);
        g_signal_emit_by_name(pay, "add-extension", rid);
        gst_object_unref(rid);
      }
    }
    // each layer's own SSRC (the track's is the one in its caps: behind the funnel no caps query reaches it)
    if (!suffix.empty()) p->lowSsrc = uint32_t(g_random_int_range(1, G_MAXINT32));
    if (simulcast) g_object_set(pay, "ssrc", guint(suffix.empty() ? p->ssrc : p->lowSsrc), nullptr);
    gst_object_unref(pay);
  }
  // The same extensions in the caps webrtcbin makes its offer from: the first offer may go out before
  // the payloader has negotiated, and the server binds a stream's extensions at its first negotiation.
  if (GstElement* cf = gst_bin_get_by_name(GST_BIN(bin), "rtpcaps")) {
    GstCaps* caps = nullptr;
    g_object_get(cf, "caps", &caps, nullptr);
    if (caps && gst_caps_get_size(caps) == 1) {
      caps = gst_caps_make_writable(caps);
      GstStructure* st = gst_caps_get_structure(caps, 0);
      gst_structure_set(st, ("extmap-" + std::to_string(kExtMid)).c_str(), G_TYPE_STRING, kUriMid, nullptr);
      if (p->video) {
        gst_structure_set(st, ("extmap-" + std::to_string(kExtTwcc)).c_str(), G_TYPE_STRING, kUriTwcc, nullptr);
        if (simulcast) gst_structure_set(st, ("extmap-" + std::to_string(kExtRid)).c_str(), G_TYPE_STRING, kUriRid, nullptr);
      } else {
        // as the audio level extension describes itself: no direction, the URI, its voice activity flag
        GValue arr = G_VALUE_INIT, item = G_VALUE_INIT;
        gst_value_array_init(&arr, 3);
        g_value_init(&item, G_TYPE_STRING);
        for (const char* v : {"", kUriAudioLevel, "vad=on"}) {
          g_value_set_string(&item, v);
          gst_value_array_append_value(&arr, &item);
        }
        g_value_unset(&item);
        gst_structure_take_value(st, ("extmap-" + std::to_string(kExtAudioLevel)).c_str(), &arr);
      }
      g_object_set(cf, "caps", caps, nullptr);
    }
    if (caps) gst_caps_unref(caps);
    gst_object_unref(cf);
  }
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
  hookFeedback();
  for (const std::string& suffix : {std::string(), std::string(kLowSuffix)}) {
    GstElement* pay = p->video ? gst_bin_get_by_name(GST_BIN(bin), ("pay" + suffix).c_str()) : nullptr;
    if (!pay) continue;
    // keyframe requests come through the feedback hook, at a bounded rate: the RTP session's own stop here
    GstPad* out = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, [](GstPad*, GstPadProbeInfo* i, gpointer) {
      return gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(i)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }, nullptr, nullptr);
    gst_object_unref(out);
    gst_object_unref(pay);
  }
  // The source is attached once the offer has named the section: every packet then carries its mid,
  // which a simulcast layer's first packets need (the server finds the layer by them).
  if (p->appsrc) gst_object_unref(p->appsrc);
  p->appsrc = gst_bin_get_by_name(GST_BIN(bin), "src");
  gst_element_sync_state_with_parent(bin);
  GstElement* enc = gst_bin_get_by_name(GST_BIN(bin), p->video ? "enc" : "aenc");
  if (enc) {
    if (GstElementFactory* f = gst_element_get_factory(enc)) {
      std::lock_guard l(p->statsMu);
      p->encoderName = GST_OBJECT_NAME(f);
    }
    countFramesOut(enc, p->encoded);
    if (p->video) p->encoder = enc;
    else gst_object_unref(enc);
  }
  if (simulcast) p->lowEncoder = gst_bin_get_by_name(GST_BIN(bin), (std::string("enc") + kLowSuffix).c_str());
  offerWhenReady();
  return {};
}

void RealRoom::offerWhenReady() {
  if (offerTimer_) return;
  offerTimer_ = g_timeout_source_new(20);
  g_source_set_callback(offerTimer_, &RealRoom::onOfferTimer, this, nullptr);
  g_source_attach(offerTimer_, ctx_);
}

gboolean RealRoom::onOfferTimer(gpointer self_) {
  auto* self = static_cast<RealRoom*>(self_);
  if (self->ended_ || !self->webrtc_) {
    g_source_unref(self->offerTimer_);
    self->offerTimer_ = nullptr;
    return G_SOURCE_REMOVE;
  }
  g_source_unref(self->offerTimer_);
  self->offerTimer_ = nullptr;
  GstPromise* promise = gst_promise_new_with_change_func(&RealRoom::onOfferCreated, self, nullptr);
  g_signal_emit_by_name(self->webrtc_, "create-offer", nullptr, promise);
  return G_SOURCE_REMOVE;
}

void RealRoom::onOfferCreated(GstPromise* promise, gpointer self_) {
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
  d->set_id(++self->offerId_);
  self->mids_.clear();
  for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); i++) {
    const GstSDPMedia* m = gst_sdp_message_get_media(offer->sdp, i);
    const char* mid = gst_sdp_media_get_attribute_val(m, "mid");
    self->mids_.push_back(mid ? mid : std::to_string(i));
  }
  // Sections follow the order the tracks were published in; the server matches each by its cid.
  std::vector<std::string> cids;
  std::vector<std::vector<std::string>> rids;
  std::string stream;
  {
    std::lock_guard l(self->mu_);
    stream = self->sid_;
    size_t i = 0;
    for (auto& p : self->published_) {
      if (!p->sinkPad) continue;
      if (i < self->mids_.size()) {
        (*d->mutable_mid_to_track_id())[self->mids_[i]] = p->cid;
        for (auto* ext : p->midExts) g_object_set(ext, "mid", self->mids_[i].c_str(), nullptr);
        if (GstElement* appsrc = p->appsrc) {
          p->appsrc = nullptr;
          if (p->vsrc) {
            p->vsrc->attach(appsrc, self->pipeline_, p->maxFps, p->evenSize, needsRateInCaps(p->codec));
            if (GstElement* parent = GST_ELEMENT(gst_element_get_parent(appsrc))) {
              if (GstElement* low = gst_bin_get_by_name(GST_BIN(parent), "lowcaps")) {
                p->vsrc->scaleLowLayer(low);
                gst_object_unref(low);
              }
              gst_object_unref(parent);
            }
          }
          else p->asrc->attach(appsrc, self->pipeline_);
          gst_object_unref(appsrc);
        }
      }
      cids.push_back(p->cid);
      rids.push_back(p->lowWidth > 0 ? std::vector<std::string>{kRidLow, kRidFull} : std::vector<std::string>{});
      i++;
    }
  }
  d->set_sdp(offerForServer(sdp, cids, stream.empty() ? "-" : stream, rids));
  GST_DEBUG("offer to the server:\n%s", d->sdp().c_str());
  gst_webrtc_session_description_free(offer);
  self->post([self, r] { self->sendNow(r); });
}

void RealRoom::onAnswer(const std::string& sdpText) {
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
  hookFeedback();
  if (!feedbackHooked_) GST_WARNING("no RTP session to hear keyframe requests from");
  std::lock_guard l(mu_);
  answered_ = true;
  cv_.notify_all();
}

void RealRoom::onIceCandidate(GstElement*, guint mline, gchar* cand, gpointer self_) {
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

void RealRoom::onConnState(GstElement* w, GParamSpec*, gpointer self_) {
  auto* self = static_cast<RealRoom*>(self_);
  GstWebRTCPeerConnectionState st;
  g_object_get(w, "connection-state", &st, nullptr);
  std::lock_guard l(self->mu_);
  if (st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    self->mediaUp_ = true;
    self->rejoins_ = 0;
  }
  if (st == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) self->mediaError_ = "медиасоединение не установилось";
  self->cv_.notify_all();
}

gboolean RealRoom::onBus(GstBus*, GstMessage* m, gpointer self_) {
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

namespace {

// One stats request of one track: the track and its own reference to the encoder (video only).
struct RateRequest {
  std::shared_ptr<Published> track;
  GstElement* encoder;
  GstElement* lowEncoder;  // simulcast's lower layer: a quarter of the rate
  std::optional<uint32_t> ssrc;
  std::optional<double> transportLoss;
};

void setEncoderBitrate(GstElement* enc, VideoCodec codec, uint64_t bps) {
  switch (codec) {
    case VideoCodec::H264: g_object_set(enc, "bitrate", guint(bps / 1000), nullptr); break;  // kbit/s
    case VideoCodec::AV1: g_object_set(enc, "target-bitrate", guint(bps / 1000), nullptr); break;
    default: g_object_set(enc, "target-bitrate", gint(std::min<uint64_t>(bps, G_MAXINT)), nullptr); break;
  }
}

// The figures of the pad's stream in one get-stats reply: ours (outbound) and the receiver's report.
// The pad's reply also holds the other streams of the bundle, so only its own SSRC counts when known.
struct PadFigures {
  std::optional<uint32_t> ssrc;
  std::optional<double> rttS;  // loss is read by reportedLoss
  std::optional<int64_t> packetsLost;
  std::optional<uint64_t> bytes, packets, nack, pli;
};

PadFigures padFigures(const GstStructure* stats, std::optional<uint32_t> ssrc) {
  PadFigures f;
  f.ssrc = ssrc;
  gst_structure_foreach(stats, [](GQuark, const GValue* v, gpointer out) -> gboolean {
    if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
    auto& f = *static_cast<PadFigures*>(out);
    const GstStructure* s = gst_value_get_structure(v);
    GstWebRTCStatsType type;
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
    guint own = 0;
    if (f.ssrc && (!gst_structure_get_uint(s, "ssrc", &own) || own != *f.ssrc)) return TRUE;
    double d = 0;
    guint64 u = 0;
    guint c = 0;
    gint64 i = 0;
    gint n = 0;
    if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
      if (gst_structure_get_double(s, "round-trip-time", &d)) f.rttS = d;
      if (gst_structure_get_int64(s, "packets-lost", &i)) f.packetsLost = i;
      else if (gst_structure_get_int(s, "packets-lost", &n)) f.packetsLost = n;
    } else if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
      if (gst_structure_get_uint64(s, "bytes-sent", &u)) f.bytes = u;
      if (gst_structure_get_uint64(s, "packets-sent", &u)) f.packets = u;
      if (gst_structure_get_uint(s, "nack-count", &c)) f.nack = c;
      if (gst_structure_get_uint(s, "pli-count", &c)) f.pli = c;
    }
    return TRUE;
  }, &f);
  return f;
}

void takeFigures(Published& p, const PadFigures& f) {
  std::lock_guard l(p.statsMu);
  p.previous = p.last;
  p.last = {int64_t(g_get_monotonic_time()), p.encoded->load(), f.bytes ? p.bytesSent.take(*f.bytes) : p.last.bytes,
            f.packets ? p.packetsSent.take(*f.packets) : p.last.packets};
  if (f.packetsLost) p.packetsLost = f.packetsLost;
  if (f.rttS) p.rttMs = *f.rttS * 1000;
  if (f.nack) p.nack = f.nack;
  if (f.pli) p.pli = f.pli;
}

}  // namespace

gboolean RealRoom::onRateTimer(gpointer self_) {
  auto* self = static_cast<RealRoom*>(self_);
  if (self->ended_ || !self->webrtc_) return G_SOURCE_CONTINUE;
  // The server's transport-wide feedback on what reached it (LiveKit sends no receiver reports of
  // video to a publisher); only video carries the sequence numbers.
  std::optional<double> transportLoss;
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(self->webrtc_), "rtpbin")) {
    GstElement* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
    if (session) {
      GstStructure* st = nullptr;
      g_object_get(session, "twcc-stats", &st, nullptr);
      if (st) {
        transportLoss = twccLoss(st);
        gchar* text = gst_structure_to_string(st);
        GST_DEBUG("transport feedback: %s", text);
        g_free(text);
        gst_structure_free(st);
      }
      gst_object_unref(session);
    }
    gst_object_unref(rtpbin);
  }
  for (auto& p : self->published_) {
    if (!p->sinkPad) continue;
    auto* req = new RateRequest{p, p->encoder ? GST_ELEMENT(gst_object_ref(p->encoder)) : nullptr,
                                p->lowEncoder ? GST_ELEMENT(gst_object_ref(p->lowEncoder)) : nullptr, padSsrc(p->sinkPad), transportLoss};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* pr, gpointer d) {
          auto* r = static_cast<RateRequest*>(d);
          const GstStructure* reply = gst_promise_get_reply(pr);
          const PadFigures f = reply ? padFigures(reply, r->ssrc) : PadFigures{};
          takeFigures(*r->track, f);
          auto loss = r->transportLoss;
          if (!loss && reply) loss = reportedLoss(reply, r->ssrc);
          if (loss && r->encoder && r->track->video) {
            const uint64_t cur = r->track->bps.load();
            const uint64_t next = lossBasedBitrate(cur, r->track->maxBps, *loss);
            GST_DEBUG("%s: receiver reports loss %.3f", r->track->name.c_str(), *loss);
            if (next != cur) {
              r->track->bps.store(next);
              setEncoderBitrate(r->encoder, r->track->codec, next);
              if (r->lowEncoder) setEncoderBitrate(r->lowEncoder, r->track->codec, std::max<uint64_t>(next / 4, 100'000));
              GST_INFO("%s: loss %.3f, bitrate %" G_GUINT64_FORMAT " -> %" G_GUINT64_FORMAT, r->track->name.c_str(), *loss, cur, next);
            }
          }
          gst_promise_unref(pr);
        },
        req, [](gpointer d) {
          auto* r = static_cast<RateRequest*>(d);
          if (r->encoder) gst_object_unref(r->encoder);
          if (r->lowEncoder) gst_object_unref(r->lowEncoder);
          delete r;
        });
    g_signal_emit_by_name(self->webrtc_, "get-stats", p->sinkPad, promise);
  }
  return G_SOURCE_CONTINUE;
}

void RealRoom::hookFeedback() {
  if (feedbackHooked_ || !webrtc_) return;
  // The session's feedback: the one place every viewer's keyframe request arrives, for any of our SSRCs.
  // The session exists once the connection has its transport (by the answer at the latest).
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    if (session) {
      g_signal_connect(session, "on-feedback-rtcp", G_CALLBACK(&RealRoom::onFeedback), this);
      feedbackHooked_ = true;
      g_object_unref(session);
    }
    gst_object_unref(rtpbin);
  }
}

void RealRoom::onSenderTimeout(GstElement* rtpbin, guint session, guint ssrc, gpointer self_) {
  auto* self = static_cast<RealRoom*>(self_);
  bool ours = false;
  {
    std::lock_guard l(self->mu_);
    for (auto& p : self->published_) ours = ours || p->ssrc == ssrc || (p->lowSsrc && p->lowSsrc == ssrc);
  }
  if (!ours) return;
  // A frozen process (SIGSTOP, a stalled machine) sends nothing for a while, and the session's report
  // timer, first to run after it, times our senders out. webrtcbin then drops the SSRC from the map its
  // statistics are read through, and only a new sender puts one back: the track went on being sent
  // while every figure of it (packets, bytes, round trip, loss) stood still for good. Told of it as
  // new, webrtcbin maps it again; the session counts it as a sender again at its next packet.
  GST_INFO("%u: the RTP session timed our sender out; mapped again", ssrc);
  g_signal_emit_by_name(rtpbin, "on-new-sender-ssrc", session, ssrc);
}

void RealRoom::onFeedback(GObject*, guint type, guint fbtype, guint, guint mediaSsrc, GstBuffer* fci, gpointer self_) {
  auto* self = static_cast<RealRoom*>(self_);
  if (type != GST_RTCP_TYPE_PSFB) return;
  std::vector<uint32_t> ssrcs;
  if (fbtype == GST_RTCP_PSFB_TYPE_PLI) {
    ssrcs.push_back(mediaSsrc);
  } else if (fbtype == GST_RTCP_PSFB_TYPE_FIR && fci) {
    // entries of 8 bytes: the SSRC asked for, a sequence number, 3 reserved
    GstMapInfo m;
    if (gst_buffer_map(fci, &m, GST_MAP_READ)) {
      for (size_t at = 0; at + 8 <= m.size; at += 8) ssrcs.push_back(GST_READ_UINT32_BE(m.data + at));
      gst_buffer_unmap(fci, &m);
    }
  }
  const bool fir = fbtype == GST_RTCP_PSFB_TYPE_FIR;
  for (uint32_t ssrc : ssrcs) self->post([self, ssrc, fir] { self->requestKeyframe(ssrc, fir); });
}

void RealRoom::requestKeyframe(uint32_t ssrc, bool allHeaders) {
  if (ended_) return;
  std::shared_ptr<Published> track;
  int layer = 0;
  {
    std::lock_guard l(mu_);
    for (auto& p : published_)
      if (p->video && (p->ssrc == ssrc || (p->lowSsrc && p->lowSsrc == ssrc))) {
        track = p;
        layer = p->ssrc == ssrc ? 0 : 1;
      }
  }
  if (!track || track->keyWaiting[layer]) return;
  auto send = [track, layer, allHeaders] {
    GstElement* enc = layer ? track->lowEncoder : track->encoder;
    if (!enc) return;
    track->keyAtUs[layer] = g_get_monotonic_time();
    if (GstPad* out = gst_element_get_static_pad(enc, "src")) {
      gst_pad_send_event(out, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, allHeaders, 0));
      gst_object_unref(out);
    }
  };
  // A request from before the encoder's first frame is answered after it: the encoder folds it into
  // that frame, a keyframe anyway. The server asks as a viewer's stream is bound, which may be before
  // it has seen the layer; it then lets that first keyframe pass by, and its next request waits out its
  // own half-second throttle: the viewer's first picture came 0.6 s later.
  GstElement* enc = layer ? track->lowEncoder : track->encoder;
  auto later = [this, track, layer, send] {
    post([this, track, layer, send] {
      track->keyWaiting[layer] = false;
      if (!ended_) send();
    });
  };
  if (enc && whenFirstFrameOut(enc, *track->encoded, later)) {
    track->keyWaiting[layer] = true;
    return;
  }
  const int64_t now = g_get_monotonic_time(), due = keyframeDueUs(now, track->keyAtUs[layer]);
  if (due <= now) {
    send();
    return;
  }
  track->keyWaiting[layer] = true;
  auto* job = new std::function<void()>([this, track, layer, send] {
    track->keyWaiting[layer] = false;
    if (!ended_) send();
  });
  GSource* timer = g_timeout_source_new(guint((due - now + 999) / 1000));
  g_source_set_callback(timer, [](gpointer d) -> gboolean {
    (*static_cast<std::function<void()>*>(d))();
    return G_SOURCE_REMOVE;
  }, job, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  g_source_attach(timer, ctx_);
  g_source_unref(timer);
}

std::vector<TrackSendStats> RealRoom::sendStats() const {
  std::vector<std::shared_ptr<Published>> tracks;
  {
    std::lock_guard l(mu_);
    tracks = published_;
  }
  std::vector<TrackSendStats> out;
  for (const auto& p : tracks) {
    TrackSendStats t;
    t.name = p->name;
    t.video = p->video;
    t.targetBps = p->video ? p->bps.load() : p->maxBps;
    t.framesEncoded = p->encoded->load();
    if (p->vsrc) std::tie(t.width, t.height) = p->vsrc->sentSize();
    if (p->asrc) t.channels = p->asrc->channels;
    std::lock_guard l(p->statsMu);
    t.encoder = p->encoderName;
    t.bytesSent = p->last.bytes;
    t.packetsSent = p->last.packets;
    const int64_t us = p->last.atUs - p->previous.atUs;
    if (p->previous.atUs && us > 0 && p->last.frames >= p->previous.frames && p->last.bytes >= p->previous.bytes) {
      t.fps = double(p->last.frames - p->previous.frames) * 1e6 / double(us);
      t.bitrateKbps = double(p->last.bytes - p->previous.bytes) * 8e3 / double(us);
    }
    t.packetsLost = p->packetsLost;
    t.rttMs = p->rttMs;
    t.nack = p->nack;
    t.pli = p->pli;
    out.push_back(std::move(t));
  }
  return out;
}

void RealRoom::teardownMedia() {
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
  if (rateTimer_) {
    g_source_destroy(rateTimer_);
    g_source_unref(rateTimer_);
    rateTimer_ = nullptr;
  }
  if (pipeline_) {
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
      g_signal_handlers_disconnect_by_data(rtpbin, this);
      gst_object_unref(rtpbin);
    }
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto& p : published_) {
      if (p->sinkPad) gst_object_unref(p->sinkPad);
      p->sinkPad = nullptr;
      if (p->encoder) gst_object_unref(p->encoder);
      p->encoder = nullptr;
      for (auto* ext : p->midExts) gst_object_unref(ext);
      p->midExts.clear();
      if (p->appsrc) gst_object_unref(p->appsrc);
      p->appsrc = nullptr;
      if (p->lowEncoder) gst_object_unref(p->lowEncoder);
      p->lowEncoder = nullptr;
    }
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    webrtc_ = nullptr;
    feedbackHooked_ = false;
  }
}

}  // namespace detail

}  // namespace qox::room
