// Figures of a call between qox and Chromium, and between two qox, on the real media server, as people
// meet them: how late one member hears the other, each way, and where that time goes hop by hop (the browsers' own
// statistics, PulseAudio's stream latencies and marks inside the microphone chain); whether a spoken
// phrase arrives whole; what qox costs in a three- and a five-member call; and how long after the click
// a native screen share shows its first picture at a viewer.
// alice is in qox (her microphone the PulseAudio source alice_mic, her speakers the sink alice_ear), bob
// in Chromium (bob_mic and bob_ear), carol in a second qox with a home of its own (carol_mic and carol_ear);
// all six are channels of the one sink `hub` (scripts/bench/call.sh), so one recording holds what was said
// and what was heard on one clock. bob leaves while alice and carol talk, so each hears only the other. The extra members of the larger
// calls are bare LiveKit pages in a second headless Chromium that talk from a file.
// Env: QOX, CHAT_PORT, WEB_PORT, DIST, WORK; SHARES (how many shares to time, default 3), CPU_S (seconds
// per CPU figure, default 15); DELAY_ONLY=1 ends after the delay and the phrase, CORES_ONLY=1 skips them, PAIR=0 skips qox ↔ qox, PAIR=only measures qox ↔ qox alone.
// Experiments, each printed where it acts: LOAD_S (with AFTER_S), PLAYOUT_HINT, LATENCY_HINT, PTIME, NO_DTX, RESYNC, STALL,
// STILL_WAVE, STILL_LAMPS, IDLE_SOUNDS, REDUCED_MOTION, PROFILE, AUDIO_BUFFER (see where they are read). Run by scripts/bench/call.sh.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { createRequire } from 'node:module'
import { copyFileSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { createHmac, randomBytes } from 'node:crypto'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import type { Browser, Page } from 'playwright-core'
import { startChatServer } from '../../chat-server/server.ts'
import { mediaFromEnv } from '../../chat-server/voice.ts'
import { startMediaServer } from '../../media-server/start.mts'
import { BURSTS, delays, recordWhile as recordHub, sayInto, stimulus } from '../../web/tests/e2e/sound-delay.ts'
import { AUDIO_MARKS, startQueueProbe, stopQueueProbe } from '../../web/tests/e2e/audio-marks.ts'
import { CALL_ENGINE_FLAGS, OVERLOAD_CONTEXT, RECORD_PEERS, attachShell, launchQox, closeServer, env, freePort, serveDist, shot, signInSeeded, store, waitFor } from '../../web/tests/e2e/harness.ts'

const here = dirname(fileURLToPath(import.meta.url))
const { chromium } = createRequire(join(here, '../../web/node_modules/x.js'))('playwright-core') as typeof import('playwright-core')
const qoxBin = env('QOX')
const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const work = env('WORK')
const shares = Number(process.env.SHARES ?? 3)
const cpuSeconds = Number(process.env.CPU_S ?? 15)
const web = `http://127.0.0.1:${webPort}`
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')
const median = (v: number[]) => { const s = [...v].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN }
const fmt = (v: number | null | undefined, digits = 0) => (v === null || v === undefined || !Number.isFinite(v) ? '—' : v.toFixed(digits))

const apiKey = 'bench-call'
const apiSecret = randomBytes(24).toString('hex')
const media = await startMediaServer({ apiKey, apiSecret })
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', seed: true, extraOrigins: [web],
  media: mediaFromEnv({ QOX_MEDIA_URL: media.url, QOX_MEDIA_API_KEY: apiKey, QOX_MEDIA_API_SECRET: apiSecret }) })
const files = await serveDist(dist, webPort)
const debugPort = Number(env('DEBUG_PORT'))
// A picture that changes on the shared monitor, as a screen does.
const painter = spawn('python3', ['-c', `
import tkinter as tk, time
r = tk.Tk(); r.overrideredirect(True); r.geometry('1920x1080+1920+0'); r.configure(bg='#f4f4f0')
l = tk.Label(r, font=('DejaVu Sans Mono', 96), bg='#f4f4f0', fg='#202020'); l.place(relx=0.5, rely=0.5, anchor='center')
t0 = time.time()
def tick():
    l.config(text='%09.2f' % (time.time() - t0)); r.after(100, tick)
tick(); r.lift(); r.mainloop()
`], { stdio: 'ignore' })
// qox as people run it, its animations moving (the call flows ask for reduced motion); REDUCED_MOTION=1
// measures it without them
const reducedMotion = !!process.env.REDUCED_MOTION
const engineFlags = (reducedMotion ? CALL_ENGINE_FLAGS : CALL_ENGINE_FLAGS.replace(/\s*--force-prefers-reduced-motion\b/, ''))
  // AUDIO_BUFFER=N: the engine's sound output period in frames, in place of the 256 qox asks for (experiment)
  + (process.env.AUDIO_BUFFER ? ` --audio-buffer-size=${Number(process.env.AUDIO_BUFFER)}` : '')
const qox = launchQox(qoxBin, debugPort, join(work, 'qox.log'), engineFlags)
let bobBrowser: Browser | null = null
// carol: the second qox, in the qox ↔ qox part only
let carolQox: ReturnType<typeof launchQox> | null = null
let carolShell: Browser | null = null
let extrasBrowser: Browser | null = null
let shell: Browser | null = null
let extraFiles: Awaited<ReturnType<typeof serveDist>> | null = null
// ---- the delay of sound (the bursts and their recording: web/tests/e2e/sound-delay.ts) ----
const CHANNELS = 6
const recordWhile = (play: () => ChildProcess) => recordHub(CHANNELS, play)
// ---- where the time goes ----
interface PageHops {
  /** Each open context: its rate, base and output latency, and how far it has rendered ahead of its device (ms). */
  contexts: { rate: number; base: number | null; output: number | null; state: string; ahead: number | null }[]; room: number | null
  jb: number | null; target: number | null; minimum: number | null; jitter: number | null; rtt: number | null
  /** Each inbound voice's running sums (s) of the jitter buffer's delay, target and minimum, and its emitted samples. */
  sums: Record<string, { d: number; t: number; m: number; n: number }>
  playout: number | null; sendDelay?: number | null; packetMs?: number | null; codec: string | null; concealed: number | null
}
/** The page's own figures of the voice path: its audio contexts, the jitter buffer and its target, the arrival
 * jitter, the round trip to the media server, the element's playout delay, the pacer's hold and the packet spacing. */
function pageHops(page: Page): Promise<PageHops> {
  return page.evaluate(async () => {
    const w = window as any
    const contexts = (w.__audio?.contexts ?? []).filter((c: AudioContext) => c.state !== 'closed').map((c: AudioContext) => {
      const t = c.getOutputTimestamp()
      return { rate: c.sampleRate, base: typeof c.baseLatency === 'number' ? c.baseLatency * 1000 : null,
        output: typeof (c as any).outputLatency === 'number' ? (c as any).outputLatency * 1000 : null, state: c.state,
        ahead: t.performanceTime ? (c.currentTime - (t.contextTime ?? 0)) * 1000 : null }
    })
    const boost = [...(w.__audio?.worklets ?? [])].reverse().find((x: any) => x.name === 'qox/boost' && x.node.context.state !== 'closed')
    const live = (w.__audio?.contexts ?? []).filter((c: AudioContext) => c.state !== 'closed')
    const room = boost ? live.indexOf(boost.node.context) : -1
    const out: any = { sums: {}, contexts, room: room >= 0 ? room : null, jb: null, target: null, minimum: null, jitter: null, rtt: null, playout: null, codec: null, concealed: null }
    for (const pc of w.__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      const all = await pc.getStats()
      all.forEach((s: any) => {
        if (s.type === 'inbound-rtp' && s.kind === 'audio' && s.jitterBufferEmittedCount > 0) {
          out.sums[s.id] = { d: s.jitterBufferDelay, t: s.jitterBufferTargetDelay ?? 0, m: s.jitterBufferMinimumDelay ?? 0, n: s.jitterBufferEmittedCount }
          out.jb = Math.max(out.jb ?? 0, (s.jitterBufferDelay / s.jitterBufferEmittedCount) * 1000)
          if (s.jitterBufferTargetDelay) out.target = Math.max(out.target ?? 0, (s.jitterBufferTargetDelay / s.jitterBufferEmittedCount) * 1000)
          if (s.jitterBufferMinimumDelay) out.minimum = Math.max(out.minimum ?? 0, (s.jitterBufferMinimumDelay / s.jitterBufferEmittedCount) * 1000)
          if (typeof s.jitter === 'number') out.jitter = Math.max(out.jitter ?? 0, s.jitter * 1000)
          if (s.totalSamplesReceived) out.concealed = Math.max(out.concealed ?? 0, (s.concealedSamples ?? 0) / s.totalSamplesReceived * 100)
          const p = s.playoutId && all.get(s.playoutId)
          if (p && p.totalSamplesCount) out.playout = (p.totalPlayoutDelay / p.totalSamplesCount) * 1000
        }
        if (s.type === 'outbound-rtp' && s.kind === 'audio' && s.codecId) {
          const c = all.get(s.codecId)
          if (c) out.codec = `${c.mimeType} ${c.sdpFmtpLine ?? ''}`.trim()
        }
        if (s.type === 'candidate-pair' && s.nominated && typeof s.currentRoundTripTime === 'number') out.rtt = Math.max(out.rtt ?? 0, s.currentRoundTripTime * 1000)
      })
    }
    return out
  })
}

/** The jitter buffer over a stretch (between two readings) rather than since the call began: its delay,
 * target and minimum, the largest of the voices that emitted in between. */
function jitterWindow(a: PageHops, b: PageHops): Pick<PageHops, 'jb' | 'target' | 'minimum'> | null {
  let out: Pick<PageHops, 'jb' | 'target' | 'minimum'> | null = null
  for (const [id, y] of Object.entries(b.sums)) {
    const x = a.sums[id] ?? { d: 0, t: 0, m: 0, n: 0 }
    const n = y.n - x.n
    if (n <= 0) continue
    const per = (u: number, v: number) => ((u - v) / n) * 1000
    out = {
      jb: Math.max(out?.jb ?? 0, per(y.d, x.d)),
      target: y.t ? Math.max(out?.target ?? 0, per(y.t, x.t)) : out?.target ?? null,
      minimum: y.m ? Math.max(out?.minimum ?? 0, per(y.m, x.m)) : out?.minimum ?? null,
    }
  }
  return out
}

/** The speaker's packets while it talks: their spacing (the Opus frame) and the pacer's hold of each (where the
 * engine counts it). Sampled over `ms` of continuous speech: between words DTX sends almost nothing. */
function sendPacing(page: Page, ms: number): Promise<{ packetMs: number | null; sendDelay: number | null }> {
  return page.evaluate(async (ms) => {
    const w = window as any
    const sent = async () => {
      let n = 0, delay = 0
      for (const pc of w.__peers as RTCPeerConnection[]) {
        if (pc.connectionState === 'closed') continue
        ;(await pc.getStats()).forEach((s: any) => {
          if (s.type === 'outbound-rtp' && s.kind === 'audio') { n += s.packetsSent ?? 0; delay += s.totalPacketSendDelay ?? 0 }
        })
      }
      return { n, delay, at: performance.now() }
    }
    const a = await sent()
    await new Promise((r) => setTimeout(r, ms))
    const b = await sent()
    if (b.n <= a.n) return { packetMs: null, sendDelay: null }
    return { packetMs: (b.at - a.at) / (b.n - a.n), sendDelay: b.delay > 0 ? ((b.delay - a.delay) / (b.n - a.n)) * 1000 : null }
  }, ms)
}

/** PulseAudio's own latency (buffer + device) of each record and playback stream, by its device's name. */
function pulseLatencies(): { record: Map<string, number[]>; play: Map<string, number[]>; rates: string[] } {
  const names = new Map<string, string>()
  for (const kind of ['sinks', 'sources']) {
    for (const line of execFileSync('pactl', ['list', 'short', kind], { encoding: 'utf8' }).trim().split('\n')) {
      const [i, n] = line.split('\t')
      if (n) names.set(`${kind}:${i}`, n)
    }
  }
  const parse = (kind: 'sink-inputs' | 'source-outputs') => {
    const by = new Map<string, number[]>()
    const rates: string[] = []
    for (const block of execFileSync('pactl', ['list', kind], { encoding: 'utf8' }).split(/\n(?=\S)/)) {
      const dev = block.match(kind === 'sink-inputs' ? /\n\s*Sink: (\d+)/ : /\n\s*Source: (\d+)/)?.[1]
      const buf = Number(block.match(/Buffer Latency: (\d+) usec/)?.[1] ?? NaN)
      const devLat = Number(block.match(/(?:Sink|Source) Latency: (\d+) usec/)?.[1] ?? NaN)
      const app = block.match(/application\.name = "([^"]*)"/)?.[1] ?? '?'
      const format = block.match(/Sample Specification: (.*)/)?.[1] ?? '?'
      if (dev === undefined || !Number.isFinite(buf)) continue
      if (/parec|pacat/.test(app)) continue
      const name = names.get(`${kind === 'sink-inputs' ? 'sinks' : 'sources'}:${dev}`) ?? dev
      by.set(name, [...(by.get(name) ?? []), (buf + (Number.isFinite(devLat) ? devLat : 0)) / 1000])
      rates.push(`${name} ${format}`)
    }
    return { by, rates }
  }
  const r = parse('source-outputs'), p = parse('sink-inputs')
  return { record: r.by, play: p.by, rates: [...r.rates, ...p.rates] }
}

/** Starts a mark on both ends of the speaker's microphone chain: each 1 ms step's loudness of the chain's
 * input (the raw track in the room's context) and of its output (the boost), on the context's one clock. */
function startChainMark(page: Page): Promise<boolean> {
  return page.evaluate(() => {
    const w = window as any
    const boost = [...w.__audio.worklets].reverse().find((x: any) => x.name === 'qox/boost' && x.node.context.state !== 'closed')
    if (!boost) return false
    const ctx = boost.node.context as AudioContext
    const source = [...w.__audio.sources].reverse().find((x: any) => x.node.context === ctx && x.at <= boost.at)
    if (!source) return false
    w.__chainMark = w.__audio.tap(ctx, source.node, boost.node)
    return true
  })
}
async function stopChainMark(page: Page): Promise<Float64Array[] | null> {
  const env = await page.evaluate(() => {
    const m = (window as any).__chainMark
    if (!m) return null
    m.stop()
    ;(window as any).__chainMark = null
    return m.env as number[][]
  })
  if (!env) return null
  // the same 5 ms moving average as the recordings
  return env.map((e) => Float64Array.from(e, (_, i) => { let s = 0; for (let k = Math.max(0, i - 4); k <= i; k++) s += e[k]; return s / 5 }))
}

// ---- a spoken phrase through the call ----
/** A phrase spoken by espeak-ng, as raw 48 kHz mono (null when espeak-ng is not installed). */
function phrase(file: string): boolean {
  try {
    execFileSync('bash', ['-c', `espeak-ng -v ru -s 150 --stdout 'Проверка связи: раз, два, три. Слышно ли меня хорошо и без пропусков?' | ` +
      `sox -q -t wav - -t raw -r 48000 -c 1 -b 16 -e signed-integer ${file} gain -n -3`])
    return true
  } catch {
    return false
  }
}
/** How whole the heard phrase is: aligned at its best lag, the 20 ms steps that are loud in what was said
 * and near silent in what was heard (a dropout), and the correlation of the two envelopes. */
function wholeness(sent: Float64Array, heard: Float64Array): { lag: number; corr: number; loud: number; lost: number } {
  const step = 20
  const n = Math.floor(sent.length / step)
  const win = (e: Float64Array, from: number) => Float64Array.from({ length: n }, (_, i) => {
    let s = 0
    for (let k = from + i * step; k < from + (i + 1) * step && k < e.length; k++) s += e[k]
    return s / step
  })
  const a = win(sent, 0)
  let best = -1, lag = 0
  for (let l = 0; l < 1000; l += 2) {
    const b = win(heard, l)
    const am = a.reduce((x, y) => x + y, 0) / n, bm = b.reduce((x, y) => x + y, 0) / n
    let num = 0, da = 0, db = 0
    for (let i = 0; i < n; i++) { const x = a[i] - am, y = b[i] - bm; num += x * y; da += x * x; db += y * y }
    const r = da && db ? num / Math.sqrt(da * db) : 0
    if (r > best) { best = r; lag = l }
  }
  const b = win(heard, lag)
  const peakA = a.reduce((x, y) => Math.max(x, y), 0), peakB = b.reduce((x, y) => Math.max(x, y), 0)
  let loud = 0, lost = 0
  for (let i = 0; i < n; i++) {
    if (a[i] < peakA * 0.1) continue
    loud++
    if (b[i] < peakB * 0.01) lost++
  }
  return { lag, corr: best, loud, lost }
}

// ---- the cost of a call ----
const CLK_TCK = 100
/** CPU ticks so far of every thread of a process and its descendants, by "process name/thread name". */
function treeThreads(root: number): Map<string, number> {
  const parent = new Map<number, number>(), comm = new Map<number, string>()
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const st = readFileSync(`/proc/${d}/stat`, 'utf8')
      parent.set(Number(d), Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]))
      comm.set(Number(d), st.slice(st.indexOf('(') + 1, st.lastIndexOf(')')))
    } catch { /* gone */ }
  }
  const out = new Map<string, number>()
  for (const pid of parent.keys()) {
    let inTree = false
    for (let p: number | undefined = pid; p !== undefined && p > 1; p = parent.get(p)) if (p === root) { inTree = true; break }
    if (!inTree) continue
    let tasks: string[] = []
    try { tasks = readdirSync(`/proc/${pid}/task`) } catch { continue }
    for (const t of tasks) {
      try {
        const st = readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8')
        const f = st.slice(st.lastIndexOf(')') + 2).split(' ')
        // thread names carry numbers (ThreadPoolForeg, AudioOutputDevi...): keep them, they tell the work
        const key = `${comm.get(pid)}${kindOf(pid)}/${st.slice(st.indexOf('(') + 1, st.lastIndexOf(')'))}`
        out.set(key, (out.get(key) ?? 0) + Number(f[11]) + Number(f[12]))
      } catch { /* gone */ }
    }
  }
  return out
}
/** The engine process's kind from its command line ("[renderer]", "[utility audio]"; none for qox itself, which
 * holds the browser and, in process, the GPU side). */
function kindOf(pid: number): string {
  try {
    const t = readFileSync(`/proc/${pid}/cmdline`, 'utf8').match(/--type=([a-z-]+)/)?.[1]
    const sub = readFileSync(`/proc/${pid}/cmdline`, 'utf8').match(/--utility-sub-type=[a-z_.]*?([a-z]+)\.mojom/)?.[1]
    // renderers are forked from the zygote and keep its command line
    return t ? `[${t === 'zygote' ? 'renderer' : t}${sub ? ' ' + sub : ''}]` : ''
  } catch {
    return ''
  }
}
/** qox's cores over `seconds`, the threads that used the most of them, and the sums by process. */
async function cores(root: number, seconds: number): Promise<{ total: number; top: string; byProcess: string }> {
  const a = treeThreads(root), t0 = Date.now()
  await sleep(seconds * 1000)
  const b = treeThreads(root), dt = (Date.now() - t0) / 1000
  const used = [...b].map(([k, v]) => [k, (v - (a.get(k) ?? 0)) / CLK_TCK / dt] as const).filter(([, v]) => v > 0)
  const total = used.reduce((x, [, v]) => x + v, 0)
  const top = used.sort((x, y) => y[1] - x[1]).slice(0, 8).map(([k, v]) => `${k} ${v.toFixed(2)}`).join(', ')
  const procs = new Map<string, number>()
  for (const [k, v] of used) { const p = k.slice(0, k.indexOf('/')); procs.set(p, (procs.get(p) ?? 0) + v) }
  const byProcess = [...procs].sort((x, y) => y[1] - x[1]).map(([p, v]) => `${p} ${v.toFixed(2)}`).join(', ')
  return { total, top, byProcess }
}

/** `entries` (name, microseconds over `seconds`) as thousandths of a core, the `n` largest first. */
function perMilleRanking(entries: [string, number][], seconds: number, n: number): string {
  return [...entries].sort((a, b) => b[1] - a[1]).slice(0, n).map(([k, v]) => `${k} ${(v / 1e6 / seconds * 1000).toFixed(1)}`).join(', ')
}

/** PROFILE=1: the script functions of a page's main thread by self time over `seconds` (the sampling profiler;
 * the engine's own tracing takes qox down). */
async function mainThreadProfile(page: Page, seconds: number): Promise<string> {
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Profiler.enable')
  await cdp.send('Profiler.setSamplingInterval', { interval: 250 })
  await cdp.send('Profiler.start')
  await sleep(seconds * 1000)
  const { profile } = await cdp.send('Profiler.stop') as any
  await cdp.detach()
  const hits = new Map<number, number>()
  const samples = profile.samples as number[], deltas = profile.timeDeltas as number[]
  for (let i = 0; i < samples.length; i++) hits.set(samples[i], (hits.get(samples[i]) ?? 0) + (deltas[i + 1] ?? 0))
  const fn = new Map<string, number>()
  for (const n of profile.nodes as any[]) {
    const c = n.callFrame, key = `${c.functionName || '(anonymous)'} ${c.url.split('/').pop()}:${c.lineNumber}`
    fn.set(key, (fn.get(key) ?? 0) + (hits.get(n.id) ?? 0))
  }
  const busy = [...fn].filter(([k]) => !k.startsWith('(idle)'))
  const total = busy.reduce((a, [, v]) => a + v, 0)
  return `    main thread, thousandths of a core: busy ${(total / 1e6 / seconds * 1000).toFixed(1)}; by self time: ${perMilleRanking(busy, seconds, 20)}`
}

/** PROFILE=1, in Chromium: bob's renderer threads over `seconds` by trace event, self time (the time inside an
 * event not inside one nested in it): where a page of the same client in the same call spends its frames. */
async function rendererTrace(browser: Browser, page: Page, seconds: number): Promise<string> {
  await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'cc', 'v8', 'toplevel'] })
  await sleep(seconds * 1000)
  const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents as any[]
  const names = new Map<string, string>()
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name)
  const byThread = new Map<string, any[]>()
  for (const e of events) {
    if (e.ph !== 'X' || typeof e.dur !== 'number') continue
    const k = `${e.pid}:${e.tid}`, l = byThread.get(k) ?? []
    l.push(e)
    byThread.set(k, l)
  }
  const out: string[] = []
  for (const [k, list] of byThread) {
    const tname = names.get(k) ?? k
    if (!/^(CrRendererMain|Compositor|CompositorTileWorker)/.test(tname)) continue
    list.sort((a, b) => a.ts - b.ts || b.dur - a.dur)
    const self = new Map<string, number>()
    const stack: any[] = []
    for (const e of list) {
      while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop()
      const top = stack[stack.length - 1]
      if (top) self.set(top.name, (self.get(top.name) ?? 0) - Math.min(e.dur, top.ts + top.dur - e.ts))
      self.set(e.name, (self.get(e.name) ?? 0) + e.dur)
      stack.push(e)
    }
    if ([...self.values()].reduce((a, b) => a + b, 0) / 1e6 / seconds < 0.002) continue
    out.push(`    Chromium ${tname}, thousandths of a core by self time: ${perMilleRanking([...self], seconds, 14)}`)
  }
  return out.join('\n')
}

/** A media room token for an extra member of the bench (the chat server gives the real members theirs). */
function roomToken(identity: string, room: string): string {
  const b64 = (o: object) => Buffer.from(JSON.stringify(o)).toString('base64url')
  const now = Math.floor(Date.now() / 1000)
  const body = `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ iss: apiKey, sub: identity, name: identity, nbf: now - 10, exp: now + 3600,
    video: { roomJoin: true, room, canPublish: true, canSubscribe: true } })}`
  return `${body}.${createHmac('sha256', apiSecret).update(body).digest('base64url')}`
}
const EXTRA_PAGE = `<!doctype html><meta charset="utf-8"><script src="livekit-client.umd.js"></script><script>
window.join = async (url, token) => {
  const room = new LivekitClient.Room({ adaptiveStream: false, dynacast: true })
  room.on('trackSubscribed', (t) => { if (t.kind === 'audio') document.body.appendChild(t.attach()) })
  await room.connect(url, token)
  await room.localParticipant.setMicrophoneEnabled(true)
  window.room = room
}
</script>`
/** The bench ends early: DELAY_ONLY=1 after the delay and the phrase, SHARES=0 before the shares. */
class Finished extends Error {}
// Experiments, in both pages before the first join: LATENCY_HINT=seconds for every AudioContext, PTIME=ms
// written into the media server's answers (the Opus frame the sender then makes), NO_DTX=1 takes usedtx out of them.
const EXPERIMENTS = (o: { hint?: number; ptime?: number; noDtx?: boolean }) => {
  const w = window as any
  if (o.hint !== undefined) w.__latencyHint = o.hint
  if ((o.ptime === undefined && !o.noDtx) || w.__ptime) return
  w.__ptime = true
  const set = RTCPeerConnection.prototype.setRemoteDescription
  RTCPeerConnection.prototype.setRemoteDescription = function (this: RTCPeerConnection, d?: RTCSessionDescriptionInit) {
    if (d?.type === 'answer' && d.sdp) {
      let sdp = d.sdp
      if (o.noDtx) sdp = sdp.replace(/;usedtx=1|usedtx=1;?/g, '')
      if (o.ptime !== undefined) sdp = sdp.split(/(?=\r\nm=)/).map((m) => m.includes('m=audio') && !m.includes('a=ptime') ? m.replace(/\r\n$/, '') + `\r\na=ptime:${o.ptime}` : m).join('')
      d = { type: d.type, sdp: sdp.endsWith('\r\n') ? sdp : sdp + '\r\n' }
    }
    return (set as any).call(this, d)
  } as any
}
const experiments = {
  ...(process.env.LATENCY_HINT !== undefined ? { hint: Number(process.env.LATENCY_HINT) } : {}),
  ...(process.env.PTIME !== undefined ? { ptime: Number(process.env.PTIME) } : {}),
  ...(process.env.NO_DTX ? { noDtx: true } : {}),
}
// In bob's page: the time each video track arrives, and the first frame that each one decodes and that
// the screen tile shows.
const VIEWER_MARKS = () => {
  const w = window as any
  w.__marks = { tracks: [] as number[], decoded: [] as number[], tile: [] as number[] }
  const Native = window.RTCPeerConnection
  window.RTCPeerConnection = class extends Native {
    constructor(...a: ConstructorParameters<typeof RTCPeerConnection>) {
      super(...a)
      this.addEventListener('track', (e) => {
        if (e.track.kind !== 'video') return
        w.__marks.tracks.push(Date.now())
        const poll = setInterval(async () => {
          let n = 0
          ;(await e.receiver.getStats()).forEach((s: any) => { if (s.type === 'inbound-rtp') n = s.framesDecoded ?? 0 })
          if (n > 0) { w.__marks.decoded.push(Date.now()); clearInterval(poll) }
          if (e.track.readyState === 'ended') clearInterval(poll)
        }, 20)
      })
    }
  } as typeof RTCPeerConnection
  const seen = new WeakSet<HTMLVideoElement>()
  new MutationObserver(() => {
    for (const v of document.querySelectorAll<HTMLVideoElement>('.screens .tile video')) {
      if (seen.has(v)) continue
      seen.add(v)
      const at = Date.now()
      ;(v as any).requestVideoFrameCallback(() => w.__marks.tile.push({ mounted: at, painted: Date.now() }))
    }
  }).observe(document, { subtree: true, childList: true })
}

// In alice's page (qox): when the token answer came, and when the native start answered.
async function aliceMarks(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as any
    if (w.__marks) return
    w.__marks = { token: [] as number[], started: [] as number[] }
    const f = window.fetch
    window.fetch = async (...a: Parameters<typeof fetch>) => {
      const r = await f(...a)
      if (String(a[0]).includes('/voice/token')) w.__marks.token.push(Date.now())
      return r
    }
    const s = (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia._s.get('voice')
    let was = false
    s.$subscribe(() => {
      if (s.sharingScreen && !was) w.__marks.started.push(Date.now())
      was = s.sharingScreen
    })
  })
}

/** One direction's hop table: each hop's figure and where it comes from. */
function hopTable(from: string, to: string, measured: number, chain: number | null, s: PageHops, r: PageHops, pulse: ReturnType<typeof pulseLatencies>,
  mic: string, ear: string, held: { capture: number | null; voice: number | null }): void {
  // the room's context: the one the chain runs in and the remote voices are mixed in
  const sCtx = s.contexts[s.room ?? 0]
  const rCtx = r.contexts[r.room ?? 0]
  const ctxs = (p: PageHops) => p.contexts.map((c, i) => `${i === p.room ? 'room ' : ''}${c.rate} Hz ${fmt(c.base, 1)}/${fmt(c.output, 1)} ms, ahead ${fmt(c.ahead)}`).join(', ')
  const capture = Math.max(...(pulse.record.get(mic) ?? [NaN]))
  const playStreams = pulse.play.get(ear) ?? []
  const frame = s.packetMs != null ? Math.round(s.packetMs / 10) * 10 : null
  const rows: [string, number | null, string][] = [
    ['capture', Number.isFinite(capture) ? capture : null, `PulseAudio: ${from}'s record stream of ${mic} (buffer + device)`],
    ['capture → chain', held.capture, `what the microphone's media stream source in ${from}'s room context holds more than a fresh one (probe)`],
    ['chain in → chain out', chain, `marks at both ends of ${from}'s microphone chain, one context clock (median of the bursts)`],
    ['chain out → sender', sCtx?.base ?? null, `${from}'s room context renders in blocks of its base latency (contexts open, rate base/output latency: ${ctxs(s)})`],
    ['sender', frame === null ? null : frame + (s.sendDelay ?? 0), `one packet every ${fmt(s.packetMs, 1)} ms (the Opus frame waits to fill), pacer hold ${fmt(s.sendDelay, 1)} ms; ${s.codec ?? '?'}`],
    ['(server)', s.rtt !== null && r.rtt !== null ? (s.rtt + r.rtt) / 2 : null, `half of the round trips ${from} ↔ server (${fmt(s.rtt)} ms) and server ↔ ${to} (${fmt(r.rtt)} ms)`],
    ['receiver', null, `arrival jitter ${fmt(r.jitter, 1)} ms at ${to} (what the jitter buffer covers); concealed ${fmt(r.concealed, 1)} % of samples`],
    ['jitter buffer', r.jb, `${to}'s jitterBufferDelay / jitterBufferEmittedCount over the bursts (target ${fmt(r.target)} ms, minimum ${fmt(r.minimum)} ms)`],
    ['decoder → web audio', held.voice, `what the received voice's media stream source in ${to}'s room context holds more than a fresh one (probe)`],
    ['web audio mix', rCtx?.base ?? null, `${to}'s room context base latency (contexts open: ${ctxs(r)})`],
    ['element', r.playout, `${to}'s playout delay of the remote track's own renderer (media-playout statistics; — where the engine has none)`],
    ['speakers', rCtx?.output ?? (playStreams.length ? Math.max(...playStreams) : null),
      `${to}'s room context output latency; it has rendered ${fmt(rCtx?.ahead)} ms ahead of its device (PulseAudio: ${playStreams.length} stream(s) into ${ear}, ${playStreams.map((v) => fmt(v)).join('/')} ms)`],
  ]
  const sum = rows.reduce((a, [, v]) => a + (v ?? 0), 0)
  console.log(`  ${from} → ${to}: ${fmt(measured)} ms mouth to ear, hop by hop:`)
  for (const [name, v, why] of rows) console.log(`    ${name.padEnd(22)} ${fmt(v).padStart(5)} ms  ${why}`)
  console.log(`    ${'sum of the hops'.padEnd(22)} ${fmt(sum).padStart(5)} ms`)
  console.log(`    ${'not seen by any figure'.padEnd(22)} ${fmt(measured - sum).padStart(5)} ms  (track → context and track → encoder hand-overs, decoder → web audio source, the devices' own buffers)`)
}

/** The statistics ids of the inbound audio tracks that have received packets, in the page. */
const inboundIds = (page: Page) => page.evaluate(async () => {
  const ids: string[] = []
  for (const pc of (window as any).__peers as RTCPeerConnection[]) {
    if (pc.connectionState === 'closed') continue
    ;(await pc.getStats()).forEach((s: any) => { if (s.type === 'inbound-rtp' && s.kind === 'audio' && s.packetsReceived > 0) ids.push(s.id) })
  }
  return ids
})
/** Inbound audio tracks that have received packets, in the page. */
const inboundAudio = async (page: Page) => (await inboundIds(page)).length
/** Whether the page receives a voice it did not receive when `before` was read (a member who joined since). */
const hearsNew = async (page: Page, before: string[]) => (await inboundIds(page)).some((id) => !before.includes(id))

try {
  const attached = await attachShell(debugPort, () => qox.exitCode())
  shell = attached.browser
  const alice = attached.page
  const voiceButton = (p: Page) => p.locator('button.ch.voice', { hasText: 'Голосовой' })
  /** A member in qox signs in and joins the voice channel, the bench's marks in place first. */
  const joinInQox = async (page: Page, name: string) => {
    await signInSeeded(page, name)
    // the voice module makes its peer connections and audio nodes on the first join: record them from here on
    await page.evaluate(EXPERIMENTS, experiments)
    await page.evaluate(RECORD_PEERS)
    await page.evaluate(AUDIO_MARKS)
    await voiceButton(page).click()
    await waitFor(`${name} is connected to the voice channel`, () => store(page, 'voice', 's.connected && !s.connecting'), 60000)
  }
  await joinInQox(alice, 'alice')

  // bob's sound goes through this machine's PulseAudio like alice's: no fake devices, sound not muted
  bobBrowser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, ignoreDefaultArgs: ['--mute-audio'],
    env: { ...process.env, PULSE_SINK: 'bob_ear', PULSE_SOURCE: 'bob_mic' },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--use-fake-ui-for-media-stream', '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required'] })
  const ctx = await bobBrowser.newContext({ viewport: { width: 1280, height: 800 }, permissions: ['microphone'] })
  await ctx.addInitScript(EXPERIMENTS, experiments)
  await ctx.addInitScript(RECORD_PEERS)
  await ctx.addInitScript(AUDIO_MARKS)
  await ctx.addInitScript(VIEWER_MARKS)
  const bob = await ctx.newPage()
  await bob.goto(web + '/')
  await signInSeeded(bob, 'bob', 15000)
  await voiceButton(bob).click()
  await waitFor('bob is connected to the voice channel', () => store(bob, 'voice', 's.connected && !s.connecting'), 60000)
  await waitFor('each hears the other', async () => (await inboundAudio(alice)) >= 1 && (await inboundAudio(bob)) >= 1, 60000)
  await aliceMarks(alice)
  // PLAYOUT_HINT=ms: both pages ask their audio receivers for that playout target (an experiment)
  if (process.env.PLAYOUT_HINT !== undefined) {
    for (const p of [alice, bob]) {
      console.log(`  playout hint ${process.env.PLAYOUT_HINT} ms: ` + await p.evaluate(async (ms) => {
        const done: string[] = []
        for (const pc of (window as any).__peers as RTCPeerConnection[]) {
          for (const r of pc.getReceivers()) {
            if (r.track?.kind !== 'audio') continue
            if ('jitterBufferTarget' in r) { (r as any).jitterBufferTarget = ms; done.push('jitterBufferTarget') }
            else if ('playoutDelayHint' in r) { (r as any).playoutDelayHint = ms / 1000; done.push('playoutDelayHint') }
          }
        }
        return done.join(', ') || 'none'
      }, Number(process.env.PLAYOUT_HINT)))
    }
  }
  const ns = async (p: Page) => ((await store(p, 'voice', 's.noiseSuppression')) ? 'on' : 'off')
  // STALL=ms: both pages' room contexts are overloaded that long (a stall of their rendering, as on a busy
  // machine); then how far their clocks fell behind, and how many web audio sources were built since
  if (process.env.STALL) {
    for (const [name, p] of [['qox', alice], ['Chromium', bob]] as const) {
      const before = await p.evaluate(() => {
        const w = window as any
        const boost = [...w.__audio.worklets].reverse().find((x: any) => x.name === 'qox/boost' && x.node.context.state !== 'closed')
        const ctx = w.__overload = (boost?.node.context ?? w.__audio.contexts.find((c: AudioContext) => c.state === 'running')) as AudioContext
        const t = ctx.getOutputTimestamp()
        return (t.performanceTime ?? 0) - (t.contextTime ?? 0) * 1000
      })
      await p.evaluate(OVERLOAD_CONTEXT, Number(process.env.STALL))
      const r = await p.evaluate(async (before) => {
        const w = window as any
        await new Promise((r) => setTimeout(r, 500))
        w.__stallSources = w.__audio.sources.length
        const t = (w.__overload as AudioContext).getOutputTimestamp()
        return (t.performanceTime ?? 0) - (t.contextTime ?? 0) * 1000 - before
      }, before)
      console.log(`  stall in ${name}: its room context fell ${fmt(r)} ms behind`)
    }
  }
  // LOAD_S=s: stress-ng loads every core that long beside the call, between two measurements of each
  // direction's delay (qox ↔ Chromium, then qox ↔ qox); each page's audio contexts are shown before, at
  // its end and a few seconds after (how far each clock runs behind the page's, how far it has rendered
  // ahead of its device, its latencies, how many media stream sources feed it)
  const said: string[] = []
  const spell = async (pages: (readonly [string, Page])[]) => {
    const lags = async (when: string) => {
      for (const [name, p] of pages) console.log(`  contexts in ${name} ${when}: ` + await p.evaluate(() => {
        const w = window as any
        const boost = [...w.__audio.worklets].reverse().find((x: any) => x.name === 'qox/boost' && x.node.context.state !== 'closed')
        return (w.__audio.contexts as AudioContext[]).filter((c) => c.state !== 'closed').map((c, i) => {
          const t = c.getOutputTimestamp()
          const lag = (t.performanceTime ?? 0) - (t.contextTime ?? 0) * 1000
          const srcs = w.__audio.sources.filter((r: any) => r.node.context === c && r.targets.length).length
          return `#${i}${c === boost?.node.context ? ' (microphone chain)' : ''} ${c.state} lag ${lag.toFixed(0)} ms, ahead ${((c.currentTime - (t.contextTime ?? 0)) * 1000).toFixed(0)} ms, ` +
            `base ${(c.baseLatency * 1000).toFixed(1)} output ${(((c as any).outputLatency ?? 0) * 1000).toFixed(1)} ms, ${srcs} source(s)`
        }).join('; ') + ` (${w.__audio.contexts.length} made, ${w.__audio.contexts.filter((c: AudioContext) => c.state === 'closed').length} closed)`
      }))
    }
    said.length = 0
    await lags('before the load')
    const s = Number(process.env.LOAD_S)
    await new Promise((r) => spawn('stress-ng', ['--cpu', '15', '--timeout', String(s), '--quiet'], { stdio: 'ignore' }).on('close', r))
    const ended = Date.now()
    await lags('as the load ends')
    await sleep(8000)
    await lags('8 s after')
    for (const l of said) console.log(`  said ${l}`)
    said.length = 0
    return { ended, lags }
  }
  // each direction once more a while after the load ended (AFTER_S, default 60): what is left once the
  // pages have had time to catch up
  const afterS = Number(process.env.AFTER_S ?? 60)
  const later = async (spelled: Awaited<ReturnType<typeof spell>>, ds: Direction[]) => {
    await sleep(Math.max(0, spelled.ended + afterS * 1000 - Date.now()))
    await spelled.lags(`${afterS} s after the load`)
    for (const d of ds) await measure(d, ` ${afterS} s after the load`)
    for (const l of said) console.log(`  said ${l}`)
  }
  for (const [name, p] of [['qox', alice], ['Chromium', bob]] as const) p.on('console', (m) => { if (m.text().startsWith('[voice]')) said.push(`${name}: ${m.text()}`) })
  // RESYNC=1: both pages build their remote voices' web audio sources anew (after STALL, if given);
  // RESYNC=all: every connected media stream source, the microphone chain's too (an experiment)
  if (process.env.RESYNC) {
    for (const p of [alice, bob]) {
      console.log('  resync: ' + await p.evaluate((all) => {
        const w = window as any
        const played = new Set([...document.querySelectorAll('audio')].map((el) => el.srcObject))
        let n = 0
        for (const rec of [...w.__audio.sources]) {
          if ((!all && !played.has(rec.stream)) || rec.node.context.state === 'closed' || !rec.targets.length) continue
          const old = rec.node
          const fresh = old.context.createMediaStreamSource(rec.stream)
          for (const t of rec.targets) fresh.connect(t)
          old.disconnect()
          // the record stands for the new node: the chain's marks find it
          rec.node = fresh
          n++
        }
        return `${n} source(s)`
      }, process.env.RESYNC === 'all'))
    }
  }

  // ---- the delay of sound, each way, and where it goes ----
  const stim = join(work, 'bursts.raw')
  stimulus(stim)
  // a file goes into one mouth channel of the hub
  const say = (mouth: number, file = stim) => sayInto(CHANNELS, mouth, file)
  console.log(`voice delay on livekit-server (mouth to ear: a burst played into one member's microphone, found in the other's speakers; ` +
    `noise suppression ${await ns(alice)} in qox, ${await ns(bob)} in Chromium; load ${load()}):`)
  const directions = [
    { from: 'qox', to: 'Chromium', speaker: alice, hearer: bob, mouth: 0, ear: 1, mic: 'alice_mic', earSink: 'bob_ear' },
    { from: 'Chromium', to: 'qox', speaker: bob, hearer: alice, mouth: 2, ear: 3, mic: 'bob_mic', earSink: 'alice_ear' },
  ]
  const spoken = join(work, 'phrase.raw')
  const hasPhrase = phrase(spoken)
  const whole: string[] = []
  type Direction = { from: string; to: string; speaker: Page; hearer: Page; mouth: number; ear: number; mic: string; earSink: string }
  /** One direction's delay, its hop table and (with espeak-ng) its phrase; fails when no burst was heard. */
  const measure = async (d: Direction, goal = '') => {
    let pacing: Awaited<ReturnType<typeof sendPacing>> = { packetMs: null, sendDelay: null }
    if (hasPhrase) {
      const paced = sleep(700).then(() => sendPacing(d.speaker, 1500)).then((v) => { pacing = v })
      const rec = await recordWhile(say(d.mouth, spoken))
      await paced
      const w = wholeness(rec[d.mouth], rec[d.ear])
      whole.push(`  ${d.from} → ${d.to}: ${w.lost} of ${w.loud} loud steps lost, envelope correlation ${w.corr.toFixed(2)} at ${w.lag} ms (load ${load()})`)
    }
    const marked = await startChainMark(d.speaker)
    await startQueueProbe(d.speaker)
    await startQueueProbe(d.hearer)
    const hearerBefore = await pageHops(d.hearer)
    const rec = await recordWhile(say(d.mouth))
    const chainEnv = marked ? await stopChainMark(d.speaker) : null
    const [sq, hq] = [await stopQueueProbe(d.speaker), await stopQueueProbe(d.hearer)]
    const heard = delays(rec[d.mouth], rec[d.ear])
    // no echo inside the chain: the best match itself (a few ms apart are all near it)
    const chain = chainEnv ? delays(chainEnv[0], chainEnv[1], 1) : []
    const pulse = pulseLatencies()
    const [s, r] = [{ ...(await pageHops(d.speaker)), ...pacing }, await pageHops(d.hearer)]
    // the jitter buffer while the bursts played, not since the call began (the start and every earlier
    // stall are in the running sums)
    Object.assign(r, jitterWindow(hearerBefore, r) ?? {})
    if (!heard.length) throw new Error(`${d.from} → ${d.to}: none of the ${BURSTS.length} bursts was heard`)
    console.log(`  ${d.from} → ${d.to}: ${fmt(median(heard))} ms${goal} (median of ${heard.length} bursts: ${heard.join(' ')}; load ${load()})`)
    // the sources of the room contexts (the one the chain runs in): the speaker's capture, the hearer's voice
    const held = (q: typeof sq, kind: string) => q.find((x) => x.kind === `${kind} in the room` && x.ms !== null)?.ms ?? null
    hopTable(d.from, d.to, median(heard), chain.length ? median(chain) : null, s, r, pulse, d.mic, d.earSink,
      { capture: held(sq, 'capture'), voice: held(hq, 'voice') })
    const probes = (q: typeof sq) => q.map((x) => `${x.what} ${fmt(x.ms)} ms (${x.bursts} bursts)`).join('; ') || 'none'
    console.log(`    sources held more than fresh ones: ${d.from} ${probes(sq)}; ${d.to} ${probes(hq)}`)
    if (d.mouth === 0) console.log(`    streams: ${pulse.rates.join('; ')}`)
  }
  const loadS = process.env.LOAD_S
  let spelled: Awaited<ReturnType<typeof spell>> | null = null
  if (loadS && !process.env.CORES_ONLY) {
    for (const d of directions) await measure(d, ' before the load')
    spelled = await spell([['qox', alice], ['Chromium', bob]])
  }
  for (const d of process.env.CORES_ONLY || process.env.PAIR === 'only' ? [] : directions) await measure(d, loadS ? ` ${loadS} s of load later` : '')
  if (spelled) await later(spelled, directions)
  if (process.env.STALL) {
    for (const [name, p] of [['qox', alice], ['Chromium', bob]] as const) {
      console.log(`  after the stall ${name} built ${await p.evaluate(() => (window as any).__audio.sources.length - (window as any).__stallSources)} web audio source(s)`)
    }
  }
  console.log(`  goal ≤ 150 ms each way on loopback, idle, noise suppression on (load ${load()})`)

  // ---- the delay between two qox, each way: two desktop members hear each other through two engines ----
  // PAIR=0: no qox ↔ qox part
  if (!process.env.CORES_ONLY && process.env.PAIR !== '0') {
    // bob leaves, so that each qox hears only the other and its receiver figures are that voice's
    await bob.click('button.vb.leave[title="Отключиться"]')
    await waitFor('bob has left the voice channel', async () => !(await store(bob, 'voice', 's.connected || s.connecting')), 30000)
    const aliceBefore = await inboundIds(alice)
    const carolPort = await freePort()
    // a home of its own (profile, single-instance socket) and its own devices: carol_mic and carol_ear
    carolQox = launchQox(qoxBin, carolPort, join(work, 'qox-carol.log'), engineFlags, join(work, 'carol'), { PULSE_SINK: 'carol_ear', PULSE_SOURCE: 'carol_mic' })
    const attachedCarol = await attachShell(carolPort, () => carolQox!.exitCode())
    carolShell = attachedCarol.browser
    const carol = attachedCarol.page
    await joinInQox(carol, 'carol')
    await waitFor('alice and carol hear each other', async () => (await inboundAudio(carol)) >= 1 && (await hearsNew(alice, aliceBefore)), 60000)
    await shot(carol, 'second-qox-in-call')
    console.log(`voice delay between two qox on livekit-server (alice and carol, each qox with a home and devices of its own, both on the hub's one clock; ` +
      `noise suppression ${await ns(alice)} / ${await ns(carol)}; load ${load()}):`)
    const goal = ' (goal ≤ 150 ms)'
    const pair: Direction[] = [
      { from: 'qox alice', to: 'qox carol', speaker: alice, hearer: carol, mouth: 0, ear: 5, mic: 'alice_mic', earSink: 'carol_ear' },
      { from: 'qox carol', to: 'qox alice', speaker: carol, hearer: alice, mouth: 4, ear: 3, mic: 'carol_mic', earSink: 'alice_ear' },
    ]
    let pairSpelled: Awaited<ReturnType<typeof spell>> | null = null
    if (loadS) {
      carol.on('console', (m) => { if (m.text().startsWith('[voice]')) said.push(`qox carol: ${m.text()}`) })
      for (const d of pair) await measure(d, ' before the load')
      pairSpelled = await spell([['qox alice', alice], ['qox carol', carol]])
    }
    for (const d of pair) await measure(d, loadS ? ` ${loadS} s of load later${goal}` : goal)
    if (pairSpelled) await later(pairSpelled, pair)
    await carolShell.close()
    carolShell = null
    await carolQox.end()
    carolQox = null
    // bob comes back for the rest of the bench
    // (the later member counts assume alice's statistics no longer hold carol's voice)
    await waitFor('carol is gone from alice\'s call', async () => !(await hearsNew(alice, aliceBefore)), 30000)
    await voiceButton(bob).click()
    await waitFor('bob is connected to the voice channel again', () => store(bob, 'voice', 's.connected && !s.connecting'), 60000)
    await waitFor('alice and bob hear each other again', async () => (await inboundAudio(alice)) >= 1 && (await inboundAudio(bob)) >= 1, 60000)
  }

  // ---- a spoken phrase, each way: nothing lost ----
  if (hasPhrase) console.log(`a spoken phrase through the call (espeak-ng; 20 ms steps loud in what was said and near silent in what was heard):\n${whole.join('\n')}`)
  else console.log('a spoken phrase through the call: espeak-ng is not installed, skipped')

  if (process.env.DELAY_ONLY) throw new Finished()
  // ---- qox's cores in a larger call ----
  const roomName = await store(alice, 'voice', 's.activeChannelId') as string
  const extraDir = join(work, 'extra')
  mkdirSync(extraDir, { recursive: true })
  copyFileSync(join(here, '../../web/node_modules/livekit-client/dist/livekit-client.umd.js'), join(extraDir, 'livekit-client.umd.js'))
  writeFileSync(join(extraDir, 'index.html'), EXTRA_PAGE)
  const talk = join(work, 'talk.wav')
  execFileSync('bash', ['-c', `sox -q -t raw -r 48000 -c 1 -b 16 -e signed-integer ${existsRaw(spoken) ? spoken : stim} ${talk} repeat 3`])
  const extraPort = await freePort()
  extraFiles = await serveDist(extraDir, extraPort)
  extrasBrowser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${talk}`, '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required'] })
  const extrasCtx = await extrasBrowser.newContext({ permissions: ['microphone'] })
  const setNs = async (on: boolean) => {
    if ((await store(alice, 'voice', 's.noiseSuppression')) !== on) await store(alice, 'voice', 's.toggleNoiseSuppression()')
    await waitFor('the chain follows', async () => (await store(alice, 'voice', 's.noiseSuppression')) === on, 10000)
    await sleep(3000)
  }
  // STILL_WAVE=1: the speaking wave in qox without its transition; IDLE_SOUNDS=1: qox's contexts other than
  // the room's suspended (experiments: what the rendering of the wave and an idle context cost)
  if (process.env.STILL_WAVE) await alice.addStyleTag({ content: '.vmember::before { transition: none !important }' })
  // STILL_LAMPS=1: the breathing glow lamps in qox stand still, whatever their steps set inline (what a page that
  // never stops animating costs)
  if (process.env.STILL_LAMPS) await alice.addStyleTag({ content: '.lamp { opacity: 1 !important; transform: none !important }' })
  if (process.env.IDLE_SOUNDS) {
    console.log('  suspended: ' + await alice.evaluate(async () => {
      const w = window as any
      const boost = [...w.__audio.worklets].reverse().find((x: any) => x.name === 'qox/boost' && x.node.context.state !== 'closed')
      let n = 0
      for (const c of w.__audio.contexts as AudioContext[]) if (c.state === 'running' && c !== boost?.node.context) { await c.suspend(); n++ }
      return n
    }))
  }
  console.log(`qox's cores in a call (every member talks but alice and bob; extra members are bare LiveKit pages in headless Chromium; ${cpuSeconds} s each; ` +
    `qox's animations ${reducedMotion ? 'off (reduced motion)' : 'on'}):`)
  let extras = 0
  for (const members of [3, 5]) {
    while (2 + extras < members) {
      extras++
      const p = await extrasCtx.newPage()
      await p.goto(`http://127.0.0.1:${extraPort}/index.html`)
      await p.evaluate(([u, t]) => (window as any).join(u, t), [media.url, roomToken(`extra-${extras}`, roomName)] as const)
    }
    await waitFor(`qox hears the ${members - 1} others`, async () => (await inboundAudio(alice)) >= members - 1, 30000)
    for (const on of [true, false]) {
      await setNs(on)
      const c = await cores(qox.proc.pid!, cpuSeconds)
      console.log(`  ${members} members, noise suppression ${on ? 'on ' : 'off'}: qox ${c.total.toFixed(2)} cores (goal ≤ 0.5 with five; load ${load()})`)
      console.log(`    by process: ${c.byProcess}`)
      console.log(`    most: ${c.top}`)
      if (process.env.PROFILE && members === 5 && on) {
        console.log(await mainThreadProfile(alice, cpuSeconds))
        console.log(await rendererTrace(bobBrowser!, bob, cpuSeconds))
      }
    }
  }
  await setNs(true)
  await extrasBrowser.close()
  extrasBrowser = null
  await waitFor('the extra members are gone', async () => (await inboundAudio(alice)) <= 1, 30000).catch(() => undefined)

  try {
    // ---- click to first picture ----
    if (shares <= 0) throw new Finished()
    console.log(`click to first picture (native share 1920×1080 VP8 from qox, watched in Chromium; load ${load()}):`)
    const totals: number[] = []
    for (let i = 0; i < shares; i++) {
      const before = { bob: await bob.evaluate(() => ({ tracks: (window as any).__marks.tracks.length, tile: (window as any).__marks.tile.length })) }
      await alice.click('button.vb.screen[title="Показать экран"]')
      const picker = alice.locator('[role=dialog][aria-label="Что показывать"]')
      await picker.waitFor({ timeout: 10000 })
      const choice = picker.locator('button.monitor').filter({ hasText: 'Монитор 2' })
      await choice.waitFor({ timeout: 5000 })
      const click = Date.now()
      await choice.click()
      const painted = await waitFor('bob sees the share', () => bob.evaluate((n) => (window as any).__marks.tile[n] ?? null, before.bob.tile), 60000) as
        { mounted: number; painted: number }
      const a = await alice.evaluate(() => (window as any).__marks)
      const b = await bob.evaluate(() => (window as any).__marks)
      const marks: [string, number | undefined][] = [
        ['token', a.token.at(-1)],
        ['screen_start answered', a.started.at(-1)],
        ['track at viewer', b.tracks[before.bob.tracks]],
        ['first decoded', b.decoded[before.bob.tracks]],
        ['tile', painted.mounted],
        ['first picture', painted.painted],
      ]
      if (i === 0) await shot(bob, 'first-picture-viewer')
      const total = painted.painted - click
      totals.push(total)
      console.log(`  share ${i + 1}: ${total} ms  (` + marks.filter(([, t]) => t !== undefined && t >= click)
        .sort((x, y) => x[1]! - y[1]!).map(([n, t]) => `${n} +${t! - click}`).join(', ') + `; load ${load()})`)
      await alice.click('button.vb.screen[title="Прекратить показ экрана"]')
      await waitFor('the share ends', async () => !(await store(alice, 'voice', 's.sharingScreen')), 15000)
      await waitFor('bob\'s tile goes', async () => (await bob.locator('.screens .tile').count()) === 0, 15000)
      await sleep(500)
    }
    console.log(`  click to first picture: median ${median(totals)} ms of ${totals.length} (goal under 1500 ms at low load)`)
  } catch (e) {
    if (e instanceof Finished) throw e
    console.log(`  the share could not be timed: ${e instanceof Error ? e.message : e}`)
  }
} catch (e) {
  if (!(e instanceof Finished)) {
    const tail = (f: string) => readFileSync(join(work, f), 'utf8').split('\n').filter((l) => !/Content Security|bus\.cc/.test(l)).slice(-25).join('\n')
    console.log(`qox (exit ${qox.exitCode()}) log, last lines:\n` + tail('qox.log'))
    if (carolQox) console.log(`the second qox (exit ${carolQox.exitCode()}) log, last lines:\n` + tail('qox-carol.log'))
    throw e
  }
} finally {
  painter.kill()
  await extrasBrowser?.close().catch(() => undefined)
  await bobBrowser?.close().catch(() => undefined)
  await shell?.close().catch(() => undefined)
  await carolShell?.close().catch(() => undefined)
  await carolQox?.end()
  await qox.end()
  await closeServer(files)
  if (extraFiles) await closeServer(extraFiles)
  await chat.close()
  await media.close()
}
process.exit(0)

function existsRaw(f: string): boolean {
  try { return readFileSync(f).length > 0 } catch { return false }
}
