// Video and audio sources: frames from the caller's thread into the encoder branch's appsrc.
#include "room/sources.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>

#include "room/room_impl.h"

namespace qox::room {

namespace detail {

void ensureGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

}  // namespace detail

void VideoSourceImpl::attach(GstElement* appsrc, GstElement* pipeline, double maxFps, bool evenSize, bool rateInCaps_) {
  std::lock_guard l(mu);
  release();
  sink.appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  sink.pipeline = GST_ELEMENT(gst_object_ref(pipeline));
  fps = maxFps > 0 ? maxFps : 0;
  periodNs = fps > 0 ? int64_t(1e9 / fps) : 0;
  even = evenSize;
  rateInCaps = rateInCaps_;
  capsW = capsH = 0;
  capsFps = -1;
}

void VideoSourceImpl::detach() {
  std::lock_guard l(mu);
  release();
}

void VideoSourceImpl::scaleLowLayer(GstElement* capsfilter) {
  std::lock_guard l(mu);
  if (lowCaps) gst_object_unref(lowCaps);
  lowCaps = GST_ELEMENT(gst_object_ref(capsfilter));
  capsW = capsH = 0;  // set again at the next picture's size
}

void VideoSourceImpl::setMaxFramerate(double maxFps) {
  std::lock_guard l(mu);
  fps = maxFps > 0 ? maxFps : 0;
  periodNs = fps > 0 ? int64_t(1e9 / fps) : 0;
  lastNs = 0;
}

double VideoSourceImpl::maxFramerate() const {
  std::lock_guard l(mu);
  return fps;
}

std::pair<int, int> VideoSourceImpl::sentSize() const {
  std::lock_guard l(mu);
  return {capsW, capsH};
}

void VideoSourceImpl::push(const I420Frame& f) {
  if (f.width <= 0 || f.height <= 0 || !f.y || !f.u || !f.v) return;
  const int srcCw = (f.width + 1) / 2;
  if (f.strideY < f.width || f.strideU < srcCw || f.strideV < srcCw) return;
  std::lock_guard l(mu);
  if (!sink.appsrc) return;
  int64_t now = int64_t(g_get_monotonic_time()) * 1000;
  if (periodNs) {  // frame rate cap, on the average: a frame a little early is let through
    if (lastNs && now < lastNs - periodNs / 4) return;
    lastNs = lastNs ? std::max(lastNs + periodNs, now - periodNs) : now + periodNs;
  }
  // H.264 4:2:0 takes even sizes only: the odd last column or row is left out.
  const int w = even ? f.width & ~1 : f.width, h = even ? f.height & ~1 : f.height;
  if (w <= 0 || h <= 0) return;
  const double rate = rateInCaps ? fps : 0;
  if (w != capsW || h != capsH || rate != capsFps) {
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(w), guint(h));
    // The pictures are BT.601 limited range (the capture's conversion); left to GStreamer, an HD size
    // says BT.709, which H.264 and VP9 then signal to the receiver: green arrived as 0,215,0.
    gst_video_colorimetry_from_string(&info.colorimetry, GST_VIDEO_COLORIMETRY_BT601);
    GstCaps* caps = gst_video_info_to_caps(&info);
    gint num = 0, den = 1;
    if (rate > 0) gst_util_double_to_fraction(rate, &num, &den);
    gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, num, den, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(sink.appsrc), caps);
    gst_caps_unref(caps);
    capsW = w;
    capsH = h;
    capsFps = rate;
    if (lowCaps) {
      // half the picture, even sizes (H.264), at least 2x2
      GstCaps* low = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, std::max(2, (w / 2) & ~1), "height", G_TYPE_INT,
                                         std::max(2, (h / 2) & ~1), nullptr);
      g_object_set(lowCaps, "caps", low, nullptr);
      gst_caps_unref(low);
    }
  }
  // GStreamer's I420 pads each row to 4 bytes and rounds the plane heights up; the encoders read that layout.
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buf);
    return;
  }
  const uint8_t* planes[3] = {f.y, f.u, f.v};
  const int strides[3] = {f.strideY, f.strideU, f.strideV};
  for (int p = 0; p < 3; p++) {
    const int rows = GST_VIDEO_INFO_COMP_HEIGHT(&info, p), bytes = GST_VIDEO_INFO_COMP_WIDTH(&info, p);
    const int dstStride = GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
    uint8_t* d = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
    for (int r = 0; r < rows; r++) {
      std::memcpy(d + size_t(r) * dstStride, planes[p] + size_t(r) * strides[p], size_t(bytes));
      if (dstStride > bytes) std::memset(d + size_t(r) * dstStride + bytes, 0, size_t(dstStride - bytes));
    }
    // the padding only, up to the next plane: clearing the whole frame first cost as much as the copy
    const size_t end = p < 2 ? GST_VIDEO_INFO_PLANE_OFFSET(&info, p + 1) : map.size, used = GST_VIDEO_INFO_PLANE_OFFSET(&info, p) + size_t(rows) * dstStride;
    if (end > used) std::memset(map.data + used, 0, end - used);
  }
  gst_buffer_unmap(buf, &map);
  gst_app_src_push_buffer(GST_APP_SRC(sink.appsrc), buf);
}

void VideoSourceImpl::release() {
  if (lowCaps) gst_object_unref(lowCaps);
  lowCaps = nullptr;
  if (sink.appsrc) gst_object_unref(sink.appsrc);
  if (sink.pipeline) gst_object_unref(sink.pipeline);
  sink = {};
  lastNs = 0;
}

void AudioSourceImpl::attach(GstElement* appsrc, GstElement* pipeline) {
  std::lock_guard l(mu);
  release();
  sink.appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  sink.pipeline = GST_ELEMENT(gst_object_ref(pipeline));
}

void AudioSourceImpl::detach() {
  std::lock_guard l(mu);
  release();
}

namespace {
// How far the sample count may run from the pipeline's clock: behind it (the feeder stalled) the count
// starts again; ahead of it (a stall's backlog arriving at once) the surplus is dropped.
constexpr GstClockTime kMaxBehind = 200 * GST_MSECOND, kMaxAhead = 60 * GST_MSECOND;
}  // namespace

bool AudioSourceImpl::push(const int16_t* data, int rate, int ch, size_t n) {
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
  if (samples == 0 || running > pts + kMaxBehind) {
    base = running;  // first buffer, or the feeder stalled: restart the count
    samples = 0;
    pts = running;
  } else if (pts > running + kMaxAhead) {
    // What piled up during a stall, handed over at once: sound that can no longer be played in time.
    // Stamped ahead of the clock it would wait in the branch, whose leaky queue then throws away live
    // sound for good; stamped over again it would overlap what was sent.
    return false;
  }
  GstBuffer* buf = gst_buffer_new_memdup(data, n * ch * sizeof(int16_t));
  GST_BUFFER_PTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(n, GST_SECOND, sampleRate);
  samples += n;
  gst_app_src_push_buffer(GST_APP_SRC(sink.appsrc), buf);
  return true;
}

void AudioSourceImpl::release() {
  if (sink.appsrc) gst_object_unref(sink.appsrc);
  if (sink.pipeline) gst_object_unref(sink.pipeline);
  sink = {};
  samples = 0;
}

NativeVideoSource::NativeVideoSource(int w, int h, bool sc) : impl_(std::make_shared<VideoSourceImpl>(w, h, sc)) {}
NativeVideoSource::~NativeVideoSource() = default;
void NativeVideoSource::captureFrame(const I420Frame& f) { impl_->push(f); }
void NativeVideoSource::setMaxFramerate(double fps) { impl_->setMaxFramerate(fps); }
double NativeVideoSource::maxFramerate() const { return impl_->maxFramerate(); }
int NativeVideoSource::width() const { return impl_->width; }
int NativeVideoSource::height() const { return impl_->height; }
bool NativeVideoSource::screencast() const { return impl_->screencast; }

NativeAudioSource::NativeAudioSource(AudioSourceOptions o, int rate, int ch, int q)
    : impl_(std::make_shared<AudioSourceImpl>(o, rate, ch, q)) {}
NativeAudioSource::~NativeAudioSource() = default;
bool NativeAudioSource::captureFrame(const int16_t* d, int rate, int ch, size_t n) { return impl_->push(d, rate, ch, n); }
int NativeAudioSource::sampleRate() const { return impl_->sampleRate; }
int NativeAudioSource::channels() const { return impl_->channels; }

}  // namespace qox::room
