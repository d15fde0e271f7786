#include "screen/audio/echo.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "screen/audio/blocks.h"

namespace qox::screen::audio {

namespace {

// What the module's output lags its input by at 48 kHz (its band split), in frames.
constexpr size_t kModuleDelay = 382;
// How long the processed sound is kept after the module last found echo (10 ms blocks): its finding
// flickers while it converges and on a loaded machine.
constexpr int kEchoHoldBlocks = 150;

}  // namespace

// The 16-bit frame interface of this module version refuses 48 kHz on the reverse side, so
// blocks go through the float interface (planar, -1..1).
//
// While the chat talks the module's suppressor dims the mix even when none of it comes back as
// echo (the wanted sound lost 1-2 dB, up to 15 dB above 8 kHz). So its output is used only while it
// finds echo (and 1.5 s after); otherwise the input goes out as it came, delayed as the
// module delays it, with a crossfade of one block at each change.
struct EchoCanceller::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig config{48000, 2};
  float left[kBlockFrames], right[kBlockFrames];
  float* planes[2] = {left, right};
  std::vector<float> ring[2] = {std::vector<float>(kModuleDelay, 0.f), std::vector<float>(kModuleDelay, 0.f)};
  float in[2][kBlockFrames];
  size_t pos = 0;
  int hold = 0;
  float mix = 0;  // 1 = the module's output, 0 = the delayed input

  void keep_input() {
    std::memcpy(in[0], left, sizeof left);
    std::memcpy(in[1], right, sizeof right);
  }
  void blend(bool echo) {
    hold = echo ? kEchoHoldBlocks : std::max(0, hold - 1);
    const float target = hold > 0 ? 1.f : 0.f, step = (target - mix) / float(kBlockFrames);
    for (size_t i = 0; i < kBlockFrames; ++i) {
      mix += step;
      for (int ch = 0; ch < 2; ++ch) {
        const float delayed = ring[ch][pos];
        ring[ch][pos] = in[ch][i];
        planes[ch][i] = mix * planes[ch][i] + (1 - mix) * delayed;
      }
      pos = (pos + 1) % kModuleDelay;
    }
    mix = target;
  }

  void load(const int16_t* block) {
    for (size_t i = 0; i < kBlockFrames; ++i) {
      left[i] = block[2 * i] / 32768.0f;
      right[i] = block[2 * i + 1] / 32768.0f;
    }
  }
  void store(int16_t* block) const {
    for (size_t i = 0; i < kBlockFrames; ++i) {
      block[2 * i] = to16(left[i]);
      block[2 * i + 1] = to16(right[i]);
    }
  }
  static int16_t to16(float x) {
    float y = x * 32768.0f;
    if (!(y == y)) return 0;
    if (y >= 32767.0f) return 32767;
    if (y <= -32768.0f) return -32768;
    return static_cast<int16_t>(y);
  }
};

std::string apm_error_text(int code) {
  using E = webrtc::AudioProcessing;
  switch (code) {
    case E::kNoError: return "нет ошибки";
    case E::kUnspecifiedError: return "kUnspecifiedError";
    case E::kCreationFailedError: return "kCreationFailedError";
    case E::kUnsupportedComponentError: return "kUnsupportedComponentError";
    case E::kUnsupportedFunctionError: return "kUnsupportedFunctionError";
    case E::kNullPointerError: return "kNullPointerError";
    case E::kBadParameterError: return "kBadParameterError";
    case E::kBadSampleRateError: return "kBadSampleRateError";
    case E::kBadDataLengthError: return "kBadDataLengthError";
    case E::kBadNumberChannelsError: return "kBadNumberChannelsError";
    case E::kFileError: return "kFileError";
    case E::kStreamParameterNotSetError: return "kStreamParameterNotSetError";
    case E::kNotEnabledError: return "kNotEnabledError";
    case E::kBadStreamParameterWarning: return "kBadStreamParameterWarning";
    default: return "код " + std::to_string(code);
  }
}

EchoCanceller::EchoCanceller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EchoCanceller::~EchoCanceller() = default;

std::unique_ptr<EchoCanceller> EchoCanceller::create(std::string& err) {
  webrtc::Config config;
  // Both captures come from the same sink at the same moment, but the echo path inside
  // another program (a re-player, a call app) has an unknown delay: let the module find it.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  auto impl = std::make_unique<Impl>();
  impl->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!impl->apm) {
    err = "AudioProcessing::Create не удался";
    return nullptr;
  }
  auto* apm = impl->apm.get();
  int rc = apm->high_pass_filter()->Enable(false);
  if (rc == 0) rc = apm->gain_control()->Enable(false);
  if (rc == 0) rc = apm->noise_suppression()->Enable(false);
  if (rc == 0) rc = apm->echo_cancellation()->enable_drift_compensation(false);
  if (rc == 0) rc = apm->echo_cancellation()->Enable(true);
  if (rc != 0) {
    err = apm_error_text(rc);
    return nullptr;
  }
  return std::unique_ptr<EchoCanceller>(new EchoCanceller(std::move(impl)));
}

bool EchoCanceller::reverse(int16_t* block, std::string& err) {
  impl_->load(block);
  int rc = impl_->apm->ProcessReverseStream(impl_->planes, impl_->config, impl_->config, impl_->planes);
  if (rc != 0) {
    err = apm_error_text(rc);
    return false;
  }
  return true;
}

bool EchoCanceller::process(int16_t* block, int delay_ms, std::string& err) {
  impl_->load(block);
  impl_->keep_input();
  impl_->apm->set_stream_delay_ms(delay_ms);  // a rejected delay is only a warning
  int rc = impl_->apm->ProcessStream(impl_->planes, impl_->config, impl_->config, impl_->planes);
  if (rc != 0) {
    err = apm_error_text(rc);
    return false;
  }
  impl_->blend(impl_->apm->echo_cancellation()->stream_has_echo());
  impl_->store(block);
  return true;
}

}  // namespace qox::screen::audio
