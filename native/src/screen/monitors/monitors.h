#pragma once
// The monitor list the page shows before a share: names, sizes, primary first, small previews.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11/desktop.h"

namespace qox::screen::monitors {

struct MonitorEntry {
  std::string id;  // source id, unsigned decimal
  std::string name;
  uint32_t width = 0, height = 0;
  bool primary = false;
  std::string preview;  // "data:image/bmp;base64,..." or ""
};
nlohmann::json to_json(const MonitorEntry& e);

// Unsigned 64-bit decimal, one optional leading "+"; nothing for anything else or an overflow.
std::optional<uint64_t> parse_monitor_id(std::string_view text);

// "Основной монитор" or "Монитор N" (N below 2 reads as 1).
std::string monitor_name(bool primary, uint32_t display_number);

// 24-bit BMP, at most 320 px wide, box-filtered from B,G,R,X pixels. Empty for a 0 size.
std::vector<uint8_t> monitor_thumbnail_bmp(const uint8_t* data, int width, int height, int stride);
std::string base64(const std::vector<uint8_t>& bytes);

// The same file as monitor_thumbnail_bmp, built from the picture's rows as they come (top to
// bottom, any number at a time), so the full-size picture never needs to be held.
class ThumbnailBuilder {
 public:
  ThumbnailBuilder(int width, int height);
  // Rows [first_row, first_row + rows) of the picture, B,G,R,X, starting at data. Rows must come
  // in order, each once; the picture's columns start at data.
  void add_rows(const uint8_t* data, int stride, int first_row, int rows);
  bool done() const { return next_row_ == h_ && h_ > 0; }
  // The file once every row came; empty before (or for a 0 size).
  std::vector<uint8_t> take();

 private:
  int w_ = 0, h_ = 0, tw_ = 0, th_ = 0, next_row_ = 0, out_row_ = 0;
  uint32_t row_size_ = 0;
  std::vector<uint32_t> box_w_;   // source columns in each output column
  std::vector<uint64_t> sums_;    // B,G,R sums of the output row being gathered
  std::vector<uint8_t> file_;
};

struct Backends {
  std::function<std::unique_ptr<x11::ScreenCapturer>()> capturer = x11::create_screen_capturer;
  std::function<std::unique_ptr<x11::MonitorSource>()> monitors = x11::create_monitor_source;
};

std::vector<MonitorEntry> list_monitors(const Backends& backends = {});

// The command body: a JSON array of MonitorEntry; never fails.
nlohmann::json screen_monitors();

}  // namespace qox::screen::monitors
