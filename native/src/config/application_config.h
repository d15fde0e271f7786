#pragma once
// The application manifest: every value is fixed when the program is built.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/asset_table.h"

namespace qox::config {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Qox";
  int width = 1100, height = 700;
  int min_width = 760, min_height = 480;
  bool center = true;
  bool visible = false;
  bool decorations = false;
  bool drag_drop_enabled = false;
  std::string additional_browser_args =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --webrtc-max-cpu-consumption-percentage=100";
  bool resizable = true, maximizable = true, minimizable = true, closable = true, focus = true, shadow = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false, skip_taskbar = false;
};

// The engine's command line: the window's browser arguments, the engine settings Qox itself needs,
// then the caller's own flags (QTWEBENGINE_CHROMIUM_FLAGS), which win where they repeat a switch.
std::string engine_flags(const WindowConfig& wc, const std::string& caller_flags);

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  std::string pre;
  static std::optional<SemVer> parse(const std::string& text);
  std::string to_string() const;
  // Precedence as semantic versioning orders it: a pre-release sorts before its release.
  std::strong_ordering operator<=>(const SemVer& o) const;
  bool operator==(const SemVer& o) const = default;
};

struct PackageInfo {
  std::string name = "Qox";
  SemVer version;
  std::string authors = "Qox";
  std::string description;
};

struct ApplicationConfig {
  std::string product_name = "Qox";
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // Plugin map: exactly one key, "updater" {endpoints, pubkey, windows{installMode}}.
  nlohmann::json plugins;
  std::string frontend_dist = "../dist";
  std::optional<std::string> dev_url;  // development builds load this instead of the asset table

  const WindowConfig& main_window() const { return windows.front(); }
};

// 32×32 RGBA, rows from the top.
struct Icon {
  int width = 32, height = 32;
  std::vector<std::uint8_t> rgba;  // 4096 bytes
};

struct Context {
  ApplicationConfig config;
  PackageInfo package;
  Icon default_icon;
  AssetTable assets;
};

// Builds the context from the embedded table; nothing when a build value does not parse.
std::optional<Context> build_context(const AssetTable& assets);

Icon default_icon();

}  // namespace qox::config
