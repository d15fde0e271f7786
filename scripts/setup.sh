#!/usr/bin/env bash
# Installs what the build and the tests need; quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh
step_start
t0=$(step_begin)
lk_pid=
trap 'rc=$?; [ -n "$lk_pid" ] && kill "$lk_pid" 2>/dev/null; step_record set-up "$t0" "$([ $rc = 0 ] && echo ok || echo FAILED)"' EXIT

# The media server: livekit-server, pinned, built by the go command into build/tools (quick when the
# module cache already has it). It compiles while apt and npm fetch and unpack: on two cores that is
# minutes of a fresh set-up.
LIVEKIT_VERSION=1.13.5
lk=build/tools/livekit-server
if [ ! -x "$lk" ] || ! "$lk" --version 2>/dev/null | grep -qx "livekit-server version $LIVEKIT_VERSION"; then
  command -v go >/dev/null || { echo "[setup] the go command is missing: livekit-server is installed with it (Go 1.26 or newer)"; exit 1; }
  echo "[setup] go install livekit-server v$LIVEKIT_VERSION (in the background)"
  mkdir -p build/tools/gobin
  lk_log=$(mktemp /tmp/qox-setup-go.XXXXXX)
  GOTOOLCHAIN=local GOBIN="$PWD/build/tools/gobin" go install "github.com/livekit/livekit-server/cmd/server@v$LIVEKIT_VERSION" >"$lk_log" 2>&1 &
  lk_pid=$!
fi

missing=()
while read -r p; do
  p=${p%%#*}; p=${p//[[:space:]]/}
  [ -z "$p" ] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done < scripts/apt-packages.txt
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] apt: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

for d in web devserver chat-server; do
  stamp="$d/node_modules/.qox-stamp"
  if [ ! -f "$stamp" ] || [ "$d/package-lock.json" -nt "$stamp" ]; then
    echo "[setup] npm ci in $d"
    (cd "$d" && npm ci --no-audit --no-fund)
    touch "$stamp"
  fi
done

# the media server's build (its own step, in the background since it needs nothing of the above)
if [ -n "$lk_pid" ]; then
  if ! wait "$lk_pid"; then lk_pid=; echo "[setup] go install livekit-server failed:"; cat "$lk_log"; rm -f "$lk_log"; exit 1; fi
  lk_pid=
  cat "$lk_log"; rm -f "$lk_log"
  mv build/tools/gobin/server "$lk"
  rmdir build/tools/gobin 2>/dev/null || true
fi
