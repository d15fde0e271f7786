#!/usr/bin/env bash
# A conversation inside the desktop shell: qox under Xvfb with openbox against the real local chat
# server on the chat origin built into it (web/tests/e2e/desktop-chat.ts drives it over the engine's
# debugging port); a file is dropped onto the window from a small X drag source.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
. "$root/scripts/lib/desktop.sh"
QOX=${QOX:-$root/build/native/qox}
[ -x "$QOX" ] || { echo "[desktop-chat] $QOX is missing (build first)"; exit 1; }

# The chat server listens on the origin built into the executable; one desktop run at a time there.
desktop_origin desktop-chat "$QOX"
desktop_lock desktop-chat

work=$(mktemp -d /tmp/qox-desktop-chat.XXXXXX)
cleanup() { xenv_stop; rm -rf "$work"; }
trap cleanup EXIT
xenv_start --wm
desktop_home "$work"
# The other program a file is dragged from: built once, again when its source changes.
drag=$root/build/e2e/drag-source
if [ ! -x "$drag" ] || [ "$root/scripts/e2e/desktop-drag-source.cpp" -nt "$drag" ]; then
  mkdir -p "$root/build/e2e"
  g++ -std=c++17 -fPIC -O1 "$root/scripts/e2e/desktop-drag-source.cpp" -o "$work/drag-source" \
    $(pkg-config --cflags --libs Qt6Widgets) && mv "$work/drag-source" "$drag" ||
    { echo "[desktop-chat] the drag source does not build"; exit 1; }
fi

cd "$root/web"
QOX=$QOX CHAT_PORT=$port WORK=$work DRAG_SOURCE=$drag "$root/devserver/node_modules/.bin/tsx" tests/e2e/desktop-chat.ts
rc=$?
[ $rc = 0 ] || { echo "[desktop-chat] qox log:"; tail -30 "$work/qox.log"; }
exit $rc
