// Chat server benchmark: 50 and 200 connected members viewing one channel; a plain member sends, every
// member receives. Figures for the chat server beside a bare Socket.IO broadcast of the same clients
// that relays a message of the same shape and size and answers the same acknowledgement: messages per
// second delivered to all, latency from send to receipt (p50/p99 over all receipts) and the server's
// CPU time per message. Each side runs QOX_BENCH_RUNS times (default 3), alternating which goes first;
// the medians are printed with the load average, since the machine may be shared. The chat server
// writes each socket's packets of one turn of the event loop in one write, which stock Socket.IO does
// not: a third side, the bare broadcast writing the same way, shows what that alone is worth.
// The receiving members live in QOX_BENCH_RECEIVERS worker threads (default 4), so one client process
// is not what limits both sides. QOX_BENCH_PROFILE=dir writes a CPU profile of each server's sending
// phase there; QOX_BENCH_PERF=dir a perf record of its event loop's thread instead.
import { spawn, type ChildProcess } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { loadavg } from 'node:os'
import { isMainThread, parentPort, Worker, workerData } from 'node:worker_threads'
import { io as ioc, type Socket } from 'socket.io-client'

const MEMBERS = (process.env.QOX_BENCH_MEMBERS ?? '50,200').split(',').map(Number)
const MESSAGES = Number(process.env.QOX_BENCH_MESSAGES ?? 300)
const RUNS = Math.max(1, Number(process.env.QOX_BENCH_RUNS ?? 3))
const WINDOW = 8 // sends in flight at once

type Kind = 'chat' | 'bare' | 'bare-turns'
interface Figures {
  perSecond: number
  p50: number
  p99: number
  /** server process CPU (user + system) per message, ms */
  serverCpu: number
  /** the part of it in user space (our code, Socket.IO, V8) */
  serverUser: number
  /** the part of it on the event loop's thread (the rest: threads beside it, such as the store's) */
  serverMain: number
  /** size of one "message:new" as received, bytes of JSON */
  payload: number
  /** the server's write system calls per message and member, to its sockets and its files alike (the database's log) */
  writes: number
  /** events of any kind a member received per message sent */
  eventsPerMessage: number
}

/** Write system calls a process has made so far. */
const writesOf = (pid: number) => Number(/syscw: (\d+)/.exec(readFileSync(`/proc/${pid}/io`, 'utf8'))![1])

/** CPU time a process has used so far in user space and in the kernel, in ms, from /proc. */
function cpuMsOf(pid: number, thread = false): { user: number; system: number } {
  const stat = readFileSync(thread ? `/proc/${pid}/task/${pid}/stat` : `/proc/${pid}/stat`, 'utf8')
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return { user: (Number(f[11]) * 1000) / 100, system: (Number(f[12]) * 1000) / 100 }
}

function startServer(kind: Kind, members: number): Promise<{ child: ChildProcess; origin: string; tokens: string[]; sender: number; channelId: string }> {
  const roomy = '1000000/1000000'
  const env = { ...process.env, QOX_ABUSE_LIMITS: `sendPerSocket=${roomy},sendPerAccount=${roomy},registerPerAddress=${roomy}` }
  // perf names JavaScript functions from the map V8 writes
  const child = spawn(process.execPath, [...(process.env.QOX_BENCH_PERF ? ['--perf-basic-prof-only-functions'] : []), '--import', 'tsx', new URL('./serve.ts', import.meta.url).pathname, kind, String(members)], { stdio: ['pipe', 'pipe', 'inherit'], env })
  return new Promise((resolve, reject) => {
    let out = ''
    child.stdout!.on('data', (d) => {
      out += d
      const line = out.split('\n').find((l) => l.startsWith('{'))
      if (line) resolve({ child, ...JSON.parse(line) })
    })
    child.once('exit', (code) => reject(new Error(`${kind} server exited (${code})`)))
  })
}

const quantile = (sorted: number[], q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]
const median = (xs: number[]) => quantile([...xs].sort((a, b) => a - b), 0.5)

const RECEIVERS = Math.max(1, Number(process.env.QOX_BENCH_RECEIVERS ?? 4))
const numberOf = (content: string) => Number(/номер (\d+) /.exec(content)?.[1] ?? -1)

/** Receiving members spread over worker threads, so the clients are not what limits the figures. */
async function receiverThread(): Promise<void> {
  const { origin, tokens, channelId, messages } = workerData as { origin: string; tokens: string[]; channelId: string; messages: number }
  const sockets: Socket[] = []
  // arrival time (ms since the time origin shared by all threads) of each message at each socket
  const arrivals = new Float64Array(messages * tokens.length)
  let got = 0
  let events = 0
  let payload = 0
  for (const [i, token] of tokens.entries()) {
    const s = ioc(origin, { auth: { token }, transports: ['websocket'], reconnection: false })
    sockets.push(s)
    await new Promise<void>((resolve, reject) => {
      s.once('connect', () => resolve())
      s.once('connect_error', reject)
    })
    const r = await s.timeout(5000).emitWithAck('channel:join', { channelId })
    if (!r?.ok) throw new Error(`join refused: ${JSON.stringify(r)}`)
    s.onAny(() => void events++)
    s.on('message:new', (m: { content?: string }) => {
      const n = numberOf(m.content ?? '')
      if (n < 0 || n >= messages) return
      arrivals[n * tokens.length + i] = performance.timeOrigin + performance.now()
      if (!payload) payload = Buffer.byteLength(JSON.stringify(m))
      if (++got === messages * tokens.length) parentPort!.postMessage({ done: true, arrivals, events, payload })
    })
  }
  parentPort!.postMessage({ ready: true })
  parentPort!.once('message', () => {
    for (const s of sockets) s.disconnect()
    process.exit(0)
  })
}

async function run(kind: Kind, members: number): Promise<Figures> {
  const srv = await startServer(kind, members)
  const workers: Worker[] = []
  let sender: Socket | null = null
  try {
    // the sender is a member too; it receives in its own thread like the others
    const share = Math.ceil(srv.tokens.length / RECEIVERS)
    const results: Promise<{ arrivals: Float64Array; events: number; payload: number; tokens: number }>[] = []
    for (let at = 0; at < srv.tokens.length; at += share) {
      const tokens = srv.tokens.slice(at, at + share)
      // a worker does not inherit the TypeScript loader: it registers it, then loads this file
      const boot = `import('tsx/esm/api').then((api) => { api.register(); return import(${JSON.stringify(import.meta.url)}) })`
      const w = new Worker(boot, { eval: true, workerData: { origin: srv.origin, tokens, channelId: srv.channelId, messages: MESSAGES } })
      workers.push(w)
      await new Promise<void>((resolve, reject) => {
        w.once('error', reject)
        w.once('message', () => resolve())
      })
      results.push(new Promise((resolve, reject) => {
        w.once('error', reject)
        w.on('message', (m) => m.done && resolve({ ...m, tokens: tokens.length }))
      }))
    }
    sender = ioc(srv.origin, { auth: { token: srv.tokens[srv.sender] }, transports: ['websocket'], reconnection: false })
    await new Promise<void>((resolve, reject) => {
      sender!.once('connect', () => resolve())
      sender!.once('connect_error', reject)
    })
    const sentAt = new Float64Array(MESSAGES)
    const profiled = process.env.QOX_BENCH_PROFILE || process.env.QOX_BENCH_PERF ? new Promise((r) => srv.child.stdout!.on('data', (d) => String(d).includes('profiled') && r(null))) : null
    if (profiled) {
      const started = new Promise((r) => srv.child.stdout!.on('data', (d) => String(d).includes('started') && r(null)))
      srv.child.stdin!.write('start\n')
      await started
    }
    const cpu0 = cpuMsOf(srv.child.pid!)
    const main0 = cpuMsOf(srv.child.pid!, true)
    const w0 = writesOf(srv.child.pid!)
    const t0 = performance.now()
    const inflight = new Set<Promise<unknown>>()
    for (let next = 0; next < MESSAGES; next++) {
      // of one length on every side (the new message carries it)
      const nonce = `send-${members}-${next}`
      const content = `сообщение номер ${next} для нагрузки`
      sentAt[next] = performance.timeOrigin + performance.now()
      const p = sender.timeout(30000).emitWithAck('message:send', { channelId: srv.channelId, content, nonce }).then((r: { ok?: boolean; error?: string }) => {
        if (!r?.ok) throw new Error(`send refused: ${r?.error}`)
      })
      const tracked = p.finally(() => inflight.delete(tracked))
      inflight.add(tracked)
      if (inflight.size >= WINDOW) await Promise.race(inflight)
    }
    const got = await Promise.all(results)
    const elapsed = (performance.now() - t0) / 1000
    await Promise.all(inflight)
    const cpu1 = cpuMsOf(srv.child.pid!)
    const main1 = cpuMsOf(srv.child.pid!, true)
    const serverMain = (main1.user + main1.system - main0.user - main0.system) / MESSAGES
    const serverCpu = (cpu1.user + cpu1.system - cpu0.user - cpu0.system) / MESSAGES
    const serverUser = (cpu1.user - cpu0.user) / MESSAGES
    const writes = (writesOf(srv.child.pid!) - w0) / MESSAGES / srv.tokens.length
    if (profiled) {
      srv.child.stdin!.write('stop\n')
      await profiled
    }
    const latencies: number[] = []
    for (const g of got) for (let n = 0; n < MESSAGES; n++) for (let i = 0; i < g.tokens; i++) latencies.push(g.arrivals[n * g.tokens + i] - sentAt[n])
    latencies.sort((a, b) => a - b)
    const events = got.reduce((a, g) => a + g.events, 0)
    return { perSecond: MESSAGES / elapsed, p50: quantile(latencies, 0.5), p99: quantile(latencies, 0.99), serverCpu, serverUser, serverMain, writes, payload: got[0].payload, eventsPerMessage: events / srv.tokens.length / MESSAGES }
  } finally {
    sender?.disconnect()
    for (const w of workers) w.postMessage('stop')
    await Promise.all(workers.map((w) => new Promise((r) => w.once('exit', r))))
    srv.child.kill('SIGTERM')
    await new Promise((r) => (srv.child.exitCode === null ? srv.child.once('exit', r) : r(null)))
  }
}

const load = () => loadavg().map((x) => x.toFixed(1)).join(' ')
const fmt = (f: Figures) =>
  `${f.perSecond.toFixed(0)} messages/s to all, latency p50 ${f.p50.toFixed(1)} ms, p99 ${f.p99.toFixed(1)} ms, server CPU ${f.serverCpu.toFixed(2)} ms/message (${f.serverUser.toFixed(2)} in user space, ${f.serverMain.toFixed(2)} on the event loop's thread), ${f.writes.toFixed(2)} writes per member (sockets and files)` +
  ` (message:new ${f.payload} B, ${f.eventsPerMessage.toFixed(2)} events per member per message)`
const medianOf = (fs: Figures[]): Figures => ({
  perSecond: median(fs.map((f) => f.perSecond)),
  p50: median(fs.map((f) => f.p50)),
  p99: median(fs.map((f) => f.p99)),
  serverCpu: median(fs.map((f) => f.serverCpu)),
  serverUser: median(fs.map((f) => f.serverUser)),
  serverMain: median(fs.map((f) => f.serverMain)),
  writes: median(fs.map((f) => f.writes)),
  payload: median(fs.map((f) => f.payload)),
  eventsPerMessage: median(fs.map((f) => f.eventsPerMessage)),
})

if (!isMainThread) await receiverThread()
else {
for (const members of MEMBERS) {
  const loadBefore = load()
  const got: Record<Kind, Figures[]> = { chat: [], bare: [], 'bare-turns': [] }
  for (let i = 0; i < RUNS; i++) {
    const order: Kind[] = i % 2 ? ['bare', 'bare-turns', 'chat'] : ['chat', 'bare', 'bare-turns']
    for (const kind of order) got[kind].push(await run(kind, members))
  }
  const chat = medianOf(got.chat)
  const bare = medianOf(got.bare)
  const turns = medianOf(got['bare-turns'])
  console.log(`chat server, ${members} members (median of ${RUNS}): ${fmt(chat)}`)
  console.log(`bare Socket.IO, ${members} members (median of ${RUNS}): ${fmt(bare)}`)
  console.log(`bare Socket.IO writing each turn at once, ${members} members (median of ${RUNS}): ${fmt(turns)}`)
  const runs = (other: Kind) => got.chat.map((c, i) => (c.perSecond / got[other][i].perSecond).toFixed(2)).join(' ')
  for (const [name, other, f] of [['bare', 'bare', bare], ['bare writing each turn at once', 'bare-turns', turns]] as const) {
    console.log(
      `chat / ${name} at ${members} members: ${(chat.perSecond / f.perSecond).toFixed(2)}× messages/s (runs ${runs(other)}),` +
        ` ${(f.serverCpu / chat.serverCpu).toFixed(2)}× CPU per message (user space ${(f.serverUser / chat.serverUser).toFixed(2)}×, event loop ${(f.serverMain / chat.serverMain).toFixed(2)}×)`,
    )
  }
  console.log(`load average at ${members} members: ${loadBefore} → ${load()}`)
}
process.exit(0)
}
