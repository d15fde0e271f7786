#!/usr/bin/env bash
# Figures of the pixel path: our BGRA -> I420 beside libyuv's ARGBToI420 on the same frames (median of
# BENCH_REPS runs, default 21), the scalar reference, and the convert+cursor+cap step. The runs of all
# of them are interleaved in random order, short and warmed up, so a load change on the machine falls
# on ours and the reference alike instead of on whichever ran during it. Then the instructions of one
# frame of each, counted by callgrind: a figure the machine's load does not move.
set -uo pipefail
cd "$(dirname "$0")/../.."
bin=build/native/tests/screen/screen_bench
count=build/native/tests/screen/screen_pixel_count
[ -x "$bin" ] || { echo "pixel path: $bin is missing (libbenchmark-dev not found at configure time?)"; exit 1; }
out=$(mktemp); cg=$(mktemp -d); trap 'rm -rf "$out" "$cg"' EXIT
"$bin" --benchmark_filter='BgraToI420|ArgbToI420|FramePath' --benchmark_repetitions="${BENCH_REPS:-21}" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.05 --benchmark_min_warmup_time=0.02 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$out" 2>/dev/null || { echo "pixel path: screen_bench failed"; exit 1; }
node scripts/bench/pixels.mjs "$out" || exit 1
command -v valgrind >/dev/null || { echo "pixel path: valgrind is missing (no instruction counts)"; exit 1; }
[ -x "$count" ] || { echo "pixel path: $count is missing (valgrind/callgrind.h not found at configure time?)"; exit 1; }
# one dump per counted conversion, named "<which> <width>x<height>"
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$cg/out" "$count" 2>"$cg/log" >"$cg/paths" \
  || { echo "pixel path: the instruction count failed"; tail -5 "$cg/log"; exit 1; }
echo "instruction count paths: $(cat "$cg/paths")"
node scripts/bench/pixels.mjs --counts "$cg"/out.*
