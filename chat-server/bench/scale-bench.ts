// Benchmark: several chat-server processes behind HAProxy on one PostgreSQL and one Redis (started here, private
// ports and folders), and one process on SQLite: QOX_BENCH_SOCKETS members (default 2,000) over
// QOX_BENCH_SERVERS servers (default 20), each connected through the balancer and looking at their
// server's text channel; one member of each server sends. Per set-up: the message rate at saturation
// (each sender keeps QOX_BENCH_WINDOW sends in flight for QOX_BENCH_SECONDS), and below the knee (half the
// one-process rate offered evenly) the send's answer time and the delivery time to every member, p50/p99;
// then the scale-out ratio against one process on PostgreSQL. Figures only: it fails when it cannot run.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomBytes, randomUUID } from 'node:crypto'
import { isMainThread, parentPort, Worker, workerData } from 'node:worker_threads'
import { io as ioc, type Socket } from 'socket.io-client'
import { missing, startBalancer, startChatProcess, startPostgres, startRedis, type ChatProcess, type Service } from '../test-services.ts'
import { openStore, type Store } from '../store.ts'
import { openPostgresStore } from '../store-postgres.ts'
import { hashPassword, tokenKey } from '../state.ts'
import { restCaller } from '../test-support.ts'

const SOCKETS = Number(process.env.QOX_BENCH_SOCKETS ?? 2000)
const SERVERS = Number(process.env.QOX_BENCH_SERVERS ?? 20)
const SECONDS = Number(process.env.QOX_BENCH_SECONDS ?? 10)
const WINDOW = Number(process.env.QOX_BENCH_WINDOW ?? 4)
const PROCESSES = (process.env.QOX_BENCH_PROCESSES ?? '1,2,4').split(',').map(Number)
const RECEIVERS = Math.max(1, Number(process.env.QOX_BENCH_RECEIVERS ?? 4))
const ROOMY = '1000000/1000000'
const LIMITS = ['sendPerSocket', 'sendPerAccount', 'eventsPerSocket', 'eventsPerAccount', 'serverCreatePerAccount', 'sharedChangesPerAccount', 'registerPerAddress'].map((n) => `${n}=${ROOMY}`).join(',')

const quantile = (sorted: number[], q: number) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN)
const ms = (x: number) => `${x.toFixed(1)} ms`
const load = () => loadavg().map((x) => x.toFixed(1)).join(' ')

/** Members in a worker thread: each joins its channel and notes how long each message took to reach it. */
async function receiverThread(): Promise<void> {
  const { origin, members } = workerData as { origin: string; members: { token: string; channelId: string }[] }
  const sockets: Socket[] = []
  let delays: number[] = []
  for (let at = 0; at < members.length; at += 50) {
    await Promise.all(members.slice(at, at + 50).map(async ({ token, channelId }) => {
      const s = ioc(origin, { auth: { token }, transports: ['websocket'], reconnection: false })
      sockets.push(s)
      await new Promise<void>((resolve, reject) => {
        s.once('presence:ready', () => resolve())
        s.once('connect_error', reject)
      })
      const r = await s.timeout(60_000).emitWithAck('channel:join', { channelId })
      if (!r?.ok) throw new Error(`channel:join refused: ${JSON.stringify(r)}`)
      s.on('message:new', (m: { content?: string }) => {
        const sent = Number(/^bench (\d+) /.exec(m.content ?? '')?.[1])
        if (sent) delays.push(Date.now() - sent)
      })
    }))
  }
  parentPort!.postMessage({ ready: true })
  parentPort!.on('message', (m: string) => {
    if (m === 'count') parentPort!.postMessage({ count: delays.length })
    else if (m === 'take') {
      parentPort!.postMessage({ delays })
      delays = []
    } else {
      for (const s of sockets) s.disconnect()
      process.exit(0)
    }
  })
}

interface Member { id: string; token: string }

/** Accounts with a session each, written straight into the store (one password hash for all). */
async function makeAccounts(store: Store, n: number): Promise<Member[]> {
  const hash = await hashPassword('bench-password')
  const now = new Date().toISOString()
  const out: Member[] = Array.from({ length: n }, () => ({ id: randomUUID(), token: randomBytes(32).toString('base64url') }))
  await store.write(async (t) => {
    for (const [i, m] of out.entries()) {
      const name = `scale${i}`
      await t.users.insert({ id: m.id, username: name, username_key: name, email: `${name}@x.test`, email_key: `${name}@x.test`, password_hash: hash, display_name: null, avatar_url: null, avatar_name: null, accent_color: null, bio: null, created_at: now, public_id: String(20_000_000 + i) })
      await t.users.addSession(tokenKey(m.token), m.id)
    }
  })
  return out
}

interface Layout { senders: { token: string; channelId: string }[]; receivers: { token: string; channelId: string }[] }

/** SERVERS servers, each owned by its sender, the other members joined through the API. */
async function makeServers(origin: string, members: Member[]): Promise<Layout> {
  const call = restCaller(() => origin)
  const per = Math.ceil(members.length / SERVERS)
  const layout: Layout = { senders: [], receivers: [] }
  for (let s = 0; s < SERVERS; s++) {
    const group = members.slice(s * per, (s + 1) * per)
    if (!group.length) break
    const made = await call('POST', '/servers', { name: `Нагрузка ${s}` }, group[0].token)
    if (made.status !== 200) throw new Error(`server not made: ${made.status} ${made.text}`)
    const channelId = made.body.server.channels.find((c: { type: string }) => c.type === 'TEXT').id
    for (let at = 1; at < group.length; at += 25) {
      await Promise.all(group.slice(at, at + 25).map(async (m) => {
        const r = await call('POST', '/servers/join', { name: `Нагрузка ${s}`, key: made.body.joinKey }, m.token)
        if (r.status !== 200) throw new Error(`join refused: ${r.status} ${r.text}`)
      }))
    }
    layout.senders.push({ token: group[0].token, channelId })
    for (const m of group.slice(1)) layout.receivers.push({ token: m.token, channelId })
  }
  return layout
}

/** CPU time a process has used so far (user + system), ms. */
function cpuMsOf(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return ((Number(f[11]) + Number(f[12])) * 1000) / 100
}

interface Run { rate: number; ackP50: number; ackP99: number; deliveredP50: number; deliveredP99: number; delivered: number; expected: number }

/** One set-up: the members connected through `origin`; saturation, then `offered` messages/s (or half the saturation rate). */
async function measure(origin: string, layout: Layout, offered: number | null, pids: number[]): Promise<{ saturated: Run; below: Run; offered: number; busy: number[]; clients: number }> {
  const share = Math.ceil(layout.receivers.length / RECEIVERS)
  const workers: Worker[] = []
  const senders: { socket: Socket; channelId: string }[] = []
  const ask = <T>(w: Worker, m: string, key: string) => new Promise<T>((resolve) => {
    const on = (r: Record<string, unknown>) => {
      if (key in r) {
        w.off('message', on)
        resolve(r[key] as T)
      }
    }
    w.on('message', on)
    w.postMessage(m)
  })
  try {
    for (let at = 0; at < layout.receivers.length; at += share) {
      const boot = `import('tsx/esm/api').then((api) => { api.register(); return import(${JSON.stringify(import.meta.url)}) })`
      const w = new Worker(boot, { eval: true, workerData: { origin, members: layout.receivers.slice(at, at + share) } })
      workers.push(w)
    }
    await Promise.all(workers.map((w) => new Promise<void>((resolve, reject) => {
      w.once('error', reject)
      w.once('message', () => resolve())
    })))
    for (const s of layout.senders) {
      const socket = ioc(origin, { auth: { token: s.token }, transports: ['websocket'], reconnection: false })
      await new Promise<void>((resolve, reject) => {
        socket.once('presence:ready', () => resolve())
        socket.once('connect_error', reject)
      })
      senders.push({ socket, channelId: s.channelId })
    }
    const perMessage = layout.receivers.length / layout.senders.length
    let seq = 0
    const send = async (s: { socket: Socket; channelId: string }, acks: number[]) => {
      const t0 = performance.now()
      const r = await s.socket.timeout(60_000).emitWithAck('message:send', { channelId: s.channelId, content: `bench ${Date.now()} ${seq++}` })
      if (!r?.ok) throw new Error(`send refused: ${r?.error}`)
      acks.push(performance.now() - t0)
    }
    /** Waits until every member has what was sent (or nothing more arrives for 10 s), then takes the delays. */
    const drain = async (sent: number): Promise<{ delays: number[]; expected: number }> => {
      const expected = Math.round(sent * perMessage)
      let last = -1
      let still = 0
      for (;;) {
        const n = (await Promise.all(workers.map((w) => ask<number>(w, 'count', 'count')))).reduce((a, b) => a + b, 0)
        if (n >= expected) break
        still = n === last ? still + 1 : 0
        if (still >= 50) break
        last = n
        await new Promise((r) => setTimeout(r, 200))
      }
      const delays = (await Promise.all(workers.map((w) => ask<number[]>(w, 'take', 'delays')))).flat().sort((a, b) => a - b)
      return { delays, expected }
    }
    const figures = (acks: number[], got: { delays: number[]; expected: number }, rate: number): Run => {
      acks.sort((a, b) => a - b)
      return { rate, ackP50: quantile(acks, 0.5), ackP99: quantile(acks, 0.99), deliveredP50: quantile(got.delays, 0.5), deliveredP99: quantile(got.delays, 0.99), delivered: got.delays.length, expected: got.expected }
    }
    // warm-up: a few messages each
    const warm: number[] = []
    for (let i = 0; i < 3; i++) await Promise.all(senders.map((s) => send(s, warm)))
    await drain(warm.length)
    // saturation: every sender keeps WINDOW sends in flight
    const acks: number[] = []
    const cpu0 = pids.map(cpuMsOf)
    const own0 = process.cpuUsage()
    const t0 = performance.now()
    const end = t0 + SECONDS * 1000
    await Promise.all(senders.flatMap((s) => Array.from({ length: WINDOW }, async () => {
      while (performance.now() < end) await send(s, acks)
    })))
    const spent = performance.now() - t0
    const rate = acks.length / (spent / 1000)
    // how busy each chat process and the clients (this process, all its threads) were at saturation, in cores
    const busy = pids.map((pid, i) => (cpuMsOf(pid) - cpu0[i]) / spent)
    const own = process.cpuUsage(own0)
    const clients = (own.user + own.system) / 1000 / spent
    const saturated = figures(acks, await drain(acks.length), rate)
    // below the knee: sends at even times, whether or not the earlier ones are answered
    const target = offered ?? rate / 2
    const gap = (1000 * senders.length) / target
    const below: number[] = []
    const pending: Promise<void>[] = []
    const b0 = performance.now()
    await Promise.all(senders.map(async (s, i) => {
      let next = b0 + (gap * i) / senders.length
      while (next < b0 + SECONDS * 1000) {
        const wait = next - performance.now()
        if (wait > 0) await new Promise((r) => setTimeout(r, wait))
        pending.push(send(s, below))
        next += gap
      }
    }))
    await Promise.all(pending)
    const belowRun = figures(below, await drain(below.length), below.length / SECONDS)
    return { saturated, below: belowRun, offered: target, busy, clients }
  } finally {
    for (const s of senders) s.socket.disconnect()
    for (const w of workers) w.postMessage('stop')
    await Promise.all(workers.map((w) => new Promise((r) => w.once('exit', r))))
  }
}

async function stopAll(procs: ChatProcess[]): Promise<void> {
  for (const p of procs) p.child.kill('SIGTERM')
  await Promise.all(procs.map((p) => new Promise((r) => (p.child.exitCode !== null || p.child.signalCode !== null ? r(null) : p.child.once('exit', r)))))
}

const line = (what: string, r: { saturated: Run; below: Run; offered: number; busy: number[]; clients: number }) =>
  `${what}: ${r.saturated.rate.toFixed(0)} messages/s at saturation (answer p50 ${ms(r.saturated.ackP50)}, p99 ${ms(r.saturated.ackP99)}; delivery p99 ${ms(r.saturated.deliveredP99)}, ${r.saturated.delivered}/${r.saturated.expected} delivered;` +
  ` cores busy: ${r.busy.map((b) => b.toFixed(2)).join(' + ')} in the chat process${r.busy.length > 1 ? 'es' : ''}, ${r.clients.toFixed(2)} in the clients);` +
  ` at ${r.offered.toFixed(0)}/s offered: ${r.below.rate.toFixed(0)}/s, answer p50 ${ms(r.below.ackP50)}, p99 ${ms(r.below.ackP99)}, delivery p50 ${ms(r.below.deliveredP50)}, p99 ${ms(r.below.deliveredP99)} (${r.below.delivered}/${r.below.expected} delivered)`

async function main(): Promise<void> {
  const absent = missing('postgres') ?? missing('redis') ?? missing('haproxy')
  if (absent) throw new Error(absent)
  console.log(`${SOCKETS} members over ${SERVERS} servers, one sender each; ${SECONDS} s per phase, ${WINDOW} sends in flight per sender at saturation; load average ${load()}`)
  const services: Service[] = []
  const dirs: string[] = []
  const results = new Map<number, Awaited<ReturnType<typeof measure>>>()
  try {
    // one process on SQLite
    {
      const dir = mkdtempSync(join(tmpdir(), 'qox-scale-sqlite-'))
      dirs.push(dir)
      const store = openStore({ dir })
      const members = await makeAccounts(store, SOCKETS)
      await store.close()
      const proc = await startChatProcess({ QOX_ABUSE_LIMITS: LIMITS }, dir)
      try {
        const layout = await makeServers(proc.origin, members)
        console.log(line('1 process on SQLite', await measure(proc.origin, layout, null, [proc.child.pid!])))
      } finally {
        await stopAll([proc])
      }
    }
    const [pg, redis] = await Promise.all([startPostgres(), startRedis()])
    services.push(pg, redis)
    const files = mkdtempSync(join(tmpdir(), 'qox-scale-files-'))
    dirs.push(files)
    const store = await openPostgresStore({ url: pg.url, dir: files })
    const members = await makeAccounts(store, SOCKETS)
    await store.close()
    let layout: Layout | null = null
    for (const n of PROCESSES) {
      const env = { QOX_ABUSE_LIMITS: LIMITS, QOX_CHAT_DATABASE_URL: pg.url, QOX_CHAT_REDIS_URL: redis.url }
      const procs = await Promise.all(Array.from({ length: n }, () => startChatProcess(env, files)))
      const lb = await startBalancer(procs.map((p) => p.origin))
      try {
        layout ??= await makeServers(lb.url, members)
        // below the knee: half of what one process takes, whatever the number of processes
        const r = await measure(lb.url, layout, results.get(1) ? results.get(1)!.saturated.rate / 2 : null, procs.map((p) => p.child.pid!))
        results.set(n, r)
        console.log(line(`${n} process${n > 1 ? 'es' : ''} on PostgreSQL and Redis behind HAProxy`, r))
      } finally {
        await stopAll(procs)
        await lb.stop()
      }
    }
    const one = results.get(1)?.saturated.rate
    if (one) {
      for (const [n, r] of results) {
        if (n === 1) continue
        const ratio = r.saturated.rate / one
        const goal = n === 2 ? 1.7 : n === 4 ? 3 : null
        console.log(`scale-out with ${n} processes: ${ratio.toFixed(2)}× one process's messages/s${goal ? ` (goal ≥ ${goal}×: ${ratio >= goal ? 'met' : 'missed'})` : ''}`)
      }
      for (const [n, r] of results) console.log(`delivery p99 below the knee with ${n}: ${ms(r.below.deliveredP99)} (goal ≤ 200 ms: ${r.below.deliveredP99 <= 200 ? 'met' : 'missed'})`)
    }
    console.log(`load average at the end ${load()}`)
  } finally {
    await Promise.all(services.map((s) => s.stop()))
    for (const d of dirs) rmSync(d, { recursive: true, force: true })
  }
}

if (!isMainThread) await receiverThread()
else {
  await main()
  process.exit(0)
}
