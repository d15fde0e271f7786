#!/usr/bin/env bash
# Voice and a native screen share inside the desktop shell: qox under Xvfb (two monitors) with openbox
# and a private PulseAudio whose test microphone hears a tone, against the real local chat and media
# servers on the chat origin built into it; a second user joins from headless Chromium
# (web/tests/e2e/desktop-voice.ts drives both). XENV_SECOND_MONITOR=1366x768 shares a monitor of that size.
# DESKTOP_FLOW=desktop-screen runs web/tests/e2e/desktop-screen.ts in the same setting instead.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
. "$root/scripts/lib/pulse.sh"
. "$root/scripts/lib/desktop.sh"
QOX=${QOX:-$root/build/native/qox}
DIST=${DIST:-$root/web/dist}
[ -x "$QOX" ] || { echo "[desktop-voice] $QOX is missing (build first)"; exit 1; }
[ -f "$DIST/index.html" ] || { echo "[desktop-voice] $DIST is missing (build the web client first)"; exit 1; }

# The chat server listens on the origin built into the executable; one desktop run at a time there.
desktop_origin desktop-voice "$QOX"
desktop_lock desktop-voice

work=$(mktemp -d /tmp/qox-desktop-voice.XXXXXX)
tone_pid=
cleanup() {
  [ -n "$tone_pid" ] && kill "$tone_pid" 2>/dev/null && wait "$tone_pid" 2>/dev/null
  xenv_stop
  pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
xenv_start --wm
pulse_start
# Chromium takes no monitor source as a microphone; a remapped one is an ordinary source.
pactl load-module module-remap-source master=nullsink.monitor source_name=testmic \
  source_properties=device.description=testmic >/dev/null || { echo "[desktop-voice] no test microphone"; exit 1; }
pactl set-default-source testmic
sox -q -n -r 48000 -c 1 -b 16 -e signed-integer -t raw - synth 300 sine 440 vol 0.3 2>/dev/null |
  pacat -d nullsink --rate=48000 --channels=1 --format=s16le --latency-msec=20 &
tone_pid=$!

desktop_home "$work"
web_port=$(free_port)

cd "$root/web"
QOX=$QOX CHAT_PORT=$port WEB_PORT=$web_port DIST=$DIST WORK=$work \
  GRANT_RECORD=$XDG_DATA_HOME/${QOX_IDENTIFIER:-app.qox.desktop}/webview/mic-permission.json \
  SECOND_MONITOR=${XENV_SECOND_MONITOR:-1920x1080} timeout 900 "$root/devserver/node_modules/.bin/tsx" "tests/e2e/${DESKTOP_FLOW:-desktop-voice}.ts"
rc=$?
[ $rc = 0 ] || { echo "[desktop-voice] qox log:"; tail -40 "$work/qox.log"; }
exit $rc
