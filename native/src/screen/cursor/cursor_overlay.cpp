/*
 * Blends the current mouse cursor into the planes of an I420 frame. overlay_cursor asks the shared
 * source for the cursor's position and handle, finds or loads the picture for that handle, and
 * passes a copy to draw_cursor, which clips and draws it. The source and the pictures live in one
 * process-wide cache behind a single mutex; drawing happens outside it.
 */
#include "screen/cursor/cursor_overlay.h"

#include <map>
#include <mutex>

namespace qox::screen::cursor {
namespace {

constexpr auto kMaxAge = std::chrono::seconds(30);

struct Cache {
  std::mutex mutex;
  // True once creation was tried or a source was set, so a null source is kept and creation is not
  // retried on each frame.
  bool source_made = false;
  std::shared_ptr<x11::CursorSource> source;
  std::map<uint64_t, CursorImage> pictures;
};

Cache& cache() {
  static auto* c = new Cache;  // process-wide, outlives late capture threads
  return *c;
}

std::shared_ptr<x11::CursorSource> current_source() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.source_made) {
    c.source_made = true;
    c.source = x11::create_cursor_source();
  }
  return c.source;
}

bool stale(const CursorImage& img, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - img.created) >= kMaxAge;
}

}  // namespace

CursorImage cursor_image_from_argb(const x11::CursorPicture& pic) {
  CursorImage img;
  img.created = std::chrono::steady_clock::now();
  img.hotspot_x = pic.hotspot_x;
  img.hotspot_y = pic.hotspot_y;
  // A picture with too few pixels for its size gets no rows, which draws nothing.
  if (pic.width <= 0 || pic.height <= 0 || pic.argb.size() < size_t(pic.width) * pic.height) return img;
  img.rows.resize(size_t(pic.height));
  for (int y = 0; y < pic.height; ++y) {
    auto& row = img.rows[size_t(y)];
    row.resize(size_t(pic.width));
    for (int x = 0; x < pic.width; ++x) {
      uint32_t p = pic.argb[size_t(y) * pic.width + x];
      uint32_t a = p >> 24;
      if (a == 0) {
        row[size_t(x)] = {0, 0, 0, 0, 0};
        continue;
      }
      // Undoes the premultiplication, rounding to nearest: c 64 at a 128 gives (16320 + 64) / 128
      // = 128. The clamp covers a colour larger than its alpha.
      auto un = [a](uint32_t c) { return uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
      row[size_t(x)] = {1, un(p & 0xFF), un((p >> 8) & 0xFF), un((p >> 16) & 0xFF), uint8_t(a)};
    }
  }
  return img;
}

void draw_cursor(Plane yp, Plane up, Plane vp, int width, int height, int left, int top, int px, int py,
                 const CursorImage& img) {
  // The picture's top-left in frame coordinates, negative when the cursor hangs over the left or
  // top edge; 64 bits keep the subtraction from overflowing.
  const int64_t x0 = int64_t(px) - left - img.hotspot_x;
  const int64_t y0 = int64_t(py) - top - img.hotspot_y;
  for (size_t r = 0; r < img.rows.size(); ++r) {
    const int64_t fy = y0 + int64_t(r);
    if (fy < 0 || fy >= height) continue;
    const auto& row = img.rows[r];
    for (size_t c = 0; c < row.size(); ++c) {
      const int64_t fx = x0 + int64_t(c);
      if (fx < 0 || fx >= width) continue;
      const CursorPixel& p = row[c];
      if (!p.drawn) continue;
      const int R = p.r, G = p.g, B = p.b, A = p.a;
      const int yc = ((66 * R + 129 * G + 25 * B + 128) >> 8) + 16;
      const size_t yi = size_t(fy) * size_t(yp.stride) + size_t(fx);
      if (yi >= yp.length) continue;
      // Luma 235 at alpha 128 over 16 gives (30080 + 2032) / 255 = 125.
      yp.data[yi] = uint8_t((yc * A + (255 - A) * yp.data[yi]) / 255);
      // A chroma sample covers 2x2 pixels; only the top-left one writes it, so each sample is set
      // at most once per picture.
      if ((fx & 1) == 0 && (fy & 1) == 0) {
        const size_t ui = size_t(fy / 2) * size_t(up.stride) + size_t(fx / 2);
        const size_t vi = size_t(fy / 2) * size_t(vp.stride) + size_t(fx / 2);
        if (ui < up.length && vi < vp.length) {
          up.data[ui] = uint8_t(((112 * B - 38 * R - 74 * G + 128) >> 8) + 128);
          vp.data[vi] = uint8_t(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
        }
      }
    }
  }
}

void overlay_cursor(Plane y, Plane u, Plane v, int width, int height, int left, int top) {
  auto source = current_source();
  if (!source) return;
  auto info = source->info();
  if (!info) return;
  CursorImage copy;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    const auto now = std::chrono::steady_clock::now();
    auto it = c.pictures.find(info->handle);
    if (it != c.pictures.end() && !stale(it->second, now)) {
      copy = it->second;
    } else {
      std::erase_if(c.pictures, [now](const auto& kv) { return stale(kv.second, now); });
      auto pic = source->load(info->handle);
      // A failed load is not cached, so the next frame tries again.
      if (!pic) return;
      copy = cursor_image_from_argb(*pic);
      c.pictures[info->handle] = copy;
    }
  }
  draw_cursor(y, u, v, width, height, left, top, info->x, info->y, copy);
}

void set_cursor_source(std::shared_ptr<x11::CursorSource> source) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  // Keeps current_source from creating the default one, even when the new source is null.
  c.source_made = true;
  c.source = std::move(source);
  c.pictures.clear();
}

size_t cursor_cache_size() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.pictures.size();
}

}  // namespace qox::screen::cursor
