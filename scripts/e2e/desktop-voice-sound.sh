#!/usr/bin/env bash
# Voice as the people in a call hear it: alice in qox under Xvfb with a private PulseAudio (her
# microphone is a source fed by sox, her speakers a null sink recorded and measured with sox), bob and
# carol in headless Chromium, each with a tone of their own as microphone; the chat and media servers
# run as their own processes so that they can be killed (web/tests/e2e/desktop-voice-sound.ts drives it).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
. "$root/scripts/lib/pulse.sh"
QOX=${QOX:-$root/build/native/qox}
DIST=${DIST:-$root/web/dist}
[ -x "$QOX" ] || { echo "[desktop-voice-sound] $QOX is missing (build first)"; exit 1; }
[ -f "$DIST/index.html" ] || { echo "[desktop-voice-sound] $DIST is missing (build the web client first)"; exit 1; }

# The page talks to the origin compiled into the executable; the chat server has to listen there.
origin=$(sed -n 's/^QOX_API_ORIGIN:[A-Z]*=//p' "$(dirname "$QOX")/CMakeCache.txt" 2>/dev/null)
origin=${origin:-http://127.0.0.1:8787}
port=${origin##*:}; port=${port%%/*}
case $origin in http://127.0.0.1:*) ;; *) echo "[desktop-voice-sound] built for $origin, not a local chat server"; exit 1 ;; esac

# One desktop run at a time on a chat origin, shared with the other desktop scripts.
lock=/tmp/qox-desktop-e2e.lock; [ "$port" = 8787 ] || lock=/tmp/qox-desktop-e2e-$port.lock
exec 9>"$lock"
flock -w 600 9 || { echo "[desktop-voice-sound] another desktop run holds the lock"; exit 1; }
if (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
  echo "[desktop-voice-sound] port $port (the built-in chat origin) is taken by another program"; exit 1
fi

work=$(mktemp -d /tmp/qox-desktop-voice-sound.XXXXXX)
cleanup() {
  xenv_stop
  pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
xenv_start --wm
pulse_start
# alice's speakers, and her microphone: a sink the test plays into, heard through a remapped source
# (Chromium takes no monitor source as a microphone)
pactl load-module module-null-sink sink_name=alice_ear rate=48000 channels=2 >/dev/null &&
  pactl load-module module-null-sink sink_name=alice_line rate=48000 channels=1 >/dev/null &&
  pactl load-module module-remap-source master=alice_line.monitor source_name=alice_mic \
    source_properties=device.description=alice_mic >/dev/null || { echo "[desktop-voice-sound] no PulseAudio devices"; exit 1; }
pactl set-default-sink alice_ear
pactl set-default-source alice_mic
# bob's and carol's microphones: a steady tone each, told apart by its pitch
sox -q -n -r 48000 -c 1 -b 16 "$work/bob.wav" synth 20 sine 440 vol 0.5
sox -q -n -r 48000 -c 1 -b 16 "$work/carol.wav" synth 20 sine 660 vol 0.5

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$work/tmp"; chmod 700 "$XDG_RUNTIME_DIR"
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
web_port=$(cd "$root/devserver" && node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")

cd "$root/web"
QOX=$QOX CHAT_PORT=$port WEB_PORT=$web_port DIST=$DIST WORK=$work TMPDIR=$work/tmp \
  timeout 600 "$root/devserver/node_modules/.bin/tsx" tests/e2e/desktop-voice-sound.ts
rc=$?
[ $rc = 0 ] || { echo "[desktop-voice-sound] qox log:"; tail -40 "$work/qox.log"; }
exit $rc
