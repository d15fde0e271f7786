#include "app/commands.h"

#include <variant>

#include "screen/highlight/highlight.h"
#include "screen/monitors/monitors.h"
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

void add_screen_commands(CommandHandler& handler) {
  handler.add("screen_monitors", [](const Json&) { return Outcome::success(screen::monitors::screen_monitors()); });
  handler.add("screen_highlight_show",
              [](const Json& a) { return Outcome::success(screen::highlight::screen_highlight_show(a)); });
  handler.add("screen_highlight_hide",
              [](const Json&) { return Outcome::success(screen::highlight::screen_highlight_hide()); });
}

}  // namespace qox::app
