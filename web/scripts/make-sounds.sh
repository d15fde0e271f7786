#!/usr/bin/env bash
# Generates the eleven interface sounds (our own tones) into src/assets/sounds.
# Deterministic: no dither, so running it again gives the same files.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/src/assets/sounds"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# note <file> <rate> <seconds> <synth args...>: one short tone with soft edges
note() {
  local f="$1" rate="$2" len="$3"; shift 3
  sox -D -n -r "$rate" -b 16 -c 1 "$f" synth "$len" "$@" fade h 0.006 "$len" "$(awk "BEGIN{print ($len>0.1)?0.05:0.02}")"
}

# sound <name> <rate> <total seconds> <note spec>...; spec = "seconds:synth args"
sound() {
  local name="$1" rate="$2" total="$3"; shift 3
  local parts=() i=0
  for spec in "$@"; do
    local len="${spec%%:*}" args="${spec#*:}"
    # shellcheck disable=SC2086
    note "$tmp/$name-$i.wav" "$rate" "$len" $args
    parts+=("$tmp/$name-$i.wav"); i=$((i + 1))
  done
  # pad with silence, then cut to the exact length
  sox -D "${parts[@]}" "$tmp/$name-cat.wav" pad 0 1
  sox -D "$tmp/$name-cat.wav" -r "$rate" -b 16 -c 1 "$out/$name.wav" trim 0 "$total" gain -n -3
}

R=48000
sound message      $R 0.16 "0.14:sine 880 sine 1320 remix -"
sound mention      $R 0.38 "0.12:sine 988" "0.24:sine 1319"
sound mic-on       $R 0.20 "0.18:sine 520-780"
sound mic-off      $R 0.20 "0.18:sine 780-520"
sound deafen-on    $R 0.30 "0.13:sine 660" "0.15:sine 440"
sound deafen-off   $R 0.26 "0.11:sine 440" "0.13:sine 660"
sound join         $R 0.42 "0.13:sine 523" "0.13:sine 659" "0.15:sine 784"
sound leave        $R 0.42 "0.13:sine 784" "0.13:sine 659" "0.15:sine 523"
sound screen-on    $R 0.52 "0.16:triangle 392" "0.16:triangle 587" "0.19:sine 880"
sound screen-watch $R 0.22 "0.20:sine 1175-1480"
sound achievement  44100 0.69 "0.12:sine 523" "0.12:sine 659" "0.12:sine 784" "0.30:sine 1047"
ls "$out"
