import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from './server.ts'
import { nextEvent, restCaller, ROOMY_LIMITS } from './test-support.ts'

let srv: ChatServer
before(async () => {
  // these tests send many messages at once; the caps have their own tests
  srv = await startChatServer({ abuseLimits: ROOMY_LIMITS })
})
after(async () => {
  await srv.close()
})

const call = restCaller(() => srv.origin)
let n = 0
async function user() {
  const name = `msguser${++n}`
  const res = await fetch(srv.origin + '/auth/register', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true }) })
  return (await res.json()) as { token: string; user: { id: string; username: string } }
}
function sock(token: string): Promise<Socket> {
  const s = ioc(srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  return new Promise((resolve) => s.on('presence:ready', () => resolve(s)))
}
const ack = (s: Socket, ev: string, p: unknown) => s.timeout(2000).emitWithAck(ev, p) as Promise<{ ok: boolean; error?: string; data?: any }>
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms))

async function setup() {
  const a = await user()
  const b = await user()
  const outsider = await user()
  const created = await call('POST', '/servers', { name: `Сообщения ${n}` }, a.token)
  await call('POST', '/servers/join', { name: `Сообщения ${n}`, key: created.body.joinKey }, b.token)
  const channelId = created.body.server.channels[0].id
  const sa = await sock(a.token)
  const sb = await sock(b.token)
  return { a, b, outsider, serverId: created.body.server.id, channelId, sa, sb }
}

test('a message reaches every joined client once; edits, pins, reactions and deletes propagate', async () => {
  const { a, b, channelId, sa, sb } = await setup()
  assert.equal((await ack(sa, 'channel:join', { channelId })).ok, true)
  assert.equal((await ack(sb, 'channel:join', { channelId })).ok, true)
  const gotA: any[] = []
  const gotB: any[] = []
  sa.on('message:new', (m) => gotA.push(m))
  sb.on('message:new', (m) => gotB.push(m))
  const sent = await ack(sa, 'message:send', { channelId, content: `  привет @${b.user.username}  ` })
  assert.equal(sent.ok, true)
  await wait(100)
  assert.equal(gotA.length, 1)
  assert.equal(gotB.length, 1)
  assert.equal(gotB[0].content, `привет @${b.user.username}`)
  assert.equal(gotB[0].author.id, a.user.id, 'the author comes from the session')
  assert.deepEqual(gotB[0].mentions, [{ userId: b.user.id }])

  const updated: any[] = []
  sb.on('message:updated', (m) => updated.push(m))
  assert.equal((await ack(sb, 'message:edit', { messageId: sent.data.id, content: 'чужое' })).error, 'Можно править только свои сообщения')
  assert.equal((await ack(sa, 'message:edit', { messageId: sent.data.id, content: 'исправлено' })).ok, true)
  assert.equal((await ack(sb, 'message:pin', { messageId: sent.data.id, pinned: true })).error, 'Недостаточно прав')
  assert.equal((await ack(sa, 'message:pin', { messageId: sent.data.id, pinned: true })).ok, true)
  const reactions: any[] = []
  sa.on('reaction:updated', (r) => reactions.push(r))
  assert.equal((await ack(sb, 'reaction:toggle', { messageId: sent.data.id, emoji: '👍' })).ok, true)
  assert.equal((await ack(sb, 'reaction:toggle', { messageId: sent.data.id, emoji: '👍' })).ok, true)
  await wait(100)
  assert.deepEqual(updated.map((m) => [m.content, m.pinned]), [['исправлено', false], ['исправлено', true]])
  assert.deepEqual(reactions.map((r) => r.reactions.length), [1, 0])
  const deleted = new Promise((r) => sb.once('message:deleted', r))
  assert.equal((await ack(sb, 'message:delete', { messageId: sent.data.id })).ok, false)
  assert.equal((await ack(sa, 'message:delete', { messageId: sent.data.id })).ok, true)
  assert.deepEqual(await deleted, { id: sent.data.id, channelId })
  sa.close()
  sb.close()
})

test('refusals: outsider, over-long, empty, slow mode, sixth attachment', async () => {
  const { a, b, outsider, channelId, sa, sb } = await setup()
  const so = await sock(outsider.token)
  assert.equal((await ack(so, 'channel:join', { channelId })).ok, false)
  assert.equal((await ack(so, 'message:send', { channelId, content: 'x' })).ok, false)
  assert.equal((await call('GET', `/channels/${channelId}/messages`, undefined, outsider.token)).status, 404)
  assert.equal((await ack(sb, 'message:send', { channelId, content: 'x'.repeat(4001) })).error, 'Сообщение длиннее 4000 символов')
  assert.equal((await ack(sb, 'message:send', { channelId, content: '   ' })).ok, false)
  await call('PATCH', `/channels/${channelId}`, { slowmodeSec: 30 }, a.token)
  assert.equal((await ack(sb, 'message:send', { channelId, content: 'раз' })).ok, true)
  assert.match((await ack(sb, 'message:send', { channelId, content: 'два' })).error!, /^Слоумод: подождите \d+ с$/)
  assert.equal((await ack(sa, 'message:send', { channelId, content: 'владелец без слоумода' })).ok, true)
  assert.equal((await ack(sa, 'message:send', { channelId, content: 'и ещё' })).ok, true)
  const ids: string[] = []
  for (let i = 0; i < 6; i++) {
    const form = new FormData()
    form.append('file', new Blob([`file ${i}`], { type: 'text/plain' }), `../x${i}.txt`)
    const r = await fetch(`${srv.origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${a.token}` }, body: form })
    ids.push(((await r.json()) as any).attachment.id)
  }
  assert.equal((await ack(sa, 'message:send', { channelId, content: '', attachmentIds: ids })).error, 'К одному сообщению можно приложить не больше 5 файлов')
  // another person's upload cannot be attached
  assert.equal((await ack(sb, 'message:send', { channelId, content: 'x', attachmentIds: [ids[0]] })).ok, false)
  const okSend = await ack(sa, 'message:send', { channelId, content: '', attachmentIds: ids.slice(0, 5) })
  assert.equal(okSend.ok, true)
  const page = await call('GET', `/channels/${channelId}/messages?limit=50`, undefined, b.token)
  const last = page.body.messages.at(-1)
  assert.equal(last.attachments.length, 5)
  const file = await fetch(last.attachments[0].url)
  assert.match(file.headers.get('content-disposition')!, /^attachment; /)
  assert.equal(file.headers.get('x-content-type-options'), 'nosniff')
  // a random name may hold any two letters by chance; what must not appear is the person's own name
  assert.match(new URL(last.attachments[0].url).pathname, /^\/uploads\/[\w-]{24}$/, 'served under a generated name')
  // a file name outside ASCII keeps its letters
  const named = new FormData()
  named.append('file', new Blob(['отчёт'], { type: 'text/plain' }), 'отчёт за май.txt')
  const up = await fetch(`${srv.origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${a.token}` }, body: named })
  assert.equal(((await up.json()) as any).attachment.filename, 'отчёт за май.txt')
  sa.close()
  sb.close()
  so.close()
})

test('history pages with before, after and around; unread counts and read marks', async () => {
  const { b, channelId, sa, sb } = await setup()
  await ack(sa, 'channel:join', { channelId })
  for (let i = 0; i < 120; i++) await ack(sa, 'message:send', { channelId, content: `m${i}${i === 119 ? ` @${b.user.username}` : ''}` })
  const newest = await call('GET', `/channels/${channelId}/messages?limit=50`, undefined, b.token)
  assert.equal(newest.body.messages.length, 50)
  assert.equal(newest.body.messages[0].content, 'm70')
  assert.equal(newest.body.nextNewerCursor, null)
  const older = await call('GET', `/channels/${channelId}/messages?limit=50&before=${newest.body.nextCursor}`, undefined, b.token)
  assert.deepEqual([older.body.messages[0].content, older.body.messages.at(-1).content], ['m20', 'm69'])
  const oldest = await call('GET', `/channels/${channelId}/messages?limit=50&before=${older.body.nextCursor}`, undefined, b.token)
  assert.equal(oldest.body.messages.length, 20)
  assert.equal(oldest.body.nextCursor, null)
  const newer = await call('GET', `/channels/${channelId}/messages?limit=50&after=${oldest.body.nextNewerCursor}`, undefined, b.token)
  assert.equal(newer.body.messages[0].content, 'm20')
  const target = older.body.messages[10].id
  const around = await call('GET', `/channels/${channelId}/messages?limit=50&around=${target}`, undefined, b.token)
  assert.ok(around.body.messages.some((m: any) => m.id === target))
  assert.ok(around.body.nextCursor && around.body.nextNewerCursor)
  // b never opened the channel: everything is unread, one mention
  const un = await call('GET', '/unread', undefined, b.token)
  assert.deepEqual(un.body.unread.map((e: any) => [e.channelId, e.unread, e.mentions]), [[channelId, 120, 1]])
  assert.equal((await call('GET', `/channels/${channelId}/read-at`, undefined, b.token)).body.lastReadAt, null)
  const other = await sock(b.token)
  const cleared = new Promise((r) => other.once('read:updated', r))
  sb.emit('read:mark', { channelId })
  assert.deepEqual(await cleared, { channelId })
  assert.deepEqual((await call('GET', '/unread', undefined, b.token)).body.unread, [])
  assert.ok((await call('GET', `/channels/${channelId}/read-at`, undefined, b.token)).body.lastReadAt)
  sa.close()
  sb.close()
  other.close()
})

test('attachments at their limits: exact size, empty file, names with control or direction characters or too long, picture sizes, Vary', async () => {
  const { a, channelId, sa, sb } = await setup()
  const post = (blob: Blob, name: string) => {
    const form = new FormData()
    form.append('file', blob, name)
    return fetch(`${srv.origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${a.token}` }, body: form })
  }
  const exact = await post(new Blob([Buffer.alloc(26214400)]), 'ровно.bin')
  assert.equal(exact.status, 200, 'a file of exactly 25 MiB is taken')
  assert.equal(((await exact.json()) as any).attachment.size, 26214400)
  assert.equal((await post(new Blob([Buffer.alloc(26214401)]), 'больше.bin')).status, 413)
  const empty = await post(new Blob([]), 'пусто.txt')
  assert.equal(empty.status, 422)
  assert.equal(((await empty.json()) as any).error, 'Файл пустой (0 байт)')
  const long = 'д'.repeat(300) + '.pdf'
  for (const [given, kept] of [
    ['таб\tи\u0085.txt', 'таби.txt'],
    ['../../etc/passwd', 'passwd'], ['..\\..\\boot.ini', 'boot.ini'],
    [long, 'д'.repeat(196) + '.pdf'],
    ['\u0085\u009f', 'file'],
    // direction controls would show the name in another order than it has ("счётexe.pdf")
    ['счёт\u202Efdp.exe', 'счётfdp.exe'], ['\u2067отчёт\u2069 \u200F\u200E\u061C.txt', 'отчёт .txt'],
    ['\u202A\u202B\u202C\u202D\u2066\u2068', 'file'],
  ]) {
    const r = await post(new Blob(['x']), given)
    assert.equal(r.status, 200, JSON.stringify(given))
    assert.equal(((await r.json()) as any).attachment.filename, kept)
  }
  // pictures: width and height from the file's header, before anyone loads it
  const png = Buffer.alloc(33)
  png.writeUInt32BE(0x89504e47, 0)
  png.writeUInt32BE(0x0d0a1a0a, 4)
  png.write('IHDR', 12, 'latin1')
  png.writeUInt32BE(1200, 16)
  png.writeUInt32BE(300, 20)
  const gif = Buffer.from('GIF89a\x40\x01\xf0\x00\x00\x00\x00', 'latin1')
  const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x00, 0x00, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x02, 0x58, 0x01, 0x2c, 0x03, 0, 0, 0, 0, 0, 0])
  for (const [bytes, type, w, h] of [[png, 'image/png', 1200, 300], [gif, 'image/gif', 320, 240], [jpeg, 'image/jpeg', 300, 600], [png, 'application/octet-stream', null, null], [Buffer.from('not a picture'), 'image/png', null, null]] as const) {
    const att = ((await (await post(new Blob([bytes], { type }), 'p')).json()) as any).attachment
    assert.deepEqual([att.width, att.height], [w, h], type)
  }
  // the file answer varies by origin even when the request named none (a cached image load)
  const up = ((await (await post(new Blob(['x']), 'v.txt')).json()) as any).attachment
  assert.match((await fetch(up.url)).headers.get('vary') ?? '', /Origin/)
  sa.close()
  sb.close()
})

test('a member removed while typing (kicked, banned or leaving) stops typing for the others', async () => {
  for (const how of ['kick', 'ban', 'leave'] as const) {
    const { a, b, serverId, channelId, sa, sb } = await setup()
    try {
      await ack(sa, 'channel:join', { channelId })
      await ack(sb, 'channel:join', { channelId })
      const typing = nextEvent(sa, 'typing', (p) => p.userId === b.user.id)
      sb.emit('typing:start')
      await typing
      const stopped = nextEvent(sa, 'typing:stopped', (p) => p.userId === b.user.id)
      const r = how === 'ban'
        ? await call('POST', `/servers/${serverId}/bans/${b.user.id}`, {}, a.token)
        : await call('DELETE', `/servers/${serverId}/members/${b.user.id}`, undefined, how === 'kick' ? a.token : b.token)
      assert.equal(r.status, 200, how)
      assert.deepEqual(await stopped, { channelId, userId: b.user.id }, how)
    } finally {
      sa.close()
      sb.close()
    }
  }
})

test('unread and mention counts follow deletes and edits', async () => {
  const a = await user()
  const b = await user()
  const created = await call('POST', '/servers', { name: 'Счёт правок' }, a.token)
  const channelId = created.body.server.channels[0].id
  assert.equal((await call('POST', '/servers/join', { name: 'Счёт правок', key: created.body.joinKey }, b.token)).status, 200)
  const sa = await sock(a.token)
  const counts = async () => (await call('GET', '/unread', undefined, b.token)).body.unread.map((e: any) => [e.unread, e.mentions])
  const ids: string[] = []
  for (let i = 0; i < 3; i++) ids.push((await ack(sa, 'message:send', { channelId, content: `@${b.user.username} номер ${i}` })).data.id)
  assert.deepEqual(await counts(), [[3, 3]])
  // [what is done, the counts after it]
  const steps: [() => Promise<unknown>, number[][]][] = [
    [() => ack(sa, 'message:delete', { messageId: ids[0] }), [[2, 2]]],
    [() => ack(sa, 'message:delete', { messageId: ids[1] }), [[1, 1]]],
    [() => ack(sa, 'message:edit', { messageId: ids[2], content: 'уже без упоминания' }), [[1, 0]]],
    [() => ack(sa, 'message:edit', { messageId: ids[2], content: `снова @${b.user.username}` }), [[1, 1]]],
    [() => ack(sa, 'message:delete', { messageId: ids[2] }), []],
  ]
  for (const [step, want] of steps) {
    assert.equal(((await step()) as { ok: boolean }).ok, true)
    assert.deepEqual(await counts(), want)
  }
  sa.close()
})

test('a send and its resend that arrive together (the server was busy) are posted once, both answered with its id', async () => {
  const { a, channelId, sa, sb } = await setup()
  assert.equal((await ack(sb, 'channel:join', { channelId })).ok, true)
  const seen: string[] = []
  sb.on('message:new', (m) => seen.push(m.id))
  const [first, again] = await Promise.all([0, 1].map(() => ack(sa, 'message:send', { channelId, content: 'дважды отправлено', nonce: 'same-nonce' })))
  assert.equal(first.ok && again.ok, true)
  assert.equal(first.data.id, again.data.id)
  const page = (await call('GET', `/channels/${channelId}/messages`, undefined, a.token)).body
  assert.deepEqual(page.messages.map((m: any) => m.id), [first.data.id])
  // a later message comes after anything still in flight to bob
  const later = nextEvent(sb, 'message:new', (m) => m.content === 'потом')
  const last = await ack(sa, 'message:send', { channelId, content: 'потом' })
  await later
  assert.deepEqual(seen, [first.data.id, last.data.id])
})
