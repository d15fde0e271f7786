#include "config/application_config.h"

#include <gtest/gtest.h>

using namespace qox::config;

TEST(ApplicationConfig, ManifestValues) {
  AssetTable empty({});
  auto ctx = build_context(empty);
  ASSERT_TRUE(ctx);
  const auto& c = ctx->config;
  EXPECT_EQ(c.product_name, "Qox");
  EXPECT_EQ(c.identifier.size(), 15u);
  EXPECT_EQ(std::count(c.identifier.begin(), c.identifier.end(), '.'), 2);
  EXPECT_NE(c.identifier.find(".qox."), std::string::npos);
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Qox");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1100, 700));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(760, 480));
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_EQ(w.additional_browser_args.size(), 106u);
  ASSERT_TRUE(c.plugins.contains("updater"));
  EXPECT_EQ(c.plugins.size(), 1u);
  const auto& up = c.plugins["updater"];
  ASSERT_EQ(up["endpoints"].size(), 1u);
  EXPECT_TRUE(up["endpoints"][0].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(up["endpoints"][0].get<std::string>().ends_with("/updates/latest.json"));
  EXPECT_EQ(up["windows"]["installMode"], "passive");
  EXPECT_EQ(ctx->package.name, "Qox");
  EXPECT_EQ(ctx->package.version.to_string(), c.version);
  EXPECT_EQ(ctx->package.description, "Qox — голосовые каналы и текстовый чат");
  EXPECT_EQ(ctx->default_icon.rgba.size(), 4096u);
}

TEST(SemVer, ParseAndOrder) {
  EXPECT_EQ(SemVer::parse("0.6.39")->to_string(), "0.6.39");
  EXPECT_EQ(SemVer::parse("1.2.3-beta.1")->pre, "beta.1");
  for (const char* bad : {"", "1.2", "v1.2.3", "01.2.3", "1.2.3.4", "a.b.c"}) EXPECT_FALSE(SemVer::parse(bad)) << bad;
  EXPECT_LT(*SemVer::parse("0.6.39"), *SemVer::parse("0.6.40"));
  EXPECT_LT(*SemVer::parse("0.6.39"), *SemVer::parse("0.10.0"));
  // Pre-releases sort before their release, numeric identifiers as numbers.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i)
    EXPECT_LT(*SemVer::parse(ordered[i]), *SemVer::parse(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
  EXPECT_EQ(*SemVer::parse("1.0.0+build.5"), *SemVer::parse("1.0.0"));
}

// The renderer's full collections come at 10 % heap growth, not the engine's default of up to
// fourfold: without it, switching channels leaves hundreds of MB of dead rows in the renderer. The
// sound output takes 256-frame periods (a call's voice is heard 20-40 ms sooner).
TEST(ApplicationConfig, EngineFlagsBoundHeapGrowthAndSoundPeriod) {
  WindowConfig w;
  const std::string ours = w.additional_browser_args + " --js-flags=--heap-growing-percent=10 --audio-buffer-size=256";
  struct Case {
    std::string caller, expected;
  } cases[] = {
      {"", ours},
      {"--disable-gpu", ours + " --disable-gpu"},
      // a caller's own switch comes last, so the engine takes the caller's
      {"--js-flags=--expose-gc", ours + " --js-flags=--expose-gc"},
      {"--audio-buffer-size=512", ours + " --audio-buffer-size=512"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_flags(w, c.caller), c.expected) << c.caller;
}
