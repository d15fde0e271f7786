# Shared setting of the desktop end-to-end scripts; free_port also serves the web flows and the benches
# (source it; each function takes the script's name for its messages and exits the script on failure).

# desktop_origin NAME QOX: sets `port` to the port of the chat origin compiled into QOX; the page talks
# to that origin, so the chat server has to listen there.
desktop_origin() {
  local origin
  origin=$(sed -n 's/^QOX_API_ORIGIN:[A-Z]*=//p' "$(dirname "$2")/CMakeCache.txt" 2>/dev/null)
  origin=${origin:-http://127.0.0.1:8787}
  port=${origin##*:}; port=${port%%/*}
  case $origin in http://127.0.0.1:*) ;; *) echo "[$1] built for $origin, not a local chat server"; exit 1 ;; esac
}

# desktop_lock NAME: one desktop run at a time on the chat origin's port (a build for another port has a
# lock of its own), shared with the other desktop scripts and with copies started by hand; the lock is
# held on descriptor 9 until the script ends.
desktop_lock() {
  local lock=/tmp/qox-desktop-e2e.lock
  [ "$port" = 8787 ] || lock=/tmp/qox-desktop-e2e-$port.lock
  exec 9>"$lock"
  local t0=$EPOCHREALTIME
  flock -w 600 9 || { echo "[$1] another desktop run holds the lock"; exit 1; }
  # a wait for another run (a copy started by hand, another checkout) is time this flow did not use
  local waited
  waited=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
  if [ "$waited" -ge 1 ]; then
    echo "[$1] waited ${waited} s for another desktop run to end"
    [ -n "${QOX_STEP_TIMES:-}" ] && printf 'of it, waiting for another desktop run\t%s\tok\n' "$waited" >> "$QOX_STEP_TIMES"
  fi
  if (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
    echo "[$1] port $port (the built-in chat origin) is taken by another program"; exit 1
  fi
}

# desktop_home WORK: a private home and TMPDIR (the single-instance socket lives there): profile, grants,
# window state and the instance are this run's own, so a qox running elsewhere on the machine does not
# take the start over.
desktop_home() {
  export HOME=$1/home XDG_CONFIG_HOME=$1/config XDG_DATA_HOME=$1/data XDG_CACHE_HOME=$1/cache XDG_RUNTIME_DIR=$1/run TMPDIR=$1/tmp
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"; chmod 700 "$XDG_RUNTIME_DIR"
  [ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
  return 0
}

# free_port: a port free on 127.0.0.1 right now.
free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

# vite_build ARGS...: `vite build` in the web folder, one at a time: vite refuses a second build of the
# project while one runs (the web flows' halves and media-capture build in lanes side by side)
vite_build() {
  flock node_modules/.qox-vite-build.lock npx vite build "$@"
}
