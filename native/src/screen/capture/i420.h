#pragma once
// An I420 frame: Y plane of stride width, U and V of ceil(w/2) x ceil(h/2), one allocation.
#include <cstdint>
#include <vector>

namespace qox::screen::capture {

class I420Buffer {
 public:
  I420Buffer() = default;
  I420Buffer(int width, int height)
      : w_(width), h_(height), cw_((width + 1) / 2), ch_((height + 1) / 2),
        data_(size_t(width) * height + 2 * size_t(cw_) * ch_) {}
  int width() const { return w_; }
  int height() const { return h_; }
  int stride_y() const { return w_; }
  int stride_u() const { return cw_; }
  int stride_v() const { return cw_; }
  int chroma_width() const { return cw_; }
  int chroma_height() const { return ch_; }
  size_t size_y() const { return size_t(w_) * h_; }
  size_t size_uv() const { return size_t(cw_) * ch_; }
  uint8_t* y() { return data_.data(); }
  uint8_t* u() { return data_.data() + size_y(); }
  uint8_t* v() { return data_.data() + size_y() + size_uv(); }
  const uint8_t* y() const { return data_.data(); }
  const uint8_t* u() const { return data_.data() + size_y(); }
  const uint8_t* v() const { return data_.data() + size_y() + size_uv(); }

 private:
  int w_ = 0, h_ = 0, cw_ = 0, ch_ = 0;
  std::vector<uint8_t> data_;
};

// Where the frames go: the native video source of the published "screen" track.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  // timestamp_us 0: the sink stamps the frame with the current time.
  virtual void push(I420Buffer frame, int64_t timestamp_us) = 0;
};

}  // namespace qox::screen::capture
