// Deleting an account takes the account's own data along (files, messages, reactions, sessions,
// conversations, friendships and memberships), and the people who saw it see it go.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import type { Socket } from 'socket.io-client'
import { chatForTests, nextEvent as next, type TestUser } from './test-support.ts'
import { resetTokenIn, smtpForTests } from './test-smtp.ts'

const smtp = await smtpForTests()
after(() => smtp.close())
const chat = chatForTests('gone', { mail: smtp.settings() })
const { call, sock } = chat

const ack = (s: Socket, ev: string, p: unknown) => s.timeout(3000).emitWithAck(ev, p) as Promise<{ ok: boolean; error?: string; data?: any }>
const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0])

async function upload(path: string, token: string, data: Buffer, name: string) {
  const form = new FormData()
  form.append('file', new Blob([new Uint8Array(data)]), name)
  const r = await fetch(chat.srv.origin + path, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: form })
  assert.equal(r.status, 200, path)
  return (await r.json()) as any
}
const attach = async (channelId: string, who: TestUser) => (await upload(`/channels/${channelId}/attachments`, who.token, Buffer.from('файл'), 'a.txt')).attachment as { id: string; url: string }
const statusOf = async (url: string) => (await fetch(url)).status
const deleteAccount = async (who: TestUser) => assert.equal((await call('DELETE', '/auth/account', { password: 'password1' }, who.token)).status, 200)
const storedBy = (id: string) => [...chat.srv.state.uploads.values()].filter((u) => u.ownerId === id).length


/** An owner with a server that `member` joined; the first text channel. */
async function shared(member: TestUser) {
  const owner = await chat.user()
  const created = await call('POST', '/servers', { name: `Общий ${chat.n}` }, owner.token)
  assert.equal((await call('POST', '/servers/join', { name: created.body.server.name, key: created.body.joinKey }, member.token)).status, 200)
  return { owner, serverId: created.body.server.id as string, channelId: created.body.server.channels[0].id as string }
}

async function befriend(a: TestUser, b: TestUser & { user: { publicId?: string } }) {
  assert.equal((await call('POST', '/friends/requests', { code: b.user.publicId }, a.token)).status, 200)
  const incoming = (await call('GET', '/friends', undefined, b.token)).body.incoming as { requestId: string }[]
  assert.equal((await call('POST', `/friends/requests/${incoming[0].requestId}/accept`, {}, b.token)).status, 200)
}

test('a deleted account\'s avatar and files answer 404 and their bytes are freed', async () => {
  const gone = await chat.user()
  const peer = await chat.user()
  const { channelId } = await shared(gone)
  const avatar = (await upload('/users/me/avatar', gone.token, PNG, 'me.png')).avatarUrl as string
  await befriend(gone, peer)
  const dm = (await call('POST', `/dm/${peer.user.id}`, {}, gone.token)).body.conversation.channelId as string
  const s = await sock(gone.token)
  const files: Record<string, string> = {}
  for (const [what, where] of [['in a server channel', channelId], ['in a direct message', dm]]) {
    const a = await attach(where, gone)
    assert.equal((await ack(s, 'message:send', { channelId: where, content: 'вот', attachmentIds: [a.id] })).ok, true)
    files[what] = a.url
  }
  files['uploaded, not sent'] = (await attach(channelId, gone)).url
  files.avatar = avatar
  for (const [what, url] of Object.entries(files)) assert.equal(await statusOf(url), 200, what)

  await deleteAccount(gone)
  for (const [what, url] of Object.entries(files)) assert.equal(await statusOf(url), 404, what)
  assert.equal(storedBy(gone.user.id), 0, 'nothing of the account is kept stored')
})

test('a deleted account\'s messages and reactions go, and those watching the channel see them go', async () => {
  const gone = await chat.user()
  const { owner, channelId } = await shared(gone)
  const so = await sock(owner.token)
  const sg = await sock(gone.token)
  assert.equal((await ack(so, 'channel:join', { channelId })).ok, true)
  const theirs = (await ack(sg, 'message:send', { channelId, content: 'моё' })).data.id as string
  const reply = (await ack(so, 'message:send', { channelId, content: 'ответ', replyToId: theirs })).data.id as string
  assert.equal((await ack(sg, 'reaction:toggle', { messageId: reply, emoji: '👍' })).ok, true)

  const deleted = next(so, 'message:deleted', (p) => p.id === theirs)
  const reactions = next(so, 'reaction:updated', (p) => p.messageId === reply)
  await deleteAccount(gone)
  const [gotDeleted, gotReactions] = await Promise.all([deleted, reactions])
  assert.deepEqual(gotDeleted, { id: theirs, channelId })
  assert.deepEqual(gotReactions.reactions, [])

  const history = (await call('GET', `/channels/${channelId}/messages`, undefined, owner.token)).body.messages as any[]
  assert.deepEqual(history.map((m) => m.id), [reply], 'the others\' messages stay')
  assert.deepEqual(history[0].reactions, [])
  assert.equal(history[0].replyTo.deleted, true, 'a quote of a message that went reads as deleted')
})

test('the others see a deleted account leave: member lists, presence, activity, friends and friend requests', async () => {
  const gone = await chat.user()
  const friend = await chat.user()
  const asked = await chat.user()
  const { owner, serverId } = await shared(gone)
  await befriend(gone, friend)
  assert.equal((await call('POST', '/friends/requests', { code: (asked.user as any).publicId }, gone.token)).status, 200)
  const so = await sock(owner.token)
  const sf = await sock(friend.token)
  const sa = await sock(asked.token)
  assert.equal((await ack(so, 'presence:subscribe', { serverId })).ok, true)
  const sg = await sock(gone.token)
  const id = gone.user.id
  const playing = next(so, 'activity:game', (p) => p.userId === id && p.game)
  sg.emit('activity:game', { game: { appId: 570, name: 'Dota 2', details: null } })
  await playing

  const seen = [
    next(so, 'activity:game', (p) => p.userId === id && p.game === null),
    next(so, 'presence:update', (p) => p.userId === id && p.status === 'offline'),
    next(so, 'member:removed', (p) => p.userId === id && p.serverId === serverId && p.memberCount === 1),
    next(sf, 'presence:update', (p) => p.userId === id && p.status === 'offline'),
    next(sf, 'friend:removed', (p) => p.userId === id),
    next(sa, 'friend:removed', (p) => p.userId === id),
  ]
  await deleteAccount(gone)
  await Promise.all(seen)
  const members = (await call('GET', `/servers/${serverId}/members`, undefined, owner.token)).body.members as { userId: string }[]
  assert.deepEqual(members.map((m) => m.userId), [owner.user.id])
  assert.equal((await ack(so, 'presence:list', { serverId })).data.presence[id], undefined)
  assert.equal((await call('GET', `/users/${id}`, undefined, owner.token)).status, 404)
})

test('a conversation with a deleted account stays readable for the other, who sees the person as deleted and can no longer write there', async () => {
  const gone = await chat.user()
  const peer = await chat.user()
  await befriend(gone, peer)
  const dm = (await call('POST', `/dm/${gone.user.id}`, {}, peer.token)).body.conversation.channelId as string
  const sp = await sock(peer.token)
  const sg = await sock(gone.token)
  assert.equal((await ack(sp, 'message:send', { channelId: dm, content: 'привет' })).ok, true)
  assert.equal((await ack(sg, 'message:send', { channelId: dm, content: 'пока' })).ok, true)
  const told = next(sp, 'dm:opened', (p) => p.conversation.channelId === dm)
  await deleteAccount(gone)
  const shown = (await told).conversation.peer
  assert.deepEqual([shown.id, shown.displayName, shown.deleted], [gone.user.id, 'Удалённый аккаунт', true])
  // one's own side stays; the deleted person's messages went with the account
  const page = await call('GET', `/channels/${dm}/messages`, undefined, peer.token)
  assert.equal(page.status, 200)
  assert.deepEqual(page.body.messages.map((m: any) => m.content), ['привет'])
  const sent = await ack(sp, 'message:send', { channelId: dm, content: 'ты тут?' })
  assert.deepEqual(sent, { ok: false, error: 'Собеседник удалил аккаунт: написать ему нельзя' })
  const form = new FormData()
  form.append('file', new Blob(['x']), 'p.txt')
  const refused = await fetch(`${chat.srv.origin}/channels/${dm}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${peer.token}` }, body: form })
  assert.equal(refused.status, 403)
  const list = (await call('GET', '/dm', undefined, peer.token)).body.conversations
  assert.deepEqual(list.map((c: any) => [c.channelId, c.peer.deleted, c.peer.displayName]), [[dm, true, 'Удалённый аккаунт']])
  // and it is still so after a reload of the page (a new connection)
  const again = await sock(peer.token)
  assert.equal((await ack(again, 'channel:join', { channelId: dm })).ok, true)
  assert.equal((await call('POST', `/dm/${gone.user.id}`, {}, peer.token)).status, 404)
})

test('a deleted account\'s sessions and reset links are refused and every one of its channels is closed', async () => {
  const gone = await chat.user()
  const other = (await call('POST', '/auth/login', { login: gone.user.username, password: 'password1' })).body.token as string
  const channels = [await sock(gone.token), await sock(other)]
  const closed = channels.map((s) => new Promise((r) => s.once('disconnect', r)))
  await call('POST', '/auth/forgot-password', { email: `${gone.user.username}@x.test` })
  const link = resetTokenIn(await smtp.next(`${gone.user.username}@x.test`))
  await deleteAccount(gone)
  assert.deepEqual(await Promise.all(closed), ['io server disconnect', 'io server disconnect'])
  for (const token of [gone.token, other]) assert.equal((await call('GET', '/auth/me', undefined, token)).status, 401)
  assert.equal((await call('POST', '/auth/reset-password', { token: link, newPassword: 'password2' })).status, 400)
  assert.equal([...chat.srv.state.resetTokens.values()].some((e) => e.userId === gone.user.id), false, 'the link is forgotten')
})
