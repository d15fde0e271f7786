#!/usr/bin/env bash
# Figures of the monitor list the picker waits for, on a private Xvfb with two 1920x1080 monitors:
# as it is, and with every core busy beside it (stress-ng), which is where users saw it slow.
set -uo pipefail
cd "$(dirname "$0")/../.."
bin=build/native/tests/screen/screen_monitors_bench
[ -x "$bin" ] || { echo "monitor list: $bin is missing"; exit 1; }
echo "load: $(uptime | sed 's/.*load average/load average/')"
bash scripts/with-env.sh --x -- "$bin" "${BENCH_RUNS:-15}" || exit 1
if command -v stress-ng >/dev/null; then
  stress-ng --cpu "$(nproc)" --quiet >/dev/null 2>&1 &
  stress=$!
  sleep 2
  echo "with stress-ng --cpu $(nproc) beside it; load: $(uptime | sed 's/.*load average/load average/')"
  bash scripts/with-env.sh --x -- "$bin" "${BENCH_RUNS:-15}"; status=$?
  kill "$stress"; wait "$stress" 2>/dev/null
  exit "$status"
fi
