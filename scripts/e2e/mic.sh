#!/usr/bin/env bash
# The web view's microphone grant end to end under Xvfb, with a private PulseAudio whose test
# microphone hears a tone; the page is driven over the engine's debugging port.
#   scripts/e2e/mic.sh                                   the full client: the root view's own grant
#   MIC_BIN=<mic_harness> HARNESS=1 scripts/e2e/mic.sh   a blank page: refusal, grant, later starts;
#                                                        then the microphone chain in this engine
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/lib/xenv.sh"
. "$root/scripts/lib/pulse.sh"
. "$root/scripts/lib/desktop.sh"  # free_port
bin=${MIC_BIN:-$root/build/native/qox}
[ -x "$bin" ] || { echo "[mic] $bin is missing (build first)"; exit 1; }

work=$(mktemp -d)
app_pid=
tone_pid=
serve_pid=
stop_app() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  app_pid=
}
cleanup() {
  stop_app
  [ -n "$tone_pid" ] && kill "$tone_pid" 2>/dev/null && wait "$tone_pid" 2>/dev/null
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  xenv_stop
  pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
xenv_start
pulse_start
# Chromium takes no monitor source as a microphone; a remapped one is an ordinary source.
pactl load-module module-remap-source master=nullsink.monitor source_name=testmic \
  source_properties=device.description=testmic >/dev/null || { echo "[mic] no test microphone"; exit 1; }
pactl set-default-source testmic
sox -q -n -r 48000 -c 1 -b 16 -e signed-integer -t raw - synth 600 sine 440 vol 0.3 2>/dev/null |
  pacat -d nullsink --rate=48000 --channels=1 --format=s16le --latency-msec=20 &
tone_pid=$!

# A private home; a private TMPDIR too, where the single-instance socket lives: another qox running on
# this machine would otherwise take the start over and this one would quietly end.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$work/tmp"; chmod 700 "$XDG_RUNTIME_DIR"
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
if [ -n "${HARNESS:-}" ]; then
  record=$work/profile/mic-permission.json
else
  record=$XDG_DATA_HOME/${QOX_IDENTIFIER:-app.qox.desktop}/webview/mic-permission.json
fi

start_app() {  # start_app [page URL]
  port=$(free_port)
  local args=()
  [ -n "${HARNESS:-}" ] && args=("$work/profile" "$@")
  # no click starts the test page's audio context
  QTWEBENGINE_REMOTE_DEBUGGING=$port QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --autoplay-policy=no-user-gesture-required" \
    TMPDIR=$work/tmp "$bin" "${args[@]}" >>"$work/app.log" 2>&1 &
  app_pid=$!
}

drive() {  # drive <stage>
  PORT=$port STAGE=$1 RECORD=$record MODE=${HARNESS:+harness} timeout 120 node "$here/mic.mjs"
}

rc=0
start_app
if [ -n "${HARNESS:-}" ]; then
  drive first || rc=1
  stop_app
  # a later start with the same profile: the grant still holds, nobody asks again
  start_app
  drive later || rc=1
  stop_app
  # The microphone chain in this engine, fed by the granted microphone: the bundle's worklets and
  # RNNoise built into a test page and served over local http.
  if (cd "$root/web" && node -e "import('vite').then(({ build }) => build({ configFile: 'vite.config.ts', logLevel: 'warn',
      build: { outDir: process.argv[1], emptyOutDir: true, rollupOptions: { input: { chain: 'tests/e2e/fixtures/mic-chain.html' } } } }))" \
      "$work/mc"); then
    web_port=$(free_port)
    node -e "
      const http = require('http'), fs = require('fs'), path = require('path')
      const types = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm' }
      const dir = process.argv[1]
      http.createServer((q, r) => {
        const f = path.join(dir, path.normalize(decodeURIComponent(new URL(q.url, 'http://x').pathname)))
        if (!f.startsWith(dir) || !fs.existsSync(f) || !fs.statSync(f).isFile()) return r.writeHead(404).end()
        r.writeHead(200, { 'content-type': types[path.extname(f)] || 'application/octet-stream' }).end(fs.readFileSync(f))
      }).listen(Number(process.argv[2]), '127.0.0.1')" "$work/mc" "$web_port" &
    serve_pid=$!
    start_app "http://127.0.0.1:$web_port/tests/e2e/fixtures/mic-chain.html"
    drive chain || rc=1
  else
    echo "FAIL the chain's test page did not build"; rc=1
  fi
else
  drive client || rc=1
fi
[ $rc = 0 ] || { echo "[mic] app log:"; tail -30 "$work/app.log"; }
exit $rc
