/*
 * Registers the microphone grant, which runs on a pool thread and reaches the web view through
 * host, captured by reference.
 */
#include "app/commands.h"

#include "mic_permission/granted_origins.h"

namespace qox::app {

void add_mic_commands(CommandHandler& handler, mic_permission::WebViewHost& host) {
  handler.add("allow_mic_permission", [&host](const Json& a) {
    const std::string origin = a.at("origin").get<std::string>();
    // Text that is no origin is answered as an argument error before host is used.
    if (!mic_permission::canonical_origin(origin))
      return Outcome::failure(arg_error_text("allow_mic_permission", "origin", mic_permission::not_an_origin_text(origin)));
    auto err = mic_permission::allow_mic_permission(host, origin);
    return err ? Outcome::failure(*err) : Outcome::success(nullptr);
  });
}

}  // namespace qox::app
