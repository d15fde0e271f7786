#!/usr/bin/env bash
# Figures of the message list: render time of a channel page and frames while scrolling 2,000 and
# 4,000 messages (web/bench/message-list.ts), with the client built for a local chat server on a free port.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
. "$root/scripts/lib/desktop.sh"  # free_port
export CHAT_PORT="$(free_port)" WEB_PORT="$(free_port)" DIST="$tmp/dist"
cd "$root/web"
VITE_API_ORIGIN="http://127.0.0.1:$CHAT_PORT" npx vite build --outDir "$DIST" --emptyOutDir --logLevel warn
for rows in ${BENCH_ROWS:-2000 4000}; do
  echo "- $rows messages"
  BENCH_ROWS=$rows "$root/devserver/node_modules/.bin/tsx" bench/message-list.ts
done
