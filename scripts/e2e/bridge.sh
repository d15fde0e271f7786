#!/usr/bin/env bash
# The desktop bridge end to end: qox under Xvfb with openbox and a tray host, driven over the engine's debugging port.
#   BRIDGE_BIN=<path> HARNESS=1 scripts/e2e/bridge.sh   runs against the bridge harness instead
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
. "$root/scripts/lib/desktop.sh"
bin=${BRIDGE_BIN:-$root/build/native/qox}
[ -x "$bin" ] || { echo "[bridge] $bin is missing (build first)"; exit 1; }

work=$(mktemp -d)
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  xenv_stop
  rm -rf "$work"
}
trap cleanup EXIT
# with a tray host: the last check hides the window into it (without one, closing ends qox)
xenv_start --wm --tray

port=$(free_port)
desktop_home "$work"
# The system handler for opened addresses: a script that records them.
printf '#!/bin/sh\necho "$1" >> %s\n' "$work/opened" > "$work/browser"; chmod +x "$work/browser"
export BROWSER=$work/browser OPENED_FILE=$work/opened
mkdir -p "$XDG_DATA_HOME/applications"
printf '[Desktop Entry]\nType=Application\nName=record\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' "$work/browser" \
  > "$XDG_DATA_HOME/applications/qox-e2e-record.desktop"
printf '[Default Applications]\nx-scheme-handler/http=qox-e2e-record.desktop\nx-scheme-handler/https=qox-e2e-record.desktop\n' \
  > "$XDG_CONFIG_HOME/mimeapps.list"
QTWEBENGINE_REMOTE_DEBUGGING=$port QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu" \
  "$bin" >"$work/app.log" 2>&1 &
app_pid=$!

win=
for _ in $(seq 200); do
  win=$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | head -1)
  [ -n "$win" ] && break
  sleep 0.1
done
if [ -z "$win" ]; then echo "[bridge] no visible window"; tail -20 "$work/app.log"; exit 1; fi

PORT=$port WIN=$win node "$here/bridge.mjs"
rc=$?
[ $rc = 0 ] || { echo "[bridge] app log:"; tail -30 "$work/app.log"; }
exit $rc
