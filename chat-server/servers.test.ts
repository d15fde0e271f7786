import { test } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from './server.ts'
import { chatForTests, restCaller } from './test-support.ts'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import Database from 'better-sqlite3'

const chat = chatForTests('srvuser')
const { call, user } = chat
function sock(token: string): Promise<{ s: Socket; ready: any }> {
  const s = ioc(chat.srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  return new Promise((resolve) => s.on('presence:ready', (ready) => resolve({ s, ready })))
}

test('creating a server makes the owner role and one text and one voice channel', async () => {
  const a = await user()
  const r = await call('POST', '/servers', { name: 'Тест один' }, a.token)
  assert.equal(r.status, 200)
  assert.ok(r.body.joinKey)
  assert.equal(r.body.server.myRole.kind, 'OWNER')
  assert.deepEqual(r.body.server.channels.map((c: any) => c.type), ['TEXT', 'VOICE'])
  assert.equal(r.body.server.joinKey, undefined, 'the key is never part of the server record')
  assert.equal((await call('POST', '/servers', { name: 'тест ОДИН' }, a.token)).status, 409)
  assert.equal((await call('POST', '/servers', { name: 'x' }, a.token)).status, 422)
})

test('join by name and key; wrong key and non-members are refused', async () => {
  const a = await user()
  const b = await user()
  const { body } = await call('POST', '/servers', { name: 'Тест два' }, a.token)
  const id = body.server.id
  assert.equal((await call('GET', `/servers/${id}/members`, undefined, b.token)).status, 404)
  assert.equal((await call('POST', '/servers/join', { name: 'Тест два', key: 'wrong' }, b.token)).status, 403)
  const j = await call('POST', '/servers/join', { name: 'тест два', key: body.joinKey }, b.token)
  assert.equal(j.status, 200)
  assert.equal(j.body.server.myRole.kind, 'MEMBER')
  assert.equal(j.body.server.myRole.permissions, 0)
  const m = await call('GET', `/servers/${id}/members`, undefined, b.token)
  assert.deepEqual(m.body.members.map((x: any) => x.userId).sort(), [a.user.id, b.user.id].sort())
  assert.equal((await call('GET', '/servers', undefined, b.token)).body.servers.length, 1)
})

test('presence: members only, statuses follow connections, heartbeat interval given', async () => {
  const a = await user()
  const b = await user()
  const c = await user()
  const { body } = await call('POST', '/servers', { name: 'Тест три' }, a.token)
  await call('POST', '/servers/join', { name: 'Тест три', key: body.joinKey }, b.token)
  const sa = await sock(a.token)
  assert.ok(sa.ready.heartbeatInterval > 0)
  const sc = await sock(c.token)
  const refused = await sc.s.timeout(2000).emitWithAck('presence:subscribe', { serverId: body.server.id })
  assert.equal(refused.ok, false)
  const sub = await sa.s.timeout(2000).emitWithAck('presence:subscribe', { serverId: body.server.id })
  assert.equal(sub.ok, true)
  const list = await sa.s.timeout(2000).emitWithAck('presence:list', { serverId: body.server.id })
  assert.deepEqual(list.data.presence, { [a.user.id]: 'online', [b.user.id]: 'offline' })
  const updates: any[] = []
  sa.s.on('presence:update', (u) => updates.push(u))
  const sb = await sock(b.token)
  sb.s.close()
  const until = Date.now() + 20_000
  while (updates.length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 20))
  assert.deepEqual(updates, [{ userId: b.user.id, status: 'online' }, { userId: b.user.id, status: 'offline' }])
  // a profile change reaches the other member
  const changed = new Promise((r) => sa.s.once('user:updated', r))
  await call('PATCH', '/users/me', { displayName: 'Бэ' }, b.token)
  assert.equal(((await changed) as any).user.displayName, 'Бэ')
  sa.s.close()
  sc.s.close()
})

test('seed creates the demo server with the demo users', async () => {
  const seeded = await startChatServer({ seed: true })
  try {
    const pw = process.env.QOX_SEED_PASSWORD || 'qox-demo-pass'
    const r = await fetch(seeded.origin + '/auth/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ login: 'bob', password: pw }) })
    const { token } = (await r.json()) as { token: string }
    const list = (await (await fetch(seeded.origin + '/servers', { headers: { Authorization: `Bearer ${token}` } })).json()) as any
    assert.deepEqual(list.servers.map((s: any) => [s.name, s.myRole.kind, s._count.members]), [['Qox', 'MEMBER', 3]])
  } finally {
    await seeded.close()
  }
})

test('a connected user joining a server reaches its presence followers as online', async () => {
  const a = await user()
  const b = await user()
  const outsider = await user()
  const { body } = await call('POST', '/servers', { name: 'Тест четыре' }, a.token)
  const other = await call('POST', '/servers', { name: 'Тест пять' }, outsider.token)
  const sa = await sock(a.token)
  const so = await sock(outsider.token)
  assert.equal((await sa.s.timeout(2000).emitWithAck('presence:subscribe', { serverId: body.server.id })).ok, true)
  assert.equal((await so.s.timeout(2000).emitWithAck('presence:subscribe', { serverId: other.body.server.id })).ok, true)
  const sb = await sock(b.token)
  const seen: any[] = []
  const seenByOutsider: any[] = []
  sa.s.on('presence:update', (u) => seen.push(u))
  so.s.on('presence:update', (u) => seenByOutsider.push(u))
  const joined = new Promise((r) => sa.s.once('member:joined', r))
  assert.equal((await call('POST', '/servers/join', { name: 'Тест четыре', key: body.joinKey }, b.token)).status, 200)
  await joined
  const until = Date.now() + 20_000
  while (seen.length < 1 && Date.now() < until) await new Promise((r) => setTimeout(r, 20))
  assert.deepEqual(seen, [{ userId: b.user.id, status: 'online' }])
  // joining again changes nothing and says nothing
  assert.equal((await call('POST', '/servers/join', { name: 'Тест четыре', key: body.joinKey }, b.token)).status, 200)
  await new Promise((r) => setTimeout(r, 150))
  assert.equal(seen.length, 1)
  assert.deepEqual(seenByOutsider, [], 'followers of another server hear nothing')
  const list = await sa.s.timeout(2000).emitWithAck('presence:list', { serverId: body.server.id })
  assert.equal(list.data.presence[b.user.id], 'online')
  for (const x of [sa, so, sb]) x.s.close()
})

test('a user who left while online and rejoins offline is not left online for the followers', async () => {
  const a = await user()
  const b = await user()
  const { body } = await call('POST', '/servers', { name: 'Тест шесть' }, a.token)
  await call('POST', '/servers/join', { name: 'Тест шесть', key: body.joinKey }, b.token)
  const sa = await sock(a.token)
  await sa.s.timeout(2000).emitWithAck('presence:subscribe', { serverId: body.server.id })
  const seen: any[] = []
  sa.s.on('presence:update', (u) => seen.push(u))
  const sb = await sock(b.token)
  assert.equal((await call('DELETE', `/servers/${body.server.id}/members/${b.user.id}`, undefined, b.token)).status, 200)
  const gone = new Promise((r) => sb.s.once('disconnect', r))
  sb.s.close()
  await gone
  await new Promise((r) => setTimeout(r, 100))
  assert.equal((await call('POST', '/servers/join', { name: 'Тест шесть', key: body.joinKey }, b.token)).status, 200)
  const until = Date.now() + 20_000
  while (seen.length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 20))
  assert.deepEqual(seen, [{ userId: b.user.id, status: 'online' }, { userId: b.user.id, status: 'offline' }])
  sa.s.close()
})

test('a rename to a name another server has (as a join compares names) is refused as a creation is; the other stays joinable', async () => {
  const bob = await user()
  const carol = await user()
  const alice = await user()
  const bobs = (await call('POST', '/servers', { name: 'Бобовый' }, bob.token)).body
  const carols = (await call('POST', '/servers', { name: 'Каролин' }, carol.token)).body
  for (const taken of ['бобовый', ' БОБОВЫЙ ', 'Бобовый\u200b']) {
    const r = await call('PATCH', `/servers/${carols.server.id}`, { name: taken }, carol.token)
    assert.deepEqual([r.status, r.body.error], [409, 'Сервер с таким названием уже есть'], JSON.stringify(taken))
  }
  assert.equal((await call('GET', '/servers', undefined, carol.token)).body.servers[0].name, 'Каролин', 'the refused rename changed nothing')
  const j = await call('POST', '/servers/join', { name: 'Бобовый', key: bobs.joinKey }, alice.token)
  assert.deepEqual([j.status, j.body.server?.id], [200, bobs.server.id])
  // its own name in another case is no clash
  assert.equal((await call('PATCH', `/servers/${carols.server.id}`, { name: 'КАРОЛИН' }, carol.token)).status, 200)
})

test('two servers of one name (a folder of an older version may hold them): a join takes the one whose key it gives', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'qox-twins-'))
  let srv = await startChatServer({ dataDir: dir, abuseLimits: { registerPerAddress: { burst: 100, perMinute: 100 } } })
  try {
    let rest = restCaller(() => srv.origin)
    const reg = async (name: string) => (await rest('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })).body
    const [a, b, joiner] = [await reg('twina'), await reg('twinb'), await reg('twinc')]
    const first = (await rest('POST', '/servers', { name: 'Двойник' }, a.token)).body
    const second = (await rest('POST', '/servers', { name: 'Другой' }, b.token)).body
    await srv.close()
    const db = new Database(join(dir, 'chat.db'))
    db.prepare("UPDATE servers SET name = 'двойник', name_key = 'двойник' WHERE id = ?").run(second.server.id)
    db.close()
    srv = await startChatServer({ dataDir: dir })
    rest = restCaller(() => srv.origin)
    for (const [key, want] of [[second.joinKey, second.server.id], [first.joinKey, first.server.id]]) {
      const j = await rest('POST', '/servers/join', { name: 'ДВОЙНИК', key }, joiner.token)
      assert.deepEqual([j.status, j.body.server?.id], [200, want])
    }
    assert.equal((await rest('POST', '/servers/join', { name: 'Двойник', key: 'wrong-key-000' }, joiner.token)).status, 403)
  } finally {
    await srv.close()
    rmSync(dir, { recursive: true, force: true })
  }
})
