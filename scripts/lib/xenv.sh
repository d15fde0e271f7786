# Source this: starts a private Xvfb (two 1920x1080 monitors), optionally openbox and trayer.
# Sets DISPLAY; call xenv_stop (or rely on the EXIT trap) to end them.
#   xenv_start [--wm] [--tray]
#   XENV_SECOND_MONITOR=1366x768 makes the second monitor that size (at most 1920x1080)
#   XENV_SCREEN=1024x768 XENV_MONITORS=one: one screen of that size that is its only monitor
_xenv_pids=()
xenv_start() {
  local n fifo
  # Xvfb picks a free display itself and writes its number: no race between parallel tests.
  fifo=$(mktemp -u /tmp/qox-xvfb.XXXXXX); mkfifo "$fifo"
  _xenv_log=$fifo.log
  Xvfb -displayfd 3 -screen 0 "${XENV_SCREEN:-3840x1080}x24" -noreset -nolisten tcp 3>"$fifo" >"$_xenv_log" 2>&1 &
  _xenv_pids+=($!)
  # a start can take long on a busy machine; the limit ends a hang only
  read -r -t 180 n <"$fifo"; rm -f "$fifo"
  [ -n "$n" ] || { echo "[xenv] Xvfb named no display in 180 s:" >&2; tail -5 "$_xenv_log" >&2; return 1; }
  export DISPLAY=":$n"
  _xenv_until xdpyinfo || return 1
  if [ "${XENV_MONITORS:-}" != one ]; then
    xrandr --setmonitor '*LEFT' 1920/508x1080/286+0+0 screen >/dev/null 2>&1 || true
    local second=${XENV_SECOND_MONITOR:-1920x1080}
    xrandr --setmonitor RIGHT "${second%x*}/508x${second#*x}/286+1920+0" none >/dev/null 2>&1 || true
  fi
  for a in "$@"; do
    case $a in
      # each waited for until it is there (a fixed pause is too short on a busy machine, too long on an idle one)
      --wm) openbox --sm-disable >/dev/null 2>&1 & _xenv_pids+=($!)
        _xenv_until wmctrl -m || return 1 ;;
      --tray) trayer --edge top --align right --widthtype request --height 24 --SetDockType true >/dev/null 2>&1 & _xenv_pids+=($!)
        _xenv_until _xenv_has_tray || return 1 ;;
    esac
  done
}
# _xenv_until CMD...: until CMD succeeds (180 s at most: that is a hang)
_xenv_until() {
  local end=$((SECONDS + 180))
  while [ $SECONDS -lt $end ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "[xenv] $* never came" >&2; return 1
}
_xenv_has_tray() { [ -n "$(xdotool search --class trayer 2>/dev/null)" ]; }
xenv_stop() {
  local p
  for p in "${_xenv_pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${_xenv_pids[@]}"; do wait "$p" 2>/dev/null; done
  _xenv_pids=()
  [ -n "${_xenv_log:-}" ] && rm -f "$_xenv_log"
}
