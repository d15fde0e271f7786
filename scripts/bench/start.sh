#!/usr/bin/env bash
# Start-up figures: process start to the first load event and to the first contentful paint (the
# sign-in view: a fresh profile has no session), for qox and for a bare Qt WebEngine window loading a
# blank qox:// page (scripts/bench/blank-window.cpp), alternated in the same run; medians and ratios.
# Expects DISPLAY (a running X server with a window manager). Env: BENCH_START_RUNS (default 5);
# START_REF=<program> pairs qox with another program instead of the bare window (a build before a change:
# before and after alternate in the same run, so a load swing falls on both).
# Where the page part goes inside one start: scripts/bench/start-trace.mjs (a trace of the first load).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
exe=${QOX:-build/native/qox}
ref=${START_REF:-build/bench/blank-window}
export REF_NAME=${START_REF:+"$START_REF"}
: "${REF_NAME:=bare window}"
# the reference composes its window the way qox does (native/src/frame/graphics.cpp): same floor
if [ -z "${START_REF:-}" ] && { [ ! -x "$ref" ] || [ scripts/bench/blank-window.cpp -nt "$ref" ] || [ native/src/frame/graphics.cpp -nt "$ref" ]; }; then
  mkdir -p build/bench
  g++ -std=c++20 -fPIC -O1 -Inative/src scripts/bench/blank-window.cpp native/src/frame/graphics.cpp -o "$ref" \
    $(pkg-config --cflags --libs Qt6WebEngineWidgets Qt6Quick) \
    || { echo "start-up: the reference window does not build"; exit 1; }
fi
work=$(mktemp -d /tmp/qox-bench-start.XXXXXX)
trap 'rm -rf "$work"' EXIT
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
# Both times as milliseconds since the epoch: the page's own clock, read after the fact.
probe='new Promise(r => { const f = () => { const p = performance.getEntriesByName("first-contentful-paint")[0]; performance.timing.loadEventEnd && p ? r(g(p)) : setTimeout(f, 5) }; const g = (p) => { const o = performance.timeOrigin, res = performance.getEntriesByType("resource"), end = (re) => { const e = res.filter((x) => re.test(x.name)); return e.length ? o + Math.max(...e.map((x) => x.responseEnd)) : 0 }, mark = (n) => { const m = performance.getEntriesByName(n)[0]; return m ? o + m.startTime : 0 }; return [performance.timing.loadEventEnd, o + p.startTime, performance.timing.navigationStart, performance.timing.responseEnd, performance.timing.domContentLoadedEventEnd, end(/\/assets\/index-[^/]*\.js$/), end(/\.css$/), mark("qox-main"), mark("qox-mounted"), end(/\.woff2?$/)] }; f() })'

one() { # label, command...: prints "load paint navigation response domready chunk css main mounted fonts" in ms
  # after process start (0 where the page has no such entry); qox's own start-up marks go to $work/trace-LABEL
  local label=$1; shift
  local port=$((20000 + RANDOM % 20000)) t0 pid out
  export HOME="$work/home-$label" XDG_CONFIG_HOME="$work/home-$label/.config" XDG_DATA_HOME="$work/home-$label/.local/share"
  mkdir -p "$HOME"
  t0=$(date +%s%3N)
  # a process group of its own: the engine's helper processes outlive the program for a while
  QOX_TRACE_START=1 QTWEBENGINE_REMOTE_DEBUGGING=$port setsid "$@" >/dev/null 2>"$work/trace-$label" & pid=$!
  # asked once more when the first question reached the document before the navigation (no answer)
  for _ in 1 2; do
    out=$(node scripts/lib/cdp-eval.mjs "$port" "$probe" 30000 2>/dev/null)
    [ -n "$out" ] && [ "$out" != null ] && break
  done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  # the next run starts once this one is gone entirely, not while its helpers still shut down
  for _ in $(seq 300); do pgrep -g "$pid" >/dev/null || break; sleep 0.05; done
  kill -KILL -- -"$pid" 2>/dev/null
  node -e 'const v = JSON.parse(process.argv[1]); const t = Number(process.argv[2]); console.log(v.map((x) => (x ? Math.round(x - t) : 0)).join(" "))' "$out" "$t0" 2>/dev/null || echo "- - - - - - - - - -"
  # native marks as "name ms" after process start, for the split below
  sed -n 's/^\[start\] \([0-9.]*\) \(.*\)$/\1 \2/p' "$work/trace-$label" |
    awk -v t0="$t0" -v run="$i" '{ t = $1; $1 = ""; sub(/^ /, ""); printf "%d\t%s\t%s\n", t - t0, $0, run }' >>"$work/marks-$label"
}

runs=${BENCH_START_RUNS:-5}
# other work on the machine moves every figure: said beside them
echo "start-up: load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
: >"$work/qox"; : >"$work/ref"; : >"$work/marks-qox"; : >"$work/marks-ref"
for i in $(seq "$runs"); do
  # which of the two goes first alternates: neither always starts on a machine the other just left
  if (( i % 2 )); then r=$(one ref "$ref"); q=$(one qox "$exe"); else q=$(one qox "$exe"); r=$(one ref "$ref"); fi
  read -r ql qp qn qr qd _ <<<"$q"; read -r rl rp rn rr rd _ <<<"$r"
  echo "start-up run $i: qox load event $ql ms, sign-in painted $qp ms (navigation starts $qn, document in $qr, DOM ready $qd); $REF_NAME load event $rl ms, painted $rp ms (navigation starts $rn)"
  echo "$q" >>"$work/qox"; echo "$r" >>"$work/ref"
done
node -e '
const fs = require("fs")
const rows = (f) => fs.readFileSync(f, "utf8").trim().split("\n").map((l) => l.split(" ").map(Number)).filter((r) => r.length === 10 && r.every(Number.isFinite))
const med = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN }
const q = rows(process.argv[1]), r = rows(process.argv[2])
const ql = med(q.map((x) => x[0])), qp = med(q.map((x) => x[1])), rl = med(r.map((x) => x[0])), rp = med(r.map((x) => x[1]))
console.log(`start-up (median of ${q.length}): qox to first load event ${ql} ms, ${process.env.REF_NAME} ${rl} ms, ratio ${(ql / rl).toFixed(2)}`)
console.log(`start-up (median of ${q.length}): qox to sign-in painted ${qp} ms, ${process.env.REF_NAME} painted ${rp} ms, ratio ${(qp / rp).toFixed(2)}`)
// each qox run beside the bare run of the same round: a load swing between rounds cancels out
const line = (f) => fs.readFileSync(f, "utf8").trim().split("\n").map((l) => l.split(" ").map(Number))
const ok = (x) => x && x.length === 10 && x.every(Number.isFinite) && x[0] > 0 && x[1] > 0
const qr = line(process.argv[1]), rr = line(process.argv[2])
const pairs = qr.map((x, i) => [x, rr[i]]).filter(([x, y]) => ok(x) && ok(y))
// no pair with both figures: the bench did not run, whatever else it printed
if (!pairs.length) { console.log("start-up: no run gave both figures"); process.exitCode = 1 }
else console.log(`start-up (median of ${pairs.length} paired runs): ratio load event ${med(pairs.map(([x, y]) => x[0] / y[0])).toFixed(2)}, ratio painted ${med(pairs.map(([x, y]) => x[1] / y[1])).toFixed(2)}`)
// where the time goes: up to the navigation (process, engine, profile, window) and after it (the page)
const qn = med(q.map((x) => x[2])), rn = med(r.map((x) => x[2]))
console.log(`start-up split: qox process start to navigation ${qn} ms (${process.env.REF_NAME} ${rn} ms), navigation to load event ${med(q.map((x) => x[0] - x[2]))} ms (${process.env.REF_NAME} ${med(r.map((x) => x[0] - x[2]))} ms)`)
// inside the page of qox: document in, modules evaluated, first view mounted (the engine keeps no resource
// timing for a custom scheme: when files were served is in the native marks below)
const col = (rs, i) => med(rs.map((x) => x[i]).filter((x) => x > 0))
console.log(`start-up page split (median ms after process start): qox document ${col(q, 3)}, modules evaluated ${col(q, 7)}, view mounted ${col(q, 8)}, DOM ready ${col(q, 4)}, painted ${qp}, load event ${ql}; ${process.env.REF_NAME} document ${col(r, 3)}, DOM ready ${col(r, 4)}`)
// native marks of qox (QOX_TRACE_START): median per mark over the runs; asset requests summed per run
const readMarks = (f) => fs.readFileSync(f, "utf8").trim().split("\n").filter(Boolean).map((l) => l.split("\t"))
const marks = readMarks(process.argv[3])
const byName = new Map()
// the start chunks: the entry and the Vue chunks it imports (web/vite.config.ts)
const startChunk = /^asset \/assets\/(index|vue-[a-z]+)-[^ ]*\.js /
const served_as = (name) => startChunk.test(name) ? "a start chunk served" : /^asset [^ ]*\.woff2? /.test(name) ? "a font served" : null
for (const [t, name] of marks) {
  const key = name.startsWith("asset ") ? served_as(name) : name
  if (key) byName.set(key, [...(byName.get(key) ?? []), Number(t)])
}
if (byName.size) console.log("start-up native marks (median ms after process start): " + [...byName].map(([n, ts]) => `${n} ${med(ts)}`).join(", "))
// phase by phase: each native mark of either program, its median time and the median of its step from
// the mark before it in the same run (the steps are what the two share or not)
const phases = (ms) => {
  const runs = new Map()
  for (const [t, name, run] of ms) if (!name.startsWith("asset ")) runs.set(run, [...(runs.get(run) ?? []), [name, Number(t)]])
  const at = new Map(), step = new Map()
  for (const list of runs.values()) {
    list.sort((a, b) => a[1] - b[1])
    list.forEach(([n, t], k) => {
      at.set(n, [...(at.get(n) ?? []), t])
      step.set(n, [...(step.get(n) ?? []), k ? t - list[k - 1][1] : t])
    })
  }
  return new Map([...at].map(([n, ts]) => [n, [med(ts), med(step.get(n))]]))
}
const pq = phases(marks), pr = phases(readMarks(process.argv[4]))
if (pq.size) {
  console.log("start-up phases (median ms after process start, median step from the mark before): qox | " + process.env.REF_NAME)
  const names = [...new Set([...pq.keys(), ...pr.keys()])].sort((a, b) => (pq.get(a) ?? pr.get(a))[0] - (pq.get(b) ?? pr.get(b))[0])
  for (const n of names) {
    const f = (p) => (p.has(n) ? `${String(p.get(n)[0]).padStart(5)} (+${p.get(n)[1]})` : "     -").padEnd(14)
    console.log(`  ${n.padEnd(16)} ${f(pq)} | ${f(pr)}`)
  }
}
const served = marks.filter(([, n]) => n.startsWith("asset ")).map(([, n]) => n.split(" "))
if (served.length) {
  // the engine takes a file of a custom scheme in 64 KB pieces, each after the page has read the one before
  const chunks = [...new Map(served.filter((x) => startChunk.test(x.join(" "))).map((x) => [x[1], Number(x[2])])).entries()]
  if (chunks.length) console.log(`start-up start chunks: ${chunks.map(([p, b]) => `${p.split("/").pop()} ${(b / 1024).toFixed(1)} KB`).join(", ")}` +
    (chunks.some(([, b]) => b > 65536) ? " (over 64 KB: served in more than one piece)" : ""))
  const us = served.reduce((a, x) => a + Number(x[4]), 0)
  console.log(`start-up asset serving: ${served.length} requests over ${q.length} runs, ${(us / 1000 / Math.max(q.length, 1)).toFixed(1)} ms per run in the scheme handler; slowest: ` +
    served.sort((a, b) => Number(b[4]) - Number(a[4])).slice(0, 3).map((x) => `${x[1]} ${x[2]} B ${(Number(x[4]) / 1000).toFixed(1)} ms`).join(", "))
}
' "$work/qox" "$work/ref" "$work/marks-qox" "$work/marks-ref"; status=$?
echo "start-up: load average $(cut -d' ' -f1-3 /proc/loadavg) after the runs"
exit "$status"
