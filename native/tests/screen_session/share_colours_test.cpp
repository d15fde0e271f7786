// A captured screen's colours through the share's real path (the capture's BGRA -> I420 conversion,
// the room's video source and each codec's encoder branch), decoded again here and turned back into
// RGB with the colour matrix the stream signals, as a receiver does: pure colours must come back.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "room/internal.h"
#include "room/room.h"
#include "room/sources.h"
#include "screen/capture/pixels.h"

using namespace qox;
using namespace std::chrono;

namespace {

struct Rgb {
  int r, g, b;
};

const Rgb kBands[] = {{0, 255, 0}, {255, 0, 0}, {255, 255, 0}, {0, 0, 255}, {255, 255, 255}, {40, 90, 200}};
constexpr int kBandCount = int(std::size(kBands));

// A 1280x720 screen of vertical bands (HD: where GStreamer's default colorimetry is BT.709).
std::vector<uint8_t> screen_bgra(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const Rgb& c = kBands[x * kBandCount / w];
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 0;
    }
  return px;
}

const char* decoder_of(room::VideoCodec c) {
  switch (c) {
    // the coded frames are looked at too: the colour space a VP9 key frame carries
    case room::VideoCodec::VP9: return "rtpvp9depay ! tee name=t ! queue ! appsink name=coded sync=false t. ! queue ! vp9dec";
    // openh264dec decodes nothing of a byte stream that repeats its parameter sets at every key
    // frame (the payloader's config-interval=-1); as avc they travel beside the pictures
    case room::VideoCodec::H264:
      return "rtph264depay ! h264parse ! video/x-h264,stream-format=avc,alignment=au ! h264parse ! openh264dec";
    default: return "rtpvp8depay ! vp8dec";
  }
}

struct Decoded {
  std::vector<Rgb> bands;  // the centre of each band, as the receiver shows it
  std::string matrix, error;
};

// The colour space of a VP9 profile 0 key frame (0 unknown, 1 BT.601, 2 BT.709, ...), -1 for
// another frame. GStreamer's decoder reports an unknown one as the default for the size (BT.709
// for HD), where receivers take BT.601.
int vp9_key_frame_colour_space(GstSample* s) {
  GstMapInfo m;
  GstBuffer* b = gst_sample_get_buffer(s);
  if (!b || !gst_buffer_map(b, &m, GST_MAP_READ)) return -1;
  int cs = -1;
  const uint8_t* d = m.data;
  // frame marker 2, profile 0, not a shown existing frame, key frame; then the sync code
  if (m.size >= 5 && (d[0] & 0xC0) == 0x80 && (d[0] & 0x30) == 0 && !(d[0] & 0x08) && !(d[0] & 0x04) && d[1] == 0x49 &&
      d[2] == 0x83 && d[3] == 0x42)
    cs = d[4] >> 5;
  gst_buffer_unmap(b, &m);
  return cs;
}

// Limited-range Y'CbCr -> R'G'B' with the given matrix's coefficients.
Rgb to_rgb(double y, double u, double v, GstVideoColorMatrix m) {
  gdouble kr = 0.299, kb = 0.114;
  gst_video_color_matrix_get_Kr_Kb(m, &kr, &kb);
  const double yy = (y - 16) / 219, cb = (u - 128) / 224, cr = (v - 128) / 224;
  const double r = yy + 2 * (1 - kr) * cr, b = yy + 2 * (1 - kb) * cb, g = (yy - kr * r - kb * b) / (1 - kr - kb);
  auto px = [](double c) { return int(std::lround(std::clamp(c, 0.0, 1.0) * 255)); };
  return {px(r), px(g), px(b)};
}

Decoded share_and_decode(room::VideoCodec codec, int w, int h) {
  Decoded d;
  const std::string desc = room::videoBranch(codec, {4'000'000, 30}) + " ! " + decoder_of(codec) +
                           " ! video/x-raw,format=I420 ! appsink name=out sync=false";
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  if (!pipe) {
    d.error = err ? err->message : "parse failed";
    return d;
  }
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  GstElement* coded = gst_bin_get_by_name(GST_BIN(pipe), "coded");
  int vp9_cs = -1;
  auto source = std::make_shared<room::NativeVideoSource>(w, h, true);
  source->impl()->attach(appsrc, pipe, 30, room::needsEvenSize(codec));
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipe);

  const auto bgra = screen_bgra(w, h);
  screen::capture::I420Buffer frame(w, h);
  screen::capture::bgra_to_i420(bgra.data(), w * 4, w, h, frame);
  const room::I420Frame f{w, h, frame.y(), frame.u(), frame.v(), frame.stride_y(), frame.stride_u(), frame.stride_v()};

  // a few decoded frames, so that the encoder has settled on the still picture
  int decoded = 0;
  const auto deadline = steady_clock::now() + 60s;
  auto next = steady_clock::now();
  while (decoded < 10 && d.error.empty() && steady_clock::now() < deadline) {
    source->captureFrame(f);
    next += 33ms;
    std::this_thread::sleep_until(next);
    while (GstSample* s = coded ? gst_app_sink_try_pull_sample(GST_APP_SINK(coded), 0) : nullptr) {
      if (vp9_cs < 0) vp9_cs = vp9_key_frame_colour_space(s);
      gst_sample_unref(s);
    }
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 0)) {
      decoded++;
      GstVideoInfo info;
      GstVideoFrame vf;
      if (gst_video_info_from_caps(&info, gst_sample_get_caps(s)) &&
          gst_video_frame_map(&vf, &info, gst_sample_get_buffer(s), GST_MAP_READ)) {
        // VP8 has no colour description: its pictures are BT.601 by definition; VP9 says its own in the
        // key frame (unknown: BT.601); H.264's comes from the stream's VUI through the parser's caps.
        GstVideoColorMatrix m = info.colorimetry.matrix;
        gchar* cs = gst_video_colorimetry_to_string(&info.colorimetry);
        d.matrix = cs ? cs : "?";
        g_free(cs);
        if (codec == room::VideoCodec::VP8) m = GST_VIDEO_COLOR_MATRIX_BT601, d.matrix = "vp8: bt601";
        if (codec == room::VideoCodec::VP9) {
          m = vp9_cs == 2 ? GST_VIDEO_COLOR_MATRIX_BT709 : vp9_cs == 0 || vp9_cs == 1 ? GST_VIDEO_COLOR_MATRIX_BT601 : GST_VIDEO_COLOR_MATRIX_UNKNOWN;
          d.matrix = "vp9 key frame colour space " + std::to_string(vp9_cs);
        }
        d.bands.clear();
        for (int b = 0; b < kBandCount; b++) {
          const int cx = (2 * b + 1) * w / (2 * kBandCount), cy = h / 2;
          double sum[3] = {0, 0, 0};
          int n = 0;
          for (int y = cy - 8; y < cy + 8; y += 2)
            for (int x = cx - 8; x < cx + 8; x += 2, n++)
              for (int p = 0; p < 3; p++) {
                const int px = p ? x / 2 : x, py = p ? y / 2 : y;
                const auto* row = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, p)) +
                                  size_t(py) * GST_VIDEO_FRAME_PLANE_STRIDE(&vf, p);
                sum[p] += row[px];
              }
          d.bands.push_back(to_rgb(sum[0] / n, sum[1] / n, sum[2] / n, m));
        }
        gst_video_frame_unmap(&vf);
      }
      gst_sample_unref(s);
    }
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      d.error = e ? e->message : "error";
      if (e) g_error_free(e);
      gst_message_unref(m);
    }
  }
  if (decoded < 10 && d.error.empty()) d.error = "only " + std::to_string(decoded) + " frames decoded";
  if (coded && vp9_cs < 0 && d.error.empty()) d.error = "no VP9 key frame seen";
  source->impl()->detach();
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(out);
  if (coded) gst_object_unref(coded);
  gst_object_unref(appsrc);
  gst_object_unref(pipe);
  return d;
}

}  // namespace

TEST(ShareColours, PureColoursArriveInEveryCodec) {
  gst_init(nullptr, nullptr);
  for (room::VideoCodec codec : {room::VideoCodec::VP8, room::VideoCodec::VP9, room::VideoCodec::H264}) {
    SCOPED_TRACE(room::codecName(codec));
    if (!room::codecAvailable(codec) || (codec == room::VideoCodec::H264 && !gst_element_factory_find("openh264dec"))) {
      ADD_FAILURE() << "no encoder or decoder for " << room::codecName(codec);
      continue;
    }
    const Decoded d = share_and_decode(codec, 1280, 720);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(int(d.bands.size()), kBandCount);
    std::printf("%s: %s\n", std::string(room::codecName(codec)).c_str(), d.matrix.c_str());
    for (int b = 0; b < kBandCount; b++) {
      const Rgb want = kBands[b], got = d.bands[b];
      // the 8-bit limited-range round trip and the encoder's loss: a few levels; a wrong matrix is
      // tens of levels off (green as 0,215,1)
      EXPECT_LE(std::max({std::abs(got.r - want.r), std::abs(got.g - want.g), std::abs(got.b - want.b)}), 6)
          << "sent " << want.r << "," << want.g << "," << want.b << " arrived as " << got.r << "," << got.g << ","
          << got.b << " (stream's colorimetry " << d.matrix << ")";
    }
  }
}
