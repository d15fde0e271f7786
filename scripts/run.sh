#!/usr/bin/env bash
# Starts the local chat and media servers, then the desktop client; the servers stop with it.
set -uo pipefail
cd "$(dirname "$0")/.."
CHAT_PORT=${QOX_CHAT_PORT:-8787}
export QOX_MEDIA_PORT=${QOX_MEDIA_PORT:-7880}
export QOX_MEDIA_API_KEY=${QOX_MEDIA_API_KEY:-devkey}
# The media secret is made once per checkout and kept out of git.
secret_file=build/dev-media-secret
# livekit-server takes no secret shorter than 32 characters.
if [ "$(wc -c 2>/dev/null < "$secret_file" || echo 0)" -lt 32 ]; then
  mkdir -p build; head -c 48 /dev/urandom | base64 -w0 | tr -d '/+=' > "$secret_file"; chmod 600 "$secret_file"
fi
export QOX_MEDIA_API_SECRET=$(cat "$secret_file")
export QOX_MEDIA_URL="ws://127.0.0.1:$QOX_MEDIA_PORT"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; }
trap cleanup EXIT INT TERM

# livekit-server on loopback with our config, plus where it posts its webhooks (the chat server, which
# puts out of a room whoever may no longer be there); its key and secret come through the environment
UDP_PORT=${QOX_MEDIA_UDP_PORT:-7882}
config=build/livekit-run.yaml
{ cat media-server/livekit.yaml
  printf '\nwebhook:\n  api_key: "%s"\n  urls:\n    - "http://127.0.0.1:%s/media/webhook"\n' "$QOX_MEDIA_API_KEY" "$CHAT_PORT"
} > "$config"
LIVEKIT_KEYS="$QOX_MEDIA_API_KEY: $QOX_MEDIA_API_SECRET" build/tools/livekit-server --config "$config" \
  --port "$QOX_MEDIA_PORT" --udp-port "$UDP_PORT" 2> build/livekit-server.log & pids+=($!)
# accounts, messages and files live in the user's data folder: they outlast make clean and a new clone
CHAT_DATA=${QOX_CHAT_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/qox-chat}
mkdir -p "$CHAT_DATA"
(cd chat-server && exec npx tsx main.ts --port "$CHAT_PORT" --seed --data-dir "$CHAT_DATA" --media-webhook) & pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$CHAT_PORT/health" >/dev/null && break; sleep 0.1; done
echo "[run] chat server on http://127.0.0.1:$CHAT_PORT (data in $CHAT_DATA), media server on $QOX_MEDIA_URL"
[ -n "${QOX_SMTP_HOST:-}" ] || echo "[run] password reset by mail is off: set QOX_SMTP_HOST, QOX_MAIL_FROM and QOX_RESET_URL (and QOX_SMTP_USER, QOX_SMTP_PASSWORD) before make run, see README"
build/native/qox
