#!/usr/bin/env bash
# Global keys of two qox on one display while one records a new key: qox twice under Xvfb with
# openbox, each in a home of its own, against the real local chat server on the chat origin built
# into it (web/tests/e2e/desktop-hotkeys.ts drives both over the engines' debugging ports).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
. "$root/scripts/lib/desktop.sh"
QOX=${QOX:-$root/build/native/qox}
[ -x "$QOX" ] || { echo "[desktop-hotkeys] $QOX is missing (build first)"; exit 1; }

desktop_origin desktop-hotkeys "$QOX"
desktop_lock desktop-hotkeys

work=$(mktemp -d /tmp/qox-desktop-hotkeys.XXXXXX)
cleanup() { xenv_stop; rm -rf "$work"; }
trap cleanup EXIT
xenv_start --wm
desktop_home "$work"

cd "$root/web"
QOX=$QOX CHAT_PORT=$port WORK=$work "$root/devserver/node_modules/.bin/tsx" tests/e2e/desktop-hotkeys.ts
rc=$?
[ $rc = 0 ] || for f in "$work"/qox-*.log; do echo "[desktop-hotkeys] $f:"; tail -30 "$f"; done
exit $rc
