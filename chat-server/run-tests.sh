#!/usr/bin/env bash
# node 20's test runner takes no globs: list the test files ourselves.
set -euo pipefail
cd "$(dirname "$0")"
mapfile -t files < <(find . -name '*.test.ts' -not -path './node_modules/*' | sort)
[ ${#files[@]} -eq 0 ] && { echo "no chat server tests"; exit 0; }
exec node --import tsx --test --test-concurrency="$(nproc)" "${files[@]}"
