#!/usr/bin/env bash
# Game activity inside the desktop shell: qox under Xvfb with openbox, a Steam install shaped as a
# real one in its private home (a running game whose name is not UTF-8), real-shaped game-state
# payloads and slow clients at its receiver, against the real local chat server on the built-in
# origin (web/tests/e2e/desktop-activity.ts drives it over the engine's debugging port).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
QOX=${QOX:-$root/build/native/qox}
[ -x "$QOX" ] || { echo "[desktop-activity] $QOX is missing (build first)"; exit 1; }

# The page talks to the origin compiled into the executable; the chat server has to listen there.
origin=$(sed -n 's/^QOX_API_ORIGIN:[A-Z]*=//p' "$(dirname "$QOX")/CMakeCache.txt" 2>/dev/null)
origin=${origin:-http://127.0.0.1:8787}
port=${origin##*:}; port=${port%%/*}
case $origin in http://127.0.0.1:*) ;; *) echo "[desktop-activity] built for $origin, not a local chat server"; exit 1 ;; esac

# One desktop run at a time, also against another copy of this script started by hand.
exec 9>/tmp/qox-desktop-e2e.lock
flock -w 600 9 || { echo "[desktop-activity] another desktop run holds the lock"; exit 1; }
if (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
  echo "[desktop-activity] port $port (the built-in chat origin) is taken by another program"; exit 1
fi

work=$(mktemp -d /tmp/qox-desktop-activity.XXXXXX)
cleanup() { xenv_stop; rm -rf "$work"; }
trap cleanup EXIT
xenv_start --wm
# A private home and TMPDIR (the single-instance socket lives there): profile, window state and the
# instance are this run's own, so a qox running elsewhere on the machine does not take the start over.
export HOME=$work/home FIXTURES=$root/native/tests/steam/fixtures XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"; chmod 700 "$XDG_RUNTIME_DIR"
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
cd "$root/web"
QOX=$QOX CHAT_PORT=$port WORK=$work "$root/devserver/node_modules/.bin/tsx" tests/e2e/desktop-activity.ts
rc=$?
[ $rc = 0 ] || { echo "[desktop-activity] qox log:"; tail -30 "$work/qox.log"; }
exit $rc
