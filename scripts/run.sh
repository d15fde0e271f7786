#!/usr/bin/env bash
# Starts the local chat and media servers, then the desktop client; the servers stop with it.
set -uo pipefail
cd "$(dirname "$0")/.."
CHAT_PORT=${QOX_CHAT_PORT:-8787}
export QOX_MEDIA_PORT=${QOX_MEDIA_PORT:-7880}
export QOX_MEDIA_API_KEY=${QOX_MEDIA_API_KEY:-devkey}
UDP_PORT=${QOX_MEDIA_UDP_PORT:-7882}
QOX=${QOX:-build/native/qox}
say() { echo "[run] $*"; }
refuse() { echo "[run] $*" >&2; exit 1; }

# qox talks to the chat origin it was built for: a server on another port would never be asked
origin=$(sed -n 's/^QOX_API_ORIGIN:[A-Z]*=//p' "$(dirname "$QOX")/CMakeCache.txt" 2>/dev/null)
origin=${origin:-http://127.0.0.1:8787}
[ "$origin" = "http://127.0.0.1:$CHAT_PORT" ] ||
  refuse "qox was built for the chat server $origin, not port $CHAT_PORT: build it for that port too" \
    "(QOX_CHAT_PORT=$CHAT_PORT QOX_API_ORIGIN=http://127.0.0.1:$CHAT_PORT make run)"

# A port another program holds would leave our server dead and qox talking to that program.
holder() {  # holder tcp|udp PORT: who listens there ("" when nobody)
  local flags=-ltnp; [ "$1" = udp ] && flags=-lunp
  ss -H "$flags" "sport = :$2" 2>/dev/null | grep -o 'users:(([^)]*' | head -1 |
    sed -E 's/users:\(\("([^"]*)",pid=([0-9]+).*/\1 (pid \2)/'
  [ -n "$(ss -H "$flags" "sport = :$2" 2>/dev/null)" ]
}
for want in "tcp $CHAT_PORT chat server (QOX_CHAT_PORT)" "tcp $QOX_MEDIA_PORT media server (QOX_MEDIA_PORT)" \
    "udp $UDP_PORT media server's UDP (QOX_MEDIA_UDP_PORT)"; do
  read -r proto port what <<<"$want"
  if who=$(holder "$proto" "$port"); then
    refuse "port $port for the $what is taken by ${who:-another program}: stop it, or choose another port"
  fi
done

# The media secret is made once per checkout and kept out of git.
secret_file=build/dev-media-secret
# livekit-server takes no secret shorter than 32 characters.
if [ "$(wc -c 2>/dev/null < "$secret_file" || echo 0)" -lt 32 ]; then
  mkdir -p build; head -c 48 /dev/urandom | base64 -w0 | tr -d '/+=' > "$secret_file"; chmod 600 "$secret_file"
fi
export QOX_MEDIA_API_SECRET=$(cat "$secret_file")
export QOX_MEDIA_URL="ws://127.0.0.1:$QOX_MEDIA_PORT"
# accounts, messages and files live in the user's data folder: they outlast make clean and a new clone
CHAT_DATA=${QOX_CHAT_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/qox-chat}
mkdir -p "$CHAT_DATA" 2>/dev/null || refuse "cannot make the chat server's data folder $CHAT_DATA"

# Each server runs in a process group of its own, stopped as a whole: what a launcher starts under it
# goes too, and Ctrl+C in the terminal reaches this script, which then stops them in order.
pgroups=()
cleanup() {
  local g
  for g in "${pgroups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
  for g in "${pgroups[@]}"; do
    # a server that ignores TERM for 10 s is stopped hard
    for _ in $(seq 100); do kill -0 -- "-$g" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$g" 2>/dev/null
  done
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# livekit-server on loopback with our config, plus where it posts its webhooks (the chat server, which
# puts out of a room whoever may no longer be there); its key and secret come through the environment
config=build/livekit-run.yaml
media_log=build/livekit-server.log
{ cat media-server/livekit.yaml
  printf '\nwebhook:\n  api_key: "%s"\n  urls:\n    - "http://127.0.0.1:%s/media/webhook"\n' "$QOX_MEDIA_API_KEY" "$CHAT_PORT"
} > "$config"
LIVEKIT_KEYS="$QOX_MEDIA_API_KEY: $QOX_MEDIA_API_SECRET" setsid build/tools/livekit-server --config "$config" \
  --port "$QOX_MEDIA_PORT" --udp-port "$UDP_PORT" >"$media_log" 2>&1 & media=$!; pgroups+=($media)
chat_log=build/chat-server.log
(cd chat-server && exec setsid node --import tsx main.ts --port "$CHAT_PORT" --seed --data-dir "$CHAT_DATA" --media-webhook) \
  >"$chat_log" 2>&1 & chat=$!; pgroups+=($chat)

# up_or_fail NAME PID LOG URL: waits until URL answers; a server that ends first is reported with its
# own last words and nothing else starts (the limit only ends a hang)
up_or_fail() {
  local end=$((SECONDS + 180))
  while ! curl -sf -o /dev/null "$4"; do
    if ! kill -0 "$2" 2>/dev/null; then
      echo "[run] the $1 did not start; its last lines ($3):" >&2
      tail -n 15 "$3" | sed 's/^/    /' >&2
      exit 1
    fi
    [ $SECONDS -lt $end ] || { echo "[run] the $1 did not answer at $4 in 180 s (log: $3)" >&2; exit 1; }
    sleep 0.1
  done
}
up_or_fail "chat server" "$chat" "$chat_log" "http://127.0.0.1:$CHAT_PORT/health"
up_or_fail "media server" "$media" "$media_log" "http://127.0.0.1:$QOX_MEDIA_PORT/"
say "chat server on http://127.0.0.1:$CHAT_PORT (data in $CHAT_DATA, log $chat_log), media server on $QOX_MEDIA_URL (log $media_log)"
# the engine's start-up lines and the desktop's D-Bus complaints are qox's own business
qox_log=build/qox.log
[ -n "${QOX_SMTP_HOST:-}" ] || say "password reset by mail is off: set QOX_SMTP_HOST, QOX_MAIL_FROM and QOX_RESET_URL (and QOX_SMTP_USER, QOX_SMTP_PASSWORD) before make run, see README"
say "qox's output goes to $qox_log; «Выход» in its tray menu ends qox and the servers"
"$QOX" >"$qox_log" 2>&1
rc=$?
if [ $rc != 0 ]; then
  say "qox ended with code $rc; its last lines ($qox_log):"
  tail -n 15 "$qox_log" | sed 's/^/    /'
fi
exit $rc
