#!/usr/bin/env bash
# The desktop shell under faults: a remembered placement larger than the monitor, a tray left
# click, no tray host at all, and the single-instance name taken by another local user.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/xenv.sh
. scripts/lib/desktop.sh  # free_port
QOX=${QOX:-build/native/qox}
work=$(mktemp -d /tmp/qox-shell-faults.XXXXXX)
pid=""; squat=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$squat" ] && kill "$squat" 2>/dev/null
  xenv_stop; rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/qox.log" ] && tail -20 "$work/qox.log"; exit 1; }
ok() { echo "ok - $*"; }

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"; chmod 700 "$XDG_RUNTIME_DIR"; chmod 1777 "$TMPDIR"; chmod 755 "$work"
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
state="$XDG_CONFIG_HOME/app.qox.desktop/.window-state.json"
# a free port: other flows may run beside this one
port=$(free_port)
export QTWEBENGINE_REMOTE_DEBUGGING=$port

# Lookups retried: a window (a notification balloon) may vanish between search and query.
main_window() {
  local w g
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
    g=$(xdotool getwindowgeometry "$w" 2>/dev/null | awk '/Geometry/{print $2}')
    # the main window only: not the tray icon, a menu or a balloon
    [ -n "$g" ] && [ "${g%x*}" -gt 700 ] && [ "$(xdotool getwindowname "$w" 2>/dev/null)" = Qox ] && echo "$w" && return
  done
}
has_main_window() { [ -n "$(main_window)" ]; }
wait_for() { local what=$1; shift; for _ in $(seq 150); do "$@" && return 0; sleep 0.1; done; fail "$what"; }
geometry() { xdotool getwindowgeometry "$1" | awk '/Position/{split($2,a,","); x=a[1]; y=a[2]} /Geometry/{print x, y, $2}'; }
tray_icon() { xdotool search --class qox 2>/dev/null | while read -r w; do
  [ "$(xdotool getwindowgeometry "$w" 2>/dev/null | awk '/Geometry/{print $2}')" = 22x22 ] && echo "$w" && break; done; }
start() { "$QOX" >"$work/qox.log" 2>&1 & pid=$!; wait_for "main window shown" has_main_window; }
ended() { ! kill -0 "$pid" 2>/dev/null; }
finish() {  # waits for the process to end; its exit code
  wait_for "qox ended" ended; wait "$pid"; local rc=$?; pid=""; return $rc
}
eval_page() { node scripts/lib/cdp-eval.mjs "$port" "$1"; }
placement() { node -e 'const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).main
  console.log(s.x, s.y, `${s.width}x${s.height}`)' "$state"; }
write_placement() {  # width height x y
  mkdir -p "$(dirname "$state")"
  printf '{"main":{"width":%s,"height":%s,"x":%s,"y":%s,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":false,"fullscreen":false}}' \
    "$@" > "$state"
}

xenv_start --wm --tray

# A placement saved on a 4K monitor, and one from a damaged file, open inside the monitor and are
# written back sane.
for saved in "3840 2160 0 0" "40000 40000 100 100" "4294967295 4294967295 0 0" "900 600 2147483000 2147483000"; do
  write_placement $saved
  start
  read -r x y size < <(geometry "$(main_window)")
  w=${size%x*}; h=${size#*x}
  [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le 1920 ] && [ $((y + h)) -le 1080 ] ||
    fail "placement $saved opened at $x,$y ${size}"
  kill -TERM "$pid"; finish || fail "exit code $? after a placement of $saved"
  read -r _ _ back < <(placement)
  [ "${back%x*}" -le 1920 ] && [ "${back#*x}" -le 1080 ] || fail "placement file still holds $back"
  ok "placement $saved opens inside the monitor ($x,$y $size), exits 0 and is rewritten ($back)"
done

# Maximised, quit, started again: the file keeps the normal rectangle under the maximised window,
# and un-maximising gives it back; the rectangle is the one of the resize just before maximising.
write_placement 900 600 300 200
start
W=$(main_window)
wait_for "opened at 300,200 900x600" eval '[ "$(geometry "$W")" = "300 200 900x600" ]'
xdotool windowsize "$W" 950 620
wait_for "resized to 950x620" eval '[ "$(geometry "$W")" = "300 200 950x620" ]'
r=$(eval_page '__QOX_INTERNALS__.invoke("plugin:window|maximize").then(() => "ok", e => String(e))')
[ "$r" = '"ok"' ] || fail "maximize answered $r"
maximised() { [ "$(eval_page '__QOX_INTERNALS__.invoke("plugin:window|is_maximized")')" = true ]; }
wait_for "the window is maximised" maximised
kill -TERM "$pid"; finish || fail "exit code $? after maximise"
saved=$(node -e 'const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).main
  console.log(s.x, s.y, `${s.width}x${s.height}`, s.maximized)' "$state")
[ "$saved" = "300 200 950x620 true" ] || fail "the maximised window was saved as $saved"
start
wait_for "started maximised again" maximised
eval_page '__QOX_INTERNALS__.invoke("plugin:window|unmaximize")' >/dev/null
W=$(main_window)
wait_for "un-maximised to 300,200 950x620 (is $(geometry "$W"))" eval '[ "$(geometry "$(main_window)")" = "300 200 950x620" ]'
ok "resize, maximise, quit, start, un-maximise: back at 300,200 950x620 (file: $saved)"
kill -TERM "$pid"; finish || fail "exit after the maximise round"

# The tray icon's left click brings a hidden window back; the right click opens the menu only.
rm -f "$state"
start
tray_state() { eval_page 'new Promise((r) => __QOX_INTERNALS__.listen("qox://state/tray", (p) => r(JSON.stringify(p))))'; }
tray_is() { [ "$(tray_state)" = "\"{\\\"shown\\\":$1}\"" ]; }
[ "$(tray_state)" = '"{\"shown\":true}"' ] || fail "the page was told about the tray: $(tray_state)"
W=$(main_window)
wmctrl -i -c "$W"; wait_for "close hides" eval '[ -z "$(main_window)" ]'
icon=$(tray_icon); [ -n "$icon" ] || fail "no tray icon"
xdotool mousemove --window "$icon" 11 11 click 3; sleep 0.5
[ -z "$(main_window)" ] || fail "the right click showed the window"
xdotool key Escape; sleep 0.2
xdotool mousemove --window "$icon" 11 11 click 1
wait_for "a left click on the tray icon shows the window" has_main_window
ok "left click on the tray icon shows the hidden window, right click does not"

# A tray host that goes away while the window is hidden into it does not strand the window.
wmctrl -i -c "$(main_window)"; wait_for "close hides again" eval '[ -z "$(main_window)" ]'
kill "${_xenv_pids[-1]}"  # the tray host, started last
wait_for "the hidden window comes back when the tray host goes" has_main_window
[ "$(tray_state)" = '"{\"shown\":false}"' ] || fail "the page was not told the tray went: $(tray_state)"
ok "a tray host gone while the window is hidden into it brings the window back, and the page is told"

# The page's context menu has no browser navigation: a right click on the page.
W=$(main_window); read -r x y _ < <(geometry "$W")
xdotool mousemove $((x + 600)) $((y + 400)) click 3; sleep 0.6
[ -n "${SHOTS:-}" ] && gst-launch-1.0 -q ximagesrc num-buffers=1 ! videoconvert ! pngenc ! filesink location="$SHOTS/context-menu.png" >/dev/null 2>&1
xdotool key Escape
kill -TERM "$pid"; finish || fail "exit after the tray checks"

# Without a tray host the window is never stranded: the page is told (its close button then reads
# «Закрыть Qox») and closing, from the page or the system, ends qox.
xenv_stop
xenv_start --wm
start
# the tray is looked for after the page's first paint
wait_for "a warning about the missing tray host" grep -q "no tray host found" "$work/qox.log"
[ "$(tray_state)" = '"{\"shown\":false}"' ] || fail "the page was not told there is no tray: $(tray_state)"
r=$(eval_page '__QOX_INTERNALS__.invoke("plugin:window|hide").then(() => "ok", e => String(e))' 2>/dev/null)
finish || fail "exit code $? after the page's close without a tray"
[ -f "$state" ] || fail "no placement written on that exit"
ok "without a tray host the page is told, and its close ends qox with 0 and writes the placement"
rm -f "$state"
start
# a tray host that comes later (a panel started after qox at login) is told to the page, whose window
# stays in front all along; then gone again
wait_for "a warning about the missing tray host" grep -q "no tray host found" "$work/qox.log"
trayer --edge top --align right --widthtype request --height 24 --SetDockType true >/dev/null 2>&1 & late_tray=$!
wait_for "the page told about the tray host that came" tray_is true
kill "$late_tray"; wait "$late_tray" 2>/dev/null
wait_for "the page told about the tray host that went" tray_is false
ok "a tray host that comes and goes while the window stays in front is told to the page"
wmctrl -i -c "$(main_window)"
finish || fail "exit code $? after the system close without a tray"
[ -f "$state" ] || fail "no placement written on that exit"
ok "without a tray host the system close ends qox with 0 and writes the placement"

# Another local user listening on the single-instance name in the shared temporary folder does
# not get the start: qox uses its private runtime folder.
if [ "$(id -u)" = 0 ]; then
  name="$TMPDIR/app.qox.desktop-si-0"
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(4)
while True:
    c, _ = s.accept(); open(sys.argv[2], "ab").write(c.recv(65536) or b"(connected)")' "$name" "$work/tmp/got" &
  squat=$!
  for _ in $(seq 50); do [ -S "$name" ] && break; sleep 0.1; done
  [ -S "$name" ] || fail "the squatter did not listen"
  start
  [ ! -s "$work/tmp/got" ] || fail "the other user received: $(cat "$work/tmp/got")"
  ok "a name held by another user in the temporary folder does not take the start"
  kill -TERM "$pid"; finish
fi
echo "shell-faults: all passed"
