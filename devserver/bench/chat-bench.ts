// Chat server benchmark: 50 and 200 connected members viewing one channel; one member sends, every
// member receives. Figures for the chat server beside a bare Socket.IO broadcast of the same clients:
// messages per second delivered to all, and latency from send to receipt (p50/p99 over all receipts).
import { spawn, type ChildProcess } from 'node:child_process'
import { io as ioc, type Socket } from 'socket.io-client'

const MEMBERS = (process.env.QOX_BENCH_MEMBERS ?? '50,200').split(',').map(Number)
const MESSAGES = Number(process.env.QOX_BENCH_MESSAGES ?? 300)
const WINDOW = 8 // sends in flight at once

interface Figures { perSecond: number; p50: number; p99: number }

function startServer(kind: 'chat' | 'bare', members: number): Promise<{ child: ChildProcess; origin: string; tokens: string[]; channelId: string }> {
  const child = spawn(process.execPath, ['--import', 'tsx', new URL('./serve.ts', import.meta.url).pathname, kind, String(members)], { stdio: ['ignore', 'pipe', 'inherit'] })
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

async function run(kind: 'chat' | 'bare', members: number): Promise<Figures> {
  const srv = await startServer(kind, members)
  const sockets: Socket[] = []
  try {
    for (const token of srv.tokens) {
      const s = ioc(srv.origin, { auth: { token }, transports: ['websocket'], reconnection: false })
      sockets.push(s)
      await new Promise<void>((resolve, reject) => {
        s.once('connect', () => resolve())
        s.once('connect_error', reject)
      })
      const r = await s.timeout(5000).emitWithAck('channel:join', { channelId: srv.channelId })
      if (!r?.ok) throw new Error(`join refused: ${JSON.stringify(r)}`)
    }
    const sentAt = new Map<string, number>()
    const latencies: number[] = []
    const remaining = new Map<string, number>()
    let allDone: () => void = () => {}
    const done = new Promise<void>((r) => (allDone = r))
    let finished = 0
    for (const s of sockets) {
      // matched by the text, which carries the send's number
      s.on('message:new', (m: { content?: string }) => {
        const key = m.content ?? ''
        const t = sentAt.get(key)
        if (t === undefined) return
        latencies.push(performance.now() - t)
        const left = (remaining.get(key) ?? 0) - 1
        remaining.set(key, left)
        if (left === 0 && ++finished === MESSAGES) allDone()
      })
    }
    const sender = sockets[0]
    const t0 = performance.now()
    let next = 0
    const inflight = new Set<Promise<unknown>>()
    while (next < MESSAGES) {
      const nonce = `${kind}-${members}-${next}`
      const content = `сообщение номер ${next} для нагрузки`
      remaining.set(content, sockets.length)
      sentAt.set(content, performance.now())
      const p = sender.timeout(30000).emitWithAck('message:send', { channelId: srv.channelId, content, nonce }).then((r: { ok?: boolean; error?: string }) => {
        if (!r?.ok) throw new Error(`send refused: ${r?.error}`)
      })
      next++
      const tracked = p.finally(() => inflight.delete(tracked))
      inflight.add(tracked)
      if (inflight.size >= WINDOW) await Promise.race(inflight)
    }
    await done
    const elapsed = (performance.now() - t0) / 1000
    await Promise.all(inflight)
    latencies.sort((a, b) => a - b)
    return { perSecond: MESSAGES / elapsed, p50: quantile(latencies, 0.5), p99: quantile(latencies, 0.99) }
  } finally {
    for (const s of sockets) s.disconnect()
    srv.child.kill('SIGTERM')
  }
}

const fmt = (f: Figures) => `${f.perSecond.toFixed(0)} messages/s to all, latency p50 ${f.p50.toFixed(1)} ms, p99 ${f.p99.toFixed(1)} ms`
for (const members of MEMBERS) {
  const chat = await run('chat', members)
  const bare = await run('bare', members)
  console.log(`chat server, ${members} members: ${fmt(chat)}`)
  console.log(`bare Socket.IO, ${members} members: ${fmt(bare)}`)
  console.log(`chat / bare at ${members} members: ${(chat.perSecond / bare.perSecond).toFixed(2)}×`)
}
process.exit(0)
