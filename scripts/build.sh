#!/usr/bin/env bash
# Web client first, then the asset table (packed by the CMake build), then qox.
set -euo pipefail
cd "$(dirname "$0")/.."
: "${QOX_API_ORIGIN:=http://127.0.0.1:8787}"
export VITE_API_ORIGIN="$QOX_API_ORIGIN"
echo "[build] web"
(cd web && npm run -s build)
echo "[build] native"
cmake -S native -B build/native -G Ninja -DQOX_API_ORIGIN="$QOX_API_ORIGIN" ${QOX_CMAKE_ARGS:-} >/dev/null
cmake --build build/native -j"$(nproc)"
