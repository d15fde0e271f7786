// Feeds the capture into the room client's native audio source (captureFrame(data, rate,
// channels, samples_per_channel)). A template so this library does not link the media stack.
#pragma once

#include <memory>

#include "screen/audio/screen_audio.h"

namespace qox::screen::audio {

template <class Source>
class SourceSink : public AudioSink {
 public:
  explicit SourceSink(std::shared_ptr<Source> source) : source_(std::move(source)) {}
  bool push(const int16_t* interleaved, size_t frames_per_channel) override {
    return source_->captureFrame(interleaved, 48000, 2, frames_per_channel);
  }

 private:
  std::shared_ptr<Source> source_;
};

}  // namespace qox::screen::audio
