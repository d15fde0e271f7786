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
QOX=${QOX:-$root/build/native/qox}
DIST=${DIST:-$root/web/dist}
[ -x "$QOX" ] || { echo "[desktop-voice] $QOX is missing (build first)"; exit 1; }
[ -f "$DIST/index.html" ] || { echo "[desktop-voice] $DIST is missing (build the web client first)"; exit 1; }

# The page talks to the origin compiled into the executable; the chat server has to listen there.
origin=$(sed -n 's/^QOX_API_ORIGIN:[A-Z]*=//p' "$(dirname "$QOX")/CMakeCache.txt" 2>/dev/null)
origin=${origin:-http://127.0.0.1:8787}
port=${origin##*:}; port=${port%%/*}
case $origin in http://127.0.0.1:*) ;; *) echo "[desktop-voice] built for $origin, not a local chat server"; exit 1 ;; esac

# One desktop run at a time, shared with the other desktop scripts.
exec 9>/tmp/qox-desktop-e2e.lock
flock -w 600 9 || { echo "[desktop-voice] another desktop run holds the lock"; exit 1; }
if (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
  echo "[desktop-voice] port $port (the built-in chat origin) is taken by another program"; exit 1
fi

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

# A private home and TMPDIR (the single-instance socket lives there): profile, grants, window state
# and the instance are this run's own.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$work/tmp"; chmod 700 "$XDG_RUNTIME_DIR"
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
web_port=$(cd "$root/devserver" && node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")

cd "$root/web"
QOX=$QOX CHAT_PORT=$port WEB_PORT=$web_port DIST=$DIST WORK=$work \
  GRANT_RECORD=$XDG_DATA_HOME/${QOX_IDENTIFIER:-app.qox.desktop}/webview/mic-permission.json \
  SECOND_MONITOR=${XENV_SECOND_MONITOR:-1920x1080} TMPDIR=$work/tmp timeout 300 "$root/devserver/node_modules/.bin/tsx" "tests/e2e/${DESKTOP_FLOW:-desktop-voice}.ts"
rc=$?
[ $rc = 0 ] || { echo "[desktop-voice] qox log:"; tail -40 "$work/qox.log"; }
exit $rc
