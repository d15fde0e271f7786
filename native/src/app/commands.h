#pragma once
#include "app/dispatch.h"
#include "mic_permission/mic_permission.h"

namespace qox::app {

// The command bodies of the activity integrations (game state, running game, Spotify sign-in).
void add_activity_commands(CommandHandler& handler, Emit emit);

// Monitor list with previews, the monitor highlight and the screen-sharing session (the share's
// module is loaded by the first start or codec list).
void add_screen_commands(CommandHandler& handler, Emit emit);

// The web view's microphone grant; host is the frame's side of it and outlives the handler's tasks.
void add_mic_commands(CommandHandler& handler, mic_permission::WebViewHost& host);

}  // namespace qox::app
