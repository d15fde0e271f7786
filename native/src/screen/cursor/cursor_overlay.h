#pragma once
// Draws the mouse cursor into an I420 frame: luma blended with the cursor's alpha, chroma
// replaced at even positions. Pictures are cached per cursor handle for 30 s.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/x11/desktop.h"

namespace qox::screen::cursor {

struct Plane {
  uint8_t* data;
  size_t length;
  int stride;
};

struct CursorPixel {
  uint8_t drawn, b, g, r, a;
  bool operator==(const CursorPixel&) const = default;
};

struct CursorImage {
  std::chrono::steady_clock::time_point created;
  std::vector<std::vector<CursorPixel>> rows;
  int32_t hotspot_x = 0, hotspot_y = 0;
};

// Premultiplied ARGB (X11) -> drawable pixels: alpha 0 is not drawn, colours are un-premultiplied.
CursorImage cursor_image_from_argb(const x11::CursorPicture& pic);

// Draws `img` with the pointer at (px, py) into a frame whose top-left is (left, top).
void draw_cursor(Plane y, Plane u, Plane v, int width, int height, int left, int top, int px, int py,
                 const CursorImage& img);

// Reads the current cursor from the process-wide source and draws it; failures draw nothing.
void overlay_cursor(Plane y, Plane u, Plane v, int width, int height, int left, int top);

// Replaces the process-wide cursor source (the X11 one by default) and empties the cache.
void set_cursor_source(std::shared_ptr<x11::CursorSource> source);

// For tests: the number of cached pictures.
size_t cursor_cache_size();

}  // namespace qox::screen::cursor
