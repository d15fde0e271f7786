// Three chat-server processes on one PostgreSQL and one Redis behind HAProxy, as a community that
// outgrew one process runs it; three members, each on a process of their own (the balancer's cookie
// names it), see each other's messages, edits, reactions, bans, kicks, presence, voice and unread counts;
// a process killed with SIGKILL loses none of what it answered and its member carries on through another.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { io as ioc, type Socket } from 'socket.io-client'
import { freePort, missing, startBalancer, startPostgres, startRedis, type Service } from './test-services.ts'
import { nextEvent, restCaller } from './test-support.ts'

const here = dirname(fileURLToPath(import.meta.url))
const absent = missing('postgres') ?? missing('redis') ?? missing('haproxy')

interface Proc { child: ChildProcess; origin: string; log: () => string }

/** A chat-server process as it is deployed: main.ts with the shared database, Redis and files. */
async function startProcess(env: Record<string, string>, dataDir: string): Promise<Proc> {
  const port = await freePort()
  const child = spawn(process.execPath, ['--import', 'tsx', join(here, 'main.ts'), '--port', String(port), '--data-dir', dataDir], {
    env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'], cwd: here,
  })
  let out = ''
  child.stdout!.on('data', (d) => (out = (out + d).slice(-8000)))
  child.stderr!.on('data', (d) => (out = (out + d).slice(-8000)))
  const origin = `http://127.0.0.1:${port}`
  for (;;) {
    if (child.exitCode !== null) throw new Error(`chat process ended: ${out}`)
    const ok = await fetch(`${origin}/health`).then((r) => r.ok, () => false)
    if (ok) break
    await new Promise((r) => setTimeout(r, 50))
  }
  return { child, origin, log: () => out }
}

describe('three processes behind one address', { skip: absent ?? false }, () => {
  let pgs: Service, redis: Service, lb: Service & { servers: string[] }
  const procs: Proc[] = []
  const sockets: Socket[] = []
  let dataDir: string
  before(async () => {
    ;[pgs, redis] = await Promise.all([startPostgres(), startRedis()])
    dataDir = mkdtempSync(join(tmpdir(), 'qox-files-'))
    const env = { QOX_CHAT_DATABASE_URL: pgs.url, QOX_CHAT_REDIS_URL: redis.url }
    procs.push(...(await Promise.all([0, 1, 2].map(() => startProcess(env, dataDir)))))
    lb = await startBalancer(procs.map((p) => p.origin))
  })
  after(async () => {
    for (const s of sockets) s.disconnect()
    for (const p of procs) p.child.kill('SIGTERM')
    await Promise.all(procs.map((p) => new Promise((r) => (p.child.exitCode !== null || p.child.signalCode !== null ? r(null) : p.child.once('exit', r)))))
    await Promise.all([lb?.stop(), redis?.stop(), pgs?.stop()])
    rmSync(dataDir, { recursive: true, force: true })
  })
  const call = restCaller(() => lb.url)
  /** A client pinned to process `i` by the balancer's cookie; it polls first, as the web client does. */
  const connect = (token: string, i: number) => {
    const s = ioc(lb.url, { auth: { token }, reconnection: false, withCredentials: true, extraHeaders: { Cookie: `SERVERID=${lb.servers[i]}` } })
    sockets.push(s)
    return new Promise<Socket>((resolve, reject) => {
      s.once('presence:ready', () => resolve(s))
      s.once('connect_error', reject)
    })
  }
  const register = async (name: string) => {
    const r = await call('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })
    assert.ok(r.status < 300, r.text)
    return r.body as { token: string; user: { id: string } }
  }

  test('messages, edits, reactions, unread counts, presence, voice, kicks and bans cross the processes', async () => {
    const [a, b, c] = [await register('multi1'), await register('multi2'), await register('multi3')]
    const created = await call('POST', '/servers', { name: 'Три процесса' }, a.token)
    assert.ok(created.status < 300, created.text)
    const serverId = created.body.server.id
    const text = created.body.server.channels.find((x: any) => x.type === 'TEXT').id
    const voice = created.body.server.channels.find((x: any) => x.type === 'VOICE').id
    for (const m of [b, c]) assert.equal((await call('POST', '/servers/join', { name: 'Три процесса', key: created.body.joinKey }, m.token)).status, 200)
    const [sa, sb, sc] = [await connect(a.token, 0), await connect(b.token, 1), await connect(c.token, 2)]
    const ack = async (s: Socket, e: string, p: unknown) => {
      const r = await s.timeout(20_000).emitWithAck(e, p)
      assert.equal(r.ok, true, `${e}: ${r.error}`)
      return r.data
    }
    // presence: each is online for the others, whichever process holds the connection
    for (let i = 0; ; i++) {
      const seen = (await ack(sa, 'presence:list', { serverId })).presence
      if (seen[b.user.id] === 'online' && seen[c.user.id] === 'online') break
      assert.ok(i < 200, `presence never crossed: ${JSON.stringify(seen)}`)
      await new Promise((r) => setTimeout(r, 50))
    }
    await ack(sb, 'channel:join', { channelId: text })
    // c is not looking at the channel: it is told of the unread message
    const unread = nextEvent(sc, 'unread:new', (p) => p.channelId === text)
    const seen = nextEvent(sb, 'message:new', (p) => p.content === 'привет всем')
    const sent = await ack(sa, 'message:send', { channelId: text, content: 'привет всем' })
    assert.equal((await seen).id, sent.id)
    await unread
    const edited = nextEvent(sb, 'message:updated', (p) => p.id === sent.id)
    await ack(sa, 'message:edit', { messageId: sent.id, content: 'привет всем!' })
    assert.equal((await edited).content, 'привет всем!')
    const reacted = nextEvent(sa, 'reaction:updated', (p) => p.messageId === sent.id)
    await ack(sa, 'channel:join', { channelId: text })
    await ack(sb, 'reaction:toggle', { messageId: sent.id, emoji: '👍' })
    assert.equal((await reacted).reactions.length, 1)
    // voice: a place taken on one process is seen on the others
    const joined = nextEvent(sc, 'voice:joined', (p) => p.userId === b.user.id)
    await ack(sb, 'voice:join', { channelId: voice })
    await joined
    const list = await call('GET', `/servers/${serverId}/voice`, undefined, c.token)
    assert.deepEqual(list.body.voice[voice].map((m: any) => m.userId), [b.user.id])
    // a kick on process 0 reaches the kicked one on process 2
    const removed = nextEvent(sc, 'server:removed', (p) => p.serverId === serverId)
    assert.ok((await call('DELETE', `/servers/${serverId}/members/${c.user.id}`, undefined, a.token)).status < 300)
    await removed
    // a ban: the banned one is out, and cannot read through another process
    const banned = nextEvent(sb, 'server:removed', (p) => p.serverId === serverId)
    assert.ok((await call('POST', `/servers/${serverId}/bans/${b.user.id}`, {}, a.token)).status < 300)
    await banned
    for (const i of [0, 1, 2]) {
      const r = await restCaller(() => procs[i].origin)('GET', `/channels/${text}/messages`, undefined, b.token)
      assert.notEqual(r.status, 200, `process ${i} still lets the banned member read`)
    }
  })

  test('a process killed mid-call: its member is back on another one and receiving, its voice place told gone, nothing answered lost or doubled', async () => {
    const [a, d] = [await register('kill1'), await register('kill2')]
    const created = await call('POST', '/servers', { name: 'Убитый процесс' }, a.token)
    const text = created.body.server.channels.find((x: any) => x.type === 'TEXT').id
    const voice = created.body.server.channels.find((x: any) => x.type === 'VOICE').id
    assert.equal((await call('POST', '/servers/join', { name: 'Убитый процесс', key: created.body.joinKey }, d.token)).status, 200)
    const sa = await connect(a.token, 0)
    // d is on the process that will be killed, and reconnects as the client does
    const sd = ioc(lb.url, { auth: { token: d.token }, withCredentials: true, extraHeaders: { Cookie: `SERVERID=${lb.servers[2]}` }, reconnectionDelay: 100, reconnectionDelayMax: 500 })
    sockets.push(sd)
    await new Promise((r) => sd.once('presence:ready', r))
    const ack = async (s: Socket, e: string, p: unknown) => {
      const r = await s.timeout(20_000).emitWithAck(e, p)
      assert.equal(r.ok, true, `${e}: ${r.error}`)
      return r.data
    }
    await ack(sa, 'channel:join', { channelId: text })
    await ack(sd, 'voice:join', { channelId: voice })
    const answered: string[] = []
    for (let i = 0; i < 5; i++) answered.push((await ack(sd, 'message:send', { channelId: text, content: `до ${i}`, nonce: `k${i}` })).id)
    const placeGone = nextEvent(sa, 'voice:left', (p) => p.userId === d.user.id, 30_000)
    const back = new Promise((r) => sd.io.once('reconnect', r))
    procs[2].child.kill('SIGKILL')
    await placeGone
    await back
    await new Promise((r) => (sd.connected ? r(null) : sd.once('connect', r)))
    // a resend of the last one (its answer could have been lost) is the same message
    assert.equal((await ack(sd, 'message:send', { channelId: text, content: 'до 4', nonce: 'k4' })).id, answered[4])
    const heard = nextEvent(sa, 'message:new', (p) => p.content === 'после')
    answered.push((await ack(sd, 'message:send', { channelId: text, content: 'после', nonce: 'k5' })).id)
    await heard
    const page = await call('GET', `/channels/${text}/messages`, undefined, a.token)
    const ids = (page.body.messages ?? page.body).map((m: any) => m.id)
    assert.deepEqual([...ids].sort(), [...answered].sort(), 'every answered message once')
  })
})
