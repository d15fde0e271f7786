// A performance trace of qox's first page load: traces the whole engine from its debugging port's
// browser endpoint, records until the sign-in view is painted and the load event has run, writes the
// trace (chrome://tracing / DevTools format) and prints where the page's time went.
// TRACE_JS_SAMPLES=1 adds the JS sampling profiler (it costs ~15 ms at its start).
//   QTWEBENGINE_REMOTE_DEBUGGING=<port> build/native/qox & node scripts/bench/start-trace.mjs <port> <out.json>
// The endpoint comes up only as the navigation starts: on a busy machine tracing begins after the
// document is in. TRACE_PAUSED=1 (below) holds the page's renderer until tracing runs.
import fs from 'node:fs'
import { listenerOf, renderersOf } from './engine-processes.mjs'
import { connectCdp } from '../lib/cdp-page.mjs'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const [port, out] = process.argv.slice(2)

const list = async (what) => { try { return await (await fetch(`http://127.0.0.1:${port}/json/${what}`)).json() } catch { return null } }
// The browser's own endpoint answers before the page exists: tracing from there records the navigation,
// the document and the first script even when the page's own endpoint would come too late.
let browserUrl
for (const end = Date.now() + 60000; !browserUrl && Date.now() < end; await sleep(2)) browserUrl = (await list('version'))?.webSocketDebuggerUrl
if (!browserUrl) throw new Error('no browser on the debugging port')
const browser = await connectCdp(browserUrl)
const events = []
let done
const complete = new Promise((r) => (done = r))
browser.ws.on('message', (m) => {
  const msg = JSON.parse(m)
  if (msg.method === 'Tracing.dataCollected') events.push(...msg.params.value)
  if (msg.method === 'Tracing.tracingComplete') done()
})
const startAsk = browser.cdp('Tracing.start', {
  transferMode: 'ReportEvents',
  traceConfig: {
    recordMode: 'recordAsMuchAsPossible',
    includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame',
      'blink', 'blink.user_timing', 'loading', 'v8', 'disabled-by-default-v8.compile', 'v8.execute', ...(process.env.TRACE_JS_SAMPLES ? ['disabled-by-default-v8.cpu_profiler'] : []), 'toplevel', 'fonts', 'disabled-by-default-fonts', 'navigation', 'benchmark', 'rail'],
  },
})
// TRACE_PAUSED=1: qox was started with --renderer-startup-dialog (QTWEBENGINE_CHROMIUM_FLAGS), so its
// page's renderer waits at its start; it goes on (SIGUSR1) once tracing runs, and the whole page load is
// in the trace however long attaching took. The page's times are then counted from the document's
// start in the renderer (the browser's side of the navigation went on meanwhile).
if (process.env.TRACE_PAUSED) {
  // the renderer cannot answer the start of tracing while it waits: it is let go a moment after the ask
  await sleep(100)
  // only this qox's renderer: SIGUSR1 ends any other one on the machine that is not held
  const owner = listenerOf(Number(port))
  if (!owner) throw new Error(`no process listens on the debugging port ${port}`)
  let resumed = 0
  for (const end = Date.now() + 30000; !resumed && Date.now() < end; await sleep(5))
    for (const pid of renderersOf(owner)) { process.kill(pid, 'SIGUSR1'); resumed++ }
  if (!resumed) throw new Error('no paused renderer found')
}
await startAsk
const startedAt = Date.now()
let target
for (const end = Date.now() + 60000; !target && Date.now() < end; await sleep(5)) target = (await list('list'))?.find((t) => t.type === 'page')
if (!target) throw new Error('no page on the debugging port')
const page_ = await connectCdp(target.webSocketDebuggerUrl)
const probe = 'new Promise(r => { const f = () => performance.timing.loadEventEnd && performance.getEntriesByName("first-contentful-paint")[0] ? r(location.href) : setTimeout(f, 5); f() })'
for (const end = Date.now() + 30000; Date.now() < end; await sleep(20)) {
  const r = await page_.cdp('Runtime.evaluate', { expression: probe, awaitPromise: true, returnByValue: true })
  if (r.result?.result?.value?.startsWith('qox:')) break
}
await sleep(300)
await browser.cdp('Tracing.end')
await complete
fs.writeFileSync(out, JSON.stringify({ traceEvents: events }))
const page = JSON.parse((await page_.cdp('Runtime.evaluate', {
  expression: 'JSON.stringify({ t: performance.timing, e: [...performance.getEntriesByType("paint"), ...performance.getEntriesByType("mark")].map((e) => [e.name, e.startTime]) })',
  returnByValue: true,
})).result.result.value)
page_.ws.close()
browser.ws.close()
const paused = !!process.env.TRACE_PAUSED
const nav = paused ? page.t.domLoading : page.t.navigationStart
const at = (n) => Math.round(page.e.find((e) => e[0] === n)?.[1] - (nav - page.t.navigationStart))
console.log(`page (ms after ${paused ? 'the document started in the held renderer' : `navigation start, tracing from ${startedAt - page.t.navigationStart}`}): ` +
  `${paused ? "" : `document ${page.t.responseEnd - nav}, `}` +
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
const chunk = main('v8.compileModule').filter((e) => /\/assets\/[^/]+\.js$/.test(e.args?.data?.url ?? ''))
console.log(`renderer to first paint (ms): start chunks compiled ${sum(chunk)} (${chunk.length}), modules evaluated ${sum(main('v8.evaluateModule'))}, ` +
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
