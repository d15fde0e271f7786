#!/usr/bin/env bash
# The media path end to end on 127.0.0.1: the local media server, two headless Chromium pages with the
# web client's livekit-client, and the native room probe publishing "screen" and "screen-audio"; and three
# participants where one leaves and a later share must still reach the others; a lossy leg to the viewer.
#   MEDIA_CODECS="vp8 vp9 h264" scripts/e2e/media.sh   checks more codecs (default: vp8 and h264)
#   MEDIA_SIZES="1366x768 1365x767" scripts/e2e/media.sh  publishes other picture sizes (default: 1280x720)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
probe=${ROOM_PROBE:-$root/build/native/tests/room/room_probe}
probe=$(realpath "$probe" 2>/dev/null || echo "$probe")
[ -x "$probe" ] || { echo "[media] $probe is missing (build first)"; exit 1; }
[ -d "$root/web/node_modules/livekit-client" ] || { echo "[media] web/node_modules is missing (make setup)"; exit 1; }
rc=0
# Three participants (one leaves, a later share): the viewer who stays runs in the desktop shell's engine.
engine=$root/build/e2e/engine-page
if [ ! -x "$engine" ] || [ "$root/devserver/media/e2e/engine-page.cpp" -nt "$engine" ]; then
  mkdir -p "$root/build/e2e"
  g++ -std=c++17 -fPIC -O1 "$root/devserver/media/e2e/engine-page.cpp" -o "$engine" \
    $(pkg-config --cflags --libs Qt6WebEngineWidgets) || engine=
fi
echo "[media] three participants${engine:+ (viewer in the desktop engine)}"
(cd "$root/devserver" && MEDIA_ENGINE_PAGE=$engine timeout 150 npx tsx media/e2e/three.ts) || rc=1
# A lossy leg between the server and the viewer: the native publisher must step its bitrate down.
echo "[media] loss on the viewer's leg (vp8)"
(cd "$root/devserver" && timeout 150 npx tsx media/e2e/loss.ts --native "$probe" --codec vp8) || rc=1
for size in ${MEDIA_SIZES:-1280x720}; do
  for codec in ${MEDIA_CODECS:-vp8 h264}; do
    echo "[media] codec $codec, $size"
    # The driver starts the server in-process and stops it, the pages and the probe on exit.
    (cd "$root/devserver" && timeout 150 npx tsx media/e2e/run.ts --native "$probe" --codec "$codec" --size "$size") || rc=1
  done
done
exit $rc
