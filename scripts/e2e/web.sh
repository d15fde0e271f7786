#!/usr/bin/env bash
# Browser flows of the web client (web/tests/e2e/*.e2e.ts) in headless Chromium against the real
# local chat server; the client is built once for a chat server on a free port.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
. "$root/scripts/lib/desktop.sh"  # free_port
. "$root/scripts/lib/steps.sh"
export CHAT_PORT="$(free_port)" WEB_PORT="$(free_port)" EXT_PORT="$(free_port)"
export DIST="$tmp/dist"
cd "$root/web"
# the outside services (Spotify, LRCLIB, Steam) point at the devserver/ext stand-ins
ext="http://127.0.0.1:$EXT_PORT"
t0=$(step_begin)
VITE_API_ORIGIN="http://127.0.0.1:$CHAT_PORT" \
VITE_SPOTIFY_CLIENT_ID=0123456789abcdef0123456789abcdef \
VITE_SPOTIFY_ACCOUNTS_URL="$ext" VITE_SPOTIFY_API_URL="$ext" VITE_SPOTIFY_WEB_PLAYER_URL="$ext" \
VITE_SPOTIFY_IMAGE_HOST="$ext" VITE_SPOTIFY_IMAGE_HOST_SECURE="$ext" \
VITE_LRCLIB_URL="$ext" VITE_STEAM_STORE_URL="$ext" VITE_STEAM_IMAGES_URL="$ext" \
  vite_build --outDir "$DIST" --emptyOutDir --logLevel warn
step_record "web client built for this run" "$t0" ok
status=0
# QOX_FLOWS picks flows by a name pattern (voice* runs the voice flows only); all of them by default.
# QOX_FLOW_PART=K/N runs every Nth of those from the Kth on (scripts/test.sh's lanes).
flows=(tests/e2e/${QOX_FLOWS:-*}.e2e.ts)
[ -e "${flows[0]}" ] || { echo "--- no flow matches ${QOX_FLOWS:-*}"; exit 1; }
if [ -n "${QOX_FLOW_PART:-}" ]; then
  k=${QOX_FLOW_PART%/*} n=${QOX_FLOW_PART#*/}
  [[ $k =~ ^[1-9][0-9]*$ && $n =~ ^[1-9][0-9]*$ && $k -le $n ]] || { echo "--- QOX_FLOW_PART is K/N with 1 ≤ K ≤ N, not $QOX_FLOW_PART"; exit 1; }
  part=()
  for i in "${!flows[@]}"; do [ $(( i % n )) = $(( k - 1 )) ] && part+=("${flows[$i]}"); done
  flows=("${part[@]}")
fi
for flow in "${flows[@]}"; do
  echo "--- $flow"
  t0=$(step_begin) s=ok
  # A flow that fails is run once more, and named (scripts/test.sh puts it in its last line): a real
  # fault fails twice, a flaky one stays visible.
  "$root/devserver/node_modules/.bin/tsx" "$flow" || {
    echo "--- $flow failed, RE-RUN 2/2"
    [ -n "${QOX_RERUN_LOG:-}" ] && echo "web $(basename "$flow" .e2e.ts)" >> "$QOX_RERUN_LOG"
    s="ok after a re-run"
    "$root/devserver/node_modules/.bin/tsx" "$flow"
  } || { status=1; s=FAILED; }
  step_record "$(basename "$flow" .e2e.ts)" "$t0" "$s"
done
exit $status
