#!/usr/bin/env bash
# Figures, not pass/fail: start-up to the page's first load event, executable and asset sizes.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/xenv.sh
work=$(mktemp -d /tmp/qox-bench.XXXXXX)
trap 'xenv_stop; rm -rf "$work"' EXIT
xenv_start --wm
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share"
exe=build/native/qox
echo "executable: $(stat -c %s "$exe") bytes"
raw=$(find web/dist -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
packed=$(find web/dist -type f -exec sh -c 'brotli -c -q 11 "$1" | wc -c' _ {} \; | awk '{s+=$1} END {print s}')
echo "assets: $(find web/dist -type f | wc -l) files, $raw bytes, $packed bytes packed"
for run in 1 2 3; do
  port=$((20000 + RANDOM % 20000))
  t0=$(date +%s.%N)
  QTWEBENGINE_REMOTE_DEBUGGING=$port "$exe" >/dev/null 2>&1 & pid=$!
  # performance.timing.loadEventEnd is set once the first load event has run.
  node scripts/lib/cdp-eval.mjs "$port" \
    'new Promise(r => { const f = () => performance.timing.loadEventEnd ? r(performance.timeOrigin + performance.timing.loadEventEnd - performance.timeOrigin) : setTimeout(f, 5); f() }).then(() => performance.timeOrigin + (performance.timing.loadEventEnd - performance.timing.navigationStart))' \
    > "$work/load" 2>/dev/null
  load_ms=$(cat "$work/load")
  start_ms=$(awk -v t="$t0" 'BEGIN { printf "%.0f", t * 1000 }')
  echo "run $run: process start to first load event: $(awk -v a="$load_ms" -v b="$start_ms" 'BEGIN { printf "%.0f", a - b }') ms"
  kill "$pid"; wait "$pid" 2>/dev/null
done
echo "message list:"
bash scripts/bench-messages.sh
echo "chat server (beside a bare Socket.IO broadcast):"
(cd devserver && node --import tsx bench/chat-bench.ts)
