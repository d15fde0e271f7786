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
# The web build takes long and gives the same files for the same inputs: its sources (not its tests), its
# installed packages and the VITE_ settings. Unchanged since the last build that went through: skipped.
web_inputs() {
  (cd web && find . \( -path ./node_modules -o -path ./dist -o -path ./tests \) -prune -o -type f -printf '%p %s %T@\n' | LC_ALL=C sort
   stat -c '%n %s %Y' node_modules/.package-lock.json 2>/dev/null
   env | grep '^VITE_' | LC_ALL=C sort) | sha256sum | cut -d' ' -f1
}
web_stamp=${QOX_WEB_STAMP:-build/web-inputs.sha256}
inputs=$(web_inputs)
if [ -f web/dist/index.html ] && [ "$(cat "$web_stamp" 2>/dev/null)" = "$inputs" ]; then
  echo "[build] web: unchanged since the last build, kept"
else
  echo "[build] web"
  t0=$(step_begin)
  rm -f "$web_stamp"
  (cd web && npm run -s build) || { step_record "web build" "$t0" FAILED; exit 1; }
  step_record "web build" "$t0" ok
  mkdir -p "$(dirname "$web_stamp")" && echo "$inputs" > "$web_stamp"
fi
echo "[build] native${*:+: $*}"
t0=$(step_begin)
cmake -S native -B build/native -G Ninja -DQOX_API_ORIGIN="$QOX_API_ORIGIN" ${QOX_CMAKE_ARGS:-} >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build/native -j"$(nproc)" "${targets[@]}" || { step_record "native build${*:+: $*}" "$t0" FAILED; exit 1; }
step_record "native build${*:+: $*}" "$t0" ok
