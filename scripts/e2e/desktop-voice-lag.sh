#!/usr/bin/env bash
# A received voice after qox's sound rendering was starved: alice in qox under Xvfb, bob in headless
# Chromium, both on one PulseAudio sink `hub` whose channels are their mouths and ears, so that how late
# alice hears bob is measured on sound (web/tests/e2e/desktop-voice-lag.ts drives it).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
. "$root/scripts/lib/pulse.sh"
. "$root/scripts/lib/desktop.sh"
QOX=${QOX:-$root/build/native/qox}
DIST=${DIST:-$root/web/dist}
[ -x "$QOX" ] || { echo "[desktop-voice-lag] $QOX is missing (build first)"; exit 1; }
[ -f "$DIST/index.html" ] || { echo "[desktop-voice-lag] $DIST is missing (build the web client first)"; exit 1; }
desktop_origin desktop-voice-lag "$QOX"
desktop_lock desktop-voice-lag
work=$(mktemp -d /tmp/qox-desktop-voice-lag.XXXXXX)
cleanup() {
  xenv_stop
  pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
xenv_start --wm
PULSE_RATE=48000 pulse_start
# aux0 alice's mouth, aux1 bob's ear, aux2 bob's mouth, aux3 alice's ear (never remixed into each other);
# the microphones are remapped mouth channels (Chromium takes no monitor source as a microphone)
pactl load-module module-null-sink sink_name=hub rate=48000 channels=4 channel_map=aux0,aux1,aux2,aux3 >/dev/null &&
  pactl load-module module-remap-source source_name=alice_mic master=hub.monitor channels=1 channel_map=mono master_channel_map=aux0 remix=no \
    source_properties=device.description=alice_mic >/dev/null &&
  pactl load-module module-remap-source source_name=bob_mic master=hub.monitor channels=1 channel_map=mono master_channel_map=aux2 remix=no \
    source_properties=device.description=bob_mic >/dev/null &&
  pactl load-module module-remap-sink sink_name=bob_ear master=hub channels=1 channel_map=mono master_channel_map=aux1 remix=no >/dev/null &&
  pactl load-module module-remap-sink sink_name=alice_ear master=hub channels=1 channel_map=mono master_channel_map=aux3 remix=no >/dev/null ||
  { echo "[desktop-voice-lag] no PulseAudio devices"; exit 1; }
pactl set-default-sink alice_ear
pactl set-default-source alice_mic
desktop_home "$work"
cd "$root/web"
QOX=$QOX CHAT_PORT=$port WEB_PORT=$(free_port) DEBUG_PORT=$(free_port) DIST=$DIST WORK=$work \
  timeout 900 "$root/chat-server/node_modules/.bin/tsx" tests/e2e/desktop-voice-lag.ts
rc=$?
[ $rc = 0 ] || { echo "[desktop-voice-lag] qox log:"; grep -v 'Content Security\|bus\.cc' "$work/qox.log" | tail -40; }
exit $rc
