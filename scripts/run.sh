#!/usr/bin/env bash
# Starts the local chat and media servers, then the desktop client; the servers stop with it.
set -uo pipefail
cd "$(dirname "$0")/.."
CHAT_PORT=${QOX_CHAT_PORT:-8787}
export QOX_MEDIA_PORT=${QOX_MEDIA_PORT:-7880}
export QOX_MEDIA_API_KEY=${QOX_MEDIA_API_KEY:-devkey}
# The media secret is made once per checkout and kept out of git.
secret_file=build/dev-media-secret
[ -s "$secret_file" ] || { mkdir -p build; head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$secret_file"; chmod 600 "$secret_file"; }
export QOX_MEDIA_API_SECRET=$(cat "$secret_file")
export QOX_MEDIA_URL="ws://127.0.0.1:$QOX_MEDIA_PORT"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; }
trap cleanup EXIT INT TERM

# the media server's own state (the token revocations a restart must not forget), beside the secret
(cd devserver && exec npx tsx media/main.ts --port "$QOX_MEDIA_PORT" --state-dir ../build/dev-media-state) & pids+=($!)
(cd devserver && exec npx tsx chat/main.ts --port "$CHAT_PORT" --seed) & pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$CHAT_PORT/health" >/dev/null && break; sleep 0.1; done
echo "[run] chat server on http://127.0.0.1:$CHAT_PORT, media server on $QOX_MEDIA_URL"
build/native/qox
