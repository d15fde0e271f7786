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

// A zeroed file of tw x th with its header written.
std::vector<uint8_t> monitor_thumbnail_bmp_header(int tw, int th) {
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
  return out;
}
}  // namespace

std::vector<uint8_t> monitor_thumbnail_bmp(const uint8_t* data, int w, int h, int stride) {
  if (w <= 0 || h <= 0 || !data) return {};
  const int tw = std::min(w, 320);
  int th = int(int64_t(tw) * h / w);
  if (th == 0) th = 1;
  const uint32_t row = (3u * uint32_t(tw) + 3u) & ~3u;
  std::vector<uint8_t> out = monitor_thumbnail_bmp_header(tw, th);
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

namespace {
// The first source row (or column) of output row y out of n, for a source of size h.
int box_start(int h, int n, int y) { return int(int64_t(h) * y / n); }
}  // namespace

ThumbnailBuilder::ThumbnailBuilder(int w, int h) {
  if (w <= 0 || h <= 0) return;
  w_ = w, h_ = h;
  tw_ = std::min(w, 320);
  th_ = std::max(1, int(int64_t(tw_) * h / w));
  row_size_ = (3u * uint32_t(tw_) + 3u) & ~3u;
  // The boxes of monitor_thumbnail_bmp tile the picture (never fewer source pixels than output
  // ones): a row is read left to right, box after box.
  box_w_.assign(size_t(tw_), 0);
  for (int x = 0; x < tw_; ++x) {
    const int x0 = box_start(w, tw_, x);
    const int x1 = std::min<int>(w, std::max<int>(box_start(w, tw_, x + 1), x0 + 1));
    box_w_[size_t(x)] = uint32_t(x1 - x0);
  }
  sums_.assign(3 * size_t(tw_), 0);
  file_ = monitor_thumbnail_bmp_header(tw_, th_);
}

void ThumbnailBuilder::add_rows(const uint8_t* data, int stride, int first_row, int rows) {
  if (first_row != next_row_ || rows <= 0 || first_row + rows > h_) return;
  for (int r = 0; r < rows; ++r, ++next_row_) {
    const uint8_t* p = data + size_t(r) * size_t(stride);
    uint64_t* s = sums_.data();
    for (int x = 0; x < tw_; ++x) {
      uint32_t b = 0, g = 0, rd = 0;  // one row of one box: at most 2^24 pixels before this overflows
      for (uint32_t n = box_w_[size_t(x)]; n; --n, p += 4) {
        b += p[0];
        g += p[1];
        rd += p[2];
      }
      s[3 * x] += b;
      s[3 * x + 1] += g;
      s[3 * x + 2] += rd;
    }
    const int y0 = box_start(h_, th_, out_row_);
    const int y1 = std::min<int>(h_, std::max<int>(box_start(h_, th_, out_row_ + 1), y0 + 1));
    if (next_row_ + 1 < y1) continue;
    // Output row out_row_ is complete: stored bottom row first.
    uint8_t* o = file_.data() + 54 + size_t(th_ - 1 - out_row_) * row_size_;
    for (int x = 0; x < tw_; ++x) {
      const uint64_t n = uint64_t(y1 - y0) * box_w_[size_t(x)];
      o[3 * x] = uint8_t(s[3 * x] / n);
      o[3 * x + 1] = uint8_t(s[3 * x + 1] / n);
      o[3 * x + 2] = uint8_t(s[3 * x + 2] / n);
    }
    std::fill(sums_.begin(), sums_.end(), 0);
    ++out_row_;
  }
}

std::vector<uint8_t> ThumbnailBuilder::take() {
  if (!done()) return {};
  return std::move(file_);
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

struct Banded {
  MonitorEntry* entry;
  x11::Rect rect;
  bool tried = false;  // the grab ran: a failure leaves the preview empty, as a failed capture does
};

x11::Rect intersect(const x11::Rect& a, const x11::Rect& b) {
  x11::Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
  if (r.width() <= 0 || r.height() <= 0) return {};
  return r;
}

// A fresh full-size shared segment for each monitor costs far more than the grab itself (the pages
// are faulted in by the server and again by us): the desktop is read instead in bands of about a
// megabyte through one small buffer, every monitor's preview gathered from the bands as they come.
void previews_in_bands(const Backends& backends, std::vector<Banded>& monitors) {
  if (monitors.empty()) return;
  auto capturer = backends.capturer ? backends.capturer() : nullptr;
  if (!capturer) return;
  auto screen = capturer->screen_rect();
  if (!screen) return;
  x11::Rect all{};
  int64_t area = 0;
  for (auto& m : monitors) {
    m.rect = intersect(m.rect, *screen);  // what a capture of that monitor shows
    if (m.rect.width() <= 0) continue;
    area += int64_t(m.rect.width()) * m.rect.height();
    all = all.width() <= 0 ? m.rect : x11::Rect{std::min(all.left, m.rect.left), std::min(all.top, m.rect.top),
                                                 std::max(all.right, m.rect.right), std::max(all.bottom, m.rect.bottom)};
  }
  if (all.width() <= 0) return;
  // One grab of the monitors' hull when that is little more than the monitors themselves,
  // else one per monitor.
  std::vector<std::vector<Banded*>> grabs;
  if (int64_t(all.width()) * all.height() <= area + area / 2) {
    grabs.emplace_back();
    for (auto& m : monitors)
      if (m.rect.width() > 0) grabs.back().push_back(&m);
  } else {
    for (auto& m : monitors)
      if (m.rect.width() > 0) grabs.push_back({&m});
  }
  for (auto& group : grabs) {
    x11::Rect r = group.front()->rect;
    for (auto* m : group)
      r = {std::min(r.left, m->rect.left), std::min(r.top, m->rect.top), std::max(r.right, m->rect.right),
           std::max(r.bottom, m->rect.bottom)};
    std::vector<ThumbnailBuilder> builders;
    for (auto* m : group) builders.emplace_back(m->rect.width(), m->rect.height());
    const int band_rows = std::max(1, (1 << 20) / (4 * r.width()));
    const bool ok = capturer->capture_bands(r, band_rows, [&](const x11::DesktopFrame& f) {
      for (size_t i = 0; i < group.size(); ++i) {
        const x11::Rect& mr = group[i]->rect;
        const int top = std::max(f.top, mr.top), bottom = std::min(f.top + f.height, mr.bottom);
        if (top >= bottom) continue;
        const uint8_t* p = f.data + size_t(top - f.top) * size_t(f.stride) + 4 * size_t(mr.left - f.left);
        builders[i].add_rows(p, f.stride, top - mr.top, bottom - top);
      }
    });
    for (size_t i = 0; i < group.size(); ++i) {
      group[i]->tried = true;
      if (!ok) continue;
      auto bmp = builders[i].take();
      if (!bmp.empty()) group[i]->entry->preview = "data:image/bmp;base64," + base64(bmp);
    }
  }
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
  // Monitors whose place is known are previewed from one banded grab of the desktop; the others
  // each through a capturer of their own.
  std::vector<Banded> banded;
  for (auto& e : out) {
    auto id = parse_monitor_id(e.id);
    if (!id) continue;
    auto it = std::find_if(infos.begin(), infos.end(), [&](auto& m) { return m.id == *id; });
    if (it != infos.end()) banded.push_back({&e, it->rect});
  }
  previews_in_bands(backends, banded);
  for (auto& e : out) {
    if (!e.preview.empty()) continue;
    if (std::any_of(banded.begin(), banded.end(), [&](auto& b) { return b.entry == &e && b.tried; })) continue;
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
