# Source this: starts a private PulseAudio daemon with a null sink "nullsink" (48 kHz).
# Sets PULSE_SERVER; pulse_stop ends it. PULSE_RATE (optional): the daemon's default sample rate, which
# the browsers open their devices at (PulseAudio's own default is 44100).
_pulse_pid=""
pulse_start() {
  _pulse_dir=$(mktemp -d /tmp/qox-pulse.XXXXXX)
  mkdir -p "$_pulse_dir/home" "$_pulse_dir/run" "$_pulse_dir/state"
  if [ -n "${PULSE_RATE:-}" ]; then
    mkdir -p "$_pulse_dir/home/.config/pulse"
    printf 'default-sample-rate = %s\nalternate-sample-rate = %s\n' "$PULSE_RATE" "$PULSE_RATE" >"$_pulse_dir/home/.config/pulse/daemon.conf"
  fi
  env -u DISPLAY -u PULSE_SERVER HOME="$_pulse_dir/home" PULSE_RUNTIME_PATH="$_pulse_dir/run" \
    PULSE_STATE_PATH="$_pulse_dir/state" XDG_RUNTIME_DIR="$_pulse_dir/run" DBUS_SESSION_BUS_ADDRESS=disabled: \
    pulseaudio -n --daemonize=no --fail=yes --exit-idle-time=-1 --use-pid-file=no \
    -L "module-native-protocol-unix socket=$_pulse_dir/native auth-anonymous=1" \
    -L "module-null-sink sink_name=nullsink rate=48000" >/dev/null 2>&1 &
  _pulse_pid=$!
  export PULSE_SERVER="unix:$_pulse_dir/native"
  # a start can take long on a busy machine; the limit ends a hang only
  local end=$((SECONDS + 180))
  while [ $SECONDS -lt $end ]; do pactl info >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "[pulse] the daemon never answered" >&2; return 1
}
pulse_stop() {
  [ -n "$_pulse_pid" ] && kill "$_pulse_pid" 2>/dev/null && wait "$_pulse_pid" 2>/dev/null
  _pulse_pid=""
  [ -n "${_pulse_dir:-}" ] && rm -rf "$_pulse_dir"
}
