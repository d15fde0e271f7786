// Sound of a screen share: every other program's sound mixed, the chat's own sound (the web
// engine's audio process tree) left out, and whatever of it still reaches the mix removed by
// the echo canceller. Pushed as 10 ms frames of 48 kHz stereo 16-bit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qox::screen::audio {

// Where the blocks go (the share's native audio source). Called on the capture thread; returns
// once the frame is taken; false = refused (the block is dropped, the next comes as usual).
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual bool push(const int16_t* interleaved, size_t frames_per_channel) = 0;
};

struct ScreenAudioOptions {
  pid_t self_pid = 0;                               // 0 = this process
  std::string engine_exe_name = "QtWebEngineProcess";
  std::string proc_root = "/proc";
  std::chrono::milliseconds stats_window = std::chrono::seconds(10);
  // Receives each whole line ("[screen/audio] ..."), no line break; empty = standard error.
  std::function<void(const std::string&)> log;
};

// The capture loop; returns when `stop` is set (nullopt) or with the error's text.
std::optional<std::string> run_screen_audio(const std::atomic<bool>& stop, AudioSink& sink,
                                            const ScreenAudioOptions& options = {});

// Thread body: runs the loop and writes "[screen/audio] захват звука не удался: <error>" when it fails.
void screen_audio_thread(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<AudioSink> sink,
                         ScreenAudioOptions options = {});

// Starts the thread. It ends within about 200 ms (plus one pass of processing) after `stop` is set.
std::thread start_screen_audio(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<AudioSink> sink,
                               ScreenAudioOptions options = {});

}  // namespace qox::screen::audio
