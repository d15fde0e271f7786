#!/usr/bin/env bash
# Every packet of one voice flow (two browsers in a call on livekit-server, web/tests/e2e/voice.e2e.ts)
# is captured: none goes to or comes from an address other than 127.0.0.1. The flow runs in a network
# namespace of its own whose one interface is loopback, with the default route on it too: whatever is
# sent towards another address shows on the capture and goes nowhere.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
fail() { echo "media-capture: FAIL: $*"; exit 1; }
command -v tcpdump >/dev/null || fail "tcpdump is missing (make setup installs it)"
unshare -n true 2>/dev/null || fail "no network namespace can be made here (unshare -n needs root)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
. "$root/scripts/lib/desktop.sh"  # free_port
export CHAT_PORT="$(free_port)" WEB_PORT="$(free_port)" MEDIA_PORT="$(free_port)" MEDIA_UDP_PORT="$(free_port)"
export DIST="$tmp/dist"
(cd "$root/web" && VITE_API_ORIGIN="http://127.0.0.1:$CHAT_PORT" vite_build --outDir "$DIST" --emptyOutDir --logLevel error)

pcap="$tmp/flow.pcap"
export ROOT="$root" PCAP="$pcap"
unshare -n bash -euo pipefail -c '
  ip link set lo up
  ip route add default dev lo
  tcpdump -i any -nn -U -s 128 -w "$PCAP" 2> "$PCAP.log" & dump=$!
  # the capture is on once tcpdump says it listens
  for _ in $(seq 600); do grep -q "listening on" "$PCAP.log" && break; kill -0 $dump || exit 1; sleep 0.1; done
  status=0
  "$ROOT/devserver/node_modules/.bin/tsx" "$ROOT/web/tests/e2e/voice.e2e.ts" || status=$?
  kill -INT $dump; wait $dump || true
  exit $status
' || fail "the voice flow failed under the capture"

# "<src> <dst> <what>" of each IP packet
tcpdump -nn -r "$pcap" 2>/dev/null | awk '{
  for (i = 1; i <= NF; i++) if ($i == "IP" || $i == "IP6") {
    s = $(i+1); d = $(i+3); sub(/:$/, "", d); rest = ""
    for (j = i + 4; j <= NF; j++) rest = rest " " $j
    print s, d, rest; next
  }
  print "non-ip", "non-ip", $0
}' > "$tmp/packets"
total=$(wc -l < "$tmp/packets")
media_udp=$(grep -c "\.$MEDIA_UDP_PORT " "$tmp/packets" || true)
media_tcp=$(grep -cE "\.$MEDIA_PORT( |$)" "$tmp/packets" || true)
echo "media-capture: $total packets captured, $media_udp on the media UDP port $MEDIA_UDP_PORT, $media_tcp on its signalling port $MEDIA_PORT"
[ "$media_udp" -gt 100 ] || fail "the call's media did not go through the capture ($media_udp packets)"
[ "$media_tcp" -gt 0 ] || fail "the signalling did not go through the capture"
others=$(awk '
  function host(a,  n, p) {
    if (a ~ /:/) { sub(/\.[0-9]+$/, "", a); return a }
    n = split(a, p, "."); return n == 5 ? p[1] "." p[2] "." p[3] "." p[4] : a
  }
  host($1) != "127.0.0.1" || host($2) != "127.0.0.1" { print }
' "$tmp/packets" | head -20)
[ -z "$others" ] || fail "packets to or from another address than 127.0.0.1:
$others"
echo "ok - no packet of the flow goes to or comes from an address but 127.0.0.1"
echo "media-capture: all passed"
