#pragma once
// The screen-share settings record as the page sends it with screen_start and screen_apply.
// Values are not checked against the offered choices: each reader maps what it does not know
// to its default behaviour.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace qox::screen::settings {

struct ScreenSettings {
  std::string resolution = "native";
  uint32_t fps = 15;
  uint32_t maxBitrateKbps = 6000;
  std::string codec = "vp8";
  std::string contentHint = "detail";
  std::string degradation = "maintain-resolution";
  bool simulcast = false;
  bool audio = true;
  bool operator==(const ScreenSettings&) const = default;
};

ScreenSettings ScreenSettings_default();

// The record or the reader's error text ("invalid type: string \"30\", expected u32").
using ReadResult = std::variant<ScreenSettings, std::string>;

// An object goes to the map reader, an array to the sequence reader; anything else is a type error.
ReadResult screen_settings_from_arg(const nlohmann::json& v);
// The eight keys, other keys ignored, missing keys defaulted.
ReadResult screen_settings_visit_map(const nlohmann::json& obj);
// Values in declaration order; missing trailing values defaulted; more than eight is an error.
ReadResult screen_settings_visit_seq(const nlohmann::json& arr);

nlohmann::json to_json(const ScreenSettings& s);

}  // namespace qox::screen::settings
