#!/usr/bin/env bash
# Updates end to end: a real qox under Xvfb against devserver/updates over TLS (a throw-away CA),
# with a minisign key pair made here. At start-up the page finds 0.7.0 and installs it at once:
# first the package carries a signature of another key (refused, the program stays as it was,
# nothing downloaded is run), then the right one (verified, swapped in by rename, restarted).
# The "new version" is a copy of the same qox that asks another update server, so the second
# server hearing from it shows the new file is the one running.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
. scripts/lib/xenv.sh
QOX=${QOX:-build/native/qox}
[ -x "$QOX" ] || { echo "[update] $QOX is missing (build first)"; exit 1; }

work=$(mktemp -d /tmp/qox-update.XXXXXX)
app_pid="" srv_a="" srv_b=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  for p in $srv_a $srv_b; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  xenv_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in app.log a.log b.log; do [ -f "$work/$f" ] && { echo "--- $f"; tail -15 "$work/$f"; }; done
  exit 1
}
ok() { echo "ok - $*"; }

# Writes a copy of the executable with other update settings (its ".qox_update" section: the
# endpoint and the key, 256 bytes each).
stamp() {
  local in=$1 out=$2 endpoint=$3 key=$4
  [ "$(readelf -SW "$in" | awk '$2 == ".qox_update" { print $6 }')" = 000200 ] || fail "no update settings section in $in"
  printf '%s' "$endpoint" >"$work/s1"; truncate -s 256 "$work/s1"
  printf '%s' "$key" >"$work/s2"; truncate -s 256 "$work/s2"
  cat "$work/s1" "$work/s2" >"$work/stamp"
  objcopy --update-section .qox_update="$work/stamp" "$in" "$out" || fail "objcopy"
  chmod 755 "$out"
}

start_server() {  # name, then the server's own arguments; prints the port
  local log=$work/$1.log; shift
  (cd devserver && exec node --import tsx updates/main.ts --port 0 --tls-dir "$work/tls" "$@") >"$log" 2>&1 &
  echo $! >"$work/pid"
  for _ in $(seq 100); do
    grep -q 'listening on' "$log" 2>/dev/null && break; sleep 0.1
  done
  sed -n 's/.*listening on https:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1
}

mkdir -p "$work/keys" "$work/app" "$work/pkg"
minisign -G -W -p "$work/keys/update.pub" -s "$work/keys/update.key" >/dev/null || fail "minisign -G"
minisign -G -W -p "$work/keys/other.pub" -s "$work/keys/other.key" >/dev/null || fail "minisign -G"
pubkey=$(base64 -w0 <"$work/keys/update.pub")

# A offers 0.7.0, paced so the progress shows; B answers the new file with an older version.
port_a=$(start_server a --version 0.7.0 --notes "Исправления" --package "$work/pkg/qox" \
  --signature "$work/pkg/served.minisig" --rate 4000000); srv_a=$(cat "$work/pid")
port_b=$(start_server b --version 0.0.1 --package "$work/pkg/qox" --signature "$work/pkg/good.minisig"); srv_b=$(cat "$work/pid")
[ -n "$port_a" ] && [ -n "$port_b" ] || fail "update servers did not start"

stamp "$QOX" "$work/app/qox" "https://127.0.0.1:$port_a/updates/latest.json" "$pubkey"
stamp "$QOX" "$work/pkg/qox" "https://127.0.0.1:$port_b/updates/latest.json" "$pubkey"
minisign -S -s "$work/keys/other.key" -m "$work/pkg/qox" -x "$work/pkg/bad.minisig" -t "qox 0.7.0" >/dev/null || fail "sign"
minisign -S -s "$work/keys/update.key" -m "$work/pkg/qox" -x "$work/pkg/good.minisig" -t "qox 0.7.0" >/dev/null || fail "sign"
cp "$work/pkg/bad.minisig" "$work/pkg/served.minisig"
old_sum=$(sha256sum <"$work/app/qox") new_sum=$(sha256sum <"$work/pkg/qox")
[ "$old_sum" != "$new_sum" ] || fail "the two copies are the same file"

xenv_start --wm
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"; chmod 700 "$XDG_RUNTIME_DIR"
# The test CA is trusted through OpenSSL's own variable; nothing in the program knows about it.
export SSL_CERT_FILE=$work/tls/ca.crt
port=
for _ in $(seq 20); do
  p=$((20000 + RANDOM % 20000))
  (echo >/dev/tcp/127.0.0.1/$p) 2>/dev/null || { port=$p; break; }
done
export QTWEBENGINE_REMOTE_DEBUGGING=$port QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

eval_page() { node scripts/lib/cdp-eval.mjs "$port" "$1" "${2:-20000}"; }
STORE='document.querySelector("#app").__vue_app__.config.globalProperties.$pinia._s.get("updates")'
state() { eval_page "(() => { const s = $STORE; return { available: s.available, installing: s.installing, percent: s.percent, error: s.error, current: s.currentVersion } })()" "$@"; }

"$work/app/qox" >"$work/app.log" 2>&1 &
app_pid=$!

# 1. Start-up finds 0.7.0 and installs at once; the install screen counts up; the signature of
#    another key is refused.
# A sampler in the page records every change of the screen and the store as it happens.
SAMPLER="(() => { if (!window.__qoxSeen) { window.__qoxSeen = []; let last = '';
  setInterval(() => { const s = $STORE; const row = JSON.stringify([s.installing, s.error,
    document.querySelector('.splash-text')?.textContent ?? '', document.querySelector('.splash-percent')?.textContent ?? '']);
    if (row !== last) { window.__qoxSeen.push(row); last = row } }, 20) } return window.__qoxSeen.join('\\n') })()"
seen=$work/seen
for _ in $(seq 300); do
  kill -0 "$app_pid" 2>/dev/null || fail "qox ended during the refused install"
  eval_page "$SAMPLER" 3000 >"$seen" 2>/dev/null || { sleep 0.2; continue; }
  case $(cat "$seen") in
    *'Не удалось установить обновление'*) break ;;
    *'Не удалось проверить обновления'*)
      fail "the check failed: $(eval_page 'window.__QOX_INTERNALS__.invoke("plugin:updater|check").then(() => "ok", (e) => String(e))')" ;;
  esac
  sleep 0.2
done
grep -q 'Не удалось установить обновление' "$seen" || fail "the install did not fail: $(tail -c 300 "$seen")"
grep -q 'Устанавливаю обновление 0.7.0приложение перезапустится само' "$seen" || fail "no install screen: $(head -c 300 "$seen")"
percents=$(grep -o '[0-9]*%' "$seen" | tr -d '%' | sort -un | tr '\n' ' ')
mid=$(for p in $percents; do [ "$p" -gt 0 ] && [ "$p" -lt 100 ] && echo "$p"; done | wc -l)
[ "$mid" -ge 3 ] || fail "the percentage did not count up: $percents"
ok "start-up found 0.7.0 and showed the install screen counting up ($mid values between 0 and 100 %)"
st=$(state)
case $st in *'"available":"0.7.0"'*'"installing":false'*'"percent":null'*) ;; *) fail "state after the refusal: $st" ;; esac
[ "$(sha256sum <"$work/app/qox")" = "$old_sum" ] || fail "the executable changed after a refused signature"
[ -z "$(ls -A "$work/app" | grep -v '^qox$')" ] || fail "the refused download was left beside the executable: $(ls -A "$work/app")"
grep -q 'GET /updates/packages/qox' "$work/a.log" || fail "the package was not downloaded"
! grep -q 'GET' "$work/b.log" || fail "the refused file was started"
grep -q 'установка не удалась: signature: made with another key' "$work/app.log" || fail "no signature refusal in the log"
ok "a package signed by another key is refused: the program and its folder stay as they were"
notice=$(eval_page 'document.querySelector(".shell-notices [role=alert]")?.textContent ?? ""')
case $notice in *'Не удалось установить обновление 0.7.0: файл обновления не прошёл проверку подписи'*) ;; *) fail "the page does not say why: $notice" ;; esac
[ -n "${SHOTS:-}" ] && gst-launch-1.0 -q ximagesrc num-buffers=1 ! videoconvert ! pngenc ! filesink location="$SHOTS/update-refused.png" >/dev/null 2>&1
ok "the page says why the install was refused"

helpers=$(ps -o pid= --ppid "$app_pid" | wc -l)

# 2. The right signature: check again, install, and the program comes back from the new file.
cp "$work/pkg/good.minisig" "$work/pkg/served.minisig"
eval_page 'localStorage.setItem("qox_update_probe", "kept"); 1' >/dev/null || fail "cdp"
started=$(eval_page "(async () => { const s = $STORE; const v = await s.check(); s.install(); return v })()") || fail "cdp"
[ "$started" = '"0.7.0"' ] || fail "second check: $started"
back=""
for _ in $(seq 300); do
  kill -0 "$app_pid" 2>/dev/null || fail "qox ended instead of restarting"
  if grep -q 'GET /updates/latest.json' "$work/b.log"; then back=1; break; fi
  sleep 0.1
done
[ -n "$back" ] || fail "the new executable never asked its update server"
[ "$(sha256sum <"$work/app/qox")" = "$new_sum" ] || fail "the executable was not swapped"
[ "$(readlink "/proc/$app_pid/exe")" = "$work/app/qox" ] || fail "process runs $(readlink "/proc/$app_pid/exe")"
[ -z "$(ls -A "$work/app" | grep -v '^qox$')" ] || fail "leftovers beside the executable: $(ls -A "$work/app")"
ok "verified package swapped in by rename; the same process now runs the new file"

st=""
for _ in $(seq 40); do
  st=$(state 3000 2>/dev/null) && case $st in *'"current":"'*) break ;; esac
  sleep 0.2
done
case $st in *'"available":null'*'"installing":false'*'"error":null'*) ;; *) fail "state after the restart: $st" ;; esac
[ "$(eval_page 'localStorage.getItem("qox_update_probe")')" = '"kept"' ] || fail "local storage lost over the restart"
ok "after the restart the page is back, finds nothing newer, and kept its local storage"
[ "$(ps -o pid= --ppid "$app_pid" | wc -l)" -le "$helpers" ] || fail "the old engine's helpers outlived it: $(ps -o pid,cmd --ppid "$app_pid")"
ok "no helper process of the old image is left"

kill "$app_pid"; wait "$app_pid"; rc=$?; app_pid=""
[ $rc = 0 ] || fail "exit code $rc after SIGTERM"
ok "the restarted program exits cleanly"
