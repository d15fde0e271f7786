// Rules that live use of the chat broke: categories, friend codes and presence, member counts,
// moderation limits, names, repeated sends and pending uploads.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import type { Socket } from 'socket.io-client'
import { chatForTests } from './test-support.ts'
import { MAX_ATTACHMENTS, PENDING_UPLOAD_FILES, PENDING_UPLOAD_TTL_MS } from './messages.ts'

let clock = Date.now()
const chat = chatForTests('rules', { now: () => clock })
const { call, sock } = chat

const ack = (s: Socket, ev: string, p: unknown) => s.timeout(2000).emitWithAck(ev, p) as Promise<{ ok: boolean; error?: string; data?: any }>
/** Collects one event's payloads; `next` waits for the next one that passes the filter. */
function recorder(s: Socket, event: string) {
  const got: any[] = []
  const waiters: { test: (p: any) => boolean; resolve: (p: any) => void }[] = []
  s.on(event, (p) => {
    got.push(p)
    for (const w of [...waiters]) if (w.test(p)) {
      waiters.splice(waiters.indexOf(w), 1)
      w.resolve(p)
    }
  })
  return {
    got,
    next: (test: (p: any) => boolean = () => true, ms = 3000) =>
      new Promise<any>((resolve, reject) => {
        const hit = got.find(test)
        if (hit) return resolve(hit)
        const t = setTimeout(() => reject(new Error(`no ${event} within ${ms} ms`)), ms)
        waiters.push({ test, resolve: (p) => (clearTimeout(t), resolve(p)) })
      }),
  }
}

async function serverWith(members: number) {
  const owner = await chat.user()
  const name = `Правила ${chat.n}`
  const created = await call('POST', '/servers', { name }, owner.token)
  const others = []
  for (let i = 0; i < members; i++) {
    const u = await chat.user()
    await call('POST', '/servers/join', { name, key: created.body.joinKey }, u.token)
    others.push(u)
  }
  return { owner, others, name, key: created.body.joinKey as string, server: created.body.server }
}

test('a deleted category leaves its channels at the top level, live for every member', async () => {
  const { owner, others: [member], server } = await serverWith(1)
  const cat = await call('POST', `/servers/${server.id}/channels`, { name: 'Раздел', type: 'CATEGORY' }, owner.token)
  const inside = await call('POST', `/servers/${server.id}/channels`, { name: 'внутри', type: 'TEXT', parentId: cat.body.channel.id }, owner.token)
  assert.equal(inside.body.channel.parentId, cat.body.channel.id)
  const sm = await sock(member.token)
  const order: string[] = []
  sm.on('channel:updated', (p) => order.push(`updated:${p.channel.id}:${p.channel.parentId}`))
  sm.on('channel:deleted', (p) => order.push(`deleted:${p.channelId}`))

  // the channels right is needed to delete
  assert.equal((await call('DELETE', `/channels/${cat.body.channel.id}`, undefined, member.token)).status, 403)
  assert.equal((await call('DELETE', `/channels/${cat.body.channel.id}`, undefined, owner.token)).status, 200)
  const deadline = Date.now() + 20_000
  while (order.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10))
  assert.deepEqual(order, [`updated:${inside.body.channel.id}:null`, `deleted:${cat.body.channel.id}`])
  const listed = await call('GET', '/servers', undefined, member.token)
  const mine = listed.body.servers.find((s: any) => s.id === server.id)
  assert.deepEqual(mine.channels.filter((c: any) => c.name === 'внутри').map((c: any) => c.parentId), [null])
})

test('a deleted channel leaves nothing unread: its members are told it is read, and the counts have it no more', async () => {
  const { owner, others: [member], server } = await serverWith(1)
  const made = await call('POST', `/servers/${server.id}/channels`, { name: 'на-время', type: 'TEXT' }, owner.token)
  const channelId = made.body.channel.id
  const so = await sock(owner.token)
  assert.equal((await ack(so, 'message:send', { channelId, content: `важное @${member.user.username}` })).ok, true)
  const sm = await sock(member.token)
  const read = recorder(sm, 'read:updated')
  const counted = (await call('GET', '/unread', undefined, member.token)).body.unread.filter((e: any) => e.channelId === channelId)
  assert.deepEqual(counted.map((e: any) => [e.unread, e.mentions]), [[1, 1]])
  assert.equal((await call('DELETE', `/channels/${channelId}`, undefined, owner.token)).status, 200)
  await read.next((p) => p.channelId === channelId, 20_000)
  assert.deepEqual((await call('GET', '/unread', undefined, member.token)).body.unread.filter((e: any) => e.channelId === channelId), [])
})

test('friend codes are eight digits; a request by the given code (with or without its dash) works; the own code is named', async () => {
  const a = await chat.user()
  const b = await chat.user()
  const me = await call('GET', '/auth/me', undefined, b.token)
  assert.match(me.body.user.publicId, /^\d{8}$/)
  assert.equal(me.body.user.publicIdFormatted, `${me.body.user.publicId.slice(0, 4)}-${me.body.user.publicId.slice(4)}`)
  const look = await call('GET', `/users/lookup?code=${encodeURIComponent(me.body.user.publicIdFormatted)}`, undefined, a.token)
  assert.equal(look.status, 200)
  assert.equal(look.body.user.id, b.user.id)
  const own = await call('GET', `/users/lookup?code=${me.body.user.publicId}`, undefined, b.token)
  assert.equal(own.status, 422)
  assert.equal(own.body.error, 'Это ваш собственный код')
  for (const bad of ['ABCD-EFGH', '1234567', '123456789', '']) assert.equal((await call('GET', `/users/lookup?code=${bad}`, undefined, a.token)).status, 404, bad)
  assert.equal((await call('POST', '/friends/requests', { code: me.body.user.publicIdFormatted }, a.token)).status, 200)
})

test('a friend with no shared server is seen going offline and online', async () => {
  const a = await chat.user()
  const b = await chat.user()
  const code = (await call('GET', '/auth/me', undefined, b.token)).body.user.publicId
  await call('POST', '/friends/requests', { code }, a.token)
  const reqs = await call('GET', '/friends', undefined, b.token)
  await call('POST', `/friends/requests/${reqs.body.incoming[0].requestId}/accept`, undefined, b.token)
  const sa = await sock(a.token)
  const updates = recorder(sa, 'presence:update')
  const sb = await sock(b.token)
  await updates.next((p) => p.userId === b.user.id && p.status === 'online')
  sb.disconnect()
  await updates.next((p) => p.userId === b.user.id && p.status === 'offline')
  // a stranger's status is not sent
  const c = await chat.user()
  const sc = await sock(c.token)
  sc.disconnect()
  await new Promise((r) => setTimeout(r, 150))
  assert.equal(updates.got.filter((p) => p.userId === c.user.id).length, 0)
})

test('member counts travel with joins, leaves, kicks and bans; a kick needs a higher rank', async () => {
  const { owner, others: [m1, m2, m3], name, key, server } = await serverWith(3)
  const so = await sock(owner.token)
  const joined = recorder(so, 'member:joined')
  const removed = recorder(so, 'member:removed')
  const late = await chat.user()
  await call('POST', '/servers/join', { name, key }, late.token)
  assert.equal((await joined.next((p) => p.member.userId === late.user.id)).memberCount, 5)
  await call('DELETE', `/servers/${server.id}/members/${late.user.id}`, undefined, late.token)
  assert.equal((await removed.next((p) => p.userId === late.user.id)).memberCount, 4)

  // a moderator with the kick right but the same rank as the target cannot kick it
  const role = await call('POST', `/servers/${server.id}/roles`, { name: 'Модератор', permissions: 8 | 16, position: 10 }, owner.token)
  await call('PATCH', `/servers/${server.id}/members/${m1.user.id}`, { roleId: role.body.role.id }, owner.token)
  await call('PATCH', `/servers/${server.id}/members/${m2.user.id}`, { roleId: role.body.role.id }, owner.token)
  assert.equal((await call('DELETE', `/servers/${server.id}/members/${m2.user.id}`, undefined, m1.token)).status, 403)
  assert.equal((await call('DELETE', `/servers/${server.id}/members/${m3.user.id}`, undefined, m1.token)).status, 200)
  assert.equal((await removed.next((p) => p.userId === m3.user.id)).memberCount, 3)
  assert.equal((await call('POST', `/servers/${server.id}/bans/${m2.user.id}`, {}, owner.token)).status, 200)
  assert.equal((await removed.next((p) => p.userId === m2.user.id)).memberCount, 2)
  const listed = await call('GET', '/servers', undefined, owner.token)
  assert.equal(listed.body.servers.find((s: any) => s.id === server.id)._count.members, 2)
})

test('a blank or invisible stop word and an icon that is not exactly one emoji are refused', async () => {
  const { owner, server } = await serverWith(0)
  for (const words of [['   '], ['ok', ''], ['\t'], ['\u200b'], ['\u200d\u200c\u2060'], ['ok', ' \ufeff\u200b ']]) assert.equal((await call('PATCH', `/servers/${server.id}/automod`, { blockedWords: words }, owner.token)).status, 422, JSON.stringify(words))
  const ok = await call('PATCH', `/servers/${server.id}/automod`, { blockedWords: [' Спам '] }, owner.token)
  assert.deepEqual(ok.body.automod.blockedWords, ['спам'])
  for (const icon of ['', ' ', 'abc', 'Q', '<b>', '🎮 x', '🎮'.repeat(9), '🎮🎲', '😀😁😂🤣😃😄😅😆', '\u200d\u200d🎮', '🎮\u200d', '🇷🇺🇷🇺', '🇷', '#']) {
    assert.equal((await call('PATCH', `/servers/${server.id}`, { iconEmoji: icon }, owner.token)).status, 422, JSON.stringify(icon))
  }
  assert.deepEqual((await call('PATCH', `/servers/${server.id}`, { iconEmoji: '🎮🎲' }, owner.token)).body.details, [{ message: 'Значок: один эмодзи' }])
  for (const icon of ['🎮', '👍🏽', '🇷🇺', '❤️', '👨‍👩‍👧', '1️⃣', '🏴󠁧󠁢󠁥󠁮󠁧󠁿', '👩🏽‍❤️‍💋‍👨🏿']) assert.equal((await call('PATCH', `/servers/${server.id}`, { iconEmoji: icon }, owner.token)).status, 200, icon)
})

test('names lose their control and direction characters wherever they are stored; a name of nothing else is refused', async () => {
  const { owner, server } = await serverWith(0)
  const RLO = '\u202E'
  const hidden = '\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061C\u0007'
  const base = `Счета ${chat.n}`
  const made = await call('POST', '/servers', { name: `${RLO}${base}${hidden}` }, owner.token)
  assert.equal(made.body.server.name, base)
  assert.equal((await call('POST', '/servers', { name: `${base.slice(0, 3)}${RLO}${base.slice(3)}` }, owner.token)).status, 409, 'the same name once the controls are gone')
  const id = server.id
  const channel = (await call('POST', `/servers/${id}/channels`, { name: `счёт${RLO}fdp`, type: 'TEXT' }, owner.token)).body.channel
  const role = (await call('POST', `/servers/${id}/roles`, { name: `адм${hidden}ин` }, owner.token)).body.role
  const stored: [string, () => Promise<string>, string][] = [
    ['channel created', async () => channel.name, 'счётfdp'],
    ['channel renamed', async () => (await call('PATCH', `/channels/${channel.id}`, { name: `${hidden}новости${RLO}` }, owner.token)).body.channel.name, 'новости'],
    ['server renamed', async () => (await call('PATCH', `/servers/${id}`, { name: `Касса${RLO}${chat.n}` }, owner.token)).body.server.name, `Касса${chat.n}`],
    ['role created', async () => role.name, 'админ'],
    ['role renamed', async () => (await call('PATCH', `/servers/${id}/roles/${role.id}`, { name: `мод${RLO}` }, owner.token)).body.role.name, 'мод'],
    ['display name', async () => (await call('PATCH', '/users/me', { displayName: `Боб${RLO}нимда` }, owner.token)).body.user.displayName, 'Бобнимда'],
  ]
  for (const [what, get, want] of stored) assert.equal(await get(), want, what)
  assert.equal((await call('POST', '/servers/join', { name: `${RLO}${base}`, key: made.body.joinKey }, (await chat.user()).token)).status, 200, 'joined by the name as shown')
  // names made of nothing but hidden characters
  const refused: [string, string, unknown][] = [
    ['POST', '/servers', { name: `${hidden}я` }],
    ['POST', `/servers/${id}/channels`, { name: hidden, type: 'TEXT' }],
    ['PATCH', `/channels/${channel.id}`, { name: RLO }],
    ['POST', `/servers/${id}/roles`, { name: hidden }],
  ]
  for (const [method, path, body] of refused) assert.equal((await call(method, path, body, owner.token)).status, 422, `${method} ${path}`)
  assert.equal((await call('PATCH', '/users/me', { displayName: hidden }, owner.token)).body.user.displayName, null, 'a display name of hidden characters is none')
})

test('a send repeated with the same nonce is posted once and answered with the first message', async () => {
  const { owner, others: [member], server } = await serverWith(1)
  const channelId = server.channels[0].id
  const so = await sock(owner.token)
  const sm = await sock(member.token)
  await ack(sm, 'channel:join', { channelId })
  const news = recorder(sm, 'message:new')
  const first = await ack(so, 'message:send', { channelId, content: 'один раз', nonce: 'n-1' })
  const again = await ack(so, 'message:send', { channelId, content: 'один раз', nonce: 'n-1' })
  assert.equal(first.ok, true)
  assert.deepEqual(again, first)
  const other = await ack(so, 'message:send', { channelId, content: 'один раз', nonce: 'n-2' })
  assert.notEqual(other.data.id, first.data.id)
  await news.next((m) => m.id === other.data.id)
  assert.deepEqual(news.got.map((m) => [m.content, m.nonce]), [['один раз', 'n-1'], ['один раз', 'n-2']])
  const history = await call('GET', `/channels/${channelId}/messages`, undefined, member.token)
  assert.equal(history.body.messages.length, 2)
})

test('a viewer of the channel gets the message without a second unread notice; others get the notice', async () => {
  const { owner, others: [viewer, away], server } = await serverWith(2)
  const channelId = server.channels[0].id
  const so = await sock(owner.token)
  const so2 = await sock(owner.token) // the author's other device
  const sv = await sock(viewer.token)
  const sv2 = await sock(viewer.token) // the viewer's other device, not in the channel
  const sa = await sock(away.token)
  await ack(sv, 'channel:join', { channelId })
  const viewerNew = recorder(sv, 'message:new')
  const viewerUnread = recorder(sv, 'unread:new')
  const viewerOtherUnread = recorder(sv2, 'unread:new')
  const awayUnread = recorder(sa, 'unread:new')
  const authorOtherUnread = recorder(so2, 'unread:new')
  const sent = await ack(so, 'message:send', { channelId, content: `смотрите, @${away.user.username}` })
  await viewerNew.next((m) => m.id === sent.data.id)
  const notice = await awayUnread.next((n) => n.channelId === channelId)
  await viewerOtherUnread.next((n) => n.channelId === channelId)
  await new Promise((r) => setTimeout(r, 100))
  assert.equal(viewerUnread.got.length, 0)
  assert.equal(authorOtherUnread.got.length, 0)
  assert.equal(awayUnread.got.length, 1)
  assert.equal(viewerOtherUnread.got.length, 1)
  assert.deepEqual(notice, {
    channelId, serverId: server.id, authorId: owner.user.id, authorName: owner.user.displayName || owner.user.username,
    channelName: server.channels[0].name, mentionedIds: [away.user.id], preview: `смотрите, @${away.user.username}`,
  })
  // the server still counts it for the viewer until it is marked read; the mention only for the one named
  const counts: [typeof viewer, number, number][] = [[viewer, 1, 0], [away, 1, 1]]
  for (const [who, unread, mentions] of counts) {
    const r = await call('GET', '/unread', undefined, who.token)
    const e = r.body.unread.find((x: any) => x.channelId === channelId)
    assert.deepEqual([e?.unread, e?.mentions], [unread, mentions], who.user.username)
  }
  assert.deepEqual((await call('GET', '/unread', undefined, owner.token)).body.unread, [])
})

async function upload(channelId: string, token: string, bytes = 10) {
  const form = new FormData()
  form.append('file', new Blob([new Uint8Array(bytes)]), 'f.bin')
  const r = await fetch(`${chat.srv.origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: form })
  return { status: r.status, body: await r.json() }
}

test('pending uploads are capped per person, the oldest going first, and dropped after an hour unattached', async () => {
  const { owner, server } = await serverWith(0)
  const channelId = server.channels[0].id
  const first = await upload(channelId, owner.token)
  const got = await fetch(first.body.attachment.url)
  assert.equal(got.status, 200)
  const held = [first]
  for (let i = 1; i < PENDING_UPLOAD_FILES; i++) {
    clock += 1
    const r = await upload(channelId, owner.token)
    assert.equal(r.status, 200)
    held.push(r)
  }
  const pendingCount = () => [...chat.srv.state.uploads.values()].filter((u) => u.ownerId === owner.user.id).length
  // past the cap a new file still goes up (a reload forgets the drafts, so nothing could be removed):
  // the oldest unsent ones make room, and the person's sessions are told which went
  const other = await sock(owner.token)
  const told = recorder(other, 'attachments:dropped')
  clock += 1
  const over = await upload(channelId, owner.token)
  assert.equal(over.status, 200)
  assert.equal(pendingCount(), PENDING_UPLOAD_FILES)
  assert.equal((await fetch(first.body.attachment.url)).status, 404, 'the oldest unsent file went')
  assert.equal((await fetch(held[1].body.attachment.url)).status, 200, 'the next one stays')
  const so = await sock(owner.token)
  assert.deepEqual((await told.next()).attachments, [{ id: first.body.attachment.id, channelId, filename: first.body.attachment.filename }])
  // a send that still names it hears which file it was
  assert.equal((await ack(so, 'message:send', { channelId, attachmentIds: [first.body.attachment.id] })).error, `Файл «${first.body.attachment.filename}» больше не хранится на сервере: уберите его и приложите снова`)
  // an attached file is no longer pending: it never makes room for a new one
  assert.equal((await ack(so, 'message:send', { channelId, attachmentIds: [held[1].body.attachment.id] })).ok, true)
  clock += 1
  assert.equal((await upload(channelId, owner.token)).status, 200)
  assert.equal((await fetch(held[1].body.attachment.url)).status, 200, 'a sent file stays')
  assert.equal((await fetch(held[2].body.attachment.url)).status, 200, 'sending one made the room')
  clock += PENDING_UPLOAD_TTL_MS + 1
  const fresh = await upload(channelId, owner.token)
  assert.equal(fresh.status, 200, 'the old pending ones were swept')
  // and the sweep is told as well
  const swept = await told.next((p) => p.attachments.some((a: any) => a.id === held[2].body.attachment.id))
  assert.ok(swept.attachments.length >= PENDING_UPLOAD_FILES - 3)
  other.disconnect()
  assert.equal((await fetch(held[1].body.attachment.url)).status, 200, 'an attached file stays')
  const state = chat.srv.state
  const owned = [...state.uploads.values()].filter((u) => u.ownerId === owner.user.id)
  assert.equal(owned.length, 2)
})

test('files waiting in one channel\'s composer stay while uploads come and go in another', async () => {
  const { owner, server } = await serverWith(0)
  const [waiting, busy] = server.channels.map((c: any) => c.id)
  assert.ok(waiting && busy && waiting !== busy)
  const drafts = []
  for (let i = 0; i < MAX_ATTACHMENTS; i++) {
    clock += 1
    drafts.push((await upload(waiting, owner.token)).body.attachment)
  }
  // chosen and removed again many times over in the other channel, past the cap
  for (let i = 0; i < PENDING_UPLOAD_FILES * 2; i++) {
    clock += 1
    assert.equal((await upload(busy, owner.token)).status, 200)
  }
  for (const d of drafts) assert.equal((await fetch(d.url)).status, 200, 'the waiting files are kept')
  const so = await sock(owner.token)
  assert.equal((await ack(so, 'message:send', { channelId: waiting, content: 'вот', attachmentIds: drafts.map((d) => d.id) })).ok, true)
  so.disconnect()
})
