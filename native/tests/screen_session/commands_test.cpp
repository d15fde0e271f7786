// The session commands through the command handler: argument errors, answers while idle (before and
// after the share module is loaded from the executable's embedded copy) and the start error object.
// No display: the capturer cannot be created.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>

#include "app/commands.h"
#include "app/share/share_api.h"

using namespace qox;
using namespace qox::app;
using nlohmann::json;

namespace {
Outcome call(CommandHandler& h, std::string name, json args) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Outcome> got;
  h.dispatch(Call{std::move(name), std::move(args)}, [&](Outcome o) {
    std::lock_guard l(m);
    got = std::move(o);
    cv.notify_all();
  });
  std::unique_lock l(m);
  cv.wait_for(l, std::chrono::seconds(10), [&] { return got.has_value(); });
  return got.value_or(Outcome::failure("no answer"));
}
}  // namespace

TEST(ScreenCommands, AnswersAndErrorTexts) {
  unsetenv("DISPLAY");
  CommandHandler h(2);
  add_screen_commands(h, [](const std::string&, const json&) {});
  const json ok_settings = {{"fps", 30}};
  struct Case {
    std::string name;
    json args;
    bool ok;
    json value;
  };
  const Case cases[] = {
      // nothing shared before the module is loaded
      {"screen_stats", json::object(), true, nullptr},
      {"screen_stop", json::object(), true, nullptr},
      {"screen_apply", {{"settings", ok_settings}}, true, false},
      // what the dialog offers: this machine's GStreamer has every encoder but no AV1 payloader
      {"screen_codecs", json::object(), true,
       json::array({{{"codec", "vp8"}, {"available", true}},
                    {{"codec", "vp9"}, {"available", true}},
                    {{"codec", "h264"}, {"available", true}},
                    {{"codec", "av1"}, {"available", false}, {"reason", "в GStreamer этой системы нет rtpav1pay"}}})},
      // the codec list loaded the module: still nothing shared
      {"screen_stats", json::object(), true, nullptr},
      {"screen_stop", json::object(), true, nullptr},
      {"screen_apply", {{"settings", ok_settings}}, true, false},
      {"screen_apply", {{"settings", {{"fps", "30"}}}}, false,
       "invalid args `settings` for command `screen_apply`: invalid type: string \"30\", expected u32"},
      {"screen_apply", {{"settings", {{"fps", -1}}}}, false,
       "invalid args `settings` for command `screen_apply`: invalid value: integer `-1`, expected u32"},
      {"screen_start",
       {{"url", "ws://127.0.0.1:1"}, {"token", "t"}, {"monitorId", "1"}, {"settings", {{"audio", 0}}}}, false,
       "invalid args `settings` for command `screen_start`: invalid type: integer `0`, expected a boolean"},
      {"screen_start", {{"url", "ws://127.0.0.1:1"}, {"token", "t"}, {"monitorId", "1"}, {"settings", ok_settings}},
       false, {{"code", "screen-unsupported"}}},
  };
  EXPECT_FALSE(is_share_loaded());
  for (const auto& c : cases) {
    const Outcome o = call(h, c.name, c.args);
    EXPECT_EQ(o.ok, c.ok) << c.name << " " << c.args.dump() << " -> " << o.value.dump();
    EXPECT_EQ(o.value, c.value) << c.name << " " << c.args.dump();
  }
  EXPECT_TRUE(is_share_loaded());
}
