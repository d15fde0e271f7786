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
fail() {
  echo "FAIL: $*"
  [ -n "${W:-}" ] && echo "the window is at $(geometry "$W" 2>/dev/null)"
  [ -f "$work/qox.log" ] && tail -20 "$work/qox.log"; exit 1
}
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
# --- Monitors going and coming while qox runs: three (1920x1080, 1280x1024, 2560x1440) at Xft.dpi 144.
# The window, and the rectangle it returns to from maximised, land wholly on one monitor.
XENV_SCREEN=5760x1440 XENV_MONITORS=one xenv_start --wm --tray
echo "Xft.dpi: 144" | xrdb -merge
xrandr --setmonitor '*A' 1920/508x1080/286+0+0 screen >/dev/null
xrandr --setmonitor B 1280/339x1024/271+1920+0 none >/dev/null
xrandr --setmonitor C 2560/677x1440/381+3200+0 none >/dev/null
monitor_rects() { xrandr --listmonitors | sed -nE 's/.* ([0-9]+)\/[0-9]+x([0-9]+)\/[0-9]+\+([0-9]+)\+([0-9]+).*/\3 \4 \1 \2/p'; }
on_one_monitor() {  # the window lies wholly within one of the monitors there are now
  local mx my mw mh
  read -r x y size < <(geometry "$W"); w=${size%x*}; h=${size#*x}
  while read -r mx my mw mh; do
    [ "$x" -ge "$mx" ] && [ "$y" -ge "$my" ] && [ $((x + w)) -le $((mx + mw)) ] && [ $((y + h)) -le $((my + mh)) ] && return 0
  done < <(monitor_rects)
  return 1
}
maximized() { [ "$(eval_page 'window.__QOX_INTERNALS__.invoke("plugin:window|is_maximized")')" = "$1" ]; }
toggle_maximize() { eval_page 'window.__QOX_INTERNALS__.invoke("plugin:window|toggle_maximize").then(() => 1)' >/dev/null; }
width_is() { read -r x y size < <(geometry "$W"); [ "${size%x*}" = "$1" ]; }
screen_shot() {  # the whole X screen, for looking at (SHOTS_DIR)
  [ -n "${SHOTS_DIR:-}" ] || return 0
  mkdir -p "$SHOTS_DIR"
  gst-launch-1.0 -q ximagesrc num-buffers=1 use-damage=false ! videoconvert ! pngenc ! filesink location="$SHOTS_DIR/$1.png" >/dev/null 2>&1 || true
}

fresh_home d1; placement 1650 1050 3500 200 ',"scale":1.5'
start
wait_for "page loaded" page_loaded
on_one_monitor && [ "$x" -ge 3200 ] || fail "the placement on the 2560x1440 monitor opened at $x,$y $size"
toggle_maximize
wait_for "maximised on the 2560x1440 monitor" width_is 2560
screen_shot monitors-1-maximised
xrandr --delmonitor C >/dev/null
wait_for "the maximised window moved off the monitor that went" on_one_monitor
maximized true || fail "the window is no longer maximised after its monitor went"
ok "maximised on the 2560x1440 monitor, that monitor gone: still maximised, at $x,$y $size"
screen_shot monitors-2-monitor-gone
toggle_maximize
wait_for "restored" maximized false
wait_for "the restored window wholly on a monitor" on_one_monitor
screen_shot monitors-3-restored
ok "«Восстановить» puts it wholly on a monitor that is there: $x,$y $size"
# hidden to the tray and shown again it is still there
eval_page 'window.__QOX_INTERNALS__.invoke("plugin:window|hide").then(() => 1)' >/dev/null
"$QOX" >/dev/null 2>&1  # a second start shows the running one
wait_for "shown again" has_main_window
W=$(main_window); on_one_monitor || fail "shown again at $x,$y $size"
stop
node -e 'const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).main
  if (s.x + s.width > 3200 || s.y + s.height > 1080) { console.error(JSON.stringify(s)); process.exit(1) }' "$state" ||
  fail "the placement written at exit is off the monitors that are left"
ok "shown again and written at exit on the monitors that are left"

# a normal window on a monitor that goes is moved wholly onto one that stays; a monitor coming back
# moves nothing
xrandr --setmonitor C 2560/677x1440/381+3200+0 none >/dev/null
fresh_home d2; placement 1650 1050 3500 200 ',"scale":1.5'
start
wait_for "page loaded" page_loaded
xrandr --delmonitor C >/dev/null
wait_for "the window wholly on a monitor after its own went" on_one_monitor
screen_shot monitors-4-normal-monitor-gone
ok "a normal window on the monitor that went: now at $x,$y $size"
before=$(geometry "$W")
xrandr --setmonitor C 2560/677x1440/381+3200+0 none >/dev/null
sleep 2  # a negative check: nothing is to happen
[ "$(geometry "$W")" = "$before" ] || fail "a monitor coming back moved the window from $before to $(geometry "$W")"
ok "the monitor coming back leaves it where it is ($before)"
# dragged onto the monitor that came back, it goes again with it: the new monitor is followed too
xdotool windowmove "$W" 3500 200
page_left_is() { [ "$(eval_page 'screen.availLeft')" = "$1" ]; }  # Qt keeps a monitor's corner in device pixels
wait_for "the page on the monitor that came back" page_left_is 3200
xrandr --delmonitor C >/dev/null
wait_for "the window wholly on a monitor after the returned one went" on_one_monitor
ok "on the monitor that came back and went again: now at $x,$y $size"
# hidden to the tray while its monitor goes, it is shown on one that is there
xrandr --setmonitor C 2560/677x1440/381+3200+0 none >/dev/null
xdotool windowmove "$W" 3500 200
wait_for "the page on the monitor that came back" page_left_is 3200
eval_page 'window.__QOX_INTERNALS__.invoke("plugin:window|hide").then(() => 1)' >/dev/null
no_main_window() { ! has_main_window; }
wait_for "hidden" no_main_window
xrandr --delmonitor C >/dev/null
"$QOX" >/dev/null 2>&1  # a second start shows the running one
wait_for "shown again" has_main_window
W=$(main_window)
wait_for "shown on a monitor that is there" on_one_monitor
screen_shot monitors-5-shown-after-hidden
ok "hidden while its monitor went, it is shown at $x,$y $size"
stop
xenv_stop
echo "shell-screens: all passed"
