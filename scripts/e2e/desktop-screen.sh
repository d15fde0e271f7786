#!/usr/bin/env bash
# A native share from qox watched in Chromium, used as a person would: the diagnostics against the
# viewer's decode, live resolution/frame-rate/codec changes, the monitor removed and the media server
# stopped mid-share (web/tests/e2e/desktop-screen.ts), in desktop-voice.sh's setting.
DESKTOP_FLOW=desktop-screen exec bash "$(dirname "$0")/desktop-voice.sh" "$@"
