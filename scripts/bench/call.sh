#!/usr/bin/env bash
# A call between qox and Chromium, and between two qox, on this machine through livekit-server
# (scripts/bench/call.mts): how late each side hears the other and where the time goes, a spoken phrase each way, qox's cores in a three- and
# a five-member call, and click to first picture of a native share. Figures, not pass/fail.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
. "$root/scripts/lib/pulse.sh"
. "$root/scripts/lib/desktop.sh"
QOX=${QOX:-$root/build/native/qox}
DIST=${DIST:-$root/web/dist}
[ -x "$QOX" ] || { echo "[call bench] $QOX is missing (build first)"; exit 1; }
desktop_origin call-bench "$QOX"
desktop_lock call-bench
work=$(mktemp -d /tmp/qox-call-bench.XXXXXX)
cleanup() {
  xenv_stop
  pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
xenv_start --wm
# the browsers open their devices at the daemon's rate: 48 kHz like the media path (and a PipeWire desktop)
PULSE_RATE=${PULSE_RATE:-48000} pulse_start
# One six-channel sink on one clock holds what each member says and hears: aux0 alice's mouth, aux1
# bob's ear, aux2 bob's mouth, aux3 alice's ear, aux4 carol's mouth, aux5 carol's ear (carol is the
# second qox; aux positions are never remixed into each other).
# The microphones are its mouth channels, remapped (Chromium takes no monitor source as a microphone);
# the speakers are sinks into its ear channels.
aux=aux0,aux1,aux2,aux3,aux4,aux5
pactl load-module module-null-sink sink_name=hub rate=48000 channels=6 channel_map=$aux >/dev/null &&
  pactl load-module module-remap-source source_name=alice_mic master=hub.monitor channels=1 channel_map=mono master_channel_map=aux0 remix=no \
    source_properties=device.description=alice_mic >/dev/null &&
  pactl load-module module-remap-source source_name=bob_mic master=hub.monitor channels=1 channel_map=mono master_channel_map=aux2 remix=no \
    source_properties=device.description=bob_mic >/dev/null &&
  pactl load-module module-remap-source source_name=carol_mic master=hub.monitor channels=1 channel_map=mono master_channel_map=aux4 remix=no \
    source_properties=device.description=carol_mic >/dev/null &&
  pactl load-module module-remap-sink sink_name=bob_ear master=hub channels=1 channel_map=mono master_channel_map=aux1 remix=no >/dev/null &&
  pactl load-module module-remap-sink sink_name=alice_ear master=hub channels=1 channel_map=mono master_channel_map=aux3 remix=no >/dev/null &&
  pactl load-module module-remap-sink sink_name=carol_ear master=hub channels=1 channel_map=mono master_channel_map=aux5 remix=no >/dev/null ||
  { echo "[call bench] no PulseAudio devices"; exit 1; }
pactl set-default-sink alice_ear
pactl set-default-source alice_mic
desktop_home "$work"
cd "$root/web"
QOX=$QOX CHAT_PORT=$port WEB_PORT=$(free_port) DEBUG_PORT=$(free_port) DIST=$DIST WORK=$work \
  timeout 900 "$root/chat-server/node_modules/.bin/tsx" "$root/scripts/bench/call.mts"
