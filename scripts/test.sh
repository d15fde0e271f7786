#!/usr/bin/env bash
# Every test: native (CTest), web unit (Vitest), local servers (node:test), end to end (scripts/e2e/*.sh);
# at the end, how long each step took.
#   QOX_E2E_LANES=N   end-to-end scripts run in N lanes side by side (default: three lanes on 8 cores, one
#                     on up to 4; at least 1)
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh
tmp=$(mktemp -d /tmp/qox-test.XXXXXX)
# run alone (not by `make test`): the table holds this script's steps
if [ -z "${QOX_STEP_TIMES:-}" ]; then export QOX_STEP_TIMES=$tmp/times.tsv; step_start; fi
fail=()

# A failed test is run once more, and named: a flaky fault is seen, not hidden. Scripts that re-run
# parts of their own (the web flows) name them in QOX_RERUN_LOG.
rerun=()
export QOX_RERUN_LOG=$tmp/reruns
: > "$QOX_RERUN_LOG"
trap 'rm -rf "$tmp"' EXIT
step() {
  local name=$1 t0 before=${#rerun[@]}; shift
  echo "=== [test] $name"
  t0=$(step_begin)
  if "$@"; then
    echo "=== [test] $name: ok"
    step_record "$name" "$t0" "$([ ${#rerun[@]} = "$before" ] && echo ok || echo "ok after a re-run")"
  else
    echo "=== [test] $name: FAILED"; fail+=("$name")
    step_record "$name" "$t0" FAILED
  fi
}
native() {
  ctest --test-dir build/native --output-on-failure -j"$(nproc)" --timeout 300 && return 0
  local failed=build/native/Testing/Temporary/LastTestsFailed.log names
  [ -s "$failed" ] || return 1
  names=$(cut -d: -f2- "$failed" | tr '\n' ' ')
  echo "=== [test] native: failed, RE-RUN 2/2: $names"
  for n in $names; do rerun+=("native $n"); done
  ctest --test-dir build/native --output-on-failure --timeout 300 --rerun-failed
}
# A suite's limit only ends a hang (a test that leaves a handle open keeps its runner alive for good).
suite_limit=${QOX_SUITE_LIMIT:-2400}
step native native
step web timeout "$suite_limit" bash -c 'cd web && npx vitest run'
step chat-server timeout "$suite_limit" bash -c 'cd chat-server && npm test -s'
step devserver timeout "$suite_limit" bash -c 'cd devserver && npm test -s'

# End to end. Each script gets the same one re-run, printed, so a flaky script stays visible. Scripts
# run side by side in lanes where there are cores for it: each picks its own free ports and has its own
# X server, PulseAudio and home; the desktop ones share the chat origin built into qox (one port), so
# they run one after another in one lane. A lane's output is printed whole when its scripts end.
lanes=${QOX_E2E_LANES:-$(( ($(nproc) + 1) / 3 ))}
[ "$lanes" -ge 1 ] 2>/dev/null || lanes=1
groups=()
desktop=""
long=()
for t in scripts/e2e/*.sh; do
  [ -e "$t" ] || continue
  case $(basename "$t") in
    desktop-*) desktop+="$t " ;;
    # with three lanes or more the web flows are two halves (SCRIPT@K/N: web.sh's QOX_FLOW_PART),
    # so that they do not set the end alone
    web.sh) if [ "$lanes" -ge 3 ]; then long+=("$t@1/2" "$t@2/2"); else long+=("$t"); fi ;;
    *) groups+=("$t") ;;
  esac
done
# the longest groups first (the web flows, then the desktop ones): they set the end
[ -n "$desktop" ] && long+=("$desktop")
groups=("${long[@]}" "${groups[@]}")

# A script's limit only ends a hang: the web flows take a quarter of an hour on two busy cores.
limit=${QOX_E2E_LIMIT:-2400}
# run_group DIR SCRIPT...: each script with its re-run; DIR/res gets their rows for the table,
# DIR/reruns the names re-run, DIR/failed the names that failed twice.
run_group() {
  local dir=$1 t name t0 part; shift
  : > "$dir/res"; : > "$dir/reruns"; : > "$dir/failed"
  for t in "$@"; do
    part=""
    case $t in *@*) part=${t#*@}; t=${t%@*} ;; esac
    name=$(basename "$t" .sh)${part:+ $part}
    echo "=== [test] e2e $name"
    t0=$(step_begin)
    : > "$dir/sub"
    local status=ok
    attempt() { QOX_FLOW_PART=$part QOX_STEP_TIMES=$dir/sub timeout "$limit" "$t"; }
    if ! attempt; then
      echo "=== [test] e2e $name: failed, RE-RUN 2/2"
      echo "$name" >> "$dir/reruns"
      : > "$dir/sub"
      if attempt; then status="ok after a re-run"; else status=FAILED; echo "e2e $name" >> "$dir/failed"; fi
    fi
    echo "=== [test] e2e $name: $([ "$status" = FAILED ] && echo FAILED || echo ok)"
    QOX_STEP_TIMES=$dir/res step_record "e2e $name" "$t0" "$status"
    # the script's own parts (the web flows), under its row
    sed 's/^/  /' "$dir/sub" >> "$dir/res"
  done
}
collect() {  # DIR: a group's results into the table and the lists
  local line
  cat "$1/res" >> "$QOX_STEP_TIMES"
  while IFS= read -r line; do [ -n "$line" ] && rerun+=("$line"); done < "$1/reruns"
  while IFS= read -r line; do [ -n "$line" ] && fail+=("$line"); done < "$1/failed"
}
t_e2e=$(step_begin)
fail_before_e2e=${#fail[@]}
if [ "$lanes" = 1 ]; then
  for i in "${!groups[@]}"; do
    mkdir -p "$tmp/g$i"
    # shellcheck disable=SC2086
    run_group "$tmp/g$i" ${groups[$i]}
    collect "$tmp/g$i"
  done
else
  echo "=== [test] e2e: ${#groups[@]} groups in $lanes lanes (each printed whole when it ends)"
  declare -A running=()
  next=0
  while [ "$next" -lt ${#groups[@]} ] || [ ${#running[@]} -gt 0 ]; do
    while [ "$next" -lt ${#groups[@]} ] && [ ${#running[@]} -lt "$lanes" ]; do
      mkdir -p "$tmp/g$next"
      # shellcheck disable=SC2086
      run_group "$tmp/g$next" ${groups[$next]} > "$tmp/g$next/out" 2>&1 &
      running[$!]=$next
      next=$((next + 1))
    done
    done_pid=
    wait -n -p done_pid "${!running[@]}"
    [ -n "$done_pid" ] || continue
    g=${running[$done_pid]}; unset "running[$done_pid]"
    cat "$tmp/g$g/out"
    collect "$tmp/g$g"
  done
fi
step_record "e2e, all ($lanes lane$([ "$lanes" = 1 ] || echo s))" "$t_e2e" "$([ ${#fail[@]} = "$fail_before_e2e" ] && echo ok || echo FAILED)"

while IFS= read -r line; do [ -n "$line" ] && rerun+=("$line"); done < "$QOX_RERUN_LOG"
step_table
reruns=""
if [ ${#rerun[@]} -gt 0 ]; then
  echo "[test] re-run after a failure: ${rerun[*]}"
  reruns=" (re-run after a failure: $(IFS=,; echo "${rerun[*]}"))"
fi
if [ ${#fail[@]} -gt 0 ]; then echo "[test] FAILED: ${fail[*]}$reruns"; exit 1; fi
echo "[test] all passed$reruns"
