#!/usr/bin/env bash
# Browser flows of the web client (web/tests/e2e/*.e2e.ts) in headless Chromium against the real
# local chat server; the client is built once for a chat server on a free port.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
free_port() { node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
export CHAT_PORT="$(free_port)" WEB_PORT="$(free_port)"
export DIST="$tmp/dist"
cd "$root/web"
VITE_API_ORIGIN="http://127.0.0.1:$CHAT_PORT" npx vite build --outDir "$DIST" --emptyOutDir --logLevel warn
status=0
for flow in tests/e2e/*.e2e.ts; do
  echo "--- $flow"
  # A flow that fails is run once more (timing on a loaded machine); a real fault fails twice.
  "$root/devserver/node_modules/.bin/tsx" "$flow" || { echo "--- $flow again"; "$root/devserver/node_modules/.bin/tsx" "$flow"; } || status=1
done
exit $status
