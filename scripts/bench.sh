#!/usr/bin/env bash
# Figures, not pass/fail: sizes, start-up beside a bare Qt WebEngine window, the pixel path beside
# libyuv, the message list, screen sharing and a call, idle memory, and the CPU and wake-ups of an idle
# qox and chat server. A bench that cannot run to its figures is named at the end and makes the exit
# status non-zero.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/xenv.sh
work=$(mktemp -d /tmp/qox-bench.XXXXXX)
trap 'xenv_stop; rm -rf "$work"' EXIT
xenv_start --wm
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share"
# the benchmark programs are not in the default build
cmake --build build/native -j"$(nproc)" --target benches >/dev/null || { echo "the benches do not build"; exit 1; }
exe=build/native/qox
echo "executable: $(stat -c %s "$exe") bytes"
raw=$(find web/dist -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
packed=$(find web/dist -type f -exec sh -c 'brotli -c -q 11 "$1" | wc -c' _ {} \; | awk '{s+=$1} END {print s}')
echo "assets: $(find web/dist -type f | wc -l) files, $raw bytes, $packed bytes packed"
# The chunk the page loads first (the entry script of index.html); the rest comes on demand.
entry=$(sed -n 's/.*<script type="module"[^>]* src="\/\([^"]*\)".*/\1/p' web/dist/index.html | head -1)
[ -n "$entry" ] && echo "first chunk: $entry $(stat -c %s "web/dist/$entry") bytes (goal 400000)"
failed=()
# bench NAME COMMAND...: runs one bench under its name; one that fails goes on the list printed at the end.
# BENCH_ONLY='regex' runs only the benches whose names match it (e.g. 'pixel|chat').
bench() {
  local name=$1; shift
  [[ $name =~ ${BENCH_ONLY:-.} ]] || return 0
  echo "$name:"
  "$@" || { echo "$name: FAILED (exit $?)"; failed+=("$name"); }
}
# media_bench SCRIPT ARGS...: a driver of native/tests/room/e2e with the room probe as the native publisher
media_bench() {
  local script=$1; shift
  devserver/node_modules/.bin/tsx "native/tests/room/e2e/$script" --native build/native/tests/room/room_probe "$@" 2>&1 | grep -v '^ *\[\|^    at \|"level":'
}
call_bench() { bash scripts/bench/call.sh 2>&1 | grep -v '^ok - '; }
bench "start-up" bash scripts/bench/start.sh
bench "pixel path" bash scripts/bench/pixels.sh
# what the picker waits for
bench "monitor list" bash scripts/bench/monitors.sh
bench "message list" bash scripts/bench-messages.sh
# the publisher branch, 1080p
bench "share encoder" build/native/tests/room/room_encode_bench 150
# 1080p30 on livekit-server watched in Chromium, then the media server killed mid-share
bench "native share" media_bench share-bench.ts --codecs "vp8 vp9 h264 vp8-simulcast h264-simulcast"
# the same share to 20 viewers, alone and in a room loaded with 10 other publishers
bench "native share, 20 viewers" media_bench room-bench.ts
# qox and Chromium on livekit-server: voice delay each way, hop by hop; a spoken phrase; qox's cores
# with 3 and 5 members; click to first picture of a native share
bench "call" call_bench
# and an idle qox's share of a core and wake-ups a second, by process and busiest threads
bench "idle memory" bash scripts/bench/memory.sh
# its share of a core and wake-ups a second, alone and with 50 members doing nothing
bench "idle chat server" node scripts/bench/idle-chat.mjs
# durable writes beside a bare Socket.IO broadcast
bench "chat server" sh -c 'cd devserver && node --import tsx bench/chat-bench.ts'
# files on disk
bench "chat server memory while files come in" sh -c 'cd devserver && node --import tsx bench/upload-memory.ts'
# its own data folders: 10k, 1M, 3M messages; a server of 50k members and 100k log entries
bench "chat server storage" sh -c 'cd chat-server && node --import tsx bench/store-bench.ts'
# 2,000 members over 20 servers: one process on SQLite; 1, 2 and 4 on PostgreSQL and Redis behind HAProxy; the scale-out ratio
bench "chat server processes" sh -c 'cd chat-server && node --import tsx bench/scale-bench.ts'
# three processes behind HAProxy, members sending all the while, one process killed every minute five times: nothing answered lost or doubled
bench "chat server processes killed" sh -c 'cd chat-server && node --import tsx bench/kill-soak.ts'
if [ ${#failed[@]} -gt 0 ]; then
  echo "benches that failed (${#failed[@]}):"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "every bench ran"
