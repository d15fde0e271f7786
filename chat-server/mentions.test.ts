import { test } from 'node:test'
import assert from 'node:assert/strict'
import type { Socket } from 'socket.io-client'
import { chatForTests, nextEvent } from './test-support.ts'

const t = chatForTests('men')
const ask = (s: Socket, event: string, payload: unknown): Promise<any> => new Promise((resolve) => s.emit(event, payload, resolve))

let serverN = 0
/** An owner (who holds every right) and two members without rights, each joined to the text channel. */
async function room() {
  const name = `Упоминания ${++serverN}`
  const owner = await t.user()
  const s = await t.call('POST', '/servers', { name }, owner.token)
  const channelId = s.body.server.channels.find((c: any) => c.type === 'TEXT').id
  const b = await t.user()
  const c = await t.user()
  for (const m of [b, c]) assert.equal((await t.call('POST', '/servers/join', { name, key: s.body.joinKey }, m.token)).status, 200)
  const socks = await Promise.all([owner, b, c].map((u) => t.sock(u.token)))
  for (const so of socks) assert.equal((await ask(so, 'channel:join', { channelId })).ok, true)
  return { channelId, owner, b, c, socks }
}

test('@everyone from one holding the right mentions every member who sees the channel; from one without it, nobody', async () => {
  const { channelId, owner, b, c, socks: [so, sb] } = await room()
  const r = await ask(so, 'message:send', { channelId, content: 'Внимание, @everyone: собрание' })
  assert.equal(r.ok, true)
  const page = await t.call('GET', `/channels/${channelId}/messages`, undefined, b.token)
  const sent = page.body.messages.find((m: any) => m.id === r.data.id)
  assert.deepEqual(sent.mentions.map((m: any) => m.userId).sort(), [b.user.id, c.user.id].sort())
  const unread = await t.call('GET', '/unread', undefined, c.token)
  assert.equal(unread.body.unread.find((e: any) => e.channelId === channelId)?.mentions, 1)
  // a member without the right: no one is mentioned, and an edit does not add them either
  const plain = await ask(sb, 'message:send', { channelId, content: '@everyone смотрите' })
  const edited = nextEvent(so, 'message:updated', (m) => m.id === plain.data.id)
  await ask(sb, 'message:edit', { messageId: plain.data.id, content: '@Everyone смотрите все' })
  assert.deepEqual((await edited).mentions, [])
  const after = await t.call('GET', `/channels/${channelId}/messages`, undefined, owner.token)
  assert.deepEqual(after.body.messages.find((m: any) => m.id === plain.data.id).mentions, [])
  // written inside a word it is no mention
  const inside = await ask(so, 'message:send', { channelId, content: 'mail@everyone.test' })
  const page2 = await t.call('GET', `/channels/${channelId}/messages`, undefined, owner.token)
  assert.deepEqual(page2.body.messages.find((m: any) => m.id === inside.data.id).mentions, [])
})

test('logins that mean a group cannot be registered, in any letter case', async () => {
  for (const name of ['everyone', 'Everyone', 'here', 'HERE', 'all', 'channel']) {
    const r = await t.call('POST', '/auth/register', { username: name, email: `${name}${t.n}@x.test`, password: 'password1', termsAccepted: true })
    assert.equal(r.status, 409, name)
    assert.equal(r.body.error, 'Этот логин уже занят')
  }
  const ok = await t.call('POST', '/auth/register', { username: 'everyone2', email: 'everyone2@x.test', password: 'password1', termsAccepted: true })
  assert.equal(ok.status, 200)
})

test('a reaction is one emoji: text, markup, several emoji and invisible characters are refused', async () => {
  const { channelId, socks: [so, sb] } = await room()
  const m = await ask(so, 'message:send', { channelId, content: 'реагируйте' })
  for (const bad of ['javascript:', '<b>x</b>', 'Ж'.repeat(32), '\u200B', '\u202E', '👍👍', 'a', '1', '👍\u200B', ' 👍', '\u200D👍']) {
    const r = await ask(sb, 'reaction:toggle', { messageId: m.data.id, emoji: bad })
    assert.deepEqual(r, { ok: false, error: 'Реакция — это один эмодзи' }, JSON.stringify(bad))
  }
  for (const good of ['👍', '❤️', '👍🏽', '👨‍👩‍👧', '🇷🇺', '1️⃣']) {
    const r = await ask(sb, 'reaction:toggle', { messageId: m.data.id, emoji: good })
    assert.equal(r.ok, true, good)
  }
})
