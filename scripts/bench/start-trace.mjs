// A performance trace of qox's first page load: attaches to the page as soon as the debugging port
// lists it (before the document arrives), records until the sign-in view is painted and the load
// event has run, writes the trace (chrome://tracing / DevTools format) and prints where the page's
// time went. TRACE_JS_SAMPLES=1 adds the JS sampling profiler (it costs ~15 ms at its start).
//   QTWEBENGINE_REMOTE_DEBUGGING=<port> build/native/qox & node scripts/bench/start-trace.mjs <port> <out.json>
import { createRequire } from 'node:module'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const WebSocket = createRequire(path.join(here, '../../devserver/package.json'))('ws')
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const [port, out] = process.argv.slice(2)

let target
for (const end = Date.now() + 60000; !target && Date.now() < end; await sleep(5)) {
  try {
    const list = await (await fetch(`http://127.0.0.1:${port}/json`)).json()
    target = list.find((t) => t.type === 'page')
  } catch {}
}
if (!target) throw new Error('no page on the debugging port')
const ws = new WebSocket(target.webSocketDebuggerUrl)
await new Promise((r, j) => { ws.once('open', r); ws.once('error', j) })
let nextId = 1
const waiting = new Map()
const events = []
let done
const complete = new Promise((r) => (done = r))
ws.on('message', (m) => {
  const msg = JSON.parse(m)
  if (msg.id && waiting.has(msg.id)) { waiting.get(msg.id)(msg); waiting.delete(msg.id) }
  if (msg.method === 'Tracing.dataCollected') events.push(...msg.params.value)
  if (msg.method === 'Tracing.tracingComplete') done()
})
const cdp = (method, params = {}) => {
  const id = nextId++
  ws.send(JSON.stringify({ id, method, params }))
  return new Promise((r) => waiting.set(id, r))
}
const attachedAt = Date.now()
await cdp('Tracing.start', {
  transferMode: 'ReportEvents',
  traceConfig: {
    recordMode: 'recordAsMuchAsPossible',
    includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame',
      'blink', 'blink.user_timing', 'loading', 'v8', 'disabled-by-default-v8.compile', 'v8.execute', ...(process.env.TRACE_JS_SAMPLES ? ['disabled-by-default-v8.cpu_profiler'] : []), 'toplevel', 'fonts', 'disabled-by-default-fonts', 'navigation', 'benchmark', 'rail'],
  },
})
const probe = 'new Promise(r => { const f = () => performance.timing.loadEventEnd && performance.getEntriesByName("first-contentful-paint")[0] ? r(location.href) : setTimeout(f, 5); f() })'
for (const end = Date.now() + 30000; Date.now() < end; await sleep(20)) {
  const r = await cdp('Runtime.evaluate', { expression: probe, awaitPromise: true, returnByValue: true })
  if (r.result?.result?.value?.startsWith('qox:')) break
}
await sleep(300)
await cdp('Tracing.end')
await complete
fs.writeFileSync(out, JSON.stringify({ traceEvents: events }))
const page = JSON.parse((await cdp('Runtime.evaluate', {
  expression: 'JSON.stringify({ t: performance.timing, e: [...performance.getEntriesByType("paint"), ...performance.getEntriesByType("mark")].map((e) => [e.name, e.startTime]) })',
  returnByValue: true,
})).result.result.value)
ws.close()
const nav = page.t.navigationStart
const at = (n) => Math.round(page.e.find((e) => e[0] === n)?.[1] ?? NaN)
console.log(`page (ms after navigation start, debugger attached at ${attachedAt - nav}): document ${page.t.responseEnd - nav}, ` +
  `modules evaluated ${at('qox-main')}, view mounted ${at('qox-mounted')}, DOM ready ${page.t.domContentLoadedEventEnd - nav}, ` +
  `load event ${page.t.loadEventEnd - nav}, first contentful paint ${at('first-contentful-paint')}`)
// the renderer's work up to the first contentful paint, by kind (ms of wall time on its thread)
const threads = new Map()
for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') threads.set(`${e.pid}:${e.tid}`, e.args.name)
const on = (e, re) => re.test(threads.get(`${e.pid}:${e.tid}`) ?? '')
const fcp = events.find((e) => e.name === 'firstContentfulPaint')?.ts ?? Infinity
const upto = events.filter((e) => e.ph === 'X' && e.ts <= fcp)
const sum = (list) => Math.round(list.reduce((a, e) => a + e.dur, 0) / 1000)
const main = (name) => upto.filter((e) => e.name === name && on(e, /^CrRendererMain$/))
const chunk = main('v8.compileModule').filter((e) => /\/assets\/index-/.test(e.args?.data?.url ?? ''))
console.log(`renderer to first paint (ms): main chunk compiled ${sum(chunk)}, modules evaluated ${sum(main('v8.evaluateModule'))}, ` +
  `style ${sum(main('UpdateLayoutTree'))}, layout ${sum(main('Layout'))}, paint ${sum(main('Paint'))}, ` +
  `raster ${sum(upto.filter((e) => e.name === 'RasterTask' && on(e, /CompositorTileWorker/)))} (CPU over the tile workers), ` +
  `font settings asked of the browser ${main('WebSandboxSupportLinux::GetWebFontRenderStyleForStrike').length}× ${sum(main('WebSandboxSupportLinux::GetWebFontRenderStyleForStrike'))}`)
// CPU time (not wall time) of the renderer's threads up to the first contentful paint: the top-level tasks
// of each thread, so nested events are not counted twice. Another program's load moves it far less than
// the wall-clock figures: comparable between builds on a busy machine.
const cpu = (re) => {
  let total = 0
  const ends = new Map()
  for (const e of upto.filter((e) => on(e, re) && e.tdur !== undefined).sort((a, b) => a.ts - b.ts)) {
    const k = `${e.pid}:${e.tid}`
    if (e.ts < (ends.get(k) ?? 0)) continue
    ends.set(k, e.ts + e.dur)
    total += e.tdur
  }
  return (total / 1000).toFixed(1)
}
console.log(`CPU to first paint (ms): renderer main thread ${cpu(/^CrRendererMain$/)}, compositor ${cpu(/^Compositor$/)}, tile workers ${cpu(/CompositorTileWorker/)}, browser main thread ${cpu(/^CrBrowserMain$/)}`)
