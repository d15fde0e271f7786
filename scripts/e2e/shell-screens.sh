#!/usr/bin/env bash
# The main window on awkward screens: a small one (first start, rejected placement files), a
# placement whose top bar would be off every monitor, a monitor gone since the last run, and a
# placement saved at 1x restored on a HiDPI screen (Xft.dpi 192).
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/xenv.sh
QOX=${QOX:-build/native/qox}
work=$(mktemp -d /tmp/qox-shell-screens.XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  xenv_stop; rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/qox.log" ] && tail -20 "$work/qox.log"; exit 1; }
ok() { echo "ok - $*"; }

export XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
mkdir -p "$XDG_RUNTIME_DIR" "$TMPDIR"; chmod 700 "$XDG_RUNTIME_DIR"; chmod 1777 "$TMPDIR"; chmod 755 "$work"
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
port=$((20000 + RANDOM % 20000))
export QTWEBENGINE_REMOTE_DEBUGGING=$port
fresh_home() {  # each case starts from a home of its own
  export HOME="$work/home$1" XDG_CONFIG_HOME="$work/home$1/.config" XDG_DATA_HOME="$work/home$1/.local/share"
  mkdir -p "$HOME"; state="$XDG_CONFIG_HOME/app.qox.desktop/.window-state.json"
}

main_window() {
  local w g
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
    g=$(xdotool getwindowgeometry "$w" 2>/dev/null | awk '/Geometry/{print $2}')
    [ -n "$g" ] && [ "${g%x*}" -gt 700 ] && [ "$(xdotool getwindowname "$w" 2>/dev/null)" = Qox ] && echo "$w" && return
  done
}
has_main_window() { [ -n "$(main_window)" ]; }
wait_for() { local what=$1; shift; for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done; fail "$what"; }
geometry() { xdotool getwindowgeometry "$1" | awk '/Position/{split($2,a,","); x=a[1]; y=a[2]} /Geometry/{print x, y, $2}'; }
eval_page() { node scripts/lib/cdp-eval.mjs "$port" "$1"; }
page_loaded() { [ "$(eval_page 'document.readyState' 2>/dev/null)" = '"complete"' ]; }
start() { "$QOX" >"$work/qox.log" 2>&1 & pid=$!; wait_for "main window shown" has_main_window; W=$(main_window); }
stop() { kill -TERM "$pid"; wait "$pid"; local rc=$?; pid=""; [ $rc = 0 ] || fail "exit code $rc"; }
write_state() { mkdir -p "$(dirname "$state")"; printf '%s' "$1" > "$state"; }
placement() {  # width height x y [extra members]
  write_state "$(printf '{"main":{"width":%s,"height":%s,"x":%s,"y":%s,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":false,"fullscreen":false%s}}' "$1" "$2" "$3" "$4" "${5:-}")"
}
inside() {  # the window's rectangle lies within left top right bottom
  read -r x y size < <(geometry "$W"); w=${size%x*}; h=${size#*x}
  [ "$x" -ge "$1" ] && [ "$y" -ge "$2" ] && [ $((x + w)) -le "$3" ] && [ $((y + h)) -le "$4" ]
}

# --- A 1024x768 screen: the default 1100x700 and every rejected file open inside it.
XENV_SCREEN=1024x768 XENV_MONITORS=one xenv_start --wm --tray
n=0
for file in "" '{"main":{"width":11' '{"main":{"width":NaN,"height":700,"x":0,"y":0,"prev_x":0,"prev_y":0}}' \
    '{"main":{"width":"1100","height":"700","x":"0","y":"0","prev_x":0,"prev_y":0}}' \
    '{"main":{"width":-1100,"height":-700,"x":0,"y":0,"prev_x":0,"prev_y":0}}'; do
  n=$((n + 1)); fresh_home "a$n"
  [ -n "$file" ] && write_state "$file"
  start
  wait_for "page loaded" page_loaded
  inside 0 0 1024 768 || fail "${file:-a fresh home}: opened at $x,$y $size on 1024x768"
  css=$(eval_page 'innerWidth')
  [ "$css" -le 1024 ] || fail "${file:-a fresh home}: the page is $css px wide on a 1024 px screen"
  stop
  ok "${file:-a fresh home} on 1024x768: opens at $x,$y $size, the page $css px wide"
done
xenv_stop

# --- Two monitors: the top bar of a restored window lands on one.
xenv_start --wm --tray
fresh_home b1; placement 1100 700 300 -400
start
inside 0 0 1920 1080 || fail "a placement at 300,-400 opened at $x,$y $size"
[ "$x" = 300 ] || fail "a placement at 300,-400 was moved sideways to $x"
stop
ok "a placement at 300,-400 opens with its top bar on the monitor ($x,$y $size)"

fresh_home b2; placement 1100 700 1500 200
start
[ "$(geometry "$W")" = "1500 200 1100x700" ] || fail "a window across both monitors moved to $(geometry "$W")"
stop
ok "a window across both monitors stays where it was"
xrandr --delmonitor RIGHT >/dev/null
start
inside 0 0 1920 1080 || fail "with the right monitor gone the window opened at $x,$y $size"
stop
ok "with the right monitor gone it opens on the left one ($x,$y $size)"
xenv_stop

# --- HiDPI (Xft.dpi 192 on a 3840x2160 monitor): a size saved at 1x keeps its CSS size.
XENV_SCREEN=3840x2160 XENV_MONITORS=one xenv_start --wm --tray
echo "Xft.dpi: 192" | xrdb -merge
for saved in "" ',"scale":1'; do
  fresh_home "c${#saved}"; placement 1100 700 200 200 "$saved"
  start
  wait_for "page loaded" page_loaded
  css=$(eval_page '`${innerWidth}x${innerHeight}`')
  [ "$css" = '"1100x700"' ] || fail "1100x700 saved at 1x${saved:+ ($saved)} opens as $css CSS px at 2x"
  read -r x y size < <(geometry "$W")
  [ "$size" = 2200x1400 ] || fail "the window is $size device pixels"
  stop
  node -e 'const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).main
    if (s.width !== 2200 || s.height !== 1400 || s.scale !== 2) { console.error(JSON.stringify(s)); process.exit(1) }' "$state" ||
    fail "the placement written at 2x is not 2200x1400 at scale 2"
  start
  wait_for "page loaded" page_loaded
  css2=$(eval_page '`${innerWidth}x${innerHeight}`')
  [ "$css2" = '"1100x700"' ] || fail "written at 2x and restored at 2x: $css2"
  stop
  ok "1100x700 saved at 1x${saved:+ ($saved)} opens as $css CSS px at 2x, and again after a run at 2x"
done
echo "shell-screens: all passed"
