#!/usr/bin/env bash
# Figures, not pass/fail: sizes, start-up beside a bare Qt WebEngine window, the pixel path beside
# libyuv, the message list, screen sharing and a call, and idle memory.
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
bash scripts/bench/start.sh
echo "pixel path:"
bash scripts/bench/pixels.sh
echo "monitor list (what the picker waits for):"
bash scripts/bench/monitors.sh
echo "message list:"
bash scripts/bench-messages.sh
echo "screen share encoder (publisher branch, 1080p):"
build/native/tests/room/room_encode_bench 150
echo "native screen share on livekit-server watched in Chromium (1080p30; then the media server killed mid-share):"
devserver/node_modules/.bin/tsx native/tests/room/e2e/share-bench.ts --native build/native/tests/room/room_probe --codecs "vp8 vp9 h264" 2>&1 | grep -v '^ *\[\|^    at \|"level":'
echo "a call between qox and Chromium on livekit-server (voice delay each way, hop by hop; a spoken phrase; qox's cores with 3 and 5 members; click to first picture of a native share):"
bash scripts/bench/call.sh 2>&1 | grep -v '^ok - '
echo "idle memory:"
bash scripts/bench/memory.sh
echo "chat server, durable writes (beside a bare Socket.IO broadcast):"
(cd devserver && node --import tsx bench/chat-bench.ts)
echo "chat server memory while files come in (files on disk):"
(cd devserver && node --import tsx bench/upload-memory.ts)
echo "chat server storage (its own data folders: 10k, 1M, 3M messages; a server of 50k members and 100k log entries):"
(cd chat-server && node --import tsx bench/store-bench.ts)
