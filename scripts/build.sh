#!/usr/bin/env bash
# Web client first, then the asset table (packed by the CMake build), then the native targets:
#   build.sh            every target the tests need (qox, the test programs; the benches are built
#                       by scripts/bench.sh: target benches)
#   build.sh qox ...    only the named targets and what they need
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh
: "${QOX_API_ORIGIN:=http://127.0.0.1:8787}"
export VITE_API_ORIGIN="$QOX_API_ORIGIN"
echo "[build] web"
t0=$(step_begin)
(cd web && npm run -s build) || { step_record "web build" "$t0" FAILED; exit 1; }
step_record "web build" "$t0" ok
echo "[build] native${*:+: $*}"
t0=$(step_begin)
cmake -S native -B build/native -G Ninja -DQOX_API_ORIGIN="$QOX_API_ORIGIN" ${QOX_CMAKE_ARGS:-} >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build/native -j"$(nproc)" "${targets[@]}" || { step_record "native build${*:+: $*}" "$t0" FAILED; exit 1; }
step_record "native build${*:+: $*}" "$t0" ok
