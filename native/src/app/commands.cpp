/*
 * Binds command names to lambdas that turn checked JSON arguments into calls on the Steam, Spotify
 * and screen modules, and wrap the results in an Outcome. The handler runs steam_game,
 * screen_apply and screen_stats on the calling thread and the others on its pool, so slow work in
 * those three would hold up the caller. Bodies use args.at() freely because declared keys and
 * their JSON types are checked first. Sharing commands go through the ShareApi pointer, and events
 * return through the captured emit.
 */
#include "app/commands.h"

#include <variant>

#include "screen/highlight/highlight.h"
#include "screen/monitors/monitors.h"
#include "app/share/share_api.h"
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
    // emit is captured by value, so events can still be sent after this body has answered with the
    // port.
    auto r = spotify_auth::spotify_begin_auth([emit](std::string ev, nlohmann::json p) { emit(ev, p); });
    if (auto* port = std::get_if<std::uint16_t>(&r)) return Outcome::success(*port);
    return Outcome::failure(std::get<std::string>(r));
  });
}

namespace {
// The settings argument, or the argument error the page receives.
std::variant<screen::settings::ScreenSettings, std::string> read_settings(const char* command, const Json& args) {
  // The earlier argument check only proves that settings is an object; its contents can still be
  // refused here, and that reason gets the standard argument-error wording.
  auto r = screen::settings::screen_settings_from_arg(args.at("settings"));
  if (auto* err = std::get_if<std::string>(&r)) return arg_error_text(command, "settings", *err);
  return std::get<screen::settings::ScreenSettings>(r);
}
}  // namespace

void add_screen_commands(CommandHandler& handler, Emit emit) {
  // Without the module loaded nothing is shared: stop, apply and stats answer that without loading it.
  const auto unavailable = [](const std::string& why) {
    return Json{{"code", "unknown"}, {"message", "показ экрана недоступен: " + why}};
  };
  handler.add("screen_start", [emit, unavailable](const Json& a) {
    auto s = read_settings("screen_start", a);
    if (auto* err = std::get_if<std::string>(&s)) return Outcome::failure(*err);
    const std::string url = a.at("url").get<std::string>(), token = a.at("token").get<std::string>(),
                      monitor = a.at("monitorId").get<std::string>();
    std::string why;
    const ShareApi* share = share_api(&why);
    if (!share) return Outcome::failure(unavailable(why));
    Json answer;
    // start receives answer by reference, and it is sent either way: ok only decides whether the
    // page's promise resolves or rejects with it.
    const bool ok = share->start(emit, url, token, monitor, std::get<screen::settings::ScreenSettings>(s), answer);
    return ok ? Outcome::success(std::move(answer)) : Outcome::failure(std::move(answer));
  });
  handler.add("screen_stop", [](const Json&) {
    if (is_share_loaded()) share_api()->stop();
    return Outcome::success(nullptr);
  });
  handler.add("screen_apply", [](const Json& a) {
    auto s = read_settings("screen_apply", a);
    if (auto* err = std::get_if<std::string>(&s)) return Outcome::failure(*err);
    // Bad settings are rejected even when nothing is shared; valid ones then answer false, because
    // && stops before share_api() is called.
    return Outcome::success(is_share_loaded() && share_api()->apply(std::get<screen::settings::ScreenSettings>(s)));
  });
  handler.add("screen_stats", [](const Json&) {
    return Outcome::success(is_share_loaded() ? share_api()->stats() : Json(nullptr));
  });
  handler.add("screen_codecs", [unavailable](const Json&) {
    std::string why;
    const ShareApi* share = share_api(&why);
    if (!share) return Outcome::failure(unavailable(why));
    return Outcome::success(share->codecs());
  });
  handler.add("screen_monitors", [](const Json&) { return Outcome::success(screen::monitors::screen_monitors()); });
  handler.add("screen_highlight_show",
              [](const Json& a) { return Outcome::success(screen::highlight::screen_highlight_show(a)); });
  handler.add("screen_highlight_hide",
              [](const Json&) { return Outcome::success(screen::highlight::screen_highlight_hide()); });
}

}  // namespace qox::app
