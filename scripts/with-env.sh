#!/usr/bin/env bash
# Runs a command inside a private test environment:
#   with-env.sh [--x] [--wm] [--tray] [--pulse] -- command args...
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/xenv.sh"
. "$here/lib/pulse.sh"
want_x=0; xargs=(); want_pulse=0
while [ $# -gt 0 ]; do
  case $1 in
    --x) want_x=1 ;;
    --wm|--tray) want_x=1; xargs+=("$1") ;;
    --pulse) want_pulse=1 ;;
    --) shift; break ;;
    *) break ;;
  esac
  shift
done
trap 'xenv_stop; pulse_stop' EXIT
if [ $want_x = 1 ]; then xenv_start "${xargs[@]}" || exit 1; fi
if [ $want_pulse = 1 ]; then pulse_start || exit 1; fi
"$@"
