#!/usr/bin/env bash
# The burst of leaves and rejoins with the one who stays in qox: four Chromium members leave and join
# «Голосовой» ten times at once on the real media server, and qox still plays each of them
# (web/tests/e2e/desktop-voice-burst.ts), in desktop-voice.sh's setting.
DESKTOP_FLOW=desktop-voice-burst exec bash "$(dirname "$0")/desktop-voice.sh" "$@"
