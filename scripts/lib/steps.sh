# Source this: the time each step of `make test` took, kept in one file that scripts/test.sh prints as a
# table at its end. `make test` sets QOX_STEP_TIMES for the set-up, the build and the tests; without it
# nothing is kept.
#   step_begin            a start mark (seconds since the epoch, with fractions)
#   step_record NAME T0 STATUS   one row: NAME, seconds since T0, STATUS (ok, FAILED, ...)
step_begin() { echo "$EPOCHREALTIME"; }
step_record() {
  [ -n "${QOX_STEP_TIMES:-}" ] || return 0
  local secs
  secs=$(awk -v a="$2" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  mkdir -p "$(dirname "$QOX_STEP_TIMES")"
  printf '%s\t%s\t%s\n' "$1" "$secs" "$3" >> "$QOX_STEP_TIMES"
}
# step_start: a new file with the start of the whole run (the first step calls it).
step_start() {
  [ -n "${QOX_STEP_TIMES:-}" ] || return 0
  mkdir -p "$(dirname "$QOX_STEP_TIMES")"
  printf '#start\t%s\n' "$EPOCHREALTIME" > "$QOX_STEP_TIMES"
}
# step_table: the rows kept so far as a table, and the time since the start (steps that ran side by
# side overlap, so it is not their sum).
step_table() {
  [ -s "${QOX_STEP_TIMES:-}" ] || return 0
  awk -F'\t' -v now="$EPOCHREALTIME" '
    function t(s) { return s >= 60 ? sprintf("%dm%04.1fs", int(s / 60), s - 60 * int(s / 60)) : sprintf("%.1fs", s) }
    $1 == "#start" { start = $2; next }
    { k++; n[k] = $1; s[k] = $2; st[k] = $3; if (length($1) > w) w = length($1) }
    END {
      if (start && w < 19) w = 19
      printf "=== [test] time per step (nproc %s)\n", cores
      for (i = 1; i <= k; i++) printf "  %-" w "s  %9s  %s\n", n[i], t(s[i]), st[i]
      if (start) printf "  %-" w "s  %9s\n", "all, from the start", t(now - start)
    }' cores="$(nproc)" "$QOX_STEP_TIMES"
}
