// Three chat-server processes on one PostgreSQL and one Redis behind HAProxy, as a community that
// outgrew one process runs it; three members, each on a process of their own (the balancer's cookie
// names it), see each other's messages, edits, reactions, bans, kicks, presence, voice and unread counts;
// a process killed with SIGKILL loses none of what it answered and its member carries on through another.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { io as ioc, type Socket } from 'socket.io-client'
import { missing, startBalancer, startChatProcess as startProcess, startPostgres, startRedis, type ChatProcess as Proc, type Service } from './test-services.ts'
import { nextEvent, restCaller } from './test-support.ts'
import { resetTokenIn, smtpForTests } from './test-smtp.ts'
import { runKillSoak } from './bench/kill-soak.ts'
import { seedPassword } from './seed.ts'

const absent = missing('postgres') ?? missing('redis') ?? missing('haproxy')

describe('three processes behind one address', { skip: absent ?? false }, () => {
  let pgs: Service, redis: Service, lb: Service & { servers: string[] }
  const procs: Proc[] = []
  const sockets: Socket[] = []
  let dataDir: string
  let smtp: Awaited<ReturnType<typeof smtpForTests>>
  before(async () => {
    ;[pgs, redis, smtp] = await Promise.all([startPostgres(), startRedis(), smtpForTests()])
    dataDir = mkdtempSync(join(tmpdir(), 'qox-files-'))
    const env = {
      QOX_CHAT_DATABASE_URL: pgs.url, QOX_CHAT_REDIS_URL: redis.url,
      QOX_SMTP_HOST: '127.0.0.1', QOX_SMTP_PORT: String(smtp.port), QOX_MAIL_FROM: 'Qox <noreply@qox.test>', QOX_RESET_URL: 'http://127.0.0.1:5173/reset-password',
    }
    procs.push(...(await Promise.all([0, 1, 2].map(() => startProcess(env, dataDir)))))
    lb = await startBalancer(procs.map((p) => p.origin))
  })
  after(async () => {
    for (const s of sockets) s.disconnect()
    for (const p of procs) p.child.kill('SIGTERM')
    await Promise.all(procs.map((p) => new Promise((r) => (p.child.exitCode !== null || p.child.signalCode !== null ? r(null) : p.child.once('exit', r)))))
    await Promise.all([lb?.stop(), redis?.stop(), pgs?.stop(), smtp?.close()])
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

  const direct = (i: number) => restCaller(() => procs[i].origin)
  /** A client straight on process `i`. */
  const socketOn = (i: number, token: string) => {
    const s = ioc(procs[i].origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
    sockets.push(s)
    return new Promise<Socket>((resolve, reject) => {
      s.once('presence:ready', () => resolve(s))
      s.once('connect_error', reject)
    })
  }
  const eventually = async (what: string, ok: () => Promise<boolean>) => {
    for (let i = 0; !(await ok()); i++) {
      assert.ok(i < 300, `never: ${what}`)
      await new Promise((r) => setTimeout(r, 50))
    }
  }
  const befriend = async (asker: { token: string }, asked: { token: string; user: { id: string } }, via: [number, number]) => {
    const code = (await direct(via[1])('GET', '/auth/me', undefined, asked.token)).body.user.publicId
    const r = await direct(via[0])('POST', '/friends/requests', { code }, asker.token)
    assert.equal(r.status, 200, r.text)
    const incoming = (await direct(via[1])('GET', '/friends', undefined, asked.token)).body.incoming
    assert.equal(incoming.length, 1, 'the request is known on the process the asked one is on')
    const accepted = await direct(via[1])('POST', `/friends/requests/${incoming[0].requestId}/accept`, {}, asked.token)
    assert.equal(accepted.status, 200, accepted.text)
  }

  test('friends, requests and conversations made through one process are known on the others at once, and who is online there', async () => {
    const [x, y] = [await register('social1'), await register('social2')]
    const sy = await socketOn(1, y.token)
    await befriend(x, y, [0, 1])
    const friends = (await direct(0)('GET', '/friends', undefined, x.token)).body.friends
    assert.deepEqual(friends.map((f: any) => f.user.id), [y.user.id], 'the friendship made on process 1 is known on process 0')
    await eventually('the friend connected to process 1 is online on process 0', async () => (await direct(0)('GET', '/friends', undefined, x.token)).body.friends[0]?.online === true)
    // a conversation opened through process 0 is written to through process 1, and its time moves on for process 0
    const dm = await direct(0)('POST', `/dm/${y.user.id}`, {}, x.token)
    assert.equal(dm.status, 200, dm.text)
    const sent = await sy.timeout(20_000).emitWithAck('message:send', { channelId: dm.body.conversation.channelId, content: 'через другой процесс' })
    assert.equal(sent.ok, true, sent.error)
    const list = (await direct(0)('GET', '/dm', undefined, x.token)).body.conversations
    assert.notEqual(list[0].lastMessageAt, null)
    // ended through process 1: gone on process 0
    assert.equal((await direct(1)('DELETE', `/friends/${x.user.id}`, undefined, y.token)).status, 200)
    assert.deepEqual((await direct(0)('GET', '/friends', undefined, x.token)).body.friends, [])
  })

  test('an account deleted through one process is gone on every one: its sockets closed, its sessions refused, nobody lists it', async () => {
    const [x, z] = [await register('gone1'), await register('gone2')]
    const made = await direct(0)('POST', '/servers', { name: 'Уходящий' }, x.token)
    assert.equal((await direct(1)('POST', '/servers/join', { name: 'Уходящий', key: made.body.joinKey }, z.token)).status, 200)
    // its own server, read with both members on process 1, goes with it
    const own = await direct(0)('POST', '/servers', { name: 'Уйдёт с владельцем' }, z.token)
    assert.equal((await direct(1)('POST', '/servers/join', { name: 'Уйдёт с владельцем', key: own.body.joinKey }, x.token)).status, 200)
    assert.equal((await direct(1)('GET', `/servers/${own.body.server.id}/members`, undefined, x.token)).body.members.length, 2)
    await befriend(z, x, [1, 0])
    // a session opened through process 1 that process 0 never sees
    const login = await direct(1)('POST', '/auth/login', { login: 'gone2', password: 'password1' })
    assert.equal(login.status, 200, login.text)
    const sz = await socketOn(1, login.body.token)
    assert.equal((await direct(1)('GET', `/users/${z.user.id}`, undefined, x.token)).status, 200)
    const closed = new Promise((resolve) => sz.once('disconnect', resolve))
    const del = await direct(0)('DELETE', '/auth/account', { password: 'password1' }, z.token)
    assert.equal(del.status, 200, del.text)
    await closed
    assert.equal((await direct(1)('GET', '/auth/me', undefined, login.body.token)).status, 401)
    assert.equal((await direct(1)('GET', `/users/${z.user.id}`, undefined, x.token)).status, 404)
    assert.deepEqual((await direct(1)('GET', '/friends', undefined, x.token)).body.friends, [])
    const members = (await direct(1)('GET', `/servers/${made.body.server.id}/members`, undefined, x.token)).body.members
    assert.deepEqual(members.map((m: any) => m.userId), [x.user.id])
    const listed = (await direct(1)('GET', '/servers', undefined, x.token)).body.servers.map((s: any) => s.id)
    assert.deepEqual(listed, [made.body.server.id], 'the deleted account\'s own server is still listed')
  })

  test('a reset link asked for through one process works once, through whichever process, and ends the sessions of every process', async () => {
    // the session is opened on process 0, and process 1 (which takes the link) never sees it used
    const a = (await direct(0)('POST', '/auth/register', { username: 'reset1', email: 'reset1@x.test', password: 'password1', termsAccepted: true })).body
    assert.equal((await direct(0)('POST', '/auth/forgot-password', { email: 'reset1@x.test' })).status, 200)
    const token = resetTokenIn(await smtp.next('reset1@x.test'))
    const done = await direct(1)('POST', '/auth/reset-password', { token, newPassword: 'новый-пароль-1' })
    assert.equal(done.status, 200, `process 1 refused the link made on process 0: ${done.text}`)
    for (const i of [0, 2]) assert.equal((await direct(i)('POST', '/auth/reset-password', { token, newPassword: 'ещё-пароль-2' })).status, 400, `process ${i} took the used link again`)
    assert.equal((await direct(2)('POST', '/auth/login', { login: 'reset1', password: 'новый-пароль-1' })).status, 200)
    assert.equal((await direct(0)('GET', '/auth/me', undefined, a.token)).status, 401, 'the sessions before the reset end on every process')
  })

  test('a changed password ends the sessions opened through every process', async () => {
    const signUp = { username: 'change1', email: 'change1@x.test', password: 'password1', termsAccepted: true }
    const first = (await direct(0)('POST', '/auth/register', signUp)).body.token
    const second = (await direct(2)('POST', '/auth/login', { login: 'change1', password: 'password1' })).body.token
    const changed = await direct(1)('POST', '/auth/change-password', { currentPassword: 'password1', newPassword: 'новый-пароль-1' }, second)
    assert.equal(changed.status, 200, changed.text)
    for (const [token, i] of [[first, 0], [second, 2]] as const) assert.equal((await direct(i)('GET', '/auth/me', undefined, token)).status, 401, `the session of process ${i} goes on`)
    assert.equal((await direct(0)('GET', '/auth/me', undefined, changed.body.token)).status, 200)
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

describe('upload limits over two processes', { skip: absent ?? false }, () => {
  // per person 250 KiB stored and 350 KiB per window; 600 KiB for the whole server; files of 100 KiB
  const KIB = 1024
  const env = { QOX_UPLOAD_STORED_MB: '0.25', QOX_UPLOAD_RATE_MB: String(350 / 1024), QOX_FILES_TOTAL_MB: String(600 / 1024) }
  let pgs: Service, redis: Service
  const procs: Proc[] = []
  let dataDir: string
  before(async () => {
    ;[pgs, redis] = await Promise.all([startPostgres(), startRedis()])
    dataDir = mkdtempSync(join(tmpdir(), 'qox-files-'))
    const shared = { ...env, QOX_CHAT_DATABASE_URL: pgs.url, QOX_CHAT_REDIS_URL: redis.url }
    procs.push(...(await Promise.all([0, 1].map(() => startProcess(shared, dataDir)))))
  })
  after(async () => {
    for (const p of procs) p.child.kill('SIGTERM')
    await Promise.all(procs.map((p) => new Promise((r) => (p.child.exitCode !== null || p.child.signalCode !== null ? r(null) : p.child.once('exit', r)))))
    await Promise.all([redis?.stop(), pgs?.stop()])
    rmSync(dataDir, { recursive: true, force: true })
  })
  const person = async (name: string) => {
    const r = await restCaller(() => procs[0].origin)('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })
    assert.ok(r.status < 300, r.text)
    const made = await restCaller(() => procs[0].origin)('POST', '/servers', { name: `Файлы ${name}` }, r.body.token)
    return { token: r.body.token as string, channelId: made.body.server.channels.find((c: any) => c.type === 'TEXT').id as string }
  }
  const upload = async (i: number, p: { token: string; channelId: string }) => {
    const f = new FormData()
    f.append('file', new Blob([Buffer.alloc(100 * KIB, 1)]), 'f.bin')
    const r = await fetch(`${procs[i].origin}/channels/${p.channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${p.token}` }, body: f })
    const body = await r.json()
    return { status: r.status, id: body.attachment?.id as string, error: body.error as string, retryAfter: r.headers.get('retry-after') }
  }

  test('what a person keeps, uploads within the window, and the server keeps in all count over every process', async () => {
    const u1 = await person('files1')
    // stored: two files, one through each process, fill the 250 KiB
    const kept = [await upload(0, u1), await upload(1, u1)]
    assert.deepEqual(kept.map((f) => f.status), [200, 200])
    const third = await upload(0, u1)
    // STORED
    assert.equal(third.status, 413, 'the file stored through the other process counts')
    assert.match(third.error, /^Место для ваших файлов закончилось: занято 200 КБ/)
    // sent and deleted: their room is free again, but the window still holds their 200 KiB
    const s = ioc(procs[0].origin, { auth: { token: u1.token }, reconnection: false, transports: ['websocket'] })
    await new Promise((r) => s.once('presence:ready', r))
    const sent = await s.timeout(20_000).emitWithAck('message:send', { channelId: u1.channelId, content: 'файлы', attachmentIds: kept.map((f) => f.id) })
    assert.equal(sent.ok, true, sent.error)
    const history = (await restCaller(() => procs[0].origin)('GET', `/channels/${u1.channelId}/messages`, undefined, u1.token)).body.messages
    assert.equal(history[0].attachments.length, 2, 'the file stored through the other process is in the message')
    const addresses = history[0].attachments.map((x: any) => new URL(x.url).pathname)
    // only process 0 has read the history: process 1 does not know the file stored through process 0
    for (const path of addresses) assert.equal((await fetch(procs[0].origin + path)).status, 200)
    s.disconnect()
    // deleted through the process that never saw the other file
    const s1 = ioc(procs[1].origin, { auth: { token: u1.token }, reconnection: false, transports: ['websocket'] })
    await new Promise((r) => s1.once('presence:ready', r))
    const deleted = await s1.timeout(20_000).emitWithAck('message:delete', { messageId: history[0].id })
    s1.disconnect()
    assert.equal(deleted.ok, true, deleted.error)
    // gone at its address on every process, whichever stored it
    for (const i of [0, 1]) for (const path of addresses) assert.equal((await fetch(procs[i].origin + path)).status, 404, `${path} on process ${i}`)
    assert.equal((await upload(1, u1)).status, 200)
    const fast = await upload(0, u1)
    // RATE
    assert.match(fast.error, /^Слишком много файлов подряд/)
    assert.ok(Number(fast.retryAfter) >= 1, `Retry-After: ${fast.retryAfter}`)
    // the server's total: 100 KiB of u1, then five more files of others fit in 600 KiB, the sixth not
    const others = [await person('files2'), await person('files3'), await person('files4')]
    const statuses = []
    for (const [n, p] of [others[0], others[0], others[1], others[1], others[2], others[2]].entries()) statuses.push((await upload(n % 2, p)).status)
    assert.deepEqual(statuses, [200, 200, 200, 200, 200, 413])
  })
})

test('processes killed one after another while members send: nothing answered lost, nothing doubled, everyone receiving again', { skip: absent ?? false }, async () => {
  // a kill once every member has had new answers since the last one (the soak in `make bench` kills by the clock)
  const r = await runKillSoak({ processes: 3, members: 6, kills: 3, pace: { answers: 5 } })
  assert.ok(r.answered >= 6 * 16, `answered ${r.answered}`)
  assert.deepEqual(r.lost, [], 'answered and missing')
  assert.deepEqual(r.doubled, [], 'in the history twice')
  assert.equal(r.receivingAgain.length, 3)
})

describe('processes started together with the demo accounts', { skip: absent ?? false }, () => {
  test('all come up, and the demo accounts and the demo server are made once and known to each', async () => {
    const [pgs, redis] = await Promise.all([startPostgres(), startRedis()])
    const dataDir = mkdtempSync(join(tmpdir(), 'qox-files-'))
    const env = { QOX_CHAT_DATABASE_URL: pgs.url, QOX_CHAT_REDIS_URL: redis.url }
    const started = await Promise.allSettled([0, 1, 2, 3].map(() => startProcess(env, dataDir, undefined, ['--seed'])))
    const procs = started.flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []))
    try {
      assert.deepEqual(started.map((r) => r.status === 'rejected' ? String(r.reason).slice(0, 600) : 'up'), ['up', 'up', 'up', 'up'])
      for (const p of procs) {
        const call = restCaller(() => p.origin)
        const signed = await call('POST', '/auth/login', { login: 'alice', password: seedPassword() })
        assert.equal(signed.status, 200, signed.text)
        const servers = (await call('GET', '/servers', undefined, signed.body.token)).body.servers
        assert.deepEqual(servers.map((x: any) => [x.name, x._count?.members ?? x.members?.length]), [['Qox', 3]], `${p.origin}: one demo server of the three`)
      }
    } finally {
      for (const p of procs) p.child.kill('SIGTERM')
      await Promise.all(procs.map((p) => new Promise((r) => (p.child.exitCode !== null || p.child.signalCode !== null ? r(null) : p.child.once('exit', r)))))
      await Promise.all([redis.stop(), pgs.stop()])
      rmSync(dataDir, { recursive: true, force: true })
    }
  })
})
