#!/usr/bin/env bash
# node 20's test runner takes no globs: list the test files ourselves.
set -euo pipefail
cd "$(dirname "$0")"
mapfile -t files < <(find . -name '*.test.ts' -not -path './node_modules/*' | sort)
[ ${#files[@]} -eq 0 ] && { echo "no chat server tests"; exit 0; }
rc=0
node --import tsx --test --test-concurrency="$(nproc)" "${files[@]}" || rc=$?
# The behaviour suite of the store (the files whose servers come from chatForTests) once more on
# PostgreSQL: each file starts a cluster of its own on a private port and folder, stopped after.
if [ ! -x /usr/lib/postgresql/15/bin/initdb ]; then
  echo "PostgreSQL 15 is not installed (scripts/setup.sh installs it): the store's suite ran on SQLite only"
  exit "$rc"
fi
mapfile -t suite < <(grep -l "chatForTests(" "${files[@]}" | sort)
echo "# the store's behaviour suite on PostgreSQL: ${#suite[@]} files"
QOX_TEST_BACKEND=postgres node --import tsx --test --test-concurrency="$(nproc)" "${suite[@]}" || rc=$?
exit "$rc"
