#!/usr/bin/env bash
# The media path end to end on livekit-server (127.0.0.1, its own free ports per driver): two headless
# Chromium pages with the web client's livekit-client, and the native room probe publishing "screen" and
# "screen-audio", watched by Chromium and by LiveKit's Node SDK (rtc-node), each codec in turn; the
# publisher's sender reports against the server's clock checks; simulcast layers by the quality each
# viewer asks for; three
# participants where one leaves and a later share must still reach the others; a lossy leg between the
# native publisher and the server; the publisher's media path cut until the server asks it back.
#   MEDIA_CODECS="vp8" scripts/e2e/media.sh              checks fewer codecs (default: vp8 vp9 h264)
#   MEDIA_SIZES="1366x768 1365x767" scripts/e2e/media.sh  publishes other picture sizes (default: 1280x720)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
e2e=$root/native/tests/room/e2e
tsx=$root/devserver/node_modules/.bin/tsx
probe=${ROOM_PROBE:-$root/build/native/tests/room/room_probe}
probe=$(realpath "$probe" 2>/dev/null || echo "$probe")
[ -x "$probe" ] || { echo "[media] $probe is missing (build first)"; exit 1; }
[ -d "$root/web/node_modules/livekit-client" ] || { echo "[media] web/node_modules is missing (make setup)"; exit 1; }
[ -x "$tsx" ] && [ -d "$root/devserver/node_modules/@livekit/rtc-node" ] || { echo "[media] devserver/node_modules is missing (make setup)"; exit 1; }
[ -x "$root/build/tools/livekit-server" ] || [ -n "${QOX_LIVEKIT_SERVER:-}" ] || { echo "[media] livekit-server is missing (make setup)"; exit 1; }
# A driver's limit only ends a hang: each of its waits may take minutes on two busy cores.
limit=${MEDIA_DRIVER_LIMIT:-1200}
rc=0
# Three participants (one leaves, a later share): the viewer who stays runs in the desktop shell's engine.
engine=$root/build/e2e/engine-page
if [ ! -x "$engine" ] || [ "$e2e/engine-page.cpp" -nt "$engine" ]; then
  mkdir -p "$root/build/e2e"
  g++ -std=c++17 -fPIC -O1 "$e2e/engine-page.cpp" -o "$engine" \
    $(pkg-config --cflags --libs Qt6WebEngineWidgets) || engine=
fi
echo "[media] three participants${engine:+ (viewer in the desktop engine)}"
MEDIA_ENGINE_PAGE=$engine timeout "$limit" "$tsx" "$e2e/three.ts" || rc=1
# A lossy leg between the native publisher and the server: the server's feedback must step its bitrate down.
echo "[media] loss on the publisher's leg (vp8)"
timeout "$limit" "$tsx" "$e2e/loss.ts" --native "$probe" --codec vp8 || rc=1
# The sender reports' RTP clock against their NTP time, and the server's verdict on them.
echo "[media] the publisher's sender reports"
timeout "$limit" "$tsx" "$e2e/sender-clock.ts" --native "$probe" --codec vp8 || rc=1
# Simulcast: the server forwards each viewer the layer it asks for; keyframe requests stay bounded.
for codec in vp8 h264; do
  echo "[media] simulcast ($codec)"
  timeout "$limit" "$tsx" "$e2e/simulcast.ts" --native "$probe" --codec "$codec" || rc=1
done
# The publisher's path cut: the server's leave (RESUME) must bring it back, not end the share.
echo "[media] the publisher's media path cut and restored"
timeout "$limit" "$tsx" "$e2e/resume.ts" --native "$probe" --codec vp8 || rc=1
for size in ${MEDIA_SIZES:-1280x720}; do
  for codec in ${MEDIA_CODECS:-vp8 vp9 h264}; do
    echo "[media] codec $codec, $size"
    # The driver starts livekit-server on free ports and stops it, the pages and the probe on exit.
    timeout "$limit" "$tsx" "$e2e/run.ts" --native "$probe" --codec "$codec" --size "$size" || rc=1
  done
done
exit $rc
