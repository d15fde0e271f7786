#!/usr/bin/env bash
# qox started with a stored session while its chat server cannot be reached (a tray app started at
# login before the network is up), then the Russian keyboard layout: qox under Xvfb with openbox, the
# real local chat server behind a relay on the chat origin built into it
# (web/tests/e2e/desktop-start.ts drives it over the engine's debugging port).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
. "$root/scripts/lib/desktop.sh"
QOX=${QOX:-$root/build/native/qox}
[ -x "$QOX" ] || { echo "[desktop-start] $QOX is missing (build first)"; exit 1; }

desktop_origin desktop-start "$QOX"
desktop_lock desktop-start

work=$(mktemp -d /tmp/qox-desktop-start.XXXXXX)
cleanup() { xenv_stop; rm -rf "$work"; }
trap cleanup EXIT
xenv_start --wm
desktop_home "$work"

cd "$root/web"
QOX=$QOX CHAT_PORT=$port WORK=$work "$root/devserver/node_modules/.bin/tsx" tests/e2e/desktop-start.ts
rc=$?
[ $rc = 0 ] || for f in "$work"/qox-*.log; do echo "[desktop-start] $f:"; tail -30 "$f"; done
exit $rc
