/*
 * Shows and hides an outline around one monitor through a detached thread that runs the overlay
 * window. The first highlight_show starts the thread and waits for its promise; once the window is
 * published in Overlay, later calls only queue a message and wake the thread. When the window's
 * wait returns false, the thread withdraws the window and the next show starts a new thread. Lock
 * order is requests before state; the thread takes only state.
 */
#include "screen/highlight/highlight.h"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "screen/monitors/monitors.h"

namespace qox::screen::highlight {
namespace {

// Bounded: a thread stuck in its display connection must not block every later share.
constexpr auto kReadyWait = std::chrono::seconds(2);

struct Message {
  bool show;
  uint64_t id;
};

struct Overlay {
  std::mutex requests;  // serialises show and hide, including a thread start
  std::mutex state;     // guards the fields below
  // Raised for each thread start and when a start times out; a thread whose number no longer
  // matches must not publish its window.
  uint64_t generation = 0;
  std::shared_ptr<x11::OverlayWindow> window;  // set while a thread runs
  std::deque<Message> queue;
};

Overlay& overlay() {
  static auto* o = new Overlay;  // never destroyed: the detached thread outlives static teardown
  return *o;
}

void highlight_thread_main(uint64_t first_id, uint64_t generation, std::shared_ptr<std::promise<bool>> ready) {
  pthread_setname_np(pthread_self(), "monitor-highlight");
  Overlay& o = overlay();
  auto monitors = x11::create_monitor_source();
  std::optional<x11::Rect> rect;
  if (monitors) rect = monitor_rect(*monitors, first_id);
  std::shared_ptr<x11::OverlayWindow> window;
  if (rect) window = x11::create_overlay_window();
  // A window is created only for a found monitor, so rect holds a value here.
  if (!window || !window->show(*rect)) {
    ready->set_value(false);
    return;
  }
  {
    std::lock_guard lock(o.state);
    if (o.generation != generation) {  // the requester gave up on us
      ready->set_value(false);
      return;
    }
    o.window = window;
  }
  ready->set_value(true);
  for (;;) {
    std::deque<Message> todo;
    {
      std::lock_guard lock(o.state);
      // Emptied in one swap so that showing and hiding run without the lock.
      todo.swap(o.queue);
    }
    for (auto& m : todo) {
      if (!m.show) {
        window->hide();
      } else if (auto r = monitor_rect(*monitors, m.id)) {
        // The position is looked up anew for each message; an id no longer found leaves the
        // outline as it is.
        window->show(*r);
      }
    }
    if (!window->wait(1000)) break;
  }
  std::lock_guard lock(o.state);
  if (o.window == window) o.window.reset();
}

}  // namespace

std::optional<x11::Rect> monitor_rect(x11::MonitorSource& source, uint64_t id) {
  auto list = source.monitors();
  // With two monitors, 1 is the second in the list, while 5 falls through to the search by id.
  if (id < 20 && id < list.size()) return list[size_t(id)].rect;
  for (auto& m : list)
    if (m.id == id) return m.rect;
  return std::nullopt;
}

void highlight_show(uint64_t id) {
  Overlay& o = overlay();
  std::lock_guard req(o.requests);
  uint64_t generation;
  {
    std::lock_guard lock(o.state);
    if (o.window) {
      o.queue.push_back({true, id});
      o.window->wake();
      return;
    }
    generation = ++o.generation;
  }
  auto ready = std::make_shared<std::promise<bool>>();
  auto fut = ready->get_future();
  try {
    std::thread(highlight_thread_main, id, generation, ready).detach();
  } catch (...) {
    return;  // no thread: the show is dropped
  }
  if (fut.wait_for(kReadyWait) != std::future_status::ready) {
    std::lock_guard lock(o.state);
    // The thread may have published between the timeout and this lock; its window is then kept.
    if (!o.window) ++o.generation;  // a late thread will see this and end
  }
}

void highlight_hide() {
  Overlay& o = overlay();
  std::lock_guard req(o.requests);
  std::lock_guard lock(o.state);
  if (!o.window) return;
  o.queue.push_back({false, 0});
  o.window->wake();
}

nlohmann::json screen_highlight_show(const nlohmann::json& args) {
  if (args.is_object()) {
    auto it = args.find("monitorId");
    if (it != args.end() && it->is_string()) {
      // A missing, non-string or unparsable id is ignored.
      if (auto id = monitors::parse_monitor_id(it->get<std::string>())) highlight_show(*id);
    }
  }
  return nullptr;
}

nlohmann::json screen_highlight_hide() {
  highlight_hide();
  return nullptr;
}

uint64_t highlight_window_id() {
  Overlay& o = overlay();
  std::lock_guard lock(o.state);
  return o.window ? o.window->window_id() : 0;
}

}  // namespace qox::screen::highlight
