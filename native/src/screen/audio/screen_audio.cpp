/*
 * Records the sink inputs of a PulseAudio server through one monitor stream each and pushes their
 * mix to an audio sink. Streams from the chosen process tree go to a reference mixer, the others
 * to the main mixer. One loop reopens streams after changes, drains them into the mixers, then
 * feeds reference and main blocks through the echo canceller. If cancellation cannot start or
 * fails midway, capture goes on without it; a lost connection or a failed stream listing ends the
 * run with an error text.
 */
#include "screen/audio/screen_audio.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "platform/proc/proc.h"
#include "platform/pulse/pulse.h"
#include "screen/audio/blocks.h"
#include "screen/audio/echo.h"

namespace qox::screen::audio {
namespace pulse = qox::platform::pulse;
namespace proc = qox::platform::proc;

namespace {

constexpr const char* kPrefix = "[screen/audio] ";
constexpr auto kWait = std::chrono::milliseconds(200);
constexpr int kConnectTimeoutMs = 10000;
constexpr int kMaxReopen = 3;

// The reference flag selects the mixer that holds this stream's samples, so draining and removal
// must both go by it.
struct Tracked {
  std::unique_ptr<pulse::MonitorStream> stream;
  bool reference = false;
};

// Keeps references to the stop flag, sink and options, which must therefore outlive it. changed_
// starts as true, so the first pass of the loop opens the streams that already exist.
class Capture {
 public:
  Capture(const std::atomic<bool>& stop, AudioSink& sink, const ScreenAudioOptions& o)
      : stop_(stop), sink_(sink), o_(o), stats_(o.stats_window) {
    self_ = o.self_pid ? o.self_pid : getpid();
  }

  ~Capture() {
    // Streams and keepers go before the client that owns their main loop.
    tracked_.clear();
    keepers_.clear();
    client_.reset();
  }

  std::optional<std::string> run();

 private:
  void log(const std::string& text) {
    std::string line = kPrefix + text;
    if (o_.log) o_.log(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::optional<std::string> resync();
  std::optional<std::string> source_of(uint32_t sink, std::string& out);
  // Nothing in the loop turns cancellation back on, so one failure lasts for the rest of the run.
  // with_reference_ stays set: our own streams keep going to the reference mixer, where their
  // blocks are dropped, and do not enter the main mix.
  void apm_failed(const std::string& err) {
    log("APM отказал (" + err + "), дальше без вычитания эха");
    aec_active_ = false;
  }
  void drain();
  void process_blocks();

  const std::atomic<bool>& stop_;
  AudioSink& sink_;
  const ScreenAudioOptions& o_;
  pid_t self_ = 0;
  std::shared_ptr<pulse::Waker> waker_ = std::make_shared<pulse::Waker>();
  std::unique_ptr<pulse::Client> client_;
  std::atomic<bool> changed_{true};
  proc::Target target_;
  bool with_reference_ = false;
  std::unique_ptr<EchoCanceller> echo_;
  bool aec_active_ = false;
  std::map<uint32_t, Tracked> tracked_;
  std::set<uint32_t> ignored_;  // our own tree's streams when there is no reference
  std::map<uint32_t, int> failures_;  // ended monitor streams per sink input
  std::map<uint32_t, std::string> sources_;  // sink -> its monitor source
  std::map<uint32_t, std::unique_ptr<pulse::MonitorStream>> keepers_;  // per sink
  Mixer main_, ref_;
  std::vector<float> main_buf_, ref_buf_, scratch_;
  AudioStats stats_;
};

// The cached name is used only while the sink has a keeper; otherwise the server is asked again
// and a keeper is tried once more. A keeper that cannot be opened is not an error, since the
// source name is all the caller needs.
std::optional<std::string> Capture::source_of(uint32_t sink, std::string& out) {
  if (auto it = sources_.find(sink); it != sources_.end() && keepers_.count(sink)) {
    out = it->second;
    return std::nullopt;
  }
  std::string err;
  auto src = client_->monitor_source(sink, err);
  if (!src) return err;
  sources_[sink] = *src;
  out = *src;
  auto k = keepers_.find(sink);
  if (k == keepers_.end() || k->second->ended()) {
    if (auto keeper = client_->open_keeper(*src, err)) keepers_[sink] = std::move(keeper);
  }
  return std::nullopt;
}

std::optional<std::string> Capture::resync() {
  std::string err;
  auto inputs = client_->sink_inputs(err);
  if (!inputs) return err;
  std::set<uint32_t> present;
  for (auto& in : *inputs) present.insert(in.index);
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    if (!present.count(it->first) || it->second.stream->ended()) {
      (it->second.reference ? ref_ : main_).remove(it->first);
      it = tracked_.erase(it);
    } else {
      ++it;
    }
  }
  // Forgetting inputs that are gone lets an index that appears again start afresh, with no old ban
  // or failure count.
  for (auto it = ignored_.begin(); it != ignored_.end();)
    it = present.count(*it) ? std::next(it) : ignored_.erase(it);
  for (auto it = failures_.begin(); it != failures_.end();)
    it = present.count(it->first) ? std::next(it) : failures_.erase(it);

  for (auto& in : *inputs) {
    if (tracked_.count(in.index) || ignored_.count(in.index)) continue;
    // An input without a pid counts as foreign and is mixed in.
    bool ours = in.pid && proc::in_tree(*in.pid, target_.pid, o_.proc_root);
    if (ours && !with_reference_) {
      ignored_.insert(in.index);
      continue;
    }
    std::string source;
    if (auto e = source_of(in.sink, source)) {
      log("поток «" + in.name + "» не записывается: " + *e);
      ignored_.insert(in.index);
      continue;
    }
    auto stream = client_->open_monitor(in.index, source, err);
    if (!stream) {
      log(std::string(ours ? "опорный захват не поднялся, эхо не вычитается: "
                           : "поток «" + in.name + "» не записывается: ") + err);
      // Ignoring the input stops later resyncs from retrying it and logging the same failure
      // again; the entry lasts until the input disappears.
      ignored_.insert(in.index);
      continue;
    }
    tracked_[in.index] = Tracked{std::move(stream), ours};
  }
  return std::nullopt;
}

void Capture::drain() {
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    auto& t = it->second;
    // Samples are taken before the end check. track() creates the queue on first use, so even a
    // stream with no data yet takes part in the mixer's wait.
    t.stream->take((t.reference ? ref_ : main_).track(it->first));
    if (t.stream->ended()) {
      // The input went away or moved to another sink: look again. A stream that keeps
      // failing on the same input is given up rather than reopened in a tight loop.
      (t.reference ? ref_ : main_).remove(it->first);
      // With kMaxReopen at 3, the first three ends on an input request a resync, and the fourth
      // puts it on the ignored list.
      if (++failures_[it->first] <= kMaxReopen) changed_ = true;
      else ignored_.insert(it->first);
      it = tracked_.erase(it);
    } else {
      ++it;
    }
  }
}

// Reference and main blocks go in turn, so the canceller sees the far end just ahead of the
// near end it belongs to rather than in bursts.
void Capture::process_blocks() {
  int16_t block[kBlockSamples];
  std::string err;
  // Each pass handles at most one reference and one main block, and the loop ends when neither
  // mixer has one ready.
  for (;;) {
    bool more = false;
    if (ref_buf_.size() < kBlockSamples && ref_.next_block(scratch_))
      ref_buf_.insert(ref_buf_.end(), scratch_.begin(), scratch_.end());
    if (ref_buf_.size() >= kBlockSamples) {
      more = true;
      convert_block(ref_buf_, block);
      if (aec_active_) {  // without cancellation the reference is dropped
        if (echo_->reverse(block, err)) stats_.add_reference(block);
        else apm_failed(err);
      }
    }
    if (main_buf_.size() < kBlockSamples && main_.next_block(scratch_))
      main_buf_.insert(main_buf_.end(), scratch_.begin(), scratch_.end());
    if (main_buf_.size() >= kBlockSamples) {
      more = true;
      convert_block(main_buf_, block);
      stats_.add_input(block);
      // The canceller writes the block only on success, so after a failure the unprocessed input
      // is still intact and is pushed as it is.
      if (aec_active_ && !echo_->process(block, 0, err)) apm_failed(err);
      sink_.push(block, kBlockFrames);  // a refused frame is simply not resent
      stats_.add_output(block);
      if (auto line = stats_.on_main_block(std::chrono::steady_clock::now(), aec_active_))
        o_.log ? o_.log(*line) : (void)std::fprintf(stderr, "%s\n", line->c_str());
    }
    if (!more) break;
  }
}

std::optional<std::string> Capture::run() {
  std::string err;
  bool timed_out = false;
  client_ = pulse::Client::connect("Qox screen audio", kConnectTimeoutMs, waker_, err, &timed_out);
  if (!client_) return timed_out ? std::string("активация loopback не ответила за 10 с") : err;
  // Subscribing before the first listing means that an input appearing in between still raises
  // changed_.
  if (!client_->subscribe_sink_inputs(changed_, err)) return "подписка на потоки PulseAudio: " + err;
  // Low-latency readers on every monitor first: the sinks drop to short periods, so the
  // per-stream monitors opened later get data at once (else only after 1-2 s).
  if (auto sinks = client_->sinks(err)) {
    for (auto& [index, source] : *sinks) {
      sources_[index] = source;
      if (auto keeper = client_->open_keeper(source, err)) keepers_[index] = std::move(keeper);
    }
  }
  auto inputs = client_->sink_inputs(err);
  if (!inputs) return "список потоков PulseAudio: " + err;

  std::vector<pid_t> owners;
  for (auto& in : *inputs)
    if (in.pid) owners.push_back(*in.pid);
  // The target is chosen once per run, so later resyncs compare new inputs against this same
  // process tree.
  target_ = proc::choose_target(self_, proc::snapshot(o_.proc_root), owners, o_.engine_exe_name);
  with_reference_ = target_.engine_found;
  if (!with_reference_) log("процесс webview не найден, эхо не вычитается");
  if (with_reference_) {
    echo_ = EchoCanceller::create(err);
    if (!echo_) {
      log("опорный захват не поднялся, эхо не вычитается: " + err);
      // Clearing this before the first resync makes our own streams ignored rather than recorded
      // as a reference that nobody uses.
      with_reference_ = false;
    }
  }
  aec_active_ = with_reference_;
  log(std::string("захват пошёл: ") + (with_reference_ ? "микс + AEC" : "микс без AEC"));

  while (!stop_.load()) {
    // The flag is cleared before the resync, so a change that arrives during the listing stays set
    // for the next pass.
    if (changed_.exchange(false)) {
      if (auto e = resync()) return "список потоков PulseAudio: " + *e;
    }
    waker_->wait_for(kWait);
    // Checked again after the wait, so a stop request does not cost another round of draining and
    // pushing.
    if (stop_.load()) break;
    if (!client_->alive()) return "соединение с PulseAudio оборвалось: " + client_->last_error();
    drain();
    process_blocks();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> run_screen_audio(const std::atomic<bool>& stop, AudioSink& sink,
                                            const ScreenAudioOptions& options) {
  Capture c(stop, sink, options);
  return c.run();
}

void screen_audio_thread(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<AudioSink> sink,
                         ScreenAudioOptions options) {
  // Both pointers are dereferenced unchecked and must not be null. Being shared and held by value,
  // they keep the flag and sink alive for the whole run.
  if (auto err = run_screen_audio(*stop, *sink, options)) {
    std::string line = std::string(kPrefix) + "захват звука не удался: " + *err;
    if (options.log) options.log(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// The caller must join or detach the returned thread, because destroying a joinable std::thread
// terminates the program.
std::thread start_screen_audio(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<AudioSink> sink,
                               ScreenAudioOptions options) {
  return std::thread(screen_audio_thread, std::move(stop), std::move(sink), std::move(options));
}

}  // namespace qox::screen::audio
