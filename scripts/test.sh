#!/usr/bin/env bash
# Every test: native (CTest), web unit (Vitest), local servers (node:test), end to end (scripts/e2e/*.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
fail=()
step() { local name=$1; shift; echo "=== [test] $name"; if "$@"; then echo "=== [test] $name: ok"; else echo "=== [test] $name: FAILED"; fail+=("$name"); fi; }

# A failed test is run once more, and named: a flaky fault is seen, not hidden. Scripts that re-run
# parts of their own (the web flows) name them in QOX_RERUN_LOG.
rerun=()
export QOX_RERUN_LOG
QOX_RERUN_LOG=$(mktemp /tmp/qox-reruns.XXXXXX)
trap 'rm -f "$QOX_RERUN_LOG"' EXIT
native() {
  ctest --test-dir build/native --output-on-failure -j"$(nproc)" --timeout 300 && return 0
  local failed=build/native/Testing/Temporary/LastTestsFailed.log names
  [ -s "$failed" ] || return 1
  names=$(cut -d: -f2- "$failed" | tr '\n' ' ')
  echo "=== [test] native: failed, RE-RUN 2/2: $names"
  for n in $names; do rerun+=("native $n"); done
  ctest --test-dir build/native --output-on-failure --timeout 300 --rerun-failed
}
step native native
step web bash -c 'cd web && npx vitest run'
step chat-server bash -c 'cd chat-server && npm test -s'
step devserver bash -c 'cd devserver && npm test -s'
# End-to-end scripts get the same one re-run; it is printed, so a flaky script stays visible.
e2e() {
  timeout 900 "$1" && return 0
  echo "=== [test] e2e $(basename "$1" .sh): failed, RE-RUN 2/2"
  rerun+=("$(basename "$1" .sh)")
  timeout 900 "$1"
}
for t in scripts/e2e/*.sh; do
  [ -e "$t" ] || continue
  step "e2e $(basename "$t" .sh)" e2e "$t"
done

while IFS= read -r line; do [ -n "$line" ] && rerun+=("$line"); done < "$QOX_RERUN_LOG"
reruns=""
if [ ${#rerun[@]} -gt 0 ]; then
  echo "[test] re-run after a failure: ${rerun[*]}"
  reruns=" (re-run after a failure: $(IFS=,; echo "${rerun[*]}"))"
fi
if [ ${#fail[@]} -gt 0 ]; then echo "[test] FAILED: ${fail[*]}$reruns"; exit 1; fi
echo "[test] all passed$reruns"
