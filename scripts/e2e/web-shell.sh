#!/usr/bin/env bash
# Two-user browser flows of the chat shell: servers, members, profile card, friends, moderation.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
free_port() { node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
export CHAT_PORT="$(free_port)" WEB_PORT="$(free_port)"
export DIST="$tmp/dist"
cd "$root/web"
VITE_API_ORIGIN="http://127.0.0.1:$CHAT_PORT" npx vite build --outDir "$DIST" --emptyOutDir --logLevel warn
"$root/devserver/node_modules/.bin/tsx" tests/e2e/shell.e2e.ts
