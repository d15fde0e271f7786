// Benchmark (not a module of the server): chat server storage: data folders of 10k, 1M and 3M messages and one of a server with 50k
// members and 100k log entries, made straight in the database (store-data.ts). For each: start to
// /health, memory after start and after the run, the first page of history (p50/p99), 1,000 messages
// paged back, search (a first and a later page, an absent word) and sends (p50/p99); for the large
// server a ban, a role change and a new channel (time, bytes the process wrote, worst event-loop
// delay). Prints figures and how they stand beside the goals; exits non-zero when a step fails.
// QOX_BENCH_SIZES picks the message counts (e.g. "10000,1000000").
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { io as ioc } from 'socket.io-client'
import { makeFolder, type Made } from './store-data.ts'

const SIZES = (process.env.QOX_BENCH_SIZES ?? '10000,1000000,3000000').split(',').filter(Boolean).map(Number)
const ROOMY = '100000/100000'
const LIMITS = `sendPerSocket=${ROOMY},sendPerAccount=${ROOMY},typingPerSocket=${ROOMY},typingPerAccount=${ROOMY},registerPerAddress=${ROOMY}`

const quantile = (xs: number[], q: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))]
const ms = (x: number) => `${x.toFixed(1)} ms`
const mb = (bytes: number) => `${(bytes / 1048576).toFixed(0)} MB`
const rssOf = (pid: number) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))![1]) * 1024
const wcharOf = (pid: number) => Number(/wchar: (\d+)/.exec(readFileSync(`/proc/${pid}/io`, 'utf8'))![1])
const load = () => loadavg().map((x) => x.toFixed(1)).join(' ')
const goals: string[] = []
const goal = (what: string, value: number, bound: number, unit: string) => goals.push(`${value <= bound ? 'met   ' : 'MISSED'} ${what}: ${value.toFixed(unit === '×' ? 2 : 1)}${unit} (goal ≤ ${bound}${unit})`)

interface Running { child: ChildProcess; origin: string; startMs: number; lines: AsyncIterator<string> }

async function start(dir: string): Promise<Running> {
  const t0 = performance.now()
  const child = spawn(process.execPath, ['--import', 'tsx', new URL('./store-serve.ts', import.meta.url).pathname, dir], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, QOX_ABUSE_LIMITS: LIMITS },
  })
  const lines = createInterface({ input: child.stdout! })[Symbol.asyncIterator]()
  const exited = new Promise<never>((_, reject) => child.once('exit', (code) => reject(new Error(`the server exited (${code})`))))
  const first = await Promise.race([lines.next(), exited])
  const { origin } = JSON.parse(first.value)
  for (;;) {
    const ok = await fetch(`${origin}/health`).then((r) => r.ok, () => false)
    if (ok) break
    await new Promise((r) => setTimeout(r, 5))
  }
  return { child, origin, startMs: performance.now() - t0, lines }
}
async function stop(r: Running) {
  r.child.kill('SIGTERM')
  if (r.child.exitCode === null) await new Promise((res) => r.child.once('exit', res))
}
async function lagOf(r: Running): Promise<number> {
  r.child.stdin!.write('lag\n')
  const line = await r.lines.next()
  return JSON.parse(line.value).lagMs
}

async function timed<T>(f: () => Promise<T>): Promise<[number, T]> {
  const t = performance.now()
  const out = await f()
  return [performance.now() - t, out]
}
function caller(origin: string) {
  return async (method: string, path: string, token: string, body?: unknown) => {
    const r = await fetch(origin + path, { method, headers: { Authorization: `Bearer ${token}`, ...(body ? { 'Content-Type': 'application/json' } : {}) }, body: body ? JSON.stringify(body) : undefined })
    const text = await r.text()
    if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${text}`)
    return text ? JSON.parse(text) : null
  }
}

async function emptyStart(): Promise<number> {
  const times: number[] = []
  for (let i = 0; i < 3; i++) {
    const dir = mkdtempSync(join(tmpdir(), 'qox-store-bench-'))
    try {
      const r = await start(dir)
      times.push(r.startMs)
      if (i === 2) console.log(`empty folder: start to /health ${ms(quantile(times, 0.5))} (median of 3), RSS after start ${mb(rssOf(r.child.pid!))}`)
      await stop(r)
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
  }
  return quantile(times, 0.5)
}

async function messagesRun(size: number, emptyMs: number) {
  const dir = mkdtempSync(join(tmpdir(), 'qox-store-bench-'))
  try {
    const [genMs, made] = await timed(() => makeFolder(dir, { messages: size, members: 50, audit: 100 }))
    const r = await start(dir)
    try {
      const rssStart = rssOf(r.child.pid!)
      const call = caller(r.origin)
      const ch = `/channels/${made.channelId}/messages`
      const first: number[] = []
      for (let i = 0; i < 200; i++) first.push((await timed(() => call('GET', ch, made.ownerToken)))[0])
      // 1,000 messages back from the newest, a page of 50 at a time
      const [backMs] = await timed(async () => {
        let cursor: string | null = null
        for (let n = 0; n < 20; n++) {
          const page: any = await call('GET', `${ch}?limit=50${cursor ? `&before=${cursor}` : ''}`, made.ownerToken)
          cursor = page.nextCursor
          if (!cursor) throw new Error('history ended early')
        }
      })
      const search = (q: string, before?: string) => call('GET', `${ch}/search?q=${encodeURIComponent(q)}${before ? `&before=${before}` : ''}`, made.ownerToken)
      const [searchFirst, hits] = await timed(() => search('частое'))
      if (hits.messages.length !== 50 || !hits.nextCursor) throw new Error(`search found ${hits.messages.length}`)
      const [searchLater] = await timed(() => search('частое', hits.nextCursor))
      const [searchAbsent, none] = await timed(() => search('отсутствующееслово'))
      if (none.messages.length) throw new Error('an absent word was found')
      const s = ioc(r.origin, { auth: { token: made.senderToken }, transports: ['websocket'], reconnection: false })
      await new Promise<void>((res, rej) => {
        s.once('presence:ready', () => res())
        s.once('connect_error', rej)
      })
      const sends: number[] = []
      for (let i = 0; i < 200; i++) {
        const [t, a] = await timed(() => s.timeout(30000).emitWithAck('message:send', { channelId: made.channelId, content: `замер ${i} частое` }))
        if (!a.ok) throw new Error(`send refused: ${a.error}`)
        sends.push(t)
      }
      s.close()
      const rssAfter = rssOf(r.child.pid!)
      const label = size >= 1e6 ? `${size / 1e6}M` : `${size / 1e3}k`
      console.log(`${label} messages (made in ${(genMs / 1000).toFixed(1)} s): start to /health ${ms(r.startMs)} (${(r.startMs / emptyMs).toFixed(2)}× empty), RSS ${mb(rssStart)} after start, ${mb(rssAfter)} after the run`)
      console.log(`  first page p50 ${ms(quantile(first, 0.5))} p99 ${ms(quantile(first, 0.99))}; 1,000 messages paged back ${ms(backMs)}; search first page ${ms(searchFirst)}, later page ${ms(searchLater)}, absent word ${ms(searchAbsent)}; send p50 ${ms(quantile(sends, 0.5))} p99 ${ms(quantile(sends, 0.99))}`)
      if (size >= 3e6) {
        goal('3M: start beside an empty folder', r.startMs / emptyMs, 1.25, '×')
        goal('3M: RSS after the run', rssAfter / 1048576, 300, ' MB')
        goal('3M: first page p99', quantile(first, 0.99), 20, ' ms')
        goal('3M: 1,000 messages back', backMs, 200, ' ms')
        goal('3M: search, worst of first/later/absent', Math.max(searchFirst, searchLater, searchAbsent), 300, ' ms')
      }
    } finally {
      await stop(r)
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

async function membersRun(emptyMs: number) {
  const dir = mkdtempSync(join(tmpdir(), 'qox-store-bench-'))
  try {
    const [genMs, made] = await timed(() => makeFolder(dir, { messages: 10_000, members: 50_000, audit: 100_000 }))
    const r = await start(dir)
    try {
      const call = caller(r.origin)
      const server = `/servers/${made.serverId}`
      const rssStart = rssOf(r.child.pid!)
      console.log(`50k members, 100k log entries (made in ${(genMs / 1000).toFixed(1)} s): start to /health ${ms(r.startMs)} (${(r.startMs / emptyMs).toFixed(2)}× empty), RSS ${mb(rssStart)} after start`)
      const ops: [string, () => Promise<unknown>][] = [
        ['ban', () => call('POST', `${server}/bans/${made.targetIds[0]}`, made.ownerToken, { reason: 'замер' })],
        ['role change', () => call('PATCH', `${server}/members/${made.targetIds[1]}`, made.ownerToken, { roleId: made.adminRoleId })],
        ['new channel', () => call('POST', `${server}/channels`, made.ownerToken, { name: 'замер', type: 'TEXT' })],
      ]
      for (const [name, op] of ops) {
        await lagOf(r)
        const w0 = wcharOf(r.child.pid!)
        const [t] = await timed(op)
        const written = wcharOf(r.child.pid!) - w0
        const lag = await lagOf(r)
        console.log(`  ${name}: ${ms(t)}, ${(written / 1024).toFixed(1)} KB written, worst event-loop delay ${ms(lag)}`)
        goal(`50k members: ${name} time`, t, 20, ' ms')
        goal(`50k members: ${name} bytes written`, written / 1024, 64, ' KB')
        goal(`50k members: ${name} event-loop delay`, lag, 20, ' ms')
      }
      const [auditMs] = await timed(() => call('GET', `${server}/audit`, made.ownerToken))
      const [membersMs, list] = await timed(() => call('GET', `${server}/members`, made.ownerToken))
      console.log(`  log page ${ms(auditMs)}; member list (${list.members.length}) ${ms(membersMs)}; RSS after the run ${mb(rssOf(r.child.pid!))}`)
    } finally {
      await stop(r)
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

console.log(`load average ${load()} (the machine may be shared: figures vary with it)`)
const emptyMs = await emptyStart()
for (const size of SIZES) await messagesRun(size, emptyMs)
await membersRun(emptyMs)
console.log(`load average ${load()}`)
for (const g of goals) console.log(g)
process.exit(0)
