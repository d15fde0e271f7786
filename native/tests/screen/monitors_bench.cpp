// Figures for the monitor list the picker waits for: the whole answer, and the steps of one preview
// taken through a capturer of its own, with a full-size grab (capturer, source lookup, grab,
// thumbnail, base64), as a monitor of unknown place still is. Run on a display
// (scripts/bench/monitors.sh).
// Not part of the test suite.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/x11/desktop.h"
#include "screen/monitors/monitors.h"

using namespace qox;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Series {
  const char* name;
  std::vector<double> v;
  void print() {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    std::printf("  %-34s median %8.2f ms   min %8.2f   max %8.2f   (%zu runs)\n", name, v[v.size() / 2],
                v.front(), v.back(), v.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  Series whole{"screen_monitors (whole answer)"}, open{"capturer opened"}, lookup{"source listed+selected"},
      grab{"grab + thumbnail"}, thumb{"thumbnail alone (from the grab)"}, b64{"base64 of the thumbnail"},
      regrab{"grab again (memory set up)"};
  size_t answer_bytes = 0, monitors = 0;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto answer = screen::monitors::screen_monitors();
    whole.v.push_back(ms_since(t));
    answer_bytes = answer.dump().size();
    monitors = answer.size();

    // The steps of one preview through a capturer of its own, on the first monitor.
    t = Clock::now();
    auto cap = x11::create_screen_capturer();
    open.v.push_back(ms_since(t));
    if (!cap) continue;
    t = Clock::now();
    auto sources = cap->sources();
    if (sources.empty() || !cap->select_source(sources[0].id)) continue;
    lookup.v.push_back(ms_since(t));
    std::vector<uint8_t> copy;
    int w = 0, h = 0, stride = 0;
    std::vector<uint8_t> bmp;
    cap->start([&](x11::CaptureResult r, const x11::DesktopFrame* f) {
      if (r != x11::CaptureResult::Ok || !f) return;
      w = f->width, h = f->height, stride = f->stride;
      if (copy.empty()) copy.assign(f->data, f->data + size_t(stride) * h);
    });
    t = Clock::now();
    cap->capture_frame();
    const double grab_only = ms_since(t);
    if (copy.empty()) continue;
    // Again on the same capturer: its shared memory is set up already.
    t = Clock::now();
    cap->capture_frame();
    regrab.v.push_back(ms_since(t));
    t = Clock::now();
    bmp = screen::monitors::monitor_thumbnail_bmp(copy.data(), w, h, stride);
    const double th = ms_since(t);
    thumb.v.push_back(th);
    grab.v.push_back(grab_only + th);
    t = Clock::now();
    auto s = screen::monitors::base64(bmp);
    b64.v.push_back(ms_since(t));
  }
  std::printf("monitor list: %zu monitors, answer %zu bytes\n", monitors, answer_bytes);
  for (auto* s : {&whole, &open, &lookup, &grab, &regrab, &thumb, &b64}) s->print();
  return 0;
}
