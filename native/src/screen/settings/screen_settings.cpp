#include "screen/settings/screen_settings.h"

#include <array>
#include <optional>

namespace qox::screen::settings {
namespace {

using Json = nlohmann::json;

constexpr const char* kExpecting = "struct ScreenSettings";
constexpr size_t kFields = 8;

// The wording of the page-facing reader errors: the kind of value met, then what was expected.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string type_error(const Json& v, const std::string& expected) {
  return "invalid type: " + unexpected(v) + ", expected " + expected;
}

std::optional<std::string> read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return type_error(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_u32(const Json& v, uint32_t& out) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > UINT32_MAX) return "invalid value: integer `" + v.dump() + "`, expected u32";
    out = uint32_t(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0 || n > int64_t(UINT32_MAX)) return "invalid value: integer `" + v.dump() + "`, expected u32";
    out = uint32_t(n);
    return std::nullopt;
  }
  return type_error(v, "u32");
}

std::optional<std::string> read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return type_error(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

constexpr std::array<const char*, kFields> kNames = {
    "resolution", "fps", "maxBitrateKbps", "codec", "contentHint", "degradation", "simulcast", "audio"};

std::optional<std::string> read_field(size_t i, const Json& v, ScreenSettings& s) {
  switch (i) {
    case 0: return read_text(v, s.resolution);
    case 1: return read_u32(v, s.fps);
    case 2: return read_u32(v, s.maxBitrateKbps);
    case 3: return read_text(v, s.codec);
    case 4: return read_text(v, s.contentHint);
    case 5: return read_text(v, s.degradation);
    case 6: return read_bool(v, s.simulcast);
    default: return read_bool(v, s.audio);
  }
}

}  // namespace

ScreenSettings ScreenSettings_default() { return ScreenSettings{}; }

ReadResult screen_settings_visit_map(const Json& obj) {
  if (!obj.is_object()) return type_error(obj, kExpecting);
  ScreenSettings s;
  // An already parsed object holds each key once, so a repeated key cannot reach this point.
  for (size_t i = 0; i < kFields; ++i) {
    auto it = obj.find(kNames[i]);
    if (it == obj.end()) continue;
    if (auto err = read_field(i, *it, s)) return *err;
  }
  return s;
}

ReadResult screen_settings_visit_seq(const Json& arr) {
  if (!arr.is_array()) return type_error(arr, kExpecting);
  if (arr.size() > kFields)
    return "invalid length " + std::to_string(arr.size()) + ", expected " + kExpecting + " with 8 elements";
  ScreenSettings s;
  for (size_t i = 0; i < arr.size(); ++i)
    if (auto err = read_field(i, arr[i], s)) return *err;
  return s;
}

ReadResult screen_settings_from_arg(const Json& v) {
  if (v.is_object()) return screen_settings_visit_map(v);
  if (v.is_array()) return screen_settings_visit_seq(v);
  return type_error(v, kExpecting);
}

Json to_json(const ScreenSettings& s) {
  Json j = Json::object();
  j["resolution"] = s.resolution;
  j["fps"] = s.fps;
  j["maxBitrateKbps"] = s.maxBitrateKbps;
  j["codec"] = s.codec;
  j["contentHint"] = s.contentHint;
  j["degradation"] = s.degradation;
  j["simulcast"] = s.simulcast;
  j["audio"] = s.audio;
  return j;
}

}  // namespace qox::screen::settings
