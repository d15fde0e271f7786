#!/usr/bin/env bash
# `make run` builds only what it starts (qox); `make test` builds the default targets (qox and the
# test programs, not the benchmarks). cmake and npm are
# stand-ins here that record their calls (the real build is what the other scripts run).
set -uo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d /tmp/qox-make-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
ok() { echo "ok - $*"; }

mkdir -p "$work/bin"
for tool in cmake npm; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$work" > "$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
builds() {  # the native build calls of: make -n TARGET, each build.sh line run with the stand-ins
  : > "$work/calls"
  make -n "$1" | grep 'scripts/build.sh' | while read -r line; do PATH="$work/bin:$PATH" env -u QOX_STEP_TIMES bash -c "${line#@}" >/dev/null; done
  grep '^cmake --build' "$work/calls"
}

run=$(builds run)
[ "$(printf '%s\n' "$run" | wc -l)" = 1 ] || fail "make run builds more than once: $run"
case $run in *"--target qox"*) ;; *) fail "make run builds every target: $run" ;; esac
ok "make run builds qox only ($run)"

test=$(builds test)
[ -n "$test" ] || fail "make test builds nothing"
case $test in *--target*) fail "make test builds only some targets: $test" ;; esac
ok "make test builds the default targets ($test)"

# The default targets are what the tests run; the benchmarks are built by `make bench` alone.
ninja=build/native/build.ninja
if [ -f "$ninja" ]; then
  # what building the target all runs (every link line), and the same for benches
  links() { ninja -C build/native -t commands "$1" | grep -o -- ' -o [^ ]*' | sed 's/^ -o //'; }
  all=$(links all)
  for t in qox tests/room/room_probe tests/room/room_test; do
    printf '%s\n' "$all" | grep -qx "$t" || fail "the default build leaves out $t"
  done
  for t in tests/room/room_encode_bench tests/screen/screen_bench; do
    printf '%s\n' "$all" | grep -qx "$t" && fail "the default build builds the benchmark $t"
  done
  links benches | grep -qx tests/room/room_encode_bench || fail "the target benches leaves out room_encode_bench"
  ok "the default build holds qox and the test programs, not the benchmarks (target benches)"
fi
echo "make-run: all passed"
