#!/usr/bin/env bash
# Game activity inside the desktop shell: qox under Xvfb with openbox, a Steam install shaped as a
# real one in its private home (a running game whose name is not UTF-8), real-shaped game-state
# payloads and slow clients at its receiver, against the real local chat server on the built-in
# origin (web/tests/e2e/desktop-activity.ts drives it over the engine's debugging port).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
. "$root/scripts/lib/desktop.sh"
QOX=${QOX:-$root/build/native/qox}
[ -x "$QOX" ] || { echo "[desktop-activity] $QOX is missing (build first)"; exit 1; }

# The chat server listens on the origin built into the executable; one desktop run at a time there.
desktop_origin desktop-activity "$QOX"
desktop_lock desktop-activity

work=$(mktemp -d /tmp/qox-desktop-activity.XXXXXX)
cleanup() { xenv_stop; rm -rf "$work"; }
trap cleanup EXIT
xenv_start --wm
desktop_home "$work"
export FIXTURES=$root/native/tests/steam/fixtures
cd "$root/web"
QOX=$QOX CHAT_PORT=$port WORK=$work "$root/devserver/node_modules/.bin/tsx" tests/e2e/desktop-activity.ts
rc=$?
[ $rc = 0 ] || { echo "[desktop-activity] qox log:"; tail -30 "$work/qox.log"; }
exit $rc
