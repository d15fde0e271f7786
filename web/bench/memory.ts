// Figures, not pass/fail: idle memory (PSS) of qox and its engine processes, signed in to a server of
// 200 members with a 2,000-message channel open, and again after switching channels for a while.
// Env: QOX (the executable), CHAT_PORT (the port of its built-in chat origin), WORK (a private folder),
// BENCH_SWITCH_SECONDS (how long to switch channels; default 600, the ten-minute figure),
// BENCH_TRACE_SECONDS (print the PSS this often while switching), BENCH_PRESSURE=1 (after the last figure,
// show what memory-pressure signals give back), BENCH_ENGINE_FLAGS (extra engine flags),
// BENCH_CSS (a style sheet added to the page before the first figure, to take parts out one at a time),
// BENCH_REST_SECONDS (how long to stand still before the figure after switching, default 30),
// BENCH_IDLE_CPU_SECONDS (how long the idle CPU and wake-ups are counted once signed in, default 20),
// BENCH_SNAPSHOT=N (script-heap snapshots after N and 5N switches, each after a full collection: what grew
// between them, by constructor, and detached DOM nodes), BENCH_RUNS (qox started this many times over the same
// server, default 1; with more, the figures of each run and their medians), BENCH_SNAPSHOT_DIR (keep the snapshots there),
// BENCH_MAPS=1 (the renderer's private memory by kind of mapping), BENCH_ALLOC=N (first N switches under the
// sampling heap profiler: what a switch allocates, by function), BENCH_SWITCHES (stop after this many switches
// instead of after a time), BENCH_BATCH=N (N switches in one DevTools call instead of one each: snapshots and
// traces then fall on multiples of N), BENCH_IDLE=1 (stand still instead
// of switching: the reference), BENCH_SHOT (a PNG of the window at the end), BENCH_PLAYWRIGHT=1 (keep
// Playwright attached while switching, as this bench once did: its network inspector keeps response bodies).
// Run by scripts/bench/memory.sh, which provides the X server and window manager.
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdirSync, openSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { chromium, type Page } from 'playwright-core'
import WebSocket from 'ws'
import { io, type Socket } from 'socket.io-client'
import { startChatServer } from '../../chat-server/server.ts'
import { attachShell, BENCH_LIMITS, chatCalls, env, freePort, qoxEnv } from '../tests/e2e/harness.ts'

const MEMBERS = 200
const MESSAGES = 2000
const CHANNELS = 6 // the big one and five small ones to switch between
const PASSWORD = 'secret-pass-1'
const qoxBin = env('QOX')
const chatPort = Number(env('CHAT_PORT'))
const work = env('WORK')
const switchSeconds = Number(process.env.BENCH_SWITCH_SECONDS ?? 600)
const api = `http://127.0.0.1:${chatPort}`
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

const { rest, register, ask } = chatCalls(api, PASSWORD)
// PSS in kB of a process and all its descendants (the engine's zygote, renderer, GPU and utility).
// Private memory (clean and dirty pages no other process maps) is also summed by kind of process.
function treePss(root: number): {
  kb: number
  processes: number
  byType: Record<string, number>
  anonByType: Record<string, number>
  privateByType: Record<string, number>
  renderers: number[]
} {
  const children = childrenByParent()
  let kb = 0
  let processes = 0
  const byType: Record<string, number> = {}
  const anonByType: Record<string, number> = {}
  const privateByType: Record<string, number> = {}
  const renderers: number[] = []
  // the zygote's children keep its command line: those are the renderers
  const walk = (pid: number, parentType: string) => {
    let type = parentType
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8')
      const m = /^Pss:\s+(\d+) kB/m.exec(rollup)
      if (m) {
        kb += Number(m[1])
        processes++
        type = /--type=([a-z-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' '))?.[1] ?? 'qox'
        if (type === 'zygote' && (parentType === 'zygote' || parentType === 'renderer')) type = 'renderer'
        byType[type] = (byType[type] ?? 0) + Number(m[1])
        if (type === 'renderer') renderers.push(pid)
        const anon = /^Pss_Anon:\s+(\d+) kB/m.exec(rollup)
        if (anon) anonByType[type] = (anonByType[type] ?? 0) + Number(anon[1])
        const own = ['Private_Clean', 'Private_Dirty'].reduce((n, k) => n + Number(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0), 0)
        privateByType[type] = (privateByType[type] ?? 0) + own
      }
    } catch {}
    for (const c of children.get(pid) ?? []) walk(c, type)
  }
  walk(root, '')
  return { kb, processes, byType, anonByType, privateByType, renderers }
}

// The renderer's private memory by kind of mapping (BENCH_MAPS=1): the glibc heap, anonymous mappings
// by their virtual size (the script heap's cage and the allocator pools are large reservations; glibc
// arenas are 64 MB) and files; which of them grows says which allocator keeps the memory.
function rendererMaps(root: number): string {
  const out: string[] = []
  for (const pid of treePss(root).renderers) {
    const sums = new Map<string, number>()
    let key = ''
    let smaps = ''
    try {
      smaps = readFileSync(`/proc/${pid}/smaps`, 'utf8')
    } catch {
      continue
    }
    for (const line of smaps.split('\n')) {
      const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s*(.*)$/.exec(line)
      if (head) {
        const size = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024 / 1024
        const name = head[3]
        key = name === '[heap]' ? 'brk heap' : name.startsWith('/') ? 'files' : name ? name : size >= 1024 ? 'anon ≥1 GB' : size >= 60 ? 'anon 60 MB–1 GB' : size >= 2 ? 'anon 2–60 MB' : 'anon <2 MB'
        continue
      }
      const m = /^Private_(?:Clean|Dirty):\s+(\d+) kB/.exec(line)
      if (m) sums.set(key, (sums.get(key) ?? 0) + Number(m[1]))
    }
    out.push([...sums].sort((a, b) => b[1] - a[1]).map(([k, kb]) => `${k} ${mb(kb)}`).join(', '))
  }
  return out.join(' | ')
}

// CPU time (clock ticks) and context switches of every thread of a process tree, by kind of process;
// `self` adds this process (the chat server runs in it).
// Threads are keyed "kind/name" (e.g. "renderer/AudioOutputDevice") under `threads`.
type Activity = Record<string, { ticks: number; voluntary: number; involuntary: number }>
function treeActivity(root: number, self = false): Activity {
  const children = childrenByParent()
  const out: Activity = {}
  const add = (pid: number, type: string) => {
    const e = (out[type] ??= { ticks: 0, voluntary: 0, involuntary: 0 })
    for (const t of readdirSync(`/proc/${pid}/task`)) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8')
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
        const status = readFileSync(`/proc/${pid}/task/${t}/status`, 'utf8')
        const ticks = Number(f[11]) + Number(f[12]) // utime, stime
        const voluntary = Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0)
        const involuntary = Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0)
        e.ticks += ticks
        e.voluntary += voluntary
        e.involuntary += involuntary
        const name = readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim()
        const th = (threadActivity[`${type}/${name}`] ??= new Map())
        th.set(`${pid}/${t}`, voluntary)
      } catch {}
    }
  }
  const walk = (pid: number, parentType: string) => {
    let type = parentType
    try {
      type = /--type=([a-z-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' '))?.[1] ?? 'qox'
      if (type === 'zygote' && (parentType === 'zygote' || parentType === 'renderer')) type = 'renderer'
      add(pid, type)
    } catch {}
    for (const c of children.get(pid) ?? []) walk(c, type)
  }
  walk(root, '')
  if (self) add(process.pid, 'chat server')
  return out
}

// voluntary switches per thread of the last treeActivity, by "kind/name" then "pid/tid"
let threadActivity: Record<string, Map<string, number>> = {}

// The idle figures: share of a core and wake-ups a second (voluntary context switches: each is a sleep
// that something ended) of qox's processes and of the chat server over a window of standing still.
async function idleActivity(root: number, seconds: number): Promise<string> {
  const tick = 100 // USER_HZ on Linux
  threadActivity = {}
  const a = treeActivity(root, true)
  const threadsBefore = threadActivity
  threadActivity = {}
  await sleep(seconds * 1000)
  const b = treeActivity(root, true)
  // the threads that wake most: what keeps an idle window busy
  const busiest = Object.entries(threadActivity)
    .map(([name, m]) => [name, [...m].reduce((n, [id, v]) => n + v - (threadsBefore[name]?.get(id) ?? v), 0) / seconds] as const)
    .sort((x, y) => y[1] - x[1])
    .slice(0, 6)
  const row = (type: string) => {
    const d = (k: 'ticks' | 'voluntary' | 'involuntary') => Math.max(0, (b[type]?.[k] ?? 0) - (a[type]?.[k] ?? 0))
    return { cpu: d('ticks') / tick / seconds, wakeups: d('voluntary') / seconds, preempted: d('involuntary') / seconds }
  }
  const fmt = (r: ReturnType<typeof row>) => `${(r.cpu * 100).toFixed(2)} % of a core, ${r.wakeups.toFixed(1)} wake-ups/s`
  const kinds = Object.keys(b).filter((t) => t !== 'chat server')
  const all = kinds.map(row).reduce((x, y) => ({ cpu: x.cpu + y.cpu, wakeups: x.wakeups + y.wakeups, preempted: x.preempted + y.preempted }), { cpu: 0, wakeups: 0, preempted: 0 })
  return `idle over ${seconds} s, signed in with the channel open: qox and its engine ${fmt(all)} (${kinds.map((t) => `${t} ${fmt(row(t))}`).join('; ')}); ` +
    `chat server (this bench's process, qox and 3 other members connected) ${fmt(row('chat server'))}; load average ${loadAverage()}\n` +
    `  threads waking most (wake-ups/s): ${busiest.map(([n, w]) => `${n} ${w.toFixed(1)}`).join(', ')}`
}

// Waits until the PSS stops moving by more than 1 % between two reads a second apart (bounded).
async function settledPss(pid: number): Promise<ReturnType<typeof treePss>> {
  let last = treePss(pid)
  for (let i = 0; i < 30; i++) {
    await sleep(1000)
    const now = treePss(pid)
    if (Math.abs(now.kb - last.kb) <= last.kb * 0.01) return now
    last = now
  }
  return last
}

const mb = (kb: number) => `${(kb / 1024).toFixed(1)} MB`
const parts = (p: ReturnType<typeof treePss>) =>
  Object.entries(p.byType).map(([t, kb]) => `${t} ${mb(kb)} (${mb(p.anonByType[t] ?? 0)} anonymous)`).join(', ')
// A bare DevTools connection to the page that enables no domain. Playwright enables the network
// inspector, which keeps the body of every response in the renderer (up to its buffer limit): attached
// while switching channels, that alone grows the renderer by ~0.1 MB a switch, which no user has.
interface Cdp {
  send(method: string, params?: object): Promise<any>
  close(): void
  on(ev: 'chunk', f: (c: string) => void): void
}
async function rawCdp(wsUrl: string): Promise<Cdp> {
  const ws = new WebSocket(wsUrl, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 })
  await new Promise<void>((resolve, reject) => {
    ws.once('open', () => resolve())
    ws.once('error', reject)
  })
  const chunkListeners: ((c: string) => void)[] = []
  let next = 0
  const waiting = new Map<number, { resolve: (v: any) => void; reject: (e: Error) => void }>()
  ws.on('message', (data) => {
    const m = JSON.parse(String(data))
    if (m.method === 'HeapProfiler.addHeapSnapshotChunk') for (const f of chunkListeners) f(m.params.chunk)
    const w = m.id !== undefined ? waiting.get(m.id) : undefined
    if (!w) return
    waiting.delete(m.id)
    if (m.error) w.reject(new Error(`${m.error.message}`))
    else w.resolve(m.result)
  })
  ws.on('close', () => {
    for (const w of waiting.values()) w.reject(new Error('the page closed its DevTools connection'))
    waiting.clear()
  })
  return {
    send: (method, params = {}) =>
      new Promise((resolve, reject) => {
        const id = ++next
        waiting.set(id, { resolve, reject })
        ws.send(JSON.stringify({ id, method, params }))
      }),
    close: () => ws.close(),
    on: (_ev: string, f: (c: string) => void) => chunkListeners.push(f),
  }
}
// Runs an async function in the page and returns its value; a throw in the page is a throw here.
async function evaluate<T>(cdp: Cdp, fn: string, ...args: unknown[]): Promise<T> {
  const r = await cdp.send('Runtime.evaluate', {
    expression: `(${fn})(...${JSON.stringify(args)})`,
    awaitPromise: true,
    returnByValue: true,
  })
  if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text)
  return r.result.value as T
}

// What the page itself holds: the script heap after a full collection and the live DOM.
async function pageFigures(cdp: Cdp): Promise<string> {
  await cdp.send('HeapProfiler.collectGarbage').catch(() => {})
  const heap: any = await cdp.send('Runtime.getHeapUsage').catch(() => null)
  const dom: any = await cdp.send('Memory.getDOMCounters').catch(() => null)
  const more = await evaluate<string>(cdp, String(() => `${document.getAnimations().length} animations, ${performance.getEntries().length} timing entries`)).catch(() => '')
  return [
    heap ? `JS heap ${mb(heap.usedSize / 1024)} of ${mb(heap.totalSize / 1024)}` : 'JS heap ?',
    dom ? `${dom.nodes} DOM nodes, ${dom.jsEventListeners} listeners, ${dom.documents} documents` : 'DOM ?',
    more,
  ].filter(Boolean).join(', ')
}

// What the page allocates while it switches (BENCH_ALLOC=N: N switches under the sampling heap profiler):
// bytes by function and script line. The engine of Qt 6.4 ignores the flags that keep collected samples,
// so there it counts only what is still alive when sampling stops.
async function allocationSites(cdp: Cdp, run: () => Promise<void>, switches: number) {
  await cdp.send('HeapProfiler.enable')
  await cdp.send('HeapProfiler.startSampling', { samplingInterval: 4096, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true })
  await run()
  const { profile } = await cdp.send('HeapProfiler.stopSampling')
  await cdp.send('HeapProfiler.disable')
  const byFn = new Map<string, number>()
  let total = 0
  const walk = (n: any) => {
    const f = n.callFrame
    const key = `${f.functionName || '(anonymous)'} ${String(f.url).split('/').pop()}:${f.lineNumber + 1}`
    byFn.set(key, (byFn.get(key) ?? 0) + n.selfSize)
    total += n.selfSize
    for (const c of n.children ?? []) walk(c)
  }
  walk(profile.head)
  const rows = [...byFn].sort((a, b) => b[1] - a[1]).slice(0, 25)
  console.log(`  allocated over ${switches} switches: ${(total / 1048576).toFixed(1)} MB (${(total / switches / 1024).toFixed(0)} kB a switch); by function:`)
  for (const [k, n] of rows) console.log(`    ${(n / switches / 1024).toFixed(1)} kB/switch  ${k}`)
}

// A script-heap snapshot summed by constructor: count and bytes per kind of object. DOM nodes the engine
// marks detached (out of every document, alive only through a script) are also counted on their own.
const snapshotChunks: string[] = []
type HeapKinds = Map<string, { n: number; bytes: number }>
async function heapByKind(cdp: Cdp): Promise<HeapKinds> {
  const chunks = snapshotChunks
  await cdp.send('HeapProfiler.collectGarbage')
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false })
  const text = chunks.join('')
  chunks.length = 0
  if (process.env.BENCH_SNAPSHOT_DIR) writeFileSync(join(process.env.BENCH_SNAPSHOT_DIR, `${Date.now()}.heapsnapshot`), text)
  const snap = JSON.parse(text)
  const f = snap.snapshot.meta.node_fields as string[]
  const types = snap.snapshot.meta.node_types[0] as string[]
  const [ti, ni, si, di] = ['type', 'name', 'self_size', 'detachedness'].map((k) => f.indexOf(k))
  const out: HeapKinds = new Map()
  const add = (key: string, bytes: number) => {
    const e = out.get(key) ?? { n: 0, bytes: 0 }
    e.n++
    e.bytes += bytes
    out.set(key, e)
  }
  for (let i = 0; i < snap.nodes.length; i += f.length) {
    const type = types[snap.nodes[i + ti]]
    const name = type === 'object' || type === 'native' || type === 'closure' ? snap.strings[snap.nodes[i + ni]] : `(${type})`
    add(`${type}:${String(name).slice(0, 60)}`, snap.nodes[i + si])
    if (di >= 0 && snap.nodes[i + di] === 2) add(`detached:${String(name).slice(0, 60)}`, snap.nodes[i + si])
  }
  return out
}
function printHeapGrowth(a: HeapKinds, b: HeapKinds, what: string) {
  const rows = [...new Set([...a.keys(), ...b.keys()])].map((k) => ({
    k,
    n: b.get(k)?.n ?? 0,
    dn: (b.get(k)?.n ?? 0) - (a.get(k)?.n ?? 0),
    db: (b.get(k)?.bytes ?? 0) - (a.get(k)?.bytes ?? 0),
  }))
  const row = (r: (typeof rows)[number]) => `${r.k} ${r.dn > 0 ? '+' : ''}${r.dn} → ${r.n} (${r.db > 0 ? '+' : ''}${(r.db / 1024).toFixed(0)} kB)`
  const detached = rows.filter((r) => r.k.startsWith('detached:'))
  console.log(`  script heap ${what}, by bytes: ` + [...rows].sort((x, y) => y.db - x.db).slice(0, 15).map(row).join('; '))
  console.log(`  by count: ` + [...rows].sort((x, y) => y.dn - x.dn).slice(0, 20).map(row).join('; '))
  console.log(`  detached DOM nodes: ${detached.reduce((s, r) => s + r.n, 0)} (${detached.reduce((s, r) => s + r.dn, 0)} more)` +
    (detached.length ? ': ' + detached.sort((x, y) => y.n - x.n).slice(0, 10).map(row).join('; ') : ''))
}

const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')
const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}
interface RunFigures {
  start: number // kB, settled, before switching
  after: number // right after switching
  rested: number // after standing still
  startGc: number
  afterGc: number
  rendererPrivate: [number, number] // kB, as they stand, before and right after
  browserPrivate: [number, number] // qox's own process (the engine's browser side)
  // kB, the whole tree's private memory: unlike the PSS, it does not move with other engine processes
  // on the machine mapping the same libraries
  ownTotal: [number, number]
  heap: [number, number] // bytes used after a full collection, before and after
  switches: number
  seconds: number
  load: [string, string]
}

// the channels: the big one and the small ones
let big: any
const small: any[] = []
// the bench is about memory, not the flood caps: two hundred people register from one address, three
// of them write the history at once, and the switching asks for a channel's messages and marks it read
// dozens of times a second (the events cap had the page told «Слишком часто» and switch on cached lists)
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', seed: false, abuseLimits: BENCH_LIMITS })
const sockets: Socket[] = []
let qox: ChildProcess | null = null
try {
  const seedStart = Date.now()
  const owner = await register('mem_owner')
  const created = await rest('POST', '/servers', { name: 'Память' }, owner.token)
  const serverId = created.server.id
  big = created.server.channels.find((c: any) => c.type === 'TEXT')
  for (let i = 1; i < CHANNELS; i++)
    small.push((await rest('POST', `/servers/${serverId}/channels`, { name: `канал-${i}`, type: 'TEXT' }, owner.token)).channel)
  const members: any[] = []
  for (let i = 1; i < MEMBERS; i += 20) {
    const batch = await Promise.all(
      Array.from({ length: Math.min(20, MEMBERS - i) }, (_, k) => register(`mem_${String(i + k).padStart(3, '0')}`)),
    )
    await Promise.all(batch.map((m) => rest('POST', '/servers/join', { name: 'Память', key: created.joinKey }, m.token)))
    members.push(...batch)
  }
  const writers = [owner, members[0], members[1]]
  for (const w of writers) {
    const s = io(api, { auth: { token: w.token }, transports: ['websocket'] })
    await new Promise<void>((resolve, reject) => {
      s.once('connect', () => resolve())
      s.once('connect_error', reject)
    })
    sockets.push(s)
  }
  for (let i = 1; i <= MESSAGES; i++) {
    const n = String(i).padStart(4, '0')
    const content = i % 11 === 0 ? `длинное сообщение ${n}: ${'слово '.repeat(30)}` : `сообщение ${n}`
    await ask(sockets[i % 3], 'message:send', { channelId: big.id, content })
  }
  for (const c of small) for (let i = 0; i < 30; i++) await ask(sockets[i % 3], 'message:send', { channelId: c.id, content: `${c.name}: ${i}` })
  console.log(`seeded ${MEMBERS} members, ${MESSAGES} messages in «${big.name}» and ${small.length} small channels in ${((Date.now() - seedStart) / 1000).toFixed(1)} s`)

  const runs = Math.max(1, Number(process.env.BENCH_RUNS ?? 1))
  const figures: RunFigures[] = []
  for (let run = 1; run <= runs; run++) {
    if (runs > 1) console.log(`run ${run} of ${runs}:`)
    figures.push(await runOnce(run))
  }
  const mbs = (kb: number) => (kb / 1024).toFixed(1)
  const ratio = (a: number, b: number) => (a / b).toFixed(3)
  for (const [i, r] of figures.entries())
    console.log(
      `run ${i + 1}: PSS ${mbs(r.start)} MB at start, ${mbs(r.after)} MB right after ${r.seconds} s of switching (${r.switches} switches): ` +
        `×${ratio(r.after, r.start)}; ${mbs(r.rested)} MB after standing still (×${ratio(r.rested, r.start)}); ` +
        `private ${mbs(r.ownTotal[0])} → ${mbs(r.ownTotal[1])} MB (×${ratio(r.ownTotal[1], r.ownTotal[0])}); ` +
        `renderer private ${mbs(r.rendererPrivate[0])} → ${mbs(r.rendererPrivate[1])} MB, qox's own ${mbs(r.browserPrivate[0])} → ${mbs(r.browserPrivate[1])} MB; JS heap ${mbs(r.heap[0] / 1024)} → ${mbs(r.heap[1] / 1024)} MB; ` +
        `load average ${r.load[0]} → ${r.load[1]}`,
    )
  const m = (f: (r: RunFigures) => number) => median(figures.map(f))
  const restFor = Number(process.env.BENCH_REST_SECONDS ?? 30)
  console.log(
    `idle memory${runs > 1 ? `, median of ${runs} runs` : ''} (load average ${figures.map((r) => r.load[0].split(' ')[0]).join(', ')}): ` +
      `PSS ${mbs(m((r) => r.start))} MB signed in with the channel open; after ${m((r) => r.seconds)} s of channel switching ` +
      `(${m((r) => r.switches)} switches): ${mbs(m((r) => r.after))} MB right after (×${m((r) => r.after / r.start).toFixed(3)}), ` +
      `${mbs(m((r) => r.rested))} MB after ${restFor} s standing still (×${m((r) => r.rested / r.start).toFixed(3)}); goal ≤ ×1.10`,
  )
  console.log(
    `  private memory ${mbs(m((r) => r.ownTotal[0]))} → ${mbs(m((r) => r.ownTotal[1]))} MB right after (×${m((r) => r.ownTotal[1] / r.ownTotal[0]).toFixed(3)}), ` +
      `renderer private ${mbs(m((r) => r.rendererPrivate[0]))} → ${mbs(m((r) => r.rendererPrivate[1]))} MB, ` +
      `qox's own ${mbs(m((r) => r.browserPrivate[0]))} → ${mbs(m((r) => r.browserPrivate[1]))} MB, ` +
      `JS heap after a full collection ${mbs(m((r) => r.heap[0]) / 1024)} → ${mbs(m((r) => r.heap[1]) / 1024)} MB`,
  )
} finally {
  ;(qox as ChildProcess | null)?.kill()
  for (const s of sockets) s.disconnect()
  await chat.close()
}
process.exit(0)

// Each process's children, from /proc.
function childrenByParent(): Map<number, number[]> {
  const children = new Map<number, number[]>()
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      children.set(ppid, [...(children.get(ppid) ?? []), Number(d)])
    } catch {}
  }
  return children
}

// Every process in qox's tree (its engine helpers outlive it by a moment).
function treePids(root: number): number[] {
  const children = childrenByParent()
  const out: number[] = []
  const walk = (p: number) => {
    out.push(p)
    for (const c of children.get(p) ?? []) walk(c)
  }
  walk(root)
  return out
}

async function runOnce(run: number): Promise<RunFigures> {
  const load0 = loadAverage()
  const debugPort = await freePort()
  // a fresh profile each run: no stored session, the sign-in form comes up
  const profile = join(work, `run-${run}`)
  for (const d of ['home', 'config', 'data', 'cache']) mkdirSync(join(profile, d), { recursive: true })
  const log = openSync(join(work, `qox-${run}.log`), 'w')
  qox = spawn(qoxBin, [], {
    env: {
      ...qoxEnv(debugPort, `--disable-gpu ${process.env.BENCH_ENGINE_FLAGS ?? ''}`.trim()),
      HOME: join(profile, 'home'),
      XDG_CONFIG_HOME: join(profile, 'config'),
      XDG_DATA_HOME: join(profile, 'data'),
      XDG_CACHE_HOME: join(profile, 'cache'),
    },
    stdio: ['ignore', log, log],
  })
  const { browser, page } = await attachShell(debugPort)

  await page.locator('input[name=login]').waitFor({ timeout: 30000 })
  await page.fill('input[name=login]', 'mem_owner')
  await page.fill('input[name=password]', PASSWORD)
  await page.click('button[type=submit]')
  await page.locator('button.tile.srv[title="Память"]').click({ timeout: 30000 })
  await page.locator('button.ch.text', { hasText: big.name }).first().click()
  // the member list has the whole server (it renders the online ones first)
  await page.waitForFunction(() => document.querySelectorAll('.m-row').length > 0, undefined, { timeout: 30000 })
  const keepPlaywright = !!process.env.BENCH_PLAYWRIGHT
  if (!keepPlaywright) await browser.close()
  const target = ((await (await fetch(`http://127.0.0.1:${debugPort}/json`)).json()) as any[]).find((t) => t.url === page.url())
  const cdp = await rawCdp(target.webSocketDebuggerUrl)
  cdp.on('chunk', (c) => snapshotChunks.push(c))
  // clicks the channel and waits (bounded) until its messages are on screen
  // clicks each channel in turn and waits (bounded) until its messages are on screen, all in one call
  const openAll = async (names: string[]) =>
    evaluate(
      cdp,
      String(async (channels: [string, string][]) => {
        for (const [name, id] of channels) {
          const button = [...document.querySelectorAll<HTMLElement>('button.ch.text')].find((b) => b.textContent?.includes(name))
          if (!button) throw new Error(`no channel button ${name}`)
          button.click()
          const deadline = Date.now() + 30000
          for (;;) {
            const state = (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia.state.value.messages
            if (state.currentChannelId === id && document.querySelectorAll('.mlist .msg').length > 0) break
            if (Date.now() > deadline) throw new Error(`channel ${name} did not open`)
            await new Promise((r) => requestAnimationFrame(r))
          }
        }
      }),
      names.map((name) => [name, name === big.name ? big.id : small.find((c) => c.name === name).id]),
    )
  const open = (name: string) => openAll([name])
  const heapUsed = async () => {
    await cdp.send('HeapProfiler.collectGarbage')
    return ((await cdp.send('Runtime.getHeapUsage')) as { usedSize: number }).usedSize
  }
  await open(big.name)
  if (process.env.BENCH_CSS)
    await evaluate(cdp, String((css: string) => document.head.append(Object.assign(document.createElement('style'), { textContent: css }))), process.env.BENCH_CSS)
  // Each figure twice: as it stands, and after a full collection (script heap and DOM together) once
  // the engine is quiet again, which is what an idle window comes to; the growth goal is read on both.
  const collected = async () => {
    await cdp.send('HeapProfiler.collectGarbage')
    return settledPss(qox!.pid!)
  }
  const before = await settledPss(qox.pid!)
  const beforeGc = await collected()
  const heapBefore = await heapUsed()
  console.log(
    `signed in, ${MEMBERS}-member server, ${MESSAGES}-message channel open: PSS ${mb(before.kb)} over ${before.processes} processes, ` +
      `${mb(beforeGc.kb)} after a full collection`,
  )
  console.log(`  ${parts(before)}; collected: ${parts(beforeGc)}; ${await pageFigures(cdp)}`)
  const idleFor = Number(process.env.BENCH_IDLE_CPU_SECONDS ?? 20)
  if (idleFor > 0) {
    await sleep(2000) // the collection and reads above are done
    console.log(await idleActivity(qox.pid!, idleFor))
  }
  if (process.env.BENCH_MAPS) console.log(`  renderer private memory by mapping: ${rendererMaps(qox.pid!)}`)
  const allocSwitches = run === 1 ? Number(process.env.BENCH_ALLOC ?? 0) : 0
  const switchNames = [...small.map((c) => c.name), big.name]
  if (allocSwitches)
    await allocationSites(cdp, async () => {
      for (let i = 0; i < allocSwitches; i++) await open(switchNames[i % switchNames.length])
    }, allocSwitches)

  // snapshots only in the first run: taking one grows the renderer by itself
  const snapshotAt = run === 1 ? Number(process.env.BENCH_SNAPSHOT ?? 0) : 0
  let firstSnapshot: HeapKinds | null = null
  const end = Date.now() + switchSeconds * 1000
  let switches = 0
  const names = [...small.map((c) => c.name), big.name]
  const trace = Number(process.env.BENCH_TRACE_SECONDS ?? 0) * 1000
  let nextTrace = Date.now() + trace
  const most = Number(process.env.BENCH_SWITCHES ?? Infinity)
  // switches per DevTools call: 1 by default; more tells the page's own growth from that of the calls
  const batch = Math.max(1, Number(process.env.BENCH_BATCH ?? 1))
  while (process.env.BENCH_SWITCHES ? switches < most : Date.now() < end) {
    if (process.env.BENCH_IDLE) {
      await sleep(1000)
      if (Date.now() >= end) break
    } else {
      const n = Math.max(1, Math.min(batch, most - switches))
      await openAll(Array.from({ length: n }, (_, i) => names[(switches + i) % names.length]))
      switches += n
    }
    if (snapshotAt && switches === snapshotAt && !firstSnapshot) firstSnapshot = await heapByKind(cdp)
    if (snapshotAt && switches === snapshotAt * 5 && firstSnapshot) {
      printHeapGrowth(firstSnapshot, await heapByKind(cdp), `growth from ${snapshotAt} to ${snapshotAt * 5} switches`)
      firstSnapshot = null
    }
    if (trace && Date.now() >= nextTrace) {
      nextTrace += trace
      const p = treePss(qox.pid!)
      // the script heap as it stands, beside the renderer's anonymous memory: the rest is the DOM's heap and the allocators
      const h: any = await cdp.send('Runtime.getHeapUsage').catch(() => null)
      const dom: any = await cdp.send('Memory.getDOMCounters').catch(() => null)
      console.log(
        `  ${switches} switches: PSS ${mb(p.kb)} (${parts(p)}); JS heap ${h ? `${mb(h.usedSize / 1024)} used of ${mb(h.totalSize / 1024)}` : '?'}` +
          `${dom ? `, ${dom.nodes} DOM nodes (live and waiting for collection), ${dom.jsEventListeners} listeners` : ''}`,
      )
      if (process.env.BENCH_MAPS) console.log(`    renderer private memory by mapping: ${rendererMaps(qox.pid!)}`)
    }
  }
  if (firstSnapshot) console.log(`  (switching ended before ${snapshotAt * 5} switches: no second snapshot)`)
  if (snapshotAt) console.log('  (this run took heap snapshots: its figures are not comparable with others)')
  const seconds = Math.round((Date.now() - end) / 1000 + switchSeconds)
  // a switch the server refused (a flood cap) is not a switch: the figures would be of cached lists
  const refused = await evaluate<boolean>(cdp, String(() => document.body.innerText.includes('Слишком часто')))
  if (refused) throw new Error('the server refused the switching («Слишком часто»): a cap the bench does not raise')
  await open(big.name)
  const after = await settledPss(qox.pid!)
  // standing still: what the engine's own idle-time collection gives back, without being asked
  const restSeconds = Number(process.env.BENCH_REST_SECONDS ?? 30)
  await sleep(restSeconds * 1000)
  const rested = await settledPss(qox.pid!)
  const afterGc = await collected()
  const heapAfter = await heapUsed()
  const growth = (a: number, b: number) => `${(((a - b) / b) * 100).toFixed(1)} %`
  console.log(
    `after ${seconds} s of channel switching (${switches} switches): PSS ${mb(after.kb)} over ${after.processes} processes ` +
      `(${growth(after.kb, before.kb)} beside the first figure), ${mb(rested.kb)} after ${restSeconds} s standing still ` +
      `(${growth(rested.kb, before.kb)}), ${mb(afterGc.kb)} after a full collection ` +
      `(${growth(afterGc.kb, beforeGc.kb)}; goal: at most 10 % growth)`,
  )
  const anon = (p: ReturnType<typeof treePss>) => p.anonByType.renderer ?? 0
  console.log(
    `  renderer anonymous memory: ${mb(anon(before))} → ${mb(anon(after))} right after, ${mb(anon(rested))} standing still; ` +
      `after a full collection ${mb(anon(beforeGc))} → ${mb(anon(afterGc))} (${growth(anon(afterGc), anon(beforeGc))})`,
  )
  console.log(`  ${parts(after)}; collected: ${parts(afterGc)}; ${await pageFigures(cdp)}`)
  if (process.env.BENCH_MAPS) console.log(`  renderer private memory by mapping: ${rendererMaps(qox.pid!)}`)
  // Which part of the growth the engine gives back: a full script collection alone, then each
  // memory-pressure level (caches, allocator free lists).
  if (process.env.BENCH_PRESSURE) {
    for (const level of ['moderate', 'critical']) {
      await cdp.send('Memory.simulatePressureNotification', { level })
      const purged = await settledPss(qox.pid!)
      console.log(`  after a ${level} memory-pressure signal: PSS ${mb(purged.kb)} (${parts(purged)})`)
      if (process.env.BENCH_MAPS) console.log(`    renderer private memory by mapping: ${rendererMaps(qox.pid!)}`)
    }
  }
  if (process.env.BENCH_SHOT) {
    const shot = await cdp.send('Page.captureScreenshot', { format: 'png' })
    writeFileSync(process.env.BENCH_SHOT, Buffer.from(shot.data, 'base64'))
  }
  cdp.close()
  if (keepPlaywright) await browser.close().catch(() => {})
  // the next run starts once this one's engine processes are gone (bounded)
  const pids = treePids(qox.pid!)
  qox.kill()
  qox = null
  const deadline = Date.now() + 20000
  while (pids.some((p) => existsSync(`/proc/${p}`)) && Date.now() < deadline) await sleep(100)
  const renderer = (p: ReturnType<typeof treePss>) => p.privateByType.renderer ?? 0
  const own = (p: ReturnType<typeof treePss>) => Object.values(p.privateByType).reduce((a, b) => a + b, 0)
  return {
    start: before.kb,
    after: after.kb,
    rested: rested.kb,
    startGc: beforeGc.kb,
    afterGc: afterGc.kb,
    rendererPrivate: [renderer(before), renderer(after)],
    browserPrivate: [before.privateByType.qox ?? 0, after.privateByType.qox ?? 0],
    ownTotal: [own(before), own(after)],
    heap: [heapBefore, heapAfter],
    switches,
    seconds,
    load: [load0, loadAverage()],
  }
}
