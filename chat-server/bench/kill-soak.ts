// Benchmark: processes killed under load: chat-server processes on one PostgreSQL and Redis behind HAProxy, members
// sending all the while as the client does (each send with its id, sent again with the same id until it is
// answered); one process after another is killed with SIGKILL and started again on its port. Afterwards
// every answered message must be in the channel's history once, under the id its answer gave, and no
// message twice. `runKillSoak` is the short version in the tests (a kill once every member has had new
// answers since the last one); run as a program it is the soak of `make bench`: a kill every
// QOX_SOAK_KILL_S seconds (default 60), QOX_SOAK_KILLS times (default 5), figures printed.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { io as ioc, type Socket } from 'socket.io-client'
import { freePort, missing, startBalancer, startChatProcess, startPostgres, startRedis, type ChatProcess } from '../test-services.ts'
import { restCaller } from '../test-support.ts'

const ROOMY = '1000000/1000000'
const LIMITS = ['sendPerSocket', 'sendPerAccount', 'eventsPerSocket', 'eventsPerAccount', 'serverCreatePerAccount', 'sharedChangesPerAccount', 'registerPerAddress'].map((n) => `${n}=${ROOMY}`).join(',')

export interface SoakOptions {
  processes: number
  members: number
  kills: number
  /** Before each kill: `{ wait: ms }` the time, or `{ answers: n }` until every member has n new answers. */
  pace: { wait: number } | { answers: number }
  log?: (line: string) => void
}

export interface SoakResult {
  answered: number
  /** Answered messages missing from the history, or there under another id. */
  lost: string[]
  /** Messages in the history more than once (by their text, which each send makes unique). */
  doubled: string[]
  /** Per kill: how long until every member received a message sent after it, ms. */
  receivingAgain: number[]
  resends: number
}

interface Member { token: string; name: string; socket: Socket; answers: number; sinceKill: number; firstAfter: number | null }

export async function runKillSoak(o: SoakOptions): Promise<SoakResult> {
  const absent = missing('postgres') ?? missing('redis') ?? missing('haproxy')
  if (absent) throw new Error(absent)
  const log = o.log ?? (() => {})
  const [pg, redis] = await Promise.all([startPostgres(), startRedis()])
  const files = mkdtempSync(join(tmpdir(), 'qox-soak-files-'))
  const env = { QOX_ABUSE_LIMITS: LIMITS, QOX_CHAT_DATABASE_URL: pg.url, QOX_CHAT_REDIS_URL: redis.url }
  const ports = await Promise.all(Array.from({ length: o.processes }, () => freePort()))
  const procs: ChatProcess[] = await Promise.all(ports.map((port) => startChatProcess(env, files, port)))
  const lb = await startBalancer(procs.map((p) => p.origin))
  const members: Member[] = []
  let stopping = false
  const senders: Promise<void>[] = []
  const answered = new Map<string, string>() // content -> id
  let resends = 0
  let killedAt = Infinity
  try {
    const call = restCaller(() => lb.url)
    const register = async (name: string) => {
      const r = await call('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })
      if (r.status !== 200) throw new Error(`register: ${r.status} ${r.text}`)
      return r.body.token as string
    }
    const owner = await register('soak0')
    const made = await call('POST', '/servers', { name: 'Под нагрузкой' }, owner)
    const channelId = made.body.server.channels.find((c: { type: string }) => c.type === 'TEXT').id as string
    for (let i = 0; i < o.members; i++) {
      const name = `soak${i + 1}`
      const token = await register(name)
      const joined = await call('POST', '/servers/join', { name: 'Под нагрузкой', key: made.body.joinKey }, token)
      if (joined.status !== 200) throw new Error(`join: ${joined.status} ${joined.text}`)
      // straight to a websocket through the balancer (no session to keep on one process); reconnects on its own
      const socket = ioc(lb.url, { auth: { token }, transports: ['websocket'], reconnectionDelay: 100, reconnectionDelayMax: 1000 })
      const m: Member = { token, name, socket, answers: 0, sinceKill: 0, firstAfter: null }
      socket.on('connect', () => void socket.timeout(10_000).emitWithAck('channel:join', { channelId }).catch(() => {}))
      socket.on('message:new', (msg: { content?: string }) => {
        const sent = Number(/ at (\d+)$/.exec(msg.content ?? '')?.[1])
        if (m.firstAfter === null && sent > killedAt) m.firstAfter = Date.now()
      })
      await new Promise<void>((resolve, reject) => {
        socket.once('presence:ready', () => resolve())
        socket.once('connect_error', reject)
      })
      members.push(m)
    }
    // each member sends one message after another; a send not answered is sent again with its id
    for (const m of members) {
      senders.push((async () => {
        for (let n = 0; !stopping; n++) {
          const nonce = `${m.name}-${n}`
          let content = ''
          for (let attempt = 0; ; attempt++) {
            if (!m.socket.connected) await new Promise((r) => m.socket.once('connect', r))
            if (attempt > 0) resends++
            // the text says when it left, so the receivers can tell a message sent after a kill
            if (!content) content = `${nonce} at ${Date.now()}`
            try {
              const r = await m.socket.timeout(5000).emitWithAck('message:send', { channelId, content, nonce })
              if (r?.ok) {
                answered.set(content, r.data.id)
                m.answers++
                m.sinceKill++
                break
              }
              if (!/Соединение|Внутренняя|Слишком/.test(r?.error ?? '')) throw new Error(`send refused: ${r?.error}`)
            } catch (e) {
              if (e instanceof Error && e.message.startsWith('send refused')) throw e
              // no answer in time (the process went away): sent again with the same id
            }
            if (stopping) return
          }
        }
      })())
    }
    const until = async (what: string, ok: () => boolean) => {
      for (let i = 0; !ok(); i++) {
        if (i > 1200) throw new Error(`never: ${what}`)
        await new Promise((r) => setTimeout(r, 50))
      }
    }
    const receivingAgain: number[] = []
    for (let k = 0; k < o.kills; k++) {
      const pace = o.pace
      if ('wait' in pace) await new Promise((r) => setTimeout(r, pace.wait))
      else await until(`${pace.answers} new answers for every member`, () => members.every((m) => m.sinceKill >= pace.answers))
      const i = k % procs.length
      for (const m of members) {
        m.sinceKill = 0
        m.firstAfter = null
      }
      killedAt = Date.now()
      procs[i].child.kill('SIGKILL')
      await new Promise((r) => (procs[i].child.exitCode !== null || procs[i].child.signalCode !== null ? r(null) : procs[i].child.once('exit', r)))
      // started again on its port: the balancer takes it back once its check answers
      procs[i] = await startChatProcess(env, files, ports[i])
      await until('every member receiving again', () => members.every((m) => m.firstAfter !== null))
      receivingAgain.push(Math.max(...members.map((m) => m.firstAfter! - killedAt)))
      log(`kill ${k + 1}: process ${i} killed and started again; every member receiving again after ${receivingAgain.at(-1)} ms; ${answered.size} answered so far`)
    }
    await until('one more answer for every member', () => members.every((m) => m.sinceKill >= 1))
    stopping = true
    await Promise.all(senders)
    // the history, all of it, read through the balancer
    const seen = new Map<string, string[]>() // content -> ids
    let before: string | null = null
    for (;;) {
      const page = await call('GET', `/channels/${channelId}/messages?limit=100${before ? `&before=${before}` : ''}`, undefined, owner)
      if (page.status !== 200) throw new Error(`history: ${page.status} ${page.text}`)
      for (const msg of page.body.messages as { id: string; content: string }[]) seen.set(msg.content, [...(seen.get(msg.content) ?? []), msg.id])
      before = page.body.nextCursor
      if (!before) break
    }
    const lost = [...answered].filter(([content, id]) => !seen.get(content)?.includes(id)).map(([c]) => c)
    const doubled = [...seen].filter(([, ids]) => ids.length > 1).map(([c]) => c)
    return { answered: answered.size, lost, doubled, receivingAgain, resends }
  } finally {
    stopping = true
    for (const m of members) m.socket.disconnect()
    await Promise.allSettled(senders)
    for (const p of procs) p.child.kill('SIGTERM')
    await Promise.all(procs.map((p) => new Promise((r) => (p.child.exitCode !== null || p.child.signalCode !== null ? r(null) : p.child.once('exit', r)))))
    await Promise.all([lb.stop(), redis.stop(), pg.stop()])
    rmSync(files, { recursive: true, force: true })
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const kills = Number(process.env.QOX_SOAK_KILLS ?? 5)
  const wait = Number(process.env.QOX_SOAK_KILL_S ?? 60) * 1000
  const members = Number(process.env.QOX_SOAK_MEMBERS ?? 30)
  console.log(`3 processes behind HAProxy, ${members} members sending without a pause; a process killed every ${wait / 1000} s, ${kills} times`)
  const r = await runKillSoak({ processes: 3, members, kills, pace: { wait }, log: (l) => console.log(l) })
  const sorted = [...r.receivingAgain].sort((a, b) => a - b)
  console.log(`${r.answered} messages answered, ${r.resends} sends sent again; lost ${r.lost.length}, doubled ${r.doubled.length}`)
  console.log(`every member receiving again after a kill: median ${sorted[Math.floor(sorted.length / 2)]} ms, worst ${sorted.at(-1)} ms (goal ≤ 10000 ms: ${(sorted.at(-1) ?? 0) <= 10_000 ? 'met' : 'missed'})`)
  if (r.lost.length || r.doubled.length) {
    console.log(`lost: ${r.lost.slice(0, 5).join('; ')}; doubled: ${r.doubled.slice(0, 5).join('; ')}`)
    process.exit(1)
  }
  process.exit(0)
}
