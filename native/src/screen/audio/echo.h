// The WebRTC audio processing module with echo cancellation only, on 10 ms 48 kHz stereo
// 16-bit blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qox::screen::audio {

class EchoCanceller {
 public:
  static std::unique_ptr<EchoCanceller> create(std::string& err);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // The far end: what the chat itself plays. Errors are the module's text.
  bool reverse(int16_t* block, std::string& err);
  // The near end, processed in place.
  bool process(int16_t* block, int delay_ms, std::string& err);

 private:
  struct Impl;
  explicit EchoCanceller(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The module's error code as text.
std::string apm_error_text(int code);

}  // namespace qox::screen::audio
