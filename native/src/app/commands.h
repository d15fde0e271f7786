#pragma once
#include "app/dispatch.h"

namespace qox::app {

// The command bodies of the activity integrations (game state, running game, Spotify sign-in).
void add_activity_commands(CommandHandler& handler, Emit emit);

// Monitor list with previews and the monitor highlight.
void add_screen_commands(CommandHandler& handler);

}  // namespace qox::app
