// PulseAudio client on its own threaded main loop: sink-input listing and change events, and
// record streams that follow one sink input each (48 kHz stereo float).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

namespace qox::platform::pulse {

inline constexpr int kRate = 48000;
inline constexpr int kChannels = 2;

struct SinkInput {
  uint32_t index = 0;
  uint32_t sink = 0;
  std::optional<pid_t> pid;  // application.process.id as the client reported it
  std::string name;          // application.name or media.name, for the log
};

// A wake-up shared by the main loop's callbacks and the thread that consumes their data.
class Waker {
 public:
  void notify();
  // Waits until notified or the time is up; true when notified. Clears the notification.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class Client;

// Records the sound of one sink input from its sink's monitor source.
class MonitorStream {
 public:
  ~MonitorStream();
  MonitorStream(const MonitorStream&) = delete;
  MonitorStream& operator=(const MonitorStream&) = delete;

  // Appends every interleaved float sample received since the last call; holes reported by
  // the server come as zeros.
  void take(std::vector<float>& out);
  // The stream failed or ended (the sink input went away or moved).
  bool ended() const;
  uint32_t sink_input() const { return sink_input_; }

 private:
  friend class Client;
  MonitorStream(Client& c, uint32_t sink_input, bool discard)
      : client_(c), sink_input_(sink_input), discard_(discard) {}
  static void on_read(pa_stream* s, size_t n, void* self);
  static void on_state(pa_stream* s, void* self);

  Client& client_;
  uint32_t sink_input_;
  bool discard_;
  pa_stream* stream_ = nullptr;
  std::vector<float> pending_;  // guarded by the main loop lock
  std::atomic<bool> ended_{false};
};

class Client {
 public:
  // Connects to the default server (PULSE_SERVER or the user's). Errors come back in `err`;
  // `timeout_ms` bounds the wait for the server's answer.
  static std::unique_ptr<Client> connect(const std::string& app_name, int timeout_ms,
                                         std::shared_ptr<Waker> waker, std::string& err,
                                         bool* timed_out = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False once the connection has failed or was closed by the server.
  bool alive() const;
  std::string last_error() const;

  std::optional<std::vector<SinkInput>> sink_inputs(std::string& err);
  // Every sink with its monitor source name.
  std::optional<std::vector<std::pair<uint32_t, std::string>>> sinks(std::string& err);
  // The monitor source name of a sink.
  std::optional<std::string> monitor_source(uint32_t sink, std::string& err);
  // Marks `changed` and wakes the waker on every sink-input event.
  bool subscribe_sink_inputs(std::atomic<bool>& changed, std::string& err);
  // A low-latency record stream of one sink input only.
  std::unique_ptr<MonitorStream> open_monitor(uint32_t sink_input, const std::string& source,
                                              std::string& err);
  // A low-latency reader of the whole monitor whose data is dropped: with one attached, new
  // per-input streams get data at once instead of after 1-2 s.
  std::unique_ptr<MonitorStream> open_keeper(const std::string& source, std::string& err);

 private:
  friend class MonitorStream;
  Client() = default;
  bool wait_op(pa_operation* op, std::string& err);
  std::unique_ptr<MonitorStream> open_stream(std::optional<uint32_t> sink_input,
                                             const std::string& source, std::string& err);
  void notify_changed();
  static void on_state(pa_context*, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::shared_ptr<Waker> waker_;
  std::atomic<bool>* changed_ = nullptr;
  int timeout_ms_ = 10000;
};

}  // namespace qox::platform::pulse
