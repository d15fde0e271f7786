#pragma once
#include "app/dispatch.h"
#include "mic_permission/mic_permission.h"
#include "screen/session/screen_state.h"

namespace qox::app {

// The command bodies of the activity integrations (game state, running game, Spotify sign-in).
void add_activity_commands(CommandHandler& handler, Emit emit);

// Monitor list with previews, the monitor highlight and the screen-sharing session.
void add_screen_commands(CommandHandler& handler, screen::ScreenState& state, Emit emit);

// The web view's microphone grant; host is the frame's side of it and outlives the handler's tasks.
void add_mic_commands(CommandHandler& handler, mic_permission::WebViewHost& host);

}  // namespace qox::app
