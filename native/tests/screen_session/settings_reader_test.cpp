/*
 * Checks how a JSON value becomes a ScreenSettings record and which error text a refused value
 * gives. The two helpers unwrap the reader's result, which holds either the record or an error
 * string, so that the tests can compare plain values. Objects are read by key, with defaults for
 * missing ones, and arrays are read by position. Both forms keep unfamiliar text as given but
 * refuse wrong types and numbers outside u32.
 */
#include <gtest/gtest.h>

#include "screen/settings/screen_settings.h"

using namespace qox::screen::settings;
using nlohmann::json;

namespace {
// Unwraps an accepted value. A refusal is recorded as a failure together with the reader's text,
// and defaults are returned so that the test can run on.
ScreenSettings ok(const json& v) {
  auto r = screen_settings_from_arg(v);
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << v.dump() << " -> " << *e;
  auto* s = std::get_if<ScreenSettings>(&r);
  return s ? *s : ScreenSettings{};
}
// The mirror of ok: an accepted value is the failure here.
std::string err(const json& v) {
  auto r = screen_settings_from_arg(v);
  auto* e = std::get_if<std::string>(&r);
  if (!e) ADD_FAILURE() << v.dump() << " was accepted";
  return e ? *e : "";
}
}  // namespace

TEST(ScreenSettingsReader, DefaultsAreTheDocumentedRecord) {
  const ScreenSettings d = ScreenSettings_default();
  EXPECT_EQ(d.resolution, "native");
  EXPECT_EQ(d.fps, 15u);
  EXPECT_EQ(d.maxBitrateKbps, 6000u);
  EXPECT_EQ(d.codec, "vp8");
  EXPECT_EQ(d.contentHint, "detail");
  EXPECT_EQ(d.degradation, "maintain-resolution");
  EXPECT_FALSE(d.simulcast);
  EXPECT_TRUE(d.audio);
  EXPECT_EQ(ok(json::object()), d);
}

TEST(ScreenSettingsReader, MissingKeysTakeDefaultsOthersAreIgnored) {
  ScreenSettings want;
  want.fps = 30;
  EXPECT_EQ(ok({{"fps", 30}}), want);
  EXPECT_EQ(ok({{"fps", 30}, {"unknownKey", "x"}, {"screen", {1, 2}}}), want);

  const json full = {{"resolution", "1080p"}, {"fps", 60},        {"maxBitrateKbps", 12000},
                     {"codec", "h264"},       {"contentHint", "motion"}, {"degradation", "balanced"},
                     {"simulcast", true},     {"audio", false}};
  const ScreenSettings s = ok(full);
  // Each of the eight values differs from its default, so a field lost on the way in or out would
  // break this round trip.
  EXPECT_EQ(to_json(s), full);
}

TEST(ScreenSettingsReader, ValuesOutsideTheChoicesAreKeptAsGiven) {
  // The readers of each field fall back on their own; the record keeps the text.
  const ScreenSettings s = ok({{"resolution", "4k"}, {"codec", "VP9"}, {"fps", 0}, {"maxBitrateKbps", 4294967295u}});
  EXPECT_EQ(s.resolution, "4k");
  EXPECT_EQ(s.codec, "VP9");
  EXPECT_EQ(s.fps, 0u);
  // This is the largest u32; one more, 4294967296, is refused in the next test.
  EXPECT_EQ(s.maxBitrateKbps, 4294967295u);
}

TEST(ScreenSettingsReader, WrongTypesAndRangesFailWithTheReaderText) {
  // Nothing is converted: "30" is not read as 30, 30.5 is not rounded and 1 is not true. A null
  // counts as a wrong type, not as a missing key.
  const std::pair<json, std::string> cases[] = {
      {{{"fps", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"fps", "30"}}, "invalid type: string \"30\", expected u32"},
      {{{"fps", 30.5}}, "invalid type: floating point `30.5`, expected u32"},
      {{{"maxBitrateKbps", 4294967296ull}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"maxBitrateKbps", nullptr}}, "invalid type: null, expected u32"},
      {{{"codec", 8}}, "invalid type: integer `8`, expected a string"},
      {{{"resolution", nullptr}}, "invalid type: null, expected a string"},
      {{{"simulcast", 1}}, "invalid type: integer `1`, expected a boolean"},
      {{{"audio", "false"}}, "invalid type: string \"false\", expected a boolean"},
      {json("x"), "invalid type: string \"x\", expected struct ScreenSettings"},
      {json(5), "invalid type: integer `5`, expected struct ScreenSettings"},
      {json(nullptr), "invalid type: null, expected struct ScreenSettings"},
      {json(true), "invalid type: boolean `true`, expected struct ScreenSettings"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(err(v), text) << v.dump();
}

TEST(ScreenSettingsReader, SequenceInDeclarationOrder) {
  ScreenSettings want;
  want.resolution = "720p";
  want.fps = 5;
  want.maxBitrateKbps = 900;
  // Elements after the third are absent, so the remaining five fields take their defaults.
  EXPECT_EQ(ok(json::array({"720p", 5, 900})), want);
  EXPECT_EQ(ok(json::array()), ScreenSettings{});
  const json eight = json::array({"1440p", 120, 25000, "av1", "text", "maintain-framerate", false, false});
  const ScreenSettings s = ok(eight);
  EXPECT_EQ(s.codec, "av1");
  EXPECT_FALSE(s.audio);
  json nine = eight;
  // A ninth element is an error, whereas an unknown key in an object is ignored.
  nine.push_back(true);
  EXPECT_EQ(err(nine), "invalid length 9, expected struct ScreenSettings with 8 elements");
  EXPECT_EQ(err(json::array({"720p", "5"})), "invalid type: string \"5\", expected u32");
}
