// Figures, not pass/fail: how fast the message list renders a channel page and how smoothly it scrolls
// through a long channel (BENCH_ROWS messages, 2,000 unless set), in headless Debian chromium against the real local chat server.
// Env: CHAT_PORT, WEB_PORT, DIST (the client built for that chat port). Run by scripts/bench-messages.sh.
// Diagnosis: BENCH_TRACE, BENCH_PROFILE, BENCH_FRAMES, BENCH_CPU_SLOWDOWN (each described where it is read).
import { writeFileSync } from 'node:fs'
import type { Page } from 'playwright-core'
import type { Socket } from 'socket.io-client'
import { BENCH_LIMITS, chatCalls, closeServer, env, launch, serveDist, shot, startChat } from '../tests/e2e/harness.ts'

const TOTAL = Number(process.env.BENCH_ROWS ?? 2000)
const OPENS = 5
const STEP_PX = 120 // per frame while scrolling: about 7,000 px/s at 60 frames a second
const BUDGET_MS = 1000 / 60

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`

const { rest, register, socketFor, ask } = chatCalls(api)

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN
}
const ms = (x: number) => `${x.toFixed(1)} ms`
const frames = (label: string, deltas: number[]) => {
  const over = deltas.filter((d) => d > BUDGET_MS + 0.5)
  console.log(
    `${label}: ${deltas.length} frames, ${over.length} over the ${BUDGET_MS.toFixed(1)} ms budget ` +
      `(${((over.length / Math.max(1, deltas.length)) * 100).toFixed(1)} %); frame p50 ${ms(pct(deltas, 50))}, p95 ${ms(pct(deltas, 95))}, max ${ms(Math.max(...deltas))}`,
  )
}

// With BENCH_FRAMES=N: the N longest frames the engine reported, with the scripts that ran in them.
const SLOW_SHOWN = Number(process.env.BENCH_FRAMES ?? 0)
function slowFrames(slow: SlowFrame[]) {
  if (!SLOW_SHOWN) return
  console.log(`  long animation frames: ${slow.length}`)
  for (const f of [...slow].sort((a, b) => b.duration - a.duration).slice(0, SLOW_SHOWN)) {
    console.log(`  frame at ${(f.at / 1000).toFixed(2)} s: ${ms(f.duration)} (blocking ${ms(f.blocking)}, rendering ${ms(f.render)}, forced layout ${ms(f.forcedLayout)})`)
    for (const x of f.scripts) console.log(`    ${ms(x.duration)} (forced layout ${ms(x.forcedLayout)}) ${x.what}`)
  }
}

interface SlowFrame {
  at: number
  duration: number
  blocking: number
  /** from the frame's rendering start to its end: style, layout, paint */
  render: number
  forcedLayout: number
  scripts: { what: string; duration: number; forcedLayout: number }[]
}
// Scrolls the list by a fixed step every frame until done() holds; returns the frame times seen.
async function scrollFrames(page: Page, dir: -1 | 1, until: 'top' | 'bottom'): Promise<{ deltas: number[]; longTasks: number; seconds: number; reached: boolean; slow: SlowFrame[] }> {
  return page.evaluate(
    ({ dir, step, until, total }) =>
      new Promise((resolve) => {
        const list = document.querySelector<HTMLElement>('.mlist')!
        const store = (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia.state.value.messages
        const deltas: number[] = []
        let longTasks = 0
        const obs = new PerformanceObserver((l) => (longTasks += l.getEntries().length))
        try {
          obs.observe({ entryTypes: ['longtask'] })
        } catch {}
        // frames the engine reports as long (over 50 ms of work), with the scripts that ran in them
        const slow: any[] = []
        const loaf = new PerformanceObserver((l) => {
          for (const e of l.getEntries() as any[])
            slow.push({
              at: e.startTime - t0,
              duration: e.duration,
              blocking: e.blockingDuration,
              render: e.renderStart ? e.startTime + e.duration - e.renderStart : 0,
              forcedLayout: (e.scripts ?? []).reduce((a: number, x: any) => a + x.forcedStyleAndLayoutDuration, 0),
              scripts: (e.scripts ?? []).map((x: any) => ({
                what: `${x.invokerType} ${x.invoker} ${x.sourceFunctionName || ''} ${String(x.sourceURL).split('/').pop()}:${x.sourceCharPosition}`,
                duration: x.duration,
                forcedLayout: x.forcedStyleAndLayoutDuration,
              })),
            })
        })
        try {
          loaf.observe({ type: 'long-animation-frame' })
        } catch {}
        const t0 = performance.now()
        let last = t0
        const done = () =>
          until === 'top'
            ? // the channel's start block shows once the first page is in; counting rows each frame would cost the frame itself
              list.scrollTop === 0 && !store.loadingMore && !!list.querySelector('.m-start') && list.querySelectorAll('.msg').length >= total
            : list.scrollHeight - list.scrollTop - list.clientHeight < 1
        const tick = (now: number) => {
          deltas.push(now - last)
          last = now
          const reached = done()
          if (reached || now - t0 > 300000) {
            obs.disconnect()
            loaf.disconnect()
            resolve({ deltas: deltas.slice(1), longTasks, seconds: (now - t0) / 1000, reached, slow })
            return
          }
          list.scrollTop += dir * step
          requestAnimationFrame(tick)
        }
        requestAnimationFrame(tick)
      }),
    { dir, step: STEP_PX, until, total: TOTAL },
  )
}

// Where the renderer's main thread spent the scroll: the time of each kind of work, and the longest tasks
// with what they held (with BENCH_TRACE=1, or a file name to keep the trace).
function traceSummary(trace: { traceEvents: any[] }) {
  const ev = trace.traceEvents
  const main = ev.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
  if (!main) return console.log('trace: no renderer main thread')
  const on = ev.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && typeof e.dur === 'number')
  const kinds: Record<string, string> = {
    FunctionCall: 'script', EvaluateScript: 'script', TimerFire: 'script', FireAnimationFrame: 'script', EventDispatch: 'script',
    'v8.run': 'script', RunMicrotasks: 'script', XHRReadyStateChange: 'script', ResizeObserver: 'script',
    UpdateLayoutTree: 'style', RecalculateStyles: 'style', Layout: 'layout', UpdateLayerTree: 'layers', Paint: 'paint',
    PrePaint: 'prepaint', Layerize: 'layers', CompositeLayers: 'composite', HitTest: 'hit test', ParseHTML: 'parse',
  }
  const sum: Record<string, number> = {}
  // nested events of the same kind count once: only the outermost one of a kind adds its time
  const open: { end: number; kind: string }[] = []
  for (const e of on.sort((a, b) => a.ts - b.ts || b.dur - a.dur)) {
    while (open.length && open[open.length - 1].end <= e.ts) open.pop()
    const kind = kinds[e.name]
    if (kind && !open.some((o) => o.kind === kind)) sum[kind] = (sum[kind] ?? 0) + e.dur / 1000
    open.push({ end: e.ts + e.dur, kind: kind ?? '' })
  }
  const tasks = on.filter((e) => e.name === 'ThreadControllerImpl::RunTask' || e.name === 'RunTask')
  console.log(`trace: main thread ${Object.entries(sum).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${v.toFixed(0)} ms`).join(', ')}`)
  const long = tasks.filter((t) => t.dur > 16700).sort((a, b) => b.dur - a.dur)
  console.log(`trace: ${tasks.length} tasks, ${long.length} over 16.7 ms`)
  for (const t of long.slice(0, 6)) {
    const inner: Record<string, number> = {}
    for (const e of on) if (e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur && kinds[e.name]) inner[e.name] = Math.max(inner[e.name] ?? 0, 0) + e.dur / 1000
    console.log(`  task ${(t.dur / 1000).toFixed(1)} ms: ${Object.entries(inner).sort((a, b) => b[1] - a[1]).slice(0, 5).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', ')}`)
  }
}

// The functions that held the main thread longest during the scroll up (self time, and time with callees).
function profileSummary(p: { nodes: { id: number; callFrame: any; children?: number[] }[]; samples: number[]; timeDeltas: number[] }) {
  const byId = new Map(p.nodes.map((n) => [n.id, n]))
  const parent = new Map<number, number>()
  for (const n of p.nodes) for (const c of n.children ?? []) parent.set(c, n.id)
  const name = (n: any) => `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber + 1}`
  const self = new Map<string, number>()
  const total = new Map<string, number>()
  p.samples.forEach((id, i) => {
    const dt = (p.timeDeltas[i + 1] ?? 0) / 1000
    const n = byId.get(id)!
    self.set(name(n), (self.get(name(n)) ?? 0) + dt)
    const seen = new Set<string>()
    for (let at: number | undefined = id; at !== undefined; at = parent.get(at)) {
      const k = name(byId.get(at)!)
      if (!seen.has(k)) total.set(k, (total.get(k) ?? 0) + dt), seen.add(k)
    }
  })
  const top = (m: Map<string, number>) => [...m].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([k, v]) => `    ${v.toFixed(0).padStart(6)} ms  ${k}`).join('\n')
  console.log(`profile, self time:\n${top(self)}\nprofile, with callees:\n${top(total)}`)
}

// the seeding reacts faster than a person may: its requests are not what the bench measures
const chat = await startChat(chatPort, web, { abuseLimits: BENCH_LIMITS })
const files = await serveDist(dist, webPort)
const browser = await launch()
const sockets: Socket[] = []
try {
  // two members; a channel with 2,000 messages of mixed shape and a small second channel
  const alice = await register('bench_alice')
  const bob = await register('bench_bob')
  const created = await rest('POST', '/servers', { name: 'Замеры' }, alice.token)
  await rest('POST', '/servers/join', { name: 'Замеры', key: created.joinKey }, bob.token)
  const serverId = created.server.id
  const big = created.server.channels.find((c: any) => c.type === 'TEXT')
  const small = (await rest('POST', `/servers/${serverId}/channels`, { name: 'тихий', type: 'TEXT' }, alice.token)).channel
  const sa = await socketFor(alice.token)
  const sb = await socketFor(bob.token)
  sockets.push(sa, sb)
  const seedStart = Date.now()
  const ids: string[] = []
  for (let i = 1; i <= TOTAL; i++) {
    const who = i % 5 < 3 ? sa : sb
    const n = String(i).padStart(4, '0')
    const content =
      i % 17 === 0 ? `ссылка ${n}: https://example.org/page/${i}?q=${i} и ещё текст` :
      i % 11 === 0 ? `@bench_alice посмотри ${n}, тут длинная строка, чтобы абзац занял две-три строки в колонке сообщений: ${'слово '.repeat(30)}` :
      `сообщение ${n}`
    const payload: Record<string, unknown> = { channelId: big.id, content }
    if (i % 23 === 0 && ids.length) payload.replyToId = ids[ids.length - 7] ?? ids[0]
    const m = await ask(who, 'message:send', payload)
    ids.push(m.id)
    if (i % 13 === 0) await ask(i % 2 ? sa : sb, 'reaction:toggle', { messageId: m.id, emoji: '🔥' })
  }
  await ask(sa, 'message:send', { channelId: small.id, content: 'тишина' })
  console.log(`seeded ${TOTAL} messages in ${((Date.now() - seedStart) / 1000).toFixed(1)} s`)

  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript((token) => localStorage.setItem('qox_token', token), alice.token)
  // tsx keeps function names through a helper that the page does not have
  await ctx.addInitScript('window.__name = (f) => f')
  const page = await ctx.newPage()
  // BENCH_CPU_SLOWDOWN=N: the renderer runs N times slower (to see on a quiet machine what a loaded one shows)
  const slowdown = Number(process.env.BENCH_CPU_SLOWDOWN ?? 1)
  if (slowdown > 1) await (await ctx.newCDPSession(page)).send('Emulation.setCPUThrottlingRate', { rate: slowdown })
  await page.goto(web + '/')
  await page.locator('button.tile.srv').click()
  await page.locator('.mlist').waitFor()

  // opening a channel: from the click to the frame after its rows are in the list
  const openTimes: { first: boolean; ms: number; rows: number }[] = []
  const open = async (title: string, wantRows: number) =>
    page.evaluate(
      ({ title, wantRows }) =>
        new Promise<{ ms: number; rows: number }>((resolve) => {
          const btn = [...document.querySelectorAll<HTMLButtonElement>('button.ch.text')].find((b) => b.title === title)!
          const t0 = performance.now()
          btn.click()
          const poll = () => {
            const rows = document.querySelectorAll('.mlist .msg').length
            if (rows >= wantRows) requestAnimationFrame(() => resolve({ ms: performance.now() - t0, rows }))
            else requestAnimationFrame(poll)
          }
          requestAnimationFrame(poll)
        }),
      { title, wantRows },
    )
  for (let i = 0; i < OPENS; i++) {
    await open('«тихий»', 1)
    await page.waitForTimeout(200)
    const r = await open(`«${big.name}»`, 50)
    openTimes.push({ first: i === 0, ...r })
    await page.waitForTimeout(200)
  }
  const [first, ...again] = openTimes
  console.log(`open the channel the first time (history request and ${first.rows} rows): ${ms(first.ms)}`)
  console.log(`open it again (kept window, ${again[0].rows} rows): median ${ms(pct(again.map((x) => x.ms), 50))}, max ${ms(Math.max(...again.map((x) => x.ms)))} over ${again.length} opens`)

  // the floor of the machine in this run: frames of the same page standing still
  await page.waitForTimeout(300)
  const still = await page.evaluate((n) => new Promise<number[]>((resolve) => {
    const deltas: number[] = []
    let last = performance.now()
    const tick = (now: number) => {
      deltas.push(now - last)
      last = now
      if (deltas.length > n) resolve(deltas.slice(1))
      else requestAnimationFrame(tick)
    }
    requestAnimationFrame(tick)
  }), 600)
  frames('reference: the same page standing still', still)

  // scroll from the newest message to the first, loading older pages on the way, then back down
  await page.waitForTimeout(300)
  const tracing = !!process.env.BENCH_TRACE
  if (tracing) await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink.user_timing', 'v8.execute'] })
  const profiling = !!process.env.BENCH_PROFILE
  const cdp = profiling ? await page.context().newCDPSession(page) : null
  if (cdp) {
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: 500 })
    await cdp.send('Profiler.start')
  }
  const up = await scrollFrames(page, -1, 'top')
  if (cdp) {
    const { profile } = await cdp.send('Profiler.stop')
    if (process.env.BENCH_PROFILE !== '1') writeFileSync(process.env.BENCH_PROFILE!, JSON.stringify(profile))
    profileSummary(profile as any)
  }
  if (tracing) {
    const buf = await browser.stopTracing()
    if (process.env.BENCH_TRACE !== '1') writeFileSync(process.env.BENCH_TRACE!, buf)
    traceSummary(JSON.parse(buf.toString()))
  }
  const rows = await page.locator('.mlist .msg').count()
  // with SHOTS_DIR set: the list at the channel's start after the scroll, and halfway down
  await shot(page, `message-list-${TOTAL}-top`)
  if (!up.reached) console.log(`scroll up stopped after ${up.seconds.toFixed(0)} s before reaching the first message`)
  frames(`scroll up through ${rows} messages (older pages load on the way, ${up.seconds.toFixed(1)} s, ${up.longTasks} long tasks)`, up.deltas)
  slowFrames(up.slow)
  if (process.env.SHOTS_DIR) {
    await page.evaluate(() => { const l = document.querySelector<HTMLElement>('.mlist')!; l.scrollTop = l.scrollHeight / 2 })
    await page.waitForTimeout(300)
    await shot(page, `message-list-${TOTAL}-middle`)
    await page.evaluate(() => { document.querySelector<HTMLElement>('.mlist')!.scrollTop = 0 })
  }
  await page.waitForTimeout(300)
  const down = await scrollFrames(page, 1, 'bottom')
  if (!down.reached) console.log(`scroll down stopped after ${down.seconds.toFixed(0)} s before reaching the newest message`)
  frames(`scroll down through all ${rows} rendered messages (${down.seconds.toFixed(1)} s, ${down.longTasks} long tasks)`, down.deltas)
  slowFrames(down.slow)
  // with every row in the list: a keystroke in the composer and a reaction, to the frame that shows them
  const reacts: number[] = []
  const keys: number[] = []
  for (let i = 0; i < 5; i++) {
    keys.push(await page.evaluate(() => new Promise<number>((resolve) => {
      const field = document.querySelector<HTMLTextAreaElement>('textarea[name=message]')!
      const t0 = performance.now()
      field.value += 'ы'
      field.dispatchEvent(new Event('input', { bubbles: true }))
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)))
    })))
    reacts.push(await page.evaluate((emoji) => new Promise<number>((resolve) => {
      const row = [...document.querySelectorAll<HTMLElement>('.mlist .msg')].reverse().find((r) => !r.querySelector('.pill'))!
      const store = (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia._s.get('messages')
      const t0 = performance.now()
      void store.toggleReaction(row.dataset.msgId, emoji)
      const poll = () => (row.querySelector('.pill') ? requestAnimationFrame(() => resolve(performance.now() - t0)) : requestAnimationFrame(poll))
      requestAnimationFrame(poll)
      const off = () => (row.querySelector('.pill') ? void store.toggleReaction(row.dataset.msgId, emoji) : setTimeout(off, 20))
      setTimeout(off, 20)
    }), '👍'))
    await page.waitForTimeout(300)
  }
  console.log(`with ${rows} rows: keystroke to its frame median ${ms(pct(keys, 50))}, max ${ms(Math.max(...keys))}; reaction to its frame (server round trip included) median ${ms(pct(reacts, 50))}, max ${ms(Math.max(...reacts))}`)
  const nodes = await page.evaluate(() => document.querySelectorAll('.mlist *').length)
  console.log(`list DOM: ${rows} rows, ${nodes} elements`)
  await ctx.close()
} finally {
  for (const s of sockets) s.disconnect()
  await browser.close()
  await closeServer(files)
  await chat.close()
}
