#pragma once
// What a published track's source feeds: the appsrc of its encoder branch.
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "room/room.h"

namespace qox::room {

struct SourceSink {
  GstElement* appsrc = nullptr;   // owned reference
  GstElement* pipeline = nullptr;  // owned reference
};

class VideoSourceImpl {
 public:
  VideoSourceImpl(int w, int h, bool sc) : width(w), height(h), screencast(sc) {}
  ~VideoSourceImpl() { detach(); }
  // evenSize: the encoder takes even sizes only (odd frames lose their last column or row).
  // rateInCaps: the caps carry the frame rate cap as the stream's rate (x264 writes it into the
  // stream's timing; without one it counts in nanoseconds and says 1e9 frames a second).
  void attach(GstElement* appsrc, GstElement* pipeline, double maxFps, bool evenSize = false, bool rateInCaps = false);
  void detach();
  // Simulcast: the lower layer's size filter, kept at half the size of the pictures handed over.
  void scaleLowLayer(GstElement* capsfilter);
  // Any size and plane strides; odd sizes carry ceil(w/2) x ceil(h/2) chroma.
  void push(const I420Frame& f);
  // The frame rate cap of a running track (0: none).
  void setMaxFramerate(double maxFps);
  double maxFramerate() const;
  // The size of the frames last handed to the encoder (0×0 before the first).
  std::pair<int, int> sentSize() const;
  const int width, height;
  const bool screencast;

 private:
  void release();
  mutable std::mutex mu;
  SourceSink sink;
  GstElement* lowCaps = nullptr;  // owned reference while attached
  GstVideoInfo info{};  // layout of the caps last set
  bool even = false, rateInCaps = false;
  double fps = 0;  // the cap as asked
  double capsFps = -1;  // the rate the caps last set say (rateInCaps)
  int64_t periodNs = 0, lastNs = 0;  // lastNs: when the next frame is due
  int capsW = 0, capsH = 0;
};

class AudioSourceImpl {
 public:
  AudioSourceImpl(AudioSourceOptions o, int rate, int ch, int q) : options(o), sampleRate(rate), channels(ch), queueMs(q) {}
  ~AudioSourceImpl() { detach(); }
  void attach(GstElement* appsrc, GstElement* pipeline);
  void detach();
  bool push(const int16_t* data, int rate, int ch, size_t n);
  const AudioSourceOptions options;
  const int sampleRate, channels, queueMs;

 private:
  void release();
  std::mutex mu;
  SourceSink sink;
  GstClockTime base = 0;
  uint64_t samples = 0;
};

}  // namespace qox::room
