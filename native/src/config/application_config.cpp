#include "config/application_config.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>
#include <tuple>

#include "config/build_settings.h"

namespace qox::config {

std::string engine_flags(const WindowConfig& wc, const std::string& caller_flags) {
  // Switching channels rebuilds the message list, and the dead rows stay in the renderer until the next
  // full collection of script and DOM heaps; by default the engine lets both grow up to fourfold before
  // that, which took the renderer from ~70 MB to 180-380 MB in a few minutes of switching. A growth of
  // 10 % between full collections keeps it within ~30 MB of the start at a small cost of more frequent
  // (concurrent) collections on a heap of ~15 MB.
  std::string flags = wc.additional_browser_args;
  flags += " --js-flags=--heap-growing-percent=10";
  // The engine's Linux sound output takes 512 frames per period (10.7 ms at 48 kHz) and the sound server
  // then holds about three of them: a call's voice reached the speakers 30-45 ms after it left the jitter
  // buffer, and the microphone chain reached the sender in 10.7 ms blocks that split unevenly into 10 ms
  // packets. 256 frames took 20-40 ms off what qox hears in a call for a few hundredths of a core in the
  // sound service; 128 gained little more and doubled that service's work.
  flags += " --audio-buffer-size=256";
  if (!caller_flags.empty()) flags += " " + caller_flags;
  return flags;
}

std::optional<SemVer> SemVer::parse(const std::string& text) {
  static const std::regex re(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  SemVer v;
  try {
    v.major = std::stoi(m[1]);
    v.minor = std::stoi(m[2]);
    v.patch = std::stoi(m[3]);
  } catch (...) {
    return std::nullopt;
  }
  v.pre = m[4];
  return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();
  // Dot-separated identifiers: numeric ones compare as numbers and sort before alphanumeric ones.
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i)
      if (i == s.size() || s[i] == '.') parts.push_back(s.substr(start, i - start)), start = i + 1;
    return parts;
  };
  auto numeric = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto a = split(pre), b = split(o.pre);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = numeric(a[i]), nb = numeric(b[i]);
    if (na && nb) {
      if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
      if (auto c = a[i] <=> b[i]; c != 0) return c;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  return s;
}

Icon default_icon() {
  // A violet disc with a white ring on transparent ground, anti-aliased at the edges.
  Icon icon;
  icon.rgba.resize(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      double dx = x + 0.5 - 16, dy = y + 0.5 - 16, d = std::sqrt(dx * dx + dy * dy);
      double outer = std::clamp(15.0 - d + 0.5, 0.0, 1.0);
      double ring = std::clamp(1.5 - std::abs(d - 7.5), 0.0, 1.0);
      std::uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
      double r = 0x7c + (255 - 0x7c) * ring, g = 0x5c + (255 - 0x5c) * ring, b = 0xff;
      p[0] = static_cast<std::uint8_t>(r);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(b);
      p[3] = static_cast<std::uint8_t>(std::lround(outer * 255));
    }
  }
  return icon;
}

std::optional<Context> build_context(const AssetTable& assets) {
  ApplicationConfig c;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.windows.push_back(WindowConfig{});
  c.plugins = {{"updater",
                {{"endpoints", nlohmann::json::array({std::string(kUpdateSettings.endpoint,
                                                                  strnlen(kUpdateSettings.endpoint, 256))})},
                 {"pubkey", std::string(kUpdateSettings.pubkey, strnlen(kUpdateSettings.pubkey, 256))},
                 {"windows", {{"installMode", "passive"}}}}}};
  if (std::string_view(kDevUrl).size() > 0) {
    std::string dev = kDevUrl;
    if (!dev.starts_with("http://") && !dev.starts_with("https://")) return std::nullopt;
    c.dev_url = dev;
  }
  auto version = SemVer::parse(c.version);
  if (!version) return std::nullopt;
  PackageInfo pkg;
  pkg.version = *version;
  pkg.description = c.product_name + " — голосовые каналы и текстовый чат";
  return Context{std::move(c), std::move(pkg), default_icon(), assets};
}

}  // namespace qox::config
