/*
 * Records sound from a PulseAudio server and lists its outputs and playing streams. Client owns a
 * threaded main loop and one context; library callbacks run on the loop's thread with its lock
 * held, and other threads take the same lock before they touch the context, a stream or pending
 * samples. Queries start an operation and poll it in wait_op until a deadline. Captured samples
 * gather in a MonitorStream until take fetches them, and the shared Waker tells the consumer when
 * to look. Streams must be destroyed before their Client, because their destructor locks its loop.
 */
#include "platform/pulse/pulse.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <thread>

namespace qox::platform::pulse {
namespace {

// Holds the main loop lock for a scope.
class LoopLock {
 public:
  // Not for use inside a callback: the loop's thread already holds the lock there, and the library
  // forbids taking it from that thread.
  explicit LoopLock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(l_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* l_;
};

// Counts single floats and not frames, hence the factor kChannels.
constexpr size_t kMaxPendingSamples = static_cast<size_t>(kRate) * kChannels * 2;  // 2 s

}  // namespace

// The flag remembers a notification that arrives while nobody waits, so the next wait_for returns
// at once. Several notifications before a wait merge into one, so the woken thread must check
// everything it is interested in.
void Waker::notify() {
  {
    std::lock_guard<std::mutex> g(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Waker::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  bool got = cv_.wait_for(g, timeout, [&] { return pending_; });
  // Cleared under the same lock that notify takes, so a later notification is kept for the next
  // wait.
  pending_ = false;
  return got;
}

// ---- MonitorStream ----

MonitorStream::~MonitorStream() {
  if (!stream_) return;
  LoopLock lock(client_.loop_);
  // Callbacks hold a raw pointer to this object. Clearing them under the loop lock means none is
  // running now and none can start later with a dangling pointer.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  auto st = pa_stream_get_state(stream_);
  // Only a stream that is connecting or connected can be disconnected; one that open_stream gave
  // up on earlier just loses its reference.
  if (st == PA_STREAM_CREATING || st == PA_STREAM_READY) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

// Runs on the loop's thread with the lock held, which is what guards pending_ against take. It
// drains all that is readable, and a discarding stream drops its data without storing it or waking
// anyone.
void MonitorStream::on_read(pa_stream* s, size_t, void* self) {
  auto* m = static_cast<MonitorStream*>(self);
  bool got = false;
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t n = 0;
    // An error reported by pa_stream_readable_size is the largest size_t and so passes the loop
    // condition; the failing peek then ends the loop.
    if (pa_stream_peek(s, &data, &n) < 0) break;
    // Nothing was peeked, so there is nothing to drop either.
    if (n == 0) break;
    if (!m->discard_) {
      // n is in bytes: 3840 bytes are 960 floats, or 480 stereo frames. This holds because
      // open_stream asks for 32-bit float samples.
      size_t count = n / sizeof(float);
      if (data) {
        auto* f = static_cast<const float*>(data);
        m->pending_.insert(m->pending_.end(), f, f + count);
      } else {
        m->pending_.insert(m->pending_.end(), count, 0.0f);  // a hole: silence keeps the rhythm
      }
      got = true;
    }
    // Each successful peek, a hole included, needs its drop, or the next peek would return the
    // same fragment.
    pa_stream_drop(s);
  }
  if (m->pending_.size() > kMaxPendingSamples) {
    // Nobody is reading: keep the newest data, aligned to whole frames.
    size_t cut = (m->pending_.size() - kMaxPendingSamples) & ~size_t{1};
    // Removes from the front in whole left-right pairs: with 5 samples too many, 4 go and one
    // stays over the limit. An odd cut would swap the channels from then on.
    m->pending_.erase(m->pending_.begin(), m->pending_.begin() + static_cast<long>(cut));
  }
  if (got && m->client_.waker_) m->client_.waker_->notify();
}

void MonitorStream::on_state(pa_stream* s, void* self) {
  auto* m = static_cast<MonitorStream*>(self);
  auto st = pa_stream_get_state(s);
  if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
    // Set before the notification, so a consumer that wakes and asks ended() finds the reason.
    m->ended_ = true;
    if (m->client_.waker_) m->client_.waker_->notify();
  }
}

// Appends to out without clearing it, so the caller can gather several rounds in one buffer. The
// lock keeps on_read from adding samples between the copy and the clear, which would lose them.
void MonitorStream::take(std::vector<float>& out) {
  LoopLock lock(client_.loop_);
  out.insert(out.end(), pending_.begin(), pending_.end());
  pending_.clear();
}

bool MonitorStream::ended() const { return ended_; }

// ---- Client ----

void Client::on_state(pa_context*, void* self) {
  auto* c = static_cast<Client*>(self);
  pa_threaded_mainloop_signal(c->loop_, 0);
  // A lost connection also arrives here, so the consumer wakes and can find out through alive().
  if (c->waker_) c->waker_->notify();
}

void Client::notify_changed() {
  // The flag goes up before the wake-up, so the woken thread does not miss the change.
  if (changed_) changed_->store(true);
  if (waker_) waker_->notify();
}

// Builds the client step by step. On an early return the unique_ptr destroys whatever exists so
// far, which is why ~Client copes with missing parts. On failure err holds the text, and timed_out
// is true only when the deadline passed, not when the server refused.
std::unique_ptr<Client> Client::connect(const std::string& app_name, int timeout_ms,
                                        std::shared_ptr<Waker> waker, std::string& err,
                                        bool* timed_out) {
  if (timed_out) *timed_out = false;
  std::unique_ptr<Client> c(new Client);
  c->waker_ = std::move(waker);
  c->timeout_ms_ = timeout_ms;
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) {
    err = "pa_threaded_mainloop_new не удался";
    return nullptr;
  }
  c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), app_name.c_str());
  if (!c->ctx_) {
    err = "pa_context_new не удался";
    return nullptr;
  }
  // The callback and the connection are set up before the loop's thread starts, so no lock is
  // needed yet.
  pa_context_set_state_callback(c->ctx_, &Client::on_state, c.get());
  // The flag keeps the library from starting a server when none is running.
  if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    err = std::string("подключение к PulseAudio: ") + pa_strerror(pa_context_errno(c->ctx_));
    return nullptr;
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    err = "поток PulseAudio не запустился";
    return nullptr;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pa_threaded_mainloop_lock(c->loop_);
  for (;;) {
    auto st = pa_context_get_state(c->ctx_);
    // The state is tested before the deadline, so a connection that becomes ready during the last
    // sleep still counts, and even a timeout of 0 gets one look.
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) {
      err = std::string("подключение к PulseAudio: ") + pa_strerror(pa_context_errno(c->ctx_));
      // Unlocked by hand before returning, because ~Client takes the lock itself and must stop the
      // loop without holding it.
      pa_threaded_mainloop_unlock(c->loop_);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      err = "PulseAudio не ответил";
      if (timed_out) *timed_out = true;
      pa_threaded_mainloop_unlock(c->loop_);
      return nullptr;
    }
    // The loop's thread needs the lock to advance the connection; sleeping while holding it would
    // keep the state from changing.
    pa_threaded_mainloop_unlock(c->loop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(c->loop_);
  }
  pa_threaded_mainloop_unlock(c->loop_);
  return c;
}

Client::~Client() {
  if (loop_) {
    if (ctx_) {
      {
        LoopLock lock(loop_);
        // Both callbacks carry a pointer to this Client, so they go before the disconnect, which
        // would otherwise report a state change to an object being destroyed.
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
      }
    }
    // Stopping waits for the loop's thread to end. It has to come after the block above has
    // released the lock, or that thread could not finish.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  } else if (ctx_) {
    pa_context_unref(ctx_);
  }
}

bool Client::alive() const {
  LoopLock lock(loop_);
  return PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_));
}

std::string Client::last_error() const {
  LoopLock lock(loop_);
  return pa_strerror(pa_context_errno(ctx_));
}

// Called with the loop locked. Polls so that a server that stops answering cannot hang us;
// on a time-out the operation is cancelled, so its callback never touches our stack again.
bool Client::wait_op(pa_operation* op, std::string& err) {
  // The library returns no operation when the request could not even be sent, for example on a
  // lost connection.
  if (!op) {
    err = pa_strerror(pa_context_errno(ctx_));
    return false;
  }
  // Each operation gets the full timeout_ms_ afresh, so a sequence of queries can take a multiple
  // of it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (std::chrono::steady_clock::now() >= deadline || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
      err = PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) ? "PulseAudio не ответил"
                                                           : pa_strerror(pa_context_errno(ctx_));
      return false;
    }
    // The reply callback runs on the loop's thread and can fill the caller's result only while the
    // lock is free.
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    pa_threaded_mainloop_lock(loop_);
  }
  // An operation may also have been cancelled, as happens when the context goes down; that counts
  // as failure.
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  if (!done) err = pa_strerror(pa_context_errno(ctx_));
  return done;
}

// The callback runs once per stream and once more with eol set, where i carries no data. It writes
// straight into out on this stack frame, which stays valid because wait_op does not return while
// the operation can still call back.
std::optional<std::vector<SinkInput>> Client::sink_inputs(std::string& err) {
  std::vector<SinkInput> out;
  auto cb = [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
    if (eol || !i) return;
    auto* v = static_cast<std::vector<SinkInput>*>(ud);
    SinkInput s;
    s.index = i->index;
    s.sink = i->sink;
    if (const char* p = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
      char* end = nullptr;
      long pid = std::strtol(p, &end, 10);
      // The property is text supplied by the client program. Unless all of it is a positive
      // number, pid keeps its default: "123" is taken, "12x" is not.
      if (end != p && *end == '\0' && pid > 0) s.pid = static_cast<pid_t>(pid);
    }
    const char* name = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_NAME);
    // A stream without an application name falls back to its own name, and s.name keeps its
    // default if that is missing too.
    if (!name) name = i->name;
    if (name) s.name = name;
    v->push_back(std::move(s));
  };
  LoopLock lock(loop_);
  if (!wait_op(pa_context_get_sink_input_info_list(ctx_, cb, &out), err)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::pair<uint32_t, std::string>>> Client::sinks(std::string& err) {
  std::vector<std::pair<uint32_t, std::string>> out;
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
    // Outputs without a monitor source are left out, so each returned pair has a source name to
    // record from.
    if (eol || !i || !i->monitor_source_name) return;
    static_cast<std::vector<std::pair<uint32_t, std::string>>*>(ud)->emplace_back(i->index, i->monitor_source_name);
  };
  LoopLock lock(loop_);
  if (!wait_op(pa_context_get_sink_info_list(ctx_, cb, &out), err)) return std::nullopt;
  return out;
}

std::optional<std::string> Client::monitor_source(uint32_t sink, std::string& err) {
  std::optional<std::string> out;
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
    if (eol || !i || !i->monitor_source_name) return;
    *static_cast<std::optional<std::string>*>(ud) = i->monitor_source_name;
  };
  LoopLock lock(loop_);
  if (!wait_op(pa_context_get_sink_info_by_index(ctx_, sink, cb, &out), err)) return std::nullopt;
  // The query can finish normally without storing a name, so this case needs its own error text.
  if (!out) err = "у устройства вывода нет монитора";
  return out;
}

// The client keeps only the address of changed, so the flag must outlive the client. Events of all
// kinds just raise it; the reader has to lower it and query the streams again.
bool Client::subscribe_sink_inputs(std::atomic<bool>& changed, std::string& err) {
  LoopLock lock(loop_);
  // Set before the subscription is requested, so the first event already finds its flag.
  changed_ = &changed;
  pa_context_set_subscribe_callback(
      ctx_, [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
        static_cast<Client*>(self)->notify_changed();
      },
      this);
  return wait_op(pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr), err);
}

// Captures one playing stream only. source should be the monitor of the output which that stream
// plays on, as sinks or monitor_source returns it.
std::unique_ptr<MonitorStream> Client::open_monitor(uint32_t sink_input, const std::string& source,
                                                    std::string& err) {
  return open_stream(sink_input, source, err);
}

std::unique_ptr<MonitorStream> Client::open_keeper(const std::string& source, std::string& err) {
  return open_stream(std::nullopt, source, err);
}

// Returns once the connection is requested, without waiting for the stream to become ready. A
// failure after that shows up in MonitorStream::on_state and through ended().
std::unique_ptr<MonitorStream> Client::open_stream(std::optional<uint32_t> sink_input,
                                                   const std::string& source, std::string& err) {
  // on_read treats the bytes as floats and trims them in pairs, so a change of format or channel
  // count has to be made there too.
  pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(kRate), static_cast<uint8_t>(kChannels)};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  std::unique_ptr<MonitorStream> m(new MonitorStream(*this, sink_input.value_or(PA_INVALID_INDEX),
                                                     !sink_input.has_value()));
  // Declared after m, so an early return releases the lock first and the destructor of m then
  // takes it again.
  LoopLock lock(loop_);
  m->stream_ = pa_stream_new(ctx_, sink_input ? "qox screen audio" : "qox monitor keeper", &ss, &map);
  if (!m->stream_) {
    err = std::string("pa_stream_new: ") + pa_strerror(pa_context_errno(ctx_));
    return nullptr;
  }
  if (sink_input && pa_stream_set_monitor_stream(m->stream_, *sink_input) < 0) {
    err = std::string("pa_stream_set_monitor_stream: ") + pa_strerror(pa_context_errno(ctx_));
    return nullptr;  // the destructor releases the stream
  }
  // Callbacks are in place before connecting, so no data or state change slips by. They keep the
  // address of the object itself, which stays the same when the unique_ptr is handed on.
  pa_stream_set_read_callback(m->stream_, &MonitorStream::on_read, m.get());
  pa_stream_set_state_callback(m->stream_, &MonitorStream::on_state, m.get());
  pa_buffer_attr attr;
  // All bits set is the library's value for "let the server choose"; only fragsize is then given a
  // size of its own.
  std::memset(&attr, 0xff, sizeof attr);
  // A 10 ms fragment: without it the server picks a fragment of about 2 s.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &ss));
  // The first flag has the source's latency adjusted to the fragment size; the second forbids
  // moving the recording to another source, which would deliver some other output's sound.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(m->stream_, source.c_str(), &attr, flags) < 0) {
    err = std::string("pa_stream_connect_record: ") + pa_strerror(pa_context_errno(ctx_));
    return nullptr;
  }
  return m;
}

}  // namespace qox::platform::pulse
