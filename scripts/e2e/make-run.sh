#!/usr/bin/env bash
# `make run` builds only what it starts (qox); `make test` builds the default targets (qox and the
# test programs, not the benchmarks). cmake and npm are
# stand-ins here that record their calls (the real build is what the other scripts run).
set -uo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d /tmp/qox-make-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
ok() { echo "ok - $*"; }

mkdir -p "$work/bin"
for tool in cmake npm; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$work" > "$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
builds() {  # the native build calls of: make -n TARGET, each build.sh line run with the stand-ins
  : > "$work/calls"
  # (a build by the stand-ins must not count as the web client's last build)
  make -n "$1" | grep 'scripts/build.sh' | while read -r line; do PATH="$work/bin:$PATH" QOX_WEB_STAMP="$work/web-stamp" env -u QOX_STEP_TIMES bash -c "${line#@}" >/dev/null; done
  grep '^cmake --build' "$work/calls"
}

run=$(builds run)
[ "$(printf '%s\n' "$run" | wc -l)" = 1 ] || fail "make run builds more than once: $run"
case $run in *"--target qox"*) ;; *) fail "make run builds every target: $run" ;; esac
ok "make run builds qox only ($run)"

test=$(builds test)
[ -n "$test" ] || fail "make test builds nothing"
case $test in *--target*) fail "make test builds only some targets: $test" ;; esac
ok "make test builds the default targets ($test)"

# The default targets are what the tests run; the benchmarks are built by `make bench` alone.
ninja=build/native/build.ninja
if [ -f "$ninja" ]; then
  # what building the target all runs (every link line), and the same for benches
  links() { ninja -C build/native -t commands "$1" | grep -o -- ' -o [^ ]*' | sed 's/^ -o //'; }
  all=$(links all)
  for t in qox tests/room/room_probe tests/room/room_test; do
    printf '%s\n' "$all" | grep -qx "$t" || fail "the default build leaves out $t"
  done
  for t in tests/room/room_encode_bench tests/screen/screen_bench; do
    printf '%s\n' "$all" | grep -qx "$t" && fail "the default build builds the benchmark $t"
  done
  links benches | grep -qx tests/room/room_encode_bench || fail "the target benches leaves out room_encode_bench"
  ok "the default build holds qox and the test programs, not the benchmarks (target benches)"
fi
# The web client is built again only when what it is built from changed.
if [ -f web/dist/index.html ]; then
  rm -f "$work/web-stamp"
  web_builds() { builds run >/dev/null; grep -c '^npm run -s build' "$work/calls"; }
  [ "$(web_builds)" = 1 ] || fail "the first build leaves out the web client"
  [ "$(web_builds)" = 0 ] || fail "nothing changed and the web client is built again"
  [ "$(VITE_QOX_CHANGED=1 web_builds)" = 1 ] || fail "a changed VITE_ setting does not build the web client again"
  ok "the web client is built again only when its sources, packages or VITE_ settings changed"
fi

# `make run` itself (scripts/run.sh) with the real servers and qox under Xvfb: what it refuses, and
# that after «Выход» nothing it started still runs.
QOX=build/native/qox
[ -x "$QOX" ] && [ -x build/tools/livekit-server ] || { echo "make-run: all passed (qox or livekit-server not built: run.sh not tried)"; exit 0; }
. scripts/lib/desktop.sh
. scripts/lib/xenv.sh
desktop_origin make-run "$QOX"   # the chat server has to be where this qox was built to look
desktop_lock make-run
desktop_home "$work"
trap 'xenv_stop; [ -n "${holder_pid:-}" ] && kill "$holder_pid" 2>/dev/null; rm -rf "$work"' EXIT
xenv_start --wm --tray
mark="qox-make-run-$$"
ours() { grep -lzx "QOX_RUN_MARK=$mark" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3; }
nothing_left() { [ -z "$(ours)" ]; }
wait_for() { local what=$1; shift; for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done; fail "$what"; }
media_port=$(free_port) udp_port=$(free_port)
run_sh() {  # run.sh in its own marked environment; output in $work/run.out (the limit ends a hang only)
  timeout -k 10 300 env QOX_RUN_MARK="$mark" QOX_CHAT_PORT="$port" QOX_MEDIA_PORT="$media_port" QOX_MEDIA_UDP_PORT="$udp_port" \
    QOX_CHAT_DATA_DIR="$work/chat-data" "$@" bash scripts/run.sh >"$work/run.out" 2>&1
}

# a port another program holds: refused, with who holds it, and nothing started
node -e "require('net').createServer().listen($port, '127.0.0.1')" & holder_pid=$!
wait_for "the stand-in holds port $port" bash -c "(echo >/dev/tcp/127.0.0.1/$port) 2>/dev/null"
run_sh; rc=$?
[ $rc != 0 ] || fail "run.sh started on a taken port: $(cat "$work/run.out")"
grep -q "port $port .*taken by node (pid $holder_pid)" "$work/run.out" || fail "no reason for the taken port: $(cat "$work/run.out")"
nothing_left || fail "after refusing it left running: $(ours)"
kill "$holder_pid"; wait "$holder_pid" 2>/dev/null; holder_pid=""
ok "a taken port is refused: $(head -1 "$work/run.out")"

# a chat server that does not come up: its own reason, and no qox
mkdir -p "$work/chat-data/chat.db"
run_sh; rc=$?
[ $rc != 0 ] || fail "run.sh went on without its chat server: $(cat "$work/run.out")"
grep -q "the chat server did not start" "$work/run.out" && grep -q '\[chat\]' "$work/run.out" ||
  fail "the chat server's own reason is not shown: $(cat "$work/run.out")"
grep -q "chat server on" "$work/run.out" && fail "it says the chat server runs: $(cat "$work/run.out")"
nothing_left || fail "after its chat server failed it left running: $(ours)"
ok "a chat server that does not start is told with its own words ($(grep -m1 '\[chat\]' "$work/run.out" | sed 's/^ *//')); qox is not started"
rm -rf "$work/chat-data"

# a whole run: the terminal holds only run.sh's own lines; «Выход» ends everything
run_sh & run=$!
has_window() { [ -n "$(xdotool search --onlyvisible --name '^Qox$' 2>/dev/null)" ]; }
wait_for "qox's window" has_window
tray_icon() { xdotool search --class qox 2>/dev/null | while read -r w; do
  [ "$(xdotool getwindowgeometry "$w" | awk '/Geometry/{print $2}')" = 22x22 ] && echo "$w" && break; done; }
# (it comes after the page's first paint)
for _ in $(seq 600); do icon=$(tray_icon); [ -n "$icon" ] && break; sleep 0.1; done
[ -n "$icon" ] || fail "no tray icon"
[ "$(ours | wc -l)" -ge 3 ] || fail "fewer processes than the two servers and qox: $(ours)"
before=$(xdotool search --onlyvisible --class qox 2>/dev/null | sort)
xdotool mousemove --window "$icon" 11 11 click 3
menu_shown() { comm -13 <(echo "$before") <(xdotool search --onlyvisible --class qox 2>/dev/null | sort) | grep -q .; }
wait_for "tray menu" menu_shown
xdotool key Up Return
wait "$run"; rc=$?
[ $rc = 0 ] || fail "make run ended with $rc: $(cat "$work/run.out")"
wait_for "everything make run started ended (left: $(ours))" nothing_left
for p in "$port" "$media_port"; do (echo >/dev/tcp/127.0.0.1/"$p") 2>/dev/null && fail "port $p still answers after «Выход»"; done
grep -v '^\[run\]' "$work/run.out" | grep -q . && fail "the terminal holds more than run.sh's lines: $(grep -v '^\[run\]' "$work/run.out" | head -5)"
grep -q 'build/qox.log' "$work/run.out" || fail "it does not say where qox's output went"
ok "after «Выход» nothing make run started still runs, both ports are free; the terminal held $(wc -l < "$work/run.out") lines of its own"
echo "make-run: all passed"
