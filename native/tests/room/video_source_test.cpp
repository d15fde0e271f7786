// The video source feeding the real encoder branch of each codec, decoded again on this side (H.264 parsed):
// monitor sizes with padded rows (1366) and odd sizes must come out whole, at the size pushed.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "room/internal.h"
#include "room/room.h"
#include "room/sources.h"

using namespace qox::room;
using namespace std::chrono;

namespace {

const char* decoderOf(VideoCodec c) {
  switch (c) {
    case VideoCodec::VP9: return "rtpvp9depay ! vp9dec";
    // a decoder other than the browsers', reading the byte stream as a recorder would
    case VideoCodec::H264: return "rtph264depay ! h264parse ! openh264dec";
    default: return "rtpvp8depay ! vp8dec";
  }
}

// Planes as the capture side lays them out: stride = width, chroma ceil(w/2) x ceil(h/2).
struct TightI420 {
  int w, h, cw, ch;
  std::vector<uint8_t> y, u, v;
  TightI420(int width, int height)
      : w(width), h(height), cw((width + 1) / 2), ch((height + 1) / 2), y(size_t(w) * h), u(size_t(cw) * ch), v(u.size()) {}
  void paint(int n) {
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++) y[size_t(r) * w + c] = uint8_t(16 + ((c + r + 3 * n) >> 2) % 200);
    std::fill(u.begin(), u.end(), uint8_t(110 + n % 30));
    std::fill(v.begin(), v.end(), uint8_t(140 - n % 30));
  }
  I420Frame frame() const { return {w, h, y.data(), u.data(), v.data(), w, cw, cw}; }
};

// A picture of cells (of `cell` pixels, 1 for a different value at every pixel) whose neighbours differ
// widely: a row copied with the wrong stride, or from the wrong place, shows as a shift in every plane.
uint8_t patternAt(int plane, int c, int r, int cell) {
  static const int mc[3] = {67, 89, 113}, mr[3] = {101, 53, 71};
  return uint8_t(16 + ((c / cell) * mc[plane] + (r / cell) * mr[plane]) % 220);
}

TightI420 patterned(int w, int h, int cell) {
  TightI420 img(w, h);
  const int chroma = std::max(1, cell / 2);
  for (int r = 0; r < h; r++)
    for (int c = 0; c < w; c++) img.y[size_t(r) * w + c] = patternAt(0, c, r, cell);
  for (int r = 0; r < img.ch; r++)
    for (int c = 0; c < img.cw; c++) {
      img.u[size_t(r) * img.cw + c] = patternAt(1, c, r, chroma);
      img.v[size_t(r) * img.cw + c] = patternAt(2, c, r, chroma);
    }
  return img;
}

// Mean absolute difference of a sample's planes from the pattern, over the sample's own size, read
// through the layout its caps declare (the strides and offsets the encoders read).
struct Compared {
  bool mapped = false;
  int width = 0, height = 0;
  double y = 1e9, u = 1e9, v = 1e9;
  int firstBadRow = -1;  // of the luma plane; -1 when every pixel is exact
};

Compared compareToPattern(GstSample* s, int cell) {
  Compared out;
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(s))) return out;
  GstVideoFrame f;
  if (!gst_video_frame_map(&f, &info, gst_sample_get_buffer(s), GST_MAP_READ)) return out;
  out.mapped = true;
  out.width = GST_VIDEO_INFO_WIDTH(&info);
  out.height = GST_VIDEO_INFO_HEIGHT(&info);
  double* diff[3] = {&out.y, &out.u, &out.v};
  for (int p = 0; p < 3; p++) {
    const int pc = p ? std::max(1, cell / 2) : cell;
    const int w = GST_VIDEO_FRAME_COMP_WIDTH(&f, p), h = GST_VIDEO_FRAME_COMP_HEIGHT(&f, p);
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&f, p);
    const auto* d = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, p));
    double sum = 0;
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++) {
        const int e = std::abs(int(d[size_t(r) * stride + c]) - int(patternAt(p, c, r, pc)));
        sum += e;
        if (p == 0 && e && out.firstBadRow < 0) out.firstBadRow = r;
      }
    *diff[p] = w && h ? sum / (double(w) * h) : 1e9;
  }
  gst_video_frame_unmap(&f);
  return out;
}

struct Decoded {
  int frames = 0, width = 0, height = 0;
  Compared last;  // the last decoded picture against the pattern (decoders only)
  std::string error;
};

// Pushes frames live at 30 fps until `want` frames were decoded or the deadline passes.
Decoded pushAndDecode(VideoCodec codec, int w, int h, int want) {
  std::string desc = videoBranch(codec, {2'000'000, 30}) + " ! " + decoderOf(codec) + " ! appsink name=out sync=false";
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  Decoded d;
  if (!pipe) {
    d.error = err ? err->message : "parse failed";
    return d;
  }
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  auto source = std::make_shared<NativeVideoSource>(w, h, true);
  source->impl()->attach(appsrc, pipe, 30, needsEvenSize(codec), needsRateInCaps(codec));
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipe);
  // The same picture every frame: what comes out decoded can be held against it.
  const TightI420 img = patterned(w, h, 16);
  // a limit for a hang only: a starved machine encodes slowly but still does
  const auto deadline = steady_clock::now() + 120s;
  auto next = steady_clock::now();
  for (int n = 0; d.frames < want && d.error.empty() && steady_clock::now() < deadline; n++) {
    source->captureFrame(img.frame());
    next += 33ms;
    std::this_thread::sleep_until(next);
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 0)) {
      GstVideoInfo info;
      if (gst_video_info_from_caps(&info, gst_sample_get_caps(s))) {
        d.width = GST_VIDEO_INFO_WIDTH(&info);
        d.height = GST_VIDEO_INFO_HEIGHT(&info);
      }
      d.last = compareToPattern(s, 16);
      d.frames++;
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
  source->impl()->detach();
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(out);
  gst_object_unref(appsrc);
  gst_object_unref(pipe);
  return d;
}

}  // namespace

TEST(VideoSource, MonitorSizesEncodeAndDecodeInEveryCodec) {
  gst_init(nullptr, nullptr);
  struct Case { VideoCodec codec; int w, h; };
  const Case cases[] = {
      {VideoCodec::VP8, 1366, 768}, {VideoCodec::VP8, 1365, 767}, {VideoCodec::VP8, 1280, 1024},
      {VideoCodec::VP9, 1366, 768}, {VideoCodec::VP9, 1365, 767}, {VideoCodec::VP9, 1280, 1024},
      {VideoCodec::H264, 1366, 768}, {VideoCodec::H264, 1365, 767}, {VideoCodec::H264, 1280, 1024},
  };
  for (const auto& c : cases) {
    if (!codecAvailable(c.codec)) continue;
    SCOPED_TRACE(std::string(codecName(c.codec)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    Decoded d = pushAndDecode(c.codec, c.w, c.h, 5);
    EXPECT_EQ(d.error, "");
    EXPECT_GE(d.frames, 5);
    // H.264 drops the odd last column and row; the others keep the size pushed.
    EXPECT_EQ(d.width, needsEvenSize(c.codec) ? c.w & ~1 : c.w);
    EXPECT_EQ(d.height, needsEvenSize(c.codec) ? c.h & ~1 : c.h);
    // The picture itself, through the encoder: a lossy copy of the pattern, not a sheared one. The
    // cells' values are spread over 16..236, so a sheared or misplaced plane is off by ~70 on average;
    // a realtime encoder starved of CPU gives up some quality (8.1 seen under stress-ng), not that much.
    ASSERT_TRUE(d.last.mapped);
    EXPECT_LT(d.last.y, 20.0) << "first row off: " << d.last.firstBadRow;
    EXPECT_LT(d.last.u, 20.0);
    EXPECT_LT(d.last.v, 20.0);
  }
}

// The share's H.264 as a recorder reads it: depayloaded, parsed into access units of the byte stream.
// Each picture is one access unit whatever its slices; the parameter sets come once per keyframe, in
// front of its first slice (one after a slice starts a new access unit); the stream's timing says the
// frame rate asked for. A keyframe asked for midway comes the same way: as a PLI asks (the RTP session
// asks for the key unit alone); as a FIR asks (all headers: the payloader adds the sets once more, in
// the same access unit).
TEST(VideoSource, H264AccessUnitsAreWholeWithParameterSetsOncePerKeyframe) {
  gst_init(nullptr, nullptr);
  if (!codecAvailable(VideoCodec::H264)) GTEST_SKIP() << "no H.264 encoder";
  for (const bool allHeaders : {false, true}) {
  SCOPED_TRACE(allHeaders ? "FIR" : "PLI");
  const int w = 1280, h = 720;
  std::string desc = videoBranch(VideoCodec::H264, {2'000'000, 30}) +
                     " ! rtph264depay name=depay ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false";
  GstElement* pipe = gst_parse_launch(desc.c_str(), nullptr);
  ASSERT_TRUE(pipe);
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  // Only packets cross the network: the sender's key-unit events stop before the recorder's side.
  GstElement* depay = gst_bin_get_by_name(GST_BIN(pipe), "depay");
  GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
  gst_pad_add_probe(depaySink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, [](GstPad*, GstPadProbeInfo* i, gpointer) {
    return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(i)) == GST_EVENT_CUSTOM_DOWNSTREAM ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }, nullptr, nullptr);
  gst_object_unref(depaySink);
  gst_object_unref(depay);
  auto source = std::make_shared<NativeVideoSource>(w, h, true);
  source->impl()->attach(appsrc, pipe, 30, needsEvenSize(VideoCodec::H264), needsRateInCaps(VideoCodec::H264));
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  TightI420 img(w, h);
  int units = 0, keyframes = 0, sliceCounts = 0;
  std::vector<std::string> faults;
  int fpsN = 0, fpsD = 0;
  GstClockTime lastPts = GST_CLOCK_TIME_NONE;
  const auto deadline = steady_clock::now() + 120s;  // a hang's limit only
  auto next = steady_clock::now();
  for (int n = 0; (units < 45 || keyframes < 2) && steady_clock::now() < deadline; n++) {
    img.paint(n);
    source->captureFrame(img.frame());
    if (units == 20 && keyframes == 1) {
      // into the payloader, as the RTP session sends a viewer's request
      GstElement* pay = gst_bin_get_by_name(GST_BIN(pipe), "pay");
      GstPad* pad = gst_element_get_static_pad(pay, "src");
      gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, allHeaders, 1));
      gst_object_unref(pad);
      gst_object_unref(pay);
      keyframes = -1;  // asked; counted again from the next keyframe on
    }
    next += 33ms;
    std::this_thread::sleep_until(next);
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 0)) {
      if (const GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(s), 0))
        gst_structure_get_fraction(st, "framerate", &fpsN, &fpsD);
      GstMapInfo m;
      GstBuffer* b = gst_sample_get_buffer(s);
      // one picture, one unit: a picture's slices spread over several units share their time stamp
      if (units > 0 && GST_BUFFER_PTS(b) == lastPts) faults.push_back("unit " + std::to_string(units) + ": (the picture before goes on)");
      lastPts = GST_BUFFER_PTS(b);
      if (gst_buffer_map(b, &m, GST_MAP_READ)) {
        // NAL unit types in order (start codes 00 00 01, the 4-byte form included)
        std::vector<int> types;
        for (size_t i = 0; i + 3 < m.size; i++)
          if (m.data[i] == 0 && m.data[i + 1] == 0 && m.data[i + 2] == 1) types.push_back(m.data[i + 3] & 0x1f);
        gst_buffer_unmap(b, &m);
        int slices = 0, idr = 0, sps = 0, pps = 0;
        bool setAfterSlice = false;
        for (int t : types) {
          if (t == 1 || t == 5) slices++;
          if (t == 5) idr++;
          if ((t == 7 || t == 8) && slices) setAfterSlice = true;
          sps += t == 7;
          pps += t == 8;
        }
        std::string what = "unit " + std::to_string(units) + ": ";
        for (int t : types) what += std::to_string(t) + " ";
        if (!slices) faults.push_back(what + "(no slice)");
        if (setAfterSlice) faults.push_back(what + "(a parameter set after a slice)");
        if (idr && idr != slices) faults.push_back(what + "(IDR and other slices mixed)");
        if (idr && (!sps || !pps)) faults.push_back(what + "(keyframe without its parameter sets)");
        if (!idr && (sps || pps)) faults.push_back(what + "(parameter sets outside a keyframe)");
        // the recorder's parser may put the stream's own sets in front of the very first unit too
        if (idr && units > 0 && !allHeaders && (sps > 1 || pps > 1)) faults.push_back(what + "(parameter sets repeated)");
        if (idr) keyframes = keyframes < 0 ? 2 : keyframes + 1;
        sliceCounts = std::max(sliceCounts, slices);
        units++;
      }
      gst_sample_unref(s);
    }
  }
  EXPECT_GE(units, 45);
  EXPECT_GE(keyframes, 2) << "the keyframe asked for never came";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faulty units, first: " << (faults.empty() ? "" : faults[0]);
  EXPECT_EQ(fpsN, 30);
  EXPECT_EQ(fpsD, 1);
  std::printf("  %d access units, up to %d slices each\n", units, sliceCounts);
  source->impl()->detach();
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(appsrc);
  gst_object_unref(pipe);
  }
}

// A video track's branch for `codec`, fed 320x240 pictures at 30 fps, its RTP depayloaded into an
// appsink: which of the frames out are keyframes.
struct KeyedBranch {
  GstElement* pipe = nullptr;
  GstElement* appsrc = nullptr;
  GstElement* out = nullptr;
  std::shared_ptr<NativeVideoSource> source = std::make_shared<NativeVideoSource>(320, 240, true);
  TightI420 img{320, 240};
  std::vector<bool> keys;
  int fed = 0;
  explicit KeyedBranch(VideoCodec codec) {
    const char* depay = codec == VideoCodec::VP9 ? "rtpvp9depay" : codec == VideoCodec::H264 ? "rtph264depay" : "rtpvp8depay";
    pipe = gst_parse_launch((videoBranch(codec, {1'000'000, 30}) + " ! " + depay + " ! appsink name=out sync=false").c_str(), nullptr);
    appsrc = gst_bin_get_by_name(GST_BIN(pipe), "src");
    out = gst_bin_get_by_name(GST_BIN(pipe), "out");
    source->impl()->attach(appsrc, pipe, 30, needsEvenSize(codec), needsRateInCaps(codec));
  }
  // a new reference to the element of that name
  GstElement* element(const char* name) const { return gst_bin_get_by_name(GST_BIN(pipe), name); }
  void play() const { gst_element_set_state(pipe, GST_STATE_PLAYING); }
  // One picture in, a frame's time, and the frames that came out meanwhile.
  void step() {
    img.paint(fed++);
    source->captureFrame(img.frame());
    std::this_thread::sleep_for(33ms);
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 0)) {
      keys.push_back(!GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(s), GST_BUFFER_FLAG_DELTA_UNIT));
      gst_sample_unref(s);
    }
  }
  ~KeyedBranch() {
    source->impl()->detach();
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(appsrc);
    gst_object_unref(pipe);
  }
};

// `body` with the branch of each codec this machine has.
template <class F>
void inEveryCodec(F body) {
  gst_init(nullptr, nullptr);
  for (const VideoCodec codec : {VideoCodec::VP8, VideoCodec::VP9, VideoCodec::H264}) {
    if (!codecAvailable(codec)) continue;
    SCOPED_TRACE(std::string(codecName(codec)));
    KeyedBranch b(codec);
    ASSERT_TRUE(b.pipe);
    body(b);
  }
}

// A viewer's keyframe request as the RTP session sends it upstream (a PLI: the key unit alone).
void askKeyframe(GstElement* element) {
  GstPad* pad = gst_element_get_static_pad(element, "src");
  gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 1));
  gst_object_unref(pad);
}

// A viewer's keyframe request, sent into the payloader, is answered with a keyframe a few frames later
// in every codec, long before the periodic one.
TEST(VideoSource, KeyframeRequestIsAnsweredInEveryCodec) {
  inEveryCodec([](KeyedBranch& b) {
    GstElement* pay = b.element("pay");
    b.play();
    size_t askedAt = 0;
    int answeredAt = -1;
    const auto deadline = steady_clock::now() + 120s;  // a hang's limit only
    // the periodic keyframe comes every 90 frames at 30 fps: asked at frame 15, the answer must be well before
    while (answeredAt < 0 && b.keys.size() < 80 && steady_clock::now() < deadline) {
      b.step();
      for (size_t i = askedAt ? askedAt : b.keys.size(); i < b.keys.size(); i++)
        if (b.keys[i]) answeredAt = int(i);
      if (!askedAt && b.keys.size() >= 15) {
        askedAt = b.keys.size();
        askKeyframe(pay);
      }
    }
    EXPECT_GE(std::count(b.keys.begin(), b.keys.end(), true), 1) << "no first keyframe";
    EXPECT_GE(answeredAt, 0) << "no keyframe after the request (asked at frame " << askedAt << ", " << b.keys.size() << " frames)";
    EXPECT_LE(answeredAt - int(askedAt), 10);
    gst_object_unref(pay);
  });
}

// A keyframe request from before the encoder's first frame (a server asks as soon as a viewer's stream
// is bound) gets a keyframe of its own after that frame: the encoder folds an earlier one into its
// first frame, which the server may let pass before it has seen the layer.
TEST(VideoSource, KeyframeRequestBeforeTheFirstFrameGetsAKeyframeAfterIt) {
  inEveryCodec([](KeyedBranch& b) {
    GstElement* enc = b.element("enc");
    auto count = std::make_shared<std::atomic<uint64_t>>(0);
    countFramesOut(enc, count);
    b.play();
    std::atomic<bool> due{false};
    if (!whenFirstFrameOut(enc, *count, [&due] { due = true; })) askKeyframe(enc);
    const auto deadline = steady_clock::now() + 120s;  // a hang's limit only
    // the periodic keyframe comes after 90 frames
    while (b.keys.size() < 20 && steady_clock::now() < deadline) {
      b.step();
      if (due.exchange(false)) askKeyframe(enc);
    }
    ASSERT_GE(b.keys.size(), 20u);
    EXPECT_TRUE(b.keys[0]) << "the first frame is no keyframe";
    EXPECT_GE(std::count(b.keys.begin() + 1, b.keys.end(), true), 1) << "the request got no keyframe after the first frame";
    gst_object_unref(enc);
  });
}

// A share is mostly a still picture: once it is sharp, the frames after carry only what moved. A rate
// control left free took VP9's quantizer down to 0 on the bits to spare and sharpened the still part
// again in every frame, at several times the bits (and the CPU). Not live: the frames are timed by
// their count, so the encoder's output does not depend on how busy the machine is.
TEST(VideoSource, StillPictureWithAMovingBoxStaysCheap) {
  gst_init(nullptr, nullptr);
  const int w = 640, h = 360, frames = 90;
  for (const VideoCodec codec : {VideoCodec::VP8, VideoCodec::VP9}) {
    SCOPED_TRACE(std::string(codecName(codec)));
    std::string desc = videoBranch(codec, {2'500'000, 30});
    desc.replace(desc.find("is-live=true do-timestamp=true block=false"), 42, "is-live=false do-timestamp=false block=true");
    for (const std::string leaky : {" leaky-type=downstream", " leaky=downstream"})
      for (size_t at; (at = desc.find(leaky)) != std::string::npos;) desc.erase(at, leaky.size());
    GstElement* pipe = gst_parse_launch((desc + " ! appsink name=out sync=false").c_str(), nullptr);
    ASSERT_TRUE(pipe);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, w, "height", G_TYPE_INT, h,
                                        "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(src), caps);
    gst_caps_unref(caps);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    TightI420 still(w, h);
    still.paint(0);
    for (int n = 0; n < frames; n++) {
      TightI420 img = still;
      const int bx = (n * 8) % (w - 64), by = (n * 5) % (h - 64);
      for (int r = by; r < by + 64; r++) std::fill_n(&img.y[size_t(r) * w + size_t(bx)], 64, uint8_t(235));
      std::vector<uint8_t> planes(img.y);
      planes.insert(planes.end(), img.u.begin(), img.u.end());
      planes.insert(planes.end(), img.v.begin(), img.v.end());
      GstBuffer* b = gst_buffer_new_memdup(planes.data(), planes.size());
      GST_BUFFER_PTS(b) = gst_util_uint64_scale(n, GST_SECOND, 30);
      GST_BUFFER_DURATION(b) = GST_SECOND / 30;
      gst_app_src_push_buffer(GST_APP_SRC(src), b);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    // the bytes of the RTP packets of the frames after the first second (past the first keyframe)
    uint64_t bytes = 0;
    int packets = 0;
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
      if (GST_BUFFER_PTS(gst_sample_get_buffer(sample)) >= GST_SECOND) bytes += gst_buffer_get_size(gst_sample_get_buffer(sample));
      packets++;
      gst_sample_unref(sample);
    }
    EXPECT_GT(packets, frames);
    // VP9 44 kbit/s with its quantizer kept at 8 or more, 177 when it fell to 0; VP8 86
    EXPECT_LT(double(bytes) * 8 / 2 / 1000, 120.0) << "kbit/s over the last two seconds";
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(src);
    gst_object_unref(pipe);
  }
}

// What the source hands the encoder, exactly: each row of each plane where the caps say it is, for
// padded rows (1366: luma stride 1368, chroma 684), odd sizes and the even crop H.264 takes.
TEST(VideoSource, PicturePassesThroughRowByRow) {
  gst_init(nullptr, nullptr);
  struct Case { int w, h; bool even; };
  const Case cases[] = {{1366, 768, false}, {1365, 767, false}, {1365, 767, true}, {1280, 1024, false},
                        {1366, 768, true}, {7, 5, false}, {3, 3, false}, {2, 2, true}, {1, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.even ? " even" : ""));
    GstElement* pipe = gst_parse_launch("appsrc name=src format=time is-live=true do-timestamp=true ! appsink name=out sync=false", nullptr);
    ASSERT_TRUE(pipe);
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipe), "src");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
    auto source = std::make_shared<NativeVideoSource>(c.w, c.h, true);
    source->impl()->attach(appsrc, pipe, 0, c.even);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    const TightI420 img = patterned(c.w, c.h, 1);
    source->captureFrame(img.frame());
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 10 * GST_SECOND);
    EXPECT_TRUE(s);
    if (s) {
      const Compared got = compareToPattern(s, 1);
      gst_sample_unref(s);
      ASSERT_TRUE(got.mapped);
      EXPECT_EQ(got.width, c.even ? c.w & ~1 : c.w);
      EXPECT_EQ(got.height, c.even ? c.h & ~1 : c.h);
      EXPECT_EQ(got.y, 0.0) << "first row off: " << got.firstBadRow;
      EXPECT_EQ(got.u, 0.0);
      EXPECT_EQ(got.v, 0.0);
    }
    source->impl()->detach();
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(appsrc);
    gst_object_unref(pipe);
  }
}

// A running track's frame rate cap is raised live: the encoder's output follows within a second.
// Counted after the payloader (decoding too makes a loaded machine the thing measured).
TEST(VideoSource, RaisingTheFrameRateTakesEffectOnARunningTrack) {
  gst_init(nullptr, nullptr);
  const int w = 320, h = 240;
  std::string desc = videoBranch(VideoCodec::VP8, {1'000'000, 5}) + " ! rtpvp8depay ! appsink name=out sync=false";
  GstElement* pipe = gst_parse_launch(desc.c_str(), nullptr);
  ASSERT_TRUE(pipe);
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  auto source = std::make_shared<NativeVideoSource>(w, h, true);
  source->impl()->attach(appsrc, pipe, 5);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  TightI420 img(w, h);
  int n = 0;
  // Frames offered at 60 fps for `secs`; answers how many came out decoded.
  auto run = [&](double secs) {
    int decoded = 0;
    const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(secs));
    auto next = steady_clock::now();
    while (steady_clock::now() < end) {
      img.paint(n++);
      source->captureFrame(img.frame());
      next += 16ms;
      std::this_thread::sleep_until(next);
      while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 0)) {
        decoded++;
        gst_sample_unref(s);
      }
    }
    return decoded;
  };
  run(1.0);  // the encoder starts up
  const int slow = run(2.0);
  source->setMaxFramerate(30);
  EXPECT_DOUBLE_EQ(source->maxFramerate(), 30);
  run(0.5);
  const int fast = run(2.0);
  EXPECT_LE(slow, 14);     // 5 fps
  EXPECT_GE(fast, 28) << "slow " << slow;  // 30 fps asked; well above the old cap even when loaded
  source->impl()->detach();
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(appsrc);
  gst_object_unref(pipe);
}

TEST(VideoRate, LossBasedStepTable) {
  struct Case { uint64_t cur, max; double loss; uint64_t want; };
  const Case cases[] = {
      {2'000'000, 3'000'000, 0.00, 2'100'000},   // clean: +5 %
      {2'900'000, 3'000'000, 0.01, 3'000'000},   // never above the published maximum
      {2'000'000, 3'000'000, 0.05, 2'000'000},   // 2-10 %: hold
      {2'000'000, 3'000'000, 0.10, 2'000'000},
      {2'000'000, 3'000'000, 0.20, 1'800'000},   // 20 % lost: -10 %
      {2'000'000, 3'000'000, 1.00, 1'000'000},   // everything lost: half
      {160'000, 3'000'000, 0.50, kMinVideoBitrate},  // not below the floor
      {100'000, 100'000, 0.50, 100'000},         // a maximum under the floor is kept
  };
  for (const auto& c : cases) EXPECT_EQ(lossBasedBitrate(c.cur, c.max, c.loss), c.want) << c.cur << " " << c.loss;
}

// webrtcbin's statistics of the video pad also hold the audio stream's report; the audio one came last
// in the table and its 0 % hid the viewer's loss from the bitrate step.
TEST(VideoRate, ReportedLossIsThatOfTheTracksOwnStream) {
  gst_init(nullptr, nullptr);
  auto remote = [](guint ssrc, double lost) {
    return gst_structure_new("remote-inbound-rtp", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_REMOTE_INBOUND_RTP,
                             "ssrc", G_TYPE_UINT, ssrc, "fraction-lost", G_TYPE_DOUBLE, lost, nullptr);
  };
  GstStructure* stats = gst_structure_new_empty("application/x-webrtc-stats");
  GstStructure* outbound = gst_structure_new("outbound-rtp", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_OUTBOUND_RTP,
                                             "ssrc", G_TYPE_UINT, 111u, nullptr);
  GstStructure* video = remote(111, 0.25);
  GstStructure* audio = remote(222, 0.0);
  gst_structure_set(stats, "a-outbound", GST_TYPE_STRUCTURE, outbound, "b-video", GST_TYPE_STRUCTURE, video,
                    "c-audio", GST_TYPE_STRUCTURE, audio, nullptr);
  struct Case { std::optional<uint32_t> ssrc; std::optional<double> want; };
  const Case cases[] = {
      {111u, 0.25},          // the track's own stream, though another report comes after it
      {222u, 0.0},
      {333u, std::nullopt},  // no report for the stream yet
      {std::nullopt, 0.25},  // SSRC unknown: the worst report
  };
  for (const auto& c : cases) {
    auto got = reportedLoss(stats, c.ssrc);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << (c.ssrc ? int64_t(*c.ssrc) : -1);
    if (got && c.want) EXPECT_DOUBLE_EQ(*got, *c.want) << (c.ssrc ? int64_t(*c.ssrc) : -1);
  }
  GstStructure* empty = gst_structure_new_empty("application/x-webrtc-stats");
  EXPECT_FALSE(reportedLoss(empty, 111u).has_value());
  gst_structure_free(empty);
  for (GstStructure* x : {outbound, video, audio}) gst_structure_free(x);
  gst_structure_free(stats);
}
