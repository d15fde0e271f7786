// Encode rate and CPU time per frame of the publisher's encoder branch at 1920x1080, per codec.
// Frames are pushed as fast as the branch takes them (not live); RTP goes to a fakesink.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "room/internal.h"
#include "room/room.h"

using namespace qox::room;

static double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  const int w = 1920, h = 1080, frames = argc > 1 ? std::atoi(argv[1]) : 150;
  std::printf("codec  frames  fps(encode)  cpu-ms/frame  (1920x1080, 4 Mbit/s, moving pattern)\n");
  const std::string only = argc > 2 ? argv[2] : "";  // e.g. "vp9": that codec alone
  for (VideoCodec c : {VideoCodec::VP8, VideoCodec::VP9, VideoCodec::H264, VideoCodec::AV1}) {
    if (!only.empty() && only != codecName(c)) continue;
    if (!codecAvailable(c)) {
      std::printf("%-5s  not available (%s)\n", std::string(codecName(c)).c_str(),
                  c == VideoCodec::AV1 ? "no AV1 RTP payloader" : "encoder or payloader missing");
      continue;
    }
    std::string desc = videoBranch(c, {4'000'000, 30});
    // Not live: time stamps from the frame count, the source blocks instead of dropping.
    desc.replace(desc.find("is-live=true do-timestamp=true block=false"), 42, "is-live=false do-timestamp=false block=true");
    desc += " ! fakesink sync=false";
    GError* err = nullptr;
    GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
    if (!pipe) {
      std::printf("%-5s  pipeline failed: %s\n", std::string(codecName(c)).c_str(), err ? err->message : "?");
      continue;
    }
    for (const char* q : {"queue0", "queue1", "queue2", "queue3"})
      if (GstElement* qe = gst_bin_get_by_name(GST_BIN(pipe), q)) {
        g_object_set(qe, "leaky", 0, nullptr);
        gst_object_unref(qe);
      }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
    g_object_set(src, "max-buffers", guint64(4), nullptr);
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, w, "height",
                                        G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(src), caps);
    gst_caps_unref(caps);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    std::vector<uint8_t> frame(size_t(w) * h * 3 / 2);
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpuSeconds();
    for (int n = 0; n < frames; n++) {
      for (int r = 0; r < h; r++) std::memset(&frame[size_t(r) * w], (r + n * 7) & 0xff, w / 2);
      GstBuffer* b = gst_buffer_new_memdup(frame.data(), frame.size());
      GST_BUFFER_PTS(b) = gst_util_uint64_scale(n, GST_SECOND, 30);
      GST_BUFFER_DURATION(b) = GST_SECOND / 30;
      gst_app_src_push_buffer(GST_APP_SRC(src), b);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipe);
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpuSeconds() - c0;
    if (m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) std::printf("%-5s  error while encoding\n", std::string(codecName(c)).c_str());
    else std::printf("%-5s  %6d  %11.1f  %12.1f\n", std::string(codecName(c)).c_str(), frames, frames / secs, cpu * 1000 / frames);
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipe);
  }
  return 0;
}
