#!/usr/bin/env bash
# Voice as the people in a call hear it: alice in qox under Xvfb with a private PulseAudio (her
# microphone is a source fed by sox, her speakers a null sink recorded and measured with sox), bob and
# carol in headless Chromium, each with a tone of their own as microphone; the chat and media servers
# run as their own processes so that they can be killed (web/tests/e2e/desktop-voice-sound.ts drives it).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
. "$root/scripts/lib/pulse.sh"
. "$root/scripts/lib/desktop.sh"
QOX=${QOX:-$root/build/native/qox}
DIST=${DIST:-$root/web/dist}
[ -x "$QOX" ] || { echo "[desktop-voice-sound] $QOX is missing (build first)"; exit 1; }
[ -f "$DIST/index.html" ] || { echo "[desktop-voice-sound] $DIST is missing (build the web client first)"; exit 1; }

# The chat server listens on the origin built into the executable; one desktop run at a time there.
desktop_origin desktop-voice-sound "$QOX"
desktop_lock desktop-voice-sound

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

desktop_home "$work"
web_port=$(free_port)

cd "$root/web"
QOX=$QOX CHAT_PORT=$port WEB_PORT=$web_port DIST=$DIST WORK=$work \
  timeout 900 "$root/devserver/node_modules/.bin/tsx" tests/e2e/desktop-voice-sound.ts
rc=$?
[ $rc = 0 ] || { echo "[desktop-voice-sound] qox log:"; tail -40 "$work/qox.log"; }
exit $rc
