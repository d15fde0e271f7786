#include "app/commands.h"

#include <variant>

#include "screen/highlight/highlight.h"
#include "screen/monitors/monitors.h"
#include "screen/session/session.h"
#include "screen/settings/screen_settings.h"
#include "spotify_auth/spotify_auth.h"
#include "steam/gsi.h"
#include "steam/probe.h"

namespace qox::app {

void add_activity_commands(CommandHandler& handler, Emit emit) {
  handler.add("gsi_setup", [](const Json&) {
    auto err = steam::gsi_setup();
    return err ? Outcome::failure(*err) : Outcome::success(nullptr);
  });
  handler.add("steam_game", [](const Json&) { return Outcome::success(steam::steam_game()); });
  handler.add("spotify_begin_auth", [emit](const Json&) {
    auto r = spotify_auth::spotify_begin_auth([emit](std::string ev, nlohmann::json p) { emit(ev, p); });
    if (auto* port = std::get_if<std::uint16_t>(&r)) return Outcome::success(*port);
    return Outcome::failure(std::get<std::string>(r));
  });
}

namespace {
// The settings argument, or the argument error the page receives.
std::variant<screen::ScreenSettings, std::string> read_settings(const char* command, const Json& args) {
  auto r = screen::settings::screen_settings_from_arg(args.at("settings"));
  if (auto* err = std::get_if<std::string>(&r)) return arg_error_text(command, "settings", *err);
  return std::get<screen::ScreenSettings>(r);
}
}  // namespace

void add_screen_commands(CommandHandler& handler, screen::ScreenState& state, Emit emit) {
  handler.add("screen_start", [&state, emit](const Json& a) {
    auto s = read_settings("screen_start", a);
    if (auto* err = std::get_if<std::string>(&s)) return Outcome::failure(*err);
    auto r = screen::screen_start(state, screen::default_backend(), emit, a.at("url").get<std::string>(),
                                  a.at("token").get<std::string>(), a.at("monitorId").get<std::string>(),
                                  std::get<screen::ScreenSettings>(s));
    if (auto* size = std::get_if<std::string>(&r)) return Outcome::success(*size);
    return Outcome::failure(std::get<screen::ScreenStartError>(r).to_json());
  });
  handler.add("screen_stop", [&state](const Json&) {
    screen::stop_session(state);
    return Outcome::success(nullptr);
  });
  handler.add("screen_apply", [&state](const Json& a) {
    auto s = read_settings("screen_apply", a);
    if (auto* err = std::get_if<std::string>(&s)) return Outcome::failure(*err);
    return Outcome::success(screen::screen_apply(state, std::get<screen::ScreenSettings>(s)));
  });
  handler.add("screen_stats", [&state](const Json&) { return Outcome::success(screen::screen_stats(state)); });
  handler.add("screen_codecs", [](const Json&) { return Outcome::success(screen::screen_codecs()); });
  handler.add("screen_monitors", [](const Json&) { return Outcome::success(screen::monitors::screen_monitors()); });
  handler.add("screen_highlight_show",
              [](const Json& a) { return Outcome::success(screen::highlight::screen_highlight_show(a)); });
  handler.add("screen_highlight_hide",
              [](const Json&) { return Outcome::success(screen::highlight::screen_highlight_hide()); });
}

}  // namespace qox::app
