#!/usr/bin/env bash
# Web client first, then the asset table (packed by the CMake build), then the native targets:
#   build.sh            every target (qox, the test programs, the benches)
#   build.sh qox ...    only the named targets and what they need
set -euo pipefail
cd "$(dirname "$0")/.."
: "${QOX_API_ORIGIN:=http://127.0.0.1:8787}"
export VITE_API_ORIGIN="$QOX_API_ORIGIN"
echo "[build] web"
(cd web && npm run -s build)
echo "[build] native${*:+: $*}"
cmake -S native -B build/native -G Ninja -DQOX_API_ORIGIN="$QOX_API_ORIGIN" ${QOX_CMAKE_ARGS:-} >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build/native -j"$(nproc)" "${targets[@]}"
