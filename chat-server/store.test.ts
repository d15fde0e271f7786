import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import Database from 'better-sqlite3'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from './server.ts'
import { nextEvent, restCaller, ROOMY_LIMITS } from './test-support.ts'
import { SCHEMA_VERSION, StoreError } from './store.ts'

const tempDir = () => mkdtempSync(join(tmpdir(), 'qox-store-test-'))

/** Every file of the folder with the hash of its bytes: what "nothing changed" compares. */
function snapshot(dir: string): Record<string, string> {
  const out: Record<string, string> = {}
  const walk = (d: string) => {
    for (const f of readdirSync(d)) {
      const p = join(d, f)
      if (statSync(p).isDirectory()) walk(p)
      else out[p.slice(dir.length)] = createHash('sha256').update(readFileSync(p)).digest('hex')
    }
  }
  walk(dir)
  return out
}

function sock(origin: string, token: string): Promise<Socket> {
  const s = ioc(origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  return new Promise((resolve, reject) => {
    s.once('presence:ready', () => resolve(s))
    s.once('connect_error', reject)
  })
}
const ack = (s: Socket, event: string, p: unknown) => s.timeout(20000).emitWithAck(event, p)

/** A person with a server, a message with a file, a reaction and an unread count for a second person. */
async function fill(srv: ChatServer) {
  const call = restCaller(() => srv.origin)
  const reg = async (name: string) => (await call('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })).body
  const a = await reg('keeper')
  const b = await reg('reader')
  const created = await call('POST', '/servers', { name: 'Хранилище' }, a.token)
  const serverId = created.body.server.id
  const channelId = created.body.server.channels[0].id
  assert.equal((await call('POST', '/servers/join', { name: 'Хранилище', key: created.body.joinKey }, b.token)).status, 200)
  const form = new FormData()
  form.append('file', new Blob(['файл, который переживёт перезапуск']), 'заметка.txt')
  const up = await fetch(`${srv.origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${a.token}` }, body: form })
  assert.equal(up.status, 200)
  const att = ((await up.json()) as any).attachment
  const s = await sock(srv.origin, a.token)
  const sent = await ack(s, 'message:send', { channelId, content: 'первое @reader', attachmentIds: [att.id], nonce: 'n1' })
  assert.equal(sent.ok, true)
  assert.equal((await ack(s, 'reaction:toggle', { messageId: sent.data.id, emoji: '👍' })).ok, true)
  s.close()
  return { a, b, serverId, channelId, messageId: sent.data.id as string, fileUrlPath: new URL(att.url).pathname }
}

/** What a restarted server must still show of `fill`'s writes. */
async function expectFilled(srv: ChatServer, f: Awaited<ReturnType<typeof fill>>) {
  const call = restCaller(() => srv.origin)
  assert.equal((await call('GET', '/auth/me', undefined, f.a.token)).status, 200, 'still signed in')
  const page = (await call('GET', `/channels/${f.channelId}/messages`, undefined, f.b.token)).body
  assert.deepEqual(page.messages.map((m: any) => [m.id, m.content, m.reactions.length, m.attachments.length]), [[f.messageId, 'первое @reader', 1, 1]])
  const file = await fetch(srv.origin + f.fileUrlPath)
  assert.equal(file.status, 200)
  assert.equal(await file.text(), 'файл, который переживёт перезапуск')
  assert.deepEqual((await call('GET', '/unread', undefined, f.b.token)).body.unread.map((e: any) => [e.unread, e.mentions]), [[1, 1]])
  // the resend of a send whose answer was lost is still recognised
  const s = await sock(srv.origin, f.a.token)
  assert.deepEqual((await ack(s, 'message:send', { channelId: f.channelId, content: 'первое @reader', nonce: 'n1' })).data, { id: f.messageId })
  s.close()
}

test('a data folder keeps accounts, sessions, messages, files and counts across a restart; tokens are stored hashed', async () => {
  const dir = tempDir()
  try {
    let srv = await startChatServer({ dataDir: dir })
    const f = await fill(srv)
    await srv.close()
    const db = new Database(join(dir, 'chat.db'), { readonly: true })
    const sessionKeys = (db.prepare('SELECT key FROM sessions').all() as { key: string }[]).map((r) => r.key)
    const everything = readFileSync(join(dir, 'chat.db')).toString('latin1') + readFileSync(join(dir, 'chat.db-wal'), { flag: 'a+' }).toString('latin1')
    db.close()
    assert.equal(sessionKeys.length, 2)
    assert.ok(!sessionKeys.includes(f.a.token) && !everything.includes(f.a.token), 'no token in the clear')
    srv = await startChatServer({ dataDir: dir })
    try {
      await expectFilled(srv, f)
    } finally {
      await srv.close()
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})

test('a folder that is corrupt, of a newer version or no chat database is refused with its message and left as it was', async () => {
  const cases: [string, (dir: string) => void, RegExp][] = [
    ['corrupt', (dir) => writeFileSync(join(dir, 'chat.db'), Buffer.alloc(8192, 0x5a)), /не читается.*папка не изменена/],
    ['newer', (dir) => {
      const db = new Database(join(dir, 'chat.db'))
      db.pragma(`user_version = ${SCHEMA_VERSION + 1}`)
      db.exec('CREATE TABLE users (key TEXT PRIMARY KEY, data TEXT NOT NULL, added_later TEXT)')
      db.close()
    }, /записана более новой версией сервера \(схема \d+, эта версия знает до \d+\)/],
    ['foreign', (dir) => {
      const db = new Database(join(dir, 'chat.db'))
      db.exec('CREATE TABLE notes (x)')
      db.close()
    }, /не похож на базу чат-сервера/],
  ]
  for (const [name, make, message] of cases) {
    const dir = tempDir()
    try {
      make(dir)
      const before = snapshot(dir)
      await assert.rejects(startChatServer({ dataDir: dir }), (e: unknown) => e instanceof StoreError && message.test(e.message), name)
      assert.deepEqual(snapshot(dir), before, `${name}: the folder is untouched`)
      // the command says so and stops
      const run = spawnSync(process.execPath, ['--import', 'tsx', 'main.ts', '--port', '0', '--data-dir', dir], { cwd: new URL('.', import.meta.url).pathname, encoding: 'utf8', timeout: 120000 })
      assert.equal(run.status, 1, `${name}: ${run.stderr}`)
      assert.match(run.stderr, message, name)
      assert.deepEqual(snapshot(dir), before, `${name}: the folder is untouched by the command`)
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
  }
})

test('a full disk (a 2 MB tmpfs): uploads and sends get a clear error, nothing half-written stays, the server goes on', { skip: process.getuid?.() !== 0 ? 'mounting a tmpfs needs root' : false }, async () => {
  const dir = tempDir()
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', dir])
  let srv: ChatServer | null = null
  try {
    srv = await startChatServer({ dataDir: dir })
    const call = restCaller(() => srv!.origin)
    const a = (await call('POST', '/auth/register', { username: 'filler', email: 'filler@x.test', password: 'password1', termsAccepted: true })).body
    const created = (await call('POST', '/servers', { name: 'Полный диск' }, a.token)).body
    const channelId = created.server.channels[0].id
    const post = (bytes: number) => {
      const form = new FormData()
      form.append('file', new Blob([Buffer.alloc(bytes, 7)]), 'big.bin')
      return fetch(`${srv!.origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${a.token}` }, body: form })
    }
    // what else fills the disk; removed at the end, as whoever looks after the machine would (room left
    // for the log and its index file, so the files are what runs out first)
    writeFileSync(join(dir, 'ballast'), Buffer.alloc(960 * 1024, 1))
    const s = await sock(srv.origin, a.token)
    const kept: string[] = []
    let refused: { status: number; error: string } | null = null
    for (let i = 0; i < 15 && !refused; i++) {
      const r = await post(100 * 1024)
      const body = (await r.json()) as any
      if (r.status === 200) kept.push(body.attachment.url)
      else refused = { status: r.status, error: body.error }
    }
    assert.ok(kept.length > 0, 'some files fit')
    assert.deepEqual(refused, { status: 507, error: 'На сервере закончилось место для файлов: файл не сохранён' })
    assert.deepEqual(readdirSync(join(dir, 'files', 'incoming')), [], 'no half-written file')
    assert.equal(readdirSync(join(dir, 'files')).length - 1, kept.length, 'only the kept files are stored')
    // sends until the database cannot grow either: the refusal says why, and what was answered stays
    const long = 'ж'.repeat(3990)
    let failed: any = null
    const acked: string[] = []
    for (let i = 0; i < 400 && !failed; i++) {
      const r = await ack(s, 'message:send', { channelId, content: `${i} ${long}` })
      if (r.ok) acked.push(r.data.id)
      else failed = r
    }
    assert.deepEqual(failed, { ok: false, error: 'На сервере закончилось место: изменение не сохранено' })
    assert.equal((await call('GET', '/health')).status, 200, 'the server goes on')
    const history = async (c: typeof call) => {
      const ids: string[] = []
      let before: string | null = null
      for (;;) {
        const page: any = (await c('GET', `/channels/${channelId}/messages?limit=50${before ? `&before=${before}` : ''}`, undefined, a.token)).body
        ids.unshift(...page.messages.map((m: any) => m.id))
        if (!page.nextCursor) return ids
        before = page.nextCursor
      }
    }
    assert.deepEqual(await history(call), acked, 'the refused message is not shown')
    // room again: sending works
    rmSync(join(dir, 'ballast'))
    const after = await ack(s, 'message:send', { channelId, content: 'снова есть место' })
    assert.equal(after.ok, true, JSON.stringify(after))
    s.close()
    await srv.close()
    srv = await startChatServer({ dataDir: dir })
    const again = restCaller(() => srv!.origin)
    assert.deepEqual(await history(again), [...acked, after.data.id], 'what was answered is there after a restart, the refused one is not')
    for (const url of kept) {
      const r = await fetch(srv.origin + new URL(url).pathname)
      assert.equal((await r.arrayBuffer()).byteLength, 100 * 1024, 'the kept files are whole')
    }
  } finally {
    await srv?.close()
    execFileSync('umount', ['-l', dir])
    rmSync(dir, { recursive: true, force: true })
  }
})

test('a crash keeps the unread counts: they are counted from the messages and read marks the folder holds', async () => {
  const dir = tempDir()
  const crashed = tempDir()
  let srv: ChatServer | null = null
  try {
    srv = await startChatServer({ dataDir: dir })
    const call = restCaller(() => srv!.origin)
    const reg = async (name: string) => (await call('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })).body
    const a = await reg('writer')
    const b = await reg('silent')
    const created = await call('POST', '/servers', { name: 'Счёт' }, a.token)
    const channelId = created.body.server.channels[0].id
    assert.equal((await call('POST', '/servers/join', { name: 'Счёт', key: created.body.joinKey }, b.token)).status, 200)
    const s = await sock(srv.origin, a.token)
    const sb = await sock(srv.origin, b.token)
    assert.equal((await ack(s, 'message:send', { channelId, content: 'прочитано' })).ok, true)
    sb.emit('read:mark', { channelId })
    // the mark is stored before its echo reaches the person's other sessions
    const other = await sock(srv.origin, b.token)
    const echoed = new Promise((resolve) => other.once('read:updated', resolve))
    sb.emit('read:mark', { channelId })
    await echoed
    assert.equal((await ack(s, 'message:send', { channelId, content: 'первое @silent' })).ok, true)
    assert.equal((await ack(s, 'message:send', { channelId, content: 'второе' })).ok, true)
    for (const x of [s, sb, other]) x.close()
    // a crash now leaves the folder as it is on disk
    execFileSync('cp', ['-a', `${dir}/.`, crashed])
    await srv.close()
    srv = await startChatServer({ dataDir: crashed })
    const counts = (await restCaller(() => srv!.origin)('GET', '/unread', undefined, b.token)).body.unread.map((e: any) => [e.unread, e.mentions])
    assert.deepEqual(counts, [[2, 1]], 'two messages after the mark, one mention')
  } finally {
    await srv?.close()
    rmSync(dir, { recursive: true, force: true })
    rmSync(crashed, { recursive: true, force: true })
  }
})

test('a full disk: every kind of change is refused with its reason, and nobody sees it, then or after a restart', { skip: process.getuid?.() !== 0 ? 'mounting a tmpfs needs root' : false }, async () => {
  const dir = tempDir()
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', dir])
  let srv: ChatServer | null = null
  const sockets: Socket[] = []
  try {
    // the log is not folded into the database meanwhile: that would free room inside it
    srv = await startChatServer({ dataDir: dir, checkpointIdleMs: 3_600_000, checkpointEveryMs: 0, abuseLimits: ROOMY_LIMITS })
    const call = restCaller(() => srv!.origin)
    const reg = async (name: string) => (await call('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })).body
    const alice = await reg('alice')
    const bob = await reg('bob')
    // someone who shares nothing with bob: the smallest change there is (their display name) tells when even it cannot be written
    const carol = await reg('carol')
    const own = (await call('POST', '/servers', { name: 'Свой' }, carol.token)).body
    const created = (await call('POST', '/servers', { name: 'Полный диск' }, alice.token)).body
    const serverId = created.server.id
    const channelId = created.server.channels[0].id
    assert.equal((await call('POST', '/servers/join', { name: 'Полный диск', key: created.joinKey }, bob.token)).status, 200)
    const sa = await sock(srv.origin, alice.token)
    const sb = await sock(srv.origin, bob.token)
    const sc = await sock(srv.origin, carol.token)
    sockets.push(sa, sb, sc)
    const carolsMessage = (await ack(sc, 'message:send', { channelId: own.server.channels[0].id, content: 'своё' })).data.id
    assert.equal((await ack(sb, 'channel:join', { channelId })).ok, true)
    assert.equal((await ack(sb, 'presence:subscribe', { serverId })).ok, true)
    const meeting = (await ack(sa, 'message:send', { channelId, content: 'Встреча в пятницу' })).data.id
    const other = (await ack(sa, 'message:send', { channelId, content: 'второе' })).data.id
    // everything bob hears from now on
    const heard: string[] = []
    sb.onAny((event: string) => heard.push(event))
    writeFileSync(join(dir, 'ballast'), Buffer.alloc(1024 * 1024, 1))
    // fill what is left: large writes first, then small ones, until even the smallest is refused
    for (const size of [3990, 400, 1]) {
      for (let i = 0; i < 1000; i++) {
        const r = await ack(sa, 'message:send', { channelId, content: `${i} ${'ж'.repeat(size)}` })
        if (r.ok) continue
        assert.equal(r.error, 'На сервере закончилось место: изменение не сохранено')
        break
      }
    }
    heard.length = 0
    const FULL = 'На сервере закончилось место: изменение не сохранено'
    const refusals: [string, () => Promise<{ status?: number; ok?: boolean; error?: string; body?: any }>][] = [
      ['edit', () => ack(sa, 'message:edit', { messageId: meeting, content: 'Встреча ОТМЕНЕНА' })],
      ['reaction', () => ack(sa, 'reaction:toggle', { messageId: meeting, emoji: '👍' })],
      ['pin', () => ack(sa, 'message:pin', { messageId: meeting, pinned: true })],
      ['delete', () => ack(sa, 'message:delete', { messageId: other })],
      ['new server', () => call('POST', '/servers', { name: 'Не поместится' }, alice.token)],
      ['new channel', () => call('POST', `/servers/${serverId}/channels`, { name: 'новый', type: 'TEXT' }, alice.token)],
      ['channel rename', () => call('PATCH', `/channels/${channelId}`, { name: 'другое' }, alice.token)],
      ['server rename', () => call('PATCH', `/servers/${serverId}`, { name: 'Переименован' }, alice.token)],
      ['display name', () => call('PATCH', '/users/me', { displayName: 'Алиса Новая' }, alice.token)],
      ['new role', () => call('POST', `/servers/${serverId}/roles`, { name: 'Роль', permissions: 0, position: 1 }, alice.token)],
      ['ban', () => call('POST', `/servers/${serverId}/bans/${bob.user.id}`, { reason: 'нет' }, alice.token)],
      ['kick', () => call('DELETE', `/servers/${serverId}/members/${bob.user.id}`, undefined, alice.token)],
      ['friend request', () => call('POST', '/friends/requests', { code: bob.user.publicId }, alice.token)],
      ['conversation', () => call('POST', `/dm/${bob.user.id}`, undefined, alice.token)],
      ['sign-in', () => call('POST', '/auth/login', { login: 'bob', password: 'password1' })],
    ]
    // A refused write may leave room behind in the log file that a smaller one then fills: before each
    // change the room is used up by carol's small changes on her own things (a display name, a pin, a
    // reaction) until, in one round, every one of them is refused.
    let carolPinned = false
    const noRoomLeft = async () => {
      for (let i = 0; i < 200; i++) {
        const name = (await call('PATCH', '/users/me', { displayName: `к${i}` }, carol.token)).status === 507
        const pin = await ack(sc, 'message:pin', { messageId: carolsMessage, pinned: !carolPinned })
        if (pin.ok) carolPinned = !carolPinned
        const reaction = await ack(sc, 'reaction:toggle', { messageId: carolsMessage, emoji: '👍' })
        if (name && !pin.ok && !reaction.ok) return
      }
      assert.fail('the disk never filled')
    }
    for (const [name, change] of refusals) {
      await noRoomLeft()
      const r = await change()
      const error = r.error ?? r.body?.error
      assert.equal(error, FULL, name)
      if (r.status !== undefined) assert.equal(r.status, 507, name)
    }
    // room again: the next change is told, and nothing refused was told before it
    rmSync(join(dir, 'ballast'))
    const told = nextEvent(sb, 'message:new')
    const again = await ack(sa, 'message:send', { channelId, content: 'снова есть место' })
    assert.equal(again.ok, true, JSON.stringify(again))
    await told
    assert.deepEqual(heard.filter((e) => e !== 'message:new'), [], 'bob heard of no refused change')
    const check = async (c: typeof call) => {
      const page = (await c('GET', `/channels/${channelId}/messages?around=${meeting}&limit=3`, undefined, bob.token)).body.messages
      const m = page.find((x: any) => x.id === meeting)
      assert.deepEqual([m.content, m.reactions, m.pinned], ['Встреча в пятницу', [], false])
      assert.ok(page.some((x: any) => x.id === other), 'the message whose delete was refused is there')
      const servers = (await c('GET', '/servers', undefined, alice.token)).body.servers
      assert.deepEqual(servers.map((s: any) => [s.name, s.channels.map((ch: any) => ch.name)]), [['Полный диск', ['общий', 'Голосовой']]])
      assert.equal((await c('GET', '/auth/me', undefined, alice.token)).body.user.displayName, null)
      assert.deepEqual((await c('GET', `/servers/${serverId}/roles`, undefined, alice.token)).body.roles.map((r: any) => r.kind), ['OWNER', 'ADMIN', 'MEMBER'])
      assert.deepEqual((await c('GET', `/servers/${serverId}/bans`, undefined, alice.token)).body.bans, [])
      assert.equal((await c('GET', `/servers/${serverId}/members`, undefined, alice.token)).body.members.length, 2)
      const friends = (await c('GET', '/friends', undefined, alice.token)).body
      assert.deepEqual([friends.friends, friends.outgoing], [[], []])
      assert.deepEqual((await c('GET', '/dm', undefined, alice.token)).body.conversations, [])
    }
    await check(call)
    for (const s of sockets) s.close()
    await srv.close()
    srv = await startChatServer({ dataDir: dir })
    await check(restCaller(() => srv!.origin))
  } finally {
    for (const s of sockets) s.close()
    await srv?.close()
    execFileSync('umount', ['-l', dir])
    rmSync(dir, { recursive: true, force: true })
  }
})

test('writes asked for in one turn stand each on its own: one refused leaves the others as they are', async () => {
  const { openStore } = await import('./store.ts')
  const store = openStore()
  try {
    const writes = [
      store.write((t) => t.users.addSession('a', 'u1')),
      store.write(async (t) => {
        await t.users.addSession('b', 'u1')
        throw new Error('refused by a rule')
      }),
      store.write((t) => t.users.addSession('c', 'u1')),
      // a broken constraint undoes only its own write too
      store.write((t) => t.users.addSession('a', 'u2')),
    ]
    const out = await Promise.allSettled(writes)
    assert.deepEqual(out.map((o) => o.status), ['fulfilled', 'rejected', 'fulfilled', 'rejected'])
    assert.equal((out[1] as PromiseRejectedResult).reason.message, 'refused by a rule')
    assert.deepEqual((await store.users.sessions()).map((s) => [s.key, s.user_id]).sort(), [['a', 'u1'], ['c', 'u1']])
  } finally {
    await store.close()
    rmSync(store.dir, { recursive: true, force: true })
  }
})

test('writes share a commit, but a read sees every write asked for before it and nothing a write under way has not committed', async () => {
  const { openStore } = await import('./store.ts')
  const store = openStore()
  const row = (id: string, nonce: string) => ({ id, channel_id: 'c1', author_id: 'u1', content: 'текст', search_text: 'текст', created_at: new Date().toISOString(), updated_at: '', reply_to_id: null, pinned_at: null, nonce })
  try {
    // asked for and not waited for: the read that follows still finds it
    void store.write((t) => t.messages.insert(row('m1', 'n1'), [], []))
    assert.equal(await store.messages.byNonce('u1', 'c1', 'n1'), 'm1')
    // a write that waits for something else halfway, then is refused: a read meanwhile never saw its row
    let inserted!: () => void
    const halfway = new Promise<void>((r) => (inserted = r))
    let go!: () => void
    const gate = new Promise<void>((r) => (go = r))
    const refused = store.write(async (t) => {
      await t.messages.insert(row('m2', 'n2'), [], [])
      inserted()
      await gate
      throw new Error('refused by a rule')
    })
    await halfway
    const read = store.messages.byNonce('u1', 'c1', 'n2')
    go()
    await assert.rejects(refused, /refused by a rule/)
    assert.equal(await read, undefined)
    assert.equal(await store.messages.byId('m2'), undefined)
  } finally {
    await store.close()
  }
})

test('messages written, edited and deleted within one commit are searched as they stand after it, and the index stays whole', async () => {
  const { openStore } = await import('./store.ts')
  const dir = tempDir()
  const store = openStore({ dir })
  const row = (id: string, text: string) => ({ id, channel_id: 'c1', author_id: 'u1', content: text, search_text: text, created_at: new Date().toISOString(), updated_at: '', reply_to_id: null, pinned_at: null, nonce: null })
  const edit = (id: string, text: string) => store.write(async (t) => t.messages.edit((await t.messages.byId(id))!, { content: text, search_text: text, updated_at: '' }, []))
  const found = async (word: string) => (await store.messages.search('c1', [word], null, 10)).map((m) => m.id)
  try {
    await store.write((t) => t.messages.insert(row('m0', 'прежний текст'), [], []))
    // one turn: new ones, an edit and a delete of new ones, an edit and a delete of ones already indexed
    await Promise.all([
      store.write((t) => t.messages.insert(row('m1', 'старый текст'), [], [])),
      store.write((t) => t.messages.insert(row('m2', 'лишний текст'), [], [])),
      store.write((t) => t.messages.insert(row('m3', 'третий текст'), [], [])),
      edit('m1', 'новый текст'),
      store.write((t) => t.messages.delete(['m2'])),
      edit('m0', 'поправленный текст'),
    ])
    await store.write((t) => t.messages.insert(row('m4', 'последний текст'), [], []))
    await Promise.all([store.write((t) => t.messages.delete(['m3'])), edit('m4', 'итоговый текст')])
    assert.deepEqual(
      await Promise.all(['старый', 'новый', 'лишний', 'третий', 'прежний', 'поправленный', 'последний', 'итоговый', 'текст'].map(found)),
      [[], ['m1'], [], [], [], ['m0'], [], ['m4'], ['m4', 'm1', 'm0']],
    )
  } finally {
    await store.close()
  }
  const db = new Database(join(dir, 'chat.db'))
  try {
    // compares the index with the messages themselves: a piece missing or left over is an error
    db.prepare("INSERT INTO message_search (message_search, rank) VALUES ('integrity-check', 1)").run()
  } finally {
    db.close()
    rmSync(dir, { recursive: true, force: true })
  }
})
