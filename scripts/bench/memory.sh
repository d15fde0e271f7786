#!/usr/bin/env bash
# Idle memory figures (web/bench/memory.ts): qox under its own Xvfb and openbox against the real local
# chat server on the chat origin built into it. By default one run of ten minutes' switching (the figure
# asked for); BENCH_SWITCH_SECONDS sets the time, BENCH_RUNS the number of runs whose medians it prints;
# BENCH_KEEP=1 keeps the work folder (qox.log).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
QOX=${QOX:-$root/build/native/qox}
[ -x "$QOX" ] || { echo "idle memory: $QOX is missing (build first)"; exit 1; }
origin=$(sed -n 's/^QOX_API_ORIGIN:[A-Z]*=//p' "$(dirname "$QOX")/CMakeCache.txt" 2>/dev/null)
origin=${origin:-http://127.0.0.1:8787}
port=${origin##*:}; port=${port%%/*}
case $origin in http://127.0.0.1:*) ;; *) echo "idle memory: qox is built for $origin, not a local chat server"; exit 1 ;; esac
# The built-in origin is one port for every desktop run: one at a time (a build for another port has
# a lock of its own).
lock=/tmp/qox-desktop-e2e.lock
[ "$port" = 8787 ] || lock=/tmp/qox-desktop-e2e-$port.lock
exec 9>"$lock"
flock -w 900 9 || { echo "idle memory: another desktop run holds the lock"; exit 1; }
if (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then echo "idle memory: port $port is taken"; exit 1; fi
work=$(mktemp -d /tmp/qox-bench-memory.XXXXXX)
trap 'xenv_stop; [ -n "${BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT
xenv_start --wm
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"; chmod 700 "$XDG_RUNTIME_DIR"
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
cd "$root/web"
QOX=$QOX CHAT_PORT=$port WORK=$work "$root/devserver/node_modules/.bin/tsx" bench/memory.ts \
  || { echo "idle memory: the run failed; qox log:"; tail -20 "$work"/qox*.log; exit 1; }
