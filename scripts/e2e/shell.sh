#!/usr/bin/env bash
# The desktop shell under Xvfb with a window manager and a tray host: window, page from the asset
# table, close-to-tray, one instance, "Выход" from the tray menu, remembered placement.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/xenv.sh
. scripts/lib/desktop.sh  # free_port
QOX=${QOX:-build/native/qox}
work=$(mktemp -d /tmp/qox-shell.XXXXXX)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; xenv_stop; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/qox.log" ] && tail -20 "$work/qox.log"; exit 1; }
ok() { echo "ok - $*"; }

xenv_start --wm --tray
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/run"; mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
# the single-instance socket lives in TMPDIR: a qox running elsewhere would otherwise take the starts over
export TMPDIR="$work/tmp"; mkdir -p "$TMPDIR"
# a free port: other flows may run beside this one
port=$(free_port)
export QTWEBENGINE_REMOTE_DEBUGGING=$port
state="$XDG_CONFIG_HOME/app.qox.desktop/.window-state.json"

main_window() { xdotool search --onlyvisible --class qox 2>/dev/null | while read -r w; do
  g=$(xdotool getwindowgeometry "$w" | awk '/Geometry/{print $2}'); [ "${g%x*}" -gt 100 ] && echo "$w" && break; done; }
has_main_window() { [ -n "$(main_window)" ]; }
no_main_window() { [ -z "$(main_window)" ]; }
# Waits for a state with a bounded deadline (20 s: a loaded machine maps and moves windows slowly).
wait_for() { local what=$1; shift; for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done; fail "$what"; }
# W = the main window's id once it is mapped; never empty (xdotool would act on window 0).
take_main_window() {
  for _ in $(seq 200); do W=$(main_window); [ -n "$W" ] && return 0; sleep 0.1; done
  fail "main window not found"
}
geometry() { xdotool getwindowgeometry "$1" | awk '/Position/{split($2,a,","); x=a[1]; y=a[2]} /Geometry/{print x, y, $2}'; }
size_of() { geometry "$1" | awk '{print $3}'; }
size_is() { [ "$(size_of "$1")" = "$2" ]; }
size_is_not() { [ "$(size_of "$1")" != "$2" ]; }
new_window_shown() { comm -13 <(echo "$before_ids") <(xdotool search --onlyvisible --class qox 2>/dev/null | sort) | grep -q .; }
page_state_is() { [ "$(eval_page 'document.visibilityState')" = "\"$1\"" ]; }
process_gone() { ! kill -0 "$pid" 2>/dev/null; }
tray_icon() { xdotool search --class qox 2>/dev/null | while read -r w; do
  g=$(xdotool getwindowgeometry "$w" | awk '/Geometry/{print $2}'); [ "$g" = "22x22" ] && echo "$w" && break; done; }
has_tray_icon() { [ -n "$(tray_icon)" ]; }
tray_quit() {
  # The tray icon is embedded in trayer's panel; the right button opens the menu, Up picks "Выход".
  # It comes after the page's first paint, so a fresh start waits for it.
  wait_for "tray icon shown" has_tray_icon
  local icon; icon=$(tray_icon)
  [ -n "$icon" ] || fail "no tray icon"
  # the menu is a window that was not there before the click (a notification balloon may be
  # closing meanwhile, so a count of windows does not tell)
  before_ids=$(xdotool search --onlyvisible --class qox 2>/dev/null | sort)
  xdotool mousemove --window "$icon" 11 11 click 3
  wait_for "tray menu shown" new_window_shown
  xdotool key Up Return
}
start() { "$QOX" >"$work/qox.log" 2>&1 & pid=$!; wait_for "main window shown" has_main_window; }
eval_page() { node scripts/lib/cdp-eval.mjs "$port" "$1"; }

start
take_main_window
read -r x y size < <(geometry "$W")
[ "$size" = "1100x700" ] || fail "size $size"
# Centred on the primary (left) monitor; the tray panel may take the top strip.
[ "$x" = 410 ] && [ "$y" -ge 190 ] && [ "$y" -le 202 ] || fail "position $x,$y"
ok "window Qox centred at 1100x700"
[ "$(xdotool getwindowname "$W")" = "Qox" ] || fail "title"

url=$(node scripts/lib/cdp-eval.mjs "$port" 'location.href') || fail "cdp"
[ "$url" = '"qox://localhost/index.html"' ] || fail "page url $url"
served=$(node scripts/lib/cdp-eval.mjs "$port" \
  'fetch("/no/such/page").then(async r => [r.status, (await r.text()).includes("id=\"app\"")])')
[ "$served" = '[200,true]' ] || fail "deep path not answered with the start page: $served"
ok "page served from the asset table"

[ "$(eval_page 'Notification.requestPermission()')" = '"granted"' ] || fail "notification permission"
shown=$(eval_page 'new Promise(r => { const n = new Notification("Qox", { body: "проверка" });
  n.onshow = () => r("shown"); n.onerror = () => r("error"); setTimeout(() => r("timeout"), 5000) })')
[ "$shown" = '"shown"' ] || fail "notification not presented: $shown"
ok "notifications granted to the local origin and presented"
[ "$(eval_page 'document.visibilityState')" = '"visible"' ] || fail "shown window not visible to the page"

xdotool windowsize "$W" 300 200
wait_for "resize to 300x200 answered" size_is_not "$W" 1100x700
read -r _ _ size < <(geometry "$W")
[ "${size%x*}" -ge 760 ] && [ "${size#*x}" -ge 480 ] || fail "shrunk to $size"
ok "cannot be resized below 760x480 ($size)"

wmctrl -i -c "$W"
wait_for "close did not hide" no_main_window
kill -0 "$pid" || fail "process ended on close"
wait_for "hidden window still visible to the page" page_state_is hidden
ok "close hides to the tray"

"$QOX" >/dev/null 2>&1; rc=$?
[ $rc = 0 ] || fail "second instance exit $rc"
wait_for "window shown again by the second start" has_main_window
[ "$(xdotool search --onlyvisible --class qox | wc -l)" -le 3 ] || fail "a second window appeared"
wait_for "page not visible again" page_state_is visible
ok "second start shows the running window and exits 0"

take_main_window
xdotool windowminimize "$W"
wait_for "minimised window still visible to the page" page_state_is hidden
"$QOX" >/dev/null 2>&1
wait_for "minimised window restored by a second start" has_main_window
wait_for "restored window not visible to the page" page_state_is visible
ok "a minimised window counts as not visible and a second start restores it"

# On another virtual desktop (openbox keeps it unmapped there) a second start brings it to this one.
take_main_window
wmctrl -i -r "$W" -t 1; wmctrl -s 0
wait_for "window moved to the second desktop" no_main_window
"$QOX" >/dev/null 2>&1
wait_for "window brought from another desktop by a second start" has_main_window
desk=$(wmctrl -l | awk -v w="$(printf '0x%08x' "$W")" '$1 == w {print $2}')
[ "$desk" = 0 ] || fail "the window is on desktop $desk"
ok "a second start brings the window from another desktop to the current one"

take_main_window
xdotool windowmove "$W" 200 150; xdotool windowsize "$W" 900 600
wait_for "resize to 900x600 applied" size_is "$W" 900x600
moved() { read -r mx my _ < <(geometry "$W"); [ "$mx" != "$1" ] || [ "$my" != "$2" ]; }
wait_for "move applied" moved "$x" "$y"
read -r x y size < <(geometry "$W")
tray_quit
wait_for "process ended after Выход" process_gone
wait "$pid"; rc=$?; pid=""
[ $rc = 0 ] || fail "exit code $rc after Выход"
ok "Выход ends the process with 0"
[ -f "$state" ] || fail "no placement file"
node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).main
  const [x, y, size] = process.argv.slice(2)
  if (s.x != x || s.y != y || `${s.width}x${s.height}` != size) { console.error(JSON.stringify(s)); process.exit(1) }
' "$state" "$x" "$y" "$size" || fail "placement file does not hold $x,$y $size"
ok "placement file holds the last geometry ($x,$y $size)"

start
take_main_window
read -r x2 y2 size2 < <(geometry "$W")
[ "$x2 $y2 $size2" = "$x $y $size" ] || fail "restored $x2,$y2 $size2, expected $x,$y $size"
ok "next start restores it"

# A placement on a monitor that is gone opens centred instead of invisible.
kill -TERM "$pid"; wait "$pid"; pid=""
node -e '
  const f = process.argv[1], s = JSON.parse(require("fs").readFileSync(f, "utf8"))
  s.main.x = 9000; s.main.y = 5000; require("fs").writeFileSync(f, JSON.stringify(s))' "$state"
start
take_main_window
read -r x3 y3 size3 < <(geometry "$W")
[ "$x3" -lt 1920 ] && [ "$y3" -lt 1080 ] && [ "$size3" = "$size" ] || fail "off-monitor placement restored at $x3,$y3"
ok "off-monitor placement is not restored"
tray_quit; wait "$pid"; pid=""
echo "shell: all passed"
