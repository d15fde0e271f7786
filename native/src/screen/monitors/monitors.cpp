#include "screen/monitors/monitors.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <tuple>

namespace qox::screen::monitors {

nlohmann::json to_json(const MonitorEntry& e) {
  return {{"id", e.id}, {"name", e.name}, {"width", e.width}, {"height", e.height},
          {"primary", e.primary}, {"preview", e.preview}};
}

std::optional<uint64_t> parse_monitor_id(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string monitor_name(bool primary, uint32_t n) {
  if (primary) return "Основной монитор";
  return "Монитор " + std::to_string(n < 2 ? 1u : n);
}

namespace {
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
}  // namespace

std::vector<uint8_t> monitor_thumbnail_bmp(const uint8_t* data, int w, int h, int stride) {
  if (w <= 0 || h <= 0 || !data) return {};
  const int tw = std::min(w, 320);
  int th = int(int64_t(tw) * h / w);
  if (th == 0) th = 1;
  const uint32_t row = (3u * uint32_t(tw) + 3u) & ~3u;
  const uint32_t pixels = row * uint32_t(th);
  std::vector<uint8_t> out(54 + size_t(pixels), 0);
  out[0] = 'B';
  out[1] = 'M';
  put32(out, 2, 54 + pixels);
  put32(out, 10, 54);
  put32(out, 14, 40);
  put32(out, 18, uint32_t(tw));
  put32(out, 22, uint32_t(th));
  put16(out, 26, 1);
  put16(out, 28, 24);
  put32(out, 34, pixels);
  size_t at = 54;
  for (int y = th - 1; y >= 0; --y) {
    const int y0 = int(int64_t(h) * y / th);
    const int y1 = std::min<int>(h, std::max<int>(int(int64_t(h) * (y + 1) / th), y0 + 1));
    for (int x = 0; x < tw; ++x) {
      const int x0 = int(int64_t(w) * x / tw);
      const int x1 = std::min<int>(w, std::max<int>(int(int64_t(w) * (x + 1) / tw), x0 + 1));
      uint64_t sb = 0, sg = 0, sr = 0;
      for (int yy = y0; yy < y1; ++yy) {
        const uint8_t* p = data + size_t(yy) * stride + 4 * size_t(x0);
        for (int xx = x0; xx < x1; ++xx, p += 4) {
          sb += p[0];
          sg += p[1];
          sr += p[2];
        }
      }
      const uint64_t n = uint64_t(y1 - y0) * uint64_t(x1 - x0);
      out[at + 3 * size_t(x)] = uint8_t(sb / n);
      out[at + 3 * size_t(x) + 1] = uint8_t(sg / n);
      out[at + 3 * size_t(x) + 2] = uint8_t(sr / n);
    }
    at += row;  // padding stays zero
  }
  return out;
}

std::string base64(const std::vector<uint8_t>& b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    s += t[v >> 18];
    s += t[(v >> 12) & 63];
    s += t[(v >> 6) & 63];
    s += t[v & 63];
  }
  if (i < b.size()) {
    const uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0);
    s += t[v >> 18];
    s += t[(v >> 12) & 63];
    s += i + 1 < b.size() ? t[(v >> 6) & 63] : '=';
    s += '=';
  }
  return s;
}

namespace {

// One preview: nothing on any failure, or when the capturer answers later than a second.
std::string take_preview(const Backends& backends, uint64_t id) {
  auto capturer = backends.capturer ? backends.capturer() : nullptr;
  if (!capturer) return "";
  bool found = false;
  for (auto& s : capturer->sources()) found = found || s.id == id;
  if (!found || !capturer->select_source(id)) return "";
  // One-shot channel: a late or second result goes nowhere.
  struct Channel {
    std::mutex m;
    std::promise<std::optional<std::vector<uint8_t>>> p;
    bool sent = false;
  };
  auto ch = std::make_shared<Channel>();
  auto fut = ch->p.get_future();
  capturer->start([ch](x11::CaptureResult r, const x11::DesktopFrame* f) {
    std::optional<std::vector<uint8_t>> v;
    if (r == x11::CaptureResult::Ok && f) v = monitor_thumbnail_bmp(f->data, f->width, f->height, f->stride);
    std::lock_guard lock(ch->m);
    if (ch->sent) return;
    ch->sent = true;
    ch->p.set_value(std::move(v));
  });
  capturer->capture_frame();
  if (fut.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return "";
  auto bmp = fut.get();
  if (!bmp) return "";
  return "data:image/bmp;base64," + base64(*bmp);
}

// RandR lists the primary first, so number by place on the desktop instead (left to right, then
// top to bottom): the numbers stay the same when the primary changes.
uint32_t display_number(const std::vector<x11::MonitorInfo>& all, const x11::MonitorInfo& m) {
  uint32_t n = 1;
  for (auto& o : all) {
    const auto a = std::make_tuple(o.rect.left, o.rect.top, o.index);
    const auto b = std::make_tuple(m.rect.left, m.rect.top, m.index);
    if (a < b) ++n;
  }
  return n;
}

}  // namespace

std::vector<MonitorEntry> list_monitors(const Backends& backends) {
  std::vector<MonitorEntry> out;
  auto capturer = backends.capturer ? backends.capturer() : nullptr;
  if (!capturer) return out;
  auto sources = capturer->sources();
  capturer.reset();
  auto info_source = backends.monitors ? backends.monitors() : nullptr;
  std::vector<x11::MonitorInfo> infos;
  if (info_source) infos = info_source->monitors();
  uint32_t position = 0;
  for (auto& s : sources) {
    ++position;
    MonitorEntry e;
    e.id = std::to_string(s.id);
    auto it = std::find_if(infos.begin(), infos.end(), [&](auto& m) { return m.id == s.id; });
    if (it != infos.end()) {
      e.primary = it->primary;
      e.width = uint32_t(std::max(0, it->rect.width()));
      e.height = uint32_t(std::max(0, it->rect.height()));
      e.name = monitor_name(e.primary, display_number(infos, *it));
    } else {
      e.name = "Монитор " + std::to_string(position);
    }
    out.push_back(std::move(e));
  }
  std::stable_partition(out.begin(), out.end(), [](auto& e) { return e.primary; });
  for (auto& e : out) {
    if (auto id = parse_monitor_id(e.id)) e.preview = take_preview(backends, *id);
  }
  return out;
}

nlohmann::json screen_monitors() {
  auto answer = nlohmann::json::array();
  try {
    for (auto& e : list_monitors()) answer.push_back(to_json(e));
  } catch (...) {
    // never fails: whatever was gathered stands
  }
  return answer;
}

}  // namespace qox::screen::monitors
