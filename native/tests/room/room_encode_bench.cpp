// Encode rate, CPU time per frame, bit rate and picture quality of the publisher's encoder branch at
// 1920x1080, per codec, on a share's kind of picture: a still gradient with a box sweeping across it
// (the room probe's). A picture that changes everywhere each frame costs the encoders far less than
// this one: with a still background the rate control has bits to spare for sharpening it.
// Frames are pushed as fast as the branch takes them (not live); RTP goes to a fakesink. A second run
// decodes the RTP and compares the luma of each picture with its source (PSNR, dB).
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "room/internal.h"
#include "room/room.h"

using namespace qox::room;

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Picture n in I420, rows packed: the gradient and chroma never change, a 160x160 box moves 16 px right
// and 9 px down a frame. The still part is painted once: only the encoder's time should count.
const std::vector<uint8_t>& still() {
  static const std::vector<uint8_t> f = [] {
    const int cw = kW / 2, ch = kH / 2;
    std::vector<uint8_t> f(size_t(kW) * kH * 3 / 2);
    uint8_t *y = f.data(), *u = y + size_t(kW) * kH, *v = u + size_t(cw) * ch;
    for (int r = 0; r < kH; r++)
      for (int c = 0; c < kW; c++) y[size_t(r) * kW + c] = uint8_t(16 + ((c + r) >> 3) % 200);
    for (int r = 0; r < ch; r++)
      for (int c = 0; c < cw; c++) {
        u[size_t(r) * cw + c] = uint8_t(128 + ((c >> 4) & 31));
        v[size_t(r) * cw + c] = uint8_t(128 - ((r >> 4) & 31));
      }
    return f;
  }();
  return f;
}

void paint(int n, std::vector<uint8_t>& f) {
  std::memcpy(f.data(), still().data(), f.size());
  const int bx = (n * 16) % (kW - 160), by = (n * 9) % (kH - 160);
  for (int r = by; r < by + 160; r++) std::memset(&f[size_t(r) * kW + size_t(bx)], 235, 160);
  {  // the time code: 32 blocks along the top, black or white by the bits of a millisecond count
    const uint32_t ms = uint32_t(1'000'000 + n * 1000 / kFps);
    for (int bit = 0; bit < 32; bit++) {
      const uint8_t on = (ms >> (31 - bit)) & 1 ? 235 : 16;
      for (int r = 0; r < 48; r++) std::memset(&f[size_t(r) * kW + size_t(bit) * 24], on, 24);
    }
  }
}

struct Run {
  bool ok = false;
  double seconds = 0, cpu = 0;
  uint64_t bytes = 0;
  double psnrSum = 0, psnrMin = 1e9;
  int decoded = 0, encoded = 0;
};

// With `decoder` ("vp9dec" …) the RTP is depayloaded and decoded into an appsink and each picture's
// luma compared with its source; without, it goes to a fakesink and its bytes are counted.
Run encode(VideoCodec c, int frames, const char* decoder) {
  Run run;
  std::string desc = videoBranch(c, {2'500'000, kFps});
  // Not live: time stamps from the frame count, the source blocks instead of dropping (a leaky source
  // had passed on one frame in forty, and the figures were those of the few it encoded).
  desc.replace(desc.find("is-live=true do-timestamp=true block=false"), 42, "is-live=false do-timestamp=false block=true");
  for (const std::string leaky : {" leaky-type=downstream", " leaky=downstream"})
    for (size_t at; (at = desc.find(leaky)) != std::string::npos;) desc.erase(at, leaky.size());
  const char* depay = c == VideoCodec::VP9 ? "rtpvp9depay" : c == VideoCodec::H264 ? "rtph264depay" : c == VideoCodec::AV1 ? "rtpav1depay" : "rtpvp8depay";
  desc += decoder ? std::string(" ! ") + depay + " ! " + decoder + " ! video/x-raw,format=I420 ! appsink name=out sync=false"
                  : std::string(" ! fakesink name=out sync=false");
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  if (!pipe) {
    std::printf("%-5s  pipeline failed: %s\n", std::string(codecName(c)).c_str(), err ? err->message : "?");
    if (err) g_error_free(err);
    return run;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  g_object_set(src, "max-buffers", guint64(4), nullptr);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, kW, "height",
                                      G_TYPE_INT, kH, "framerate", GST_TYPE_FRACTION, kFps, 1, nullptr);
  gst_app_src_set_caps(GST_APP_SRC(src), caps);
  gst_caps_unref(caps);
  if (!decoder) {
    GstPad* pad = gst_element_get_static_pad(out, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad*, GstPadProbeInfo* info, gpointer bytes) {
      *static_cast<uint64_t*>(bytes) += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
      return GST_PAD_PROBE_OK;
    }, &run.bytes, nullptr);
    gst_object_unref(pad);
  } else {
    struct Sink {
      Run* run;
      std::vector<uint8_t> ref = std::vector<uint8_t>(size_t(kW) * kH * 3 / 2);
    };
    GstAppSinkCallbacks cb{};
    cb.new_sample = [](GstAppSink* s, gpointer d) -> GstFlowReturn {
      auto* k = static_cast<Sink*>(d);
      GstSample* sample = gst_app_sink_pull_sample(s);
      GstVideoInfo info;
      GstVideoFrame frame;
      if (sample && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && GST_VIDEO_INFO_WIDTH(&info) == kW &&
          gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
        paint(int(gst_util_uint64_scale_round(pts, kFps, GST_SECOND)), k->ref);
        const auto* y = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        double se = 0;
        for (int r = 0; r < kH; r++)
          for (int c = 0; c < kW; c++) {
            const int e = int(y[size_t(r) * stride + c]) - int(k->ref[size_t(r) * kW + c]);
            se += e * e;
          }
        const double mse = std::max(se / (double(kW) * kH), 1e-3);
        const double psnr = 10 * std::log10(255.0 * 255.0 / mse);
        k->run->psnrSum += psnr;
        k->run->psnrMin = std::min(k->run->psnrMin, psnr);
        k->run->decoded++;
        gst_video_frame_unmap(&frame);
      }
      if (sample) gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &cb, new Sink{&run}, [](gpointer d) { delete static_cast<Sink*>(d); });
  }
  if (GstElement* enc = gst_bin_get_by_name(GST_BIN(pipe), "enc")) {
    GstPad* pad = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad*, GstPadProbeInfo*, gpointer n) {
      ++*static_cast<int*>(n);
      return GST_PAD_PROBE_OK;
    }, &run.encoded, nullptr);
    gst_object_unref(pad);
    gst_object_unref(enc);
  }
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  std::vector<uint8_t> frame(still().size());
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  for (int n = 0; n < frames; n++) {
    paint(n, frame);
    GstBuffer* b = gst_buffer_new_memdup(frame.data(), frame.size());
    GST_BUFFER_PTS(b) = gst_util_uint64_scale(n, GST_SECOND, kFps);
    GST_BUFFER_DURATION(b) = GST_SECOND / kFps;
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipe);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.cpu = cpuSeconds() - c0;
  run.ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (!run.ok) std::printf("%-5s  error while encoding\n", std::string(codecName(c)).c_str());
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(out);
  gst_object_unref(pipe);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  const int frames = argc > 1 ? std::atoi(argv[1]) : 150;
  std::printf("codec  frames  fps(encode)  cpu-ms/frame  kbit/s  PSNR-Y dB (mean / worst)  (1920x1080, 2.5 Mbit/s, a box over a still gradient)\n");
  const std::string only = argc > 2 ? argv[2] : "";  // e.g. "vp9": that codec alone
  for (VideoCodec c : {VideoCodec::VP8, VideoCodec::VP9, VideoCodec::H264, VideoCodec::AV1}) {
    if (!only.empty() && only != codecName(c)) continue;
    if (!codecAvailable(c)) {
      std::printf("%-5s  not available (%s)\n", std::string(codecName(c)).c_str(),
                  c == VideoCodec::AV1 ? "no AV1 RTP payloader" : "encoder or payloader missing");
      continue;
    }
    const Run t = encode(c, frames, nullptr);
    if (!t.ok) continue;
    if (t.encoded != frames) {  // per-frame figures of a part of the frames would flatter the encoder
      std::printf("%-5s  only %d of %d frames encoded\n", std::string(codecName(c)).c_str(), t.encoded, frames);
      continue;
    }
    // libvpx's decoders; the H.264 one here (openh264) is left out: its pictures did not match their sources
    const char* dec = c == VideoCodec::VP9 ? "vp9dec" : c == VideoCodec::VP8 ? "vp8dec" : nullptr;
    const Run q = dec ? encode(c, frames, dec) : Run{};
    char quality[64] = "not decoded";
    if (q.ok && q.decoded > 0) std::snprintf(quality, sizeof quality, "%.1f / %.1f", q.psnrSum / q.decoded, q.psnrMin);
    std::printf("%-5s  %6d  %11.1f  %12.1f  %6.0f  %24s\n", std::string(codecName(c)).c_str(), frames, frames / t.seconds,
                t.cpu * 1000 / frames, double(t.bytes) * 8 / 1000 / (double(frames) / kFps), quality);
  }
  return 0;
}
