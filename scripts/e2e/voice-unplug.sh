#!/usr/bin/env bash
# A microphone unplugged during a call, in headless Chromium on the real local chat and media servers,
# its devices those of a private PulseAudio: two test microphones, the chosen one removed mid-call
# (the sound server moves the capture to the other by itself); web/tests/e2e/voice-unplug.ts drives it.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/pulse.sh"
. "$root/scripts/lib/desktop.sh"  # free_port
work=$(mktemp -d /tmp/qox-voice-unplug.XXXXXX)
tone_pid=
cleanup() {
  [ -n "$tone_pid" ] && kill "$tone_pid" 2>/dev/null && wait "$tone_pid" 2>/dev/null
  pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
PULSE_RATE=48000 pulse_start
# Chromium takes no monitor source as a microphone; remapped ones are ordinary sources
for mic in usb_mic desk_mic; do
  pactl load-module module-remap-source master=nullsink.monitor source_name=$mic source_properties=device.description=$mic >/dev/null ||
    { echo "[voice-unplug] no test microphone $mic"; exit 1; }
done
pactl set-default-source desk_mic
sox -q -n -r 48000 -c 1 -b 16 -e signed-integer -t raw - synth 300 sine 440 vol 0.3 2>/dev/null |
  pacat -d nullsink --rate=48000 --channels=1 --format=s16le --latency-msec=20 &
tone_pid=$!
export CHAT_PORT=$(free_port) WEB_PORT=$(free_port) DIST=$work/dist
cd "$root/web"
VITE_API_ORIGIN="http://127.0.0.1:$CHAT_PORT" npx vite build --outDir "$DIST" --emptyOutDir --logLevel error || exit 1
timeout 600 "$root/devserver/node_modules/.bin/tsx" tests/e2e/voice-unplug.ts
