import { test } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { chatForTests } from './test-support.ts'

const chat = chatForTests('achiever')
const { call, user } = chat
function sock(token: string): Promise<Socket> {
  const s = ioc(chat.srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  return new Promise((resolve) => s.on('presence:ready', () => resolve(s)))
}
const ack = (s: Socket, ev: string, p: unknown) => s.timeout(2000).emitWithAck(ev, p) as Promise<{ ok: boolean; error?: string; data?: any }>
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms))
const byId = (list: any[], id: string) => list.find((x) => x.id === id)

test('sending messages unlocks the first message once and the tiers of the counter as they are reached; only the sender hears it', async () => {
  const a = await user()
  const b = await user()
  const created = await call('POST', '/servers', { name: `Награды ${chat.n}` }, a.token)
  await call('POST', '/servers/join', { name: `Награды ${chat.n}`, key: created.body.joinKey }, b.token)
  const channelId = created.body.server.channels[0].id
  const sa = await sock(a.token)
  const sa2 = await sock(a.token)
  const sb = await sock(b.token)
  const gotA: any[] = []
  const gotA2: any[] = []
  const gotB: any[] = []
  sa.on('achievement:unlocked', (p) => gotA.push(p))
  sa2.on('achievement:unlocked', (p) => gotA2.push(p))
  sb.on('achievement:unlocked', (p) => gotB.push(p))

  const before = await call('GET', '/users/me/achievements', undefined, a.token)
  assert.equal(before.status, 200)
  assert.deepEqual(byId(before.body.achievements, 'messages'), { id: 'messages', kind: 'tiered', title: 'Собеседник', description: 'Отправлять сообщения', tier: 0, tiers: [10, 100, 1000], progress: 0, unlockedAt: null })

  for (let i = 0; i < 10; i++) assert.equal((await ack(sa, 'message:send', { channelId, content: `сообщение ${i}` })).ok, true)
  await wait(100)
  assert.deepEqual(gotA.map((p) => [p.achievementId, p.kind, p.tier]), [['first-message', 'single', 1], ['messages', 'tiered', 1]])
  assert.deepEqual(gotA2.map((p) => p.achievementId), ['first-message', 'messages'], 'every device of the user hears it')
  assert.deepEqual(gotB, [])
  const unlock = gotA[1]
  assert.equal(unlock.title, 'Собеседник')
  assert.deepEqual(unlock.tiers, [10, 100, 1000])
  assert.ok(!Number.isNaN(Date.parse(unlock.unlockedAt)))

  const after = (await call('GET', '/users/me/achievements', undefined, a.token)).body.achievements
  assert.deepEqual([byId(after, 'messages').tier, byId(after, 'messages').progress, byId(after, 'messages').unlockedAt], [1, 10, unlock.unlockedAt])
  assert.equal(byId(after, 'first-message').tier, 1)
  assert.equal(byId(after, 'first-message').progress, null, 'a single achievement has no progress')
  sa.close()
  sa2.close()
  sb.close()
})

test('a secret stays hidden until unlocked; another person sees tiers and dates but no progress; refusals', async () => {
  const a = await user()
  const b = await user()
  const created = await call('POST', '/servers', { name: `Секреты ${chat.n}` }, a.token)
  const channelId = created.body.server.channels[0].id
  const sa = await sock(a.token)
  const secretOf = async (token: string, who: string) => byId((await call('GET', `/users/${who}/achievements`, undefined, token)).body.achievements, 'self-mention')
  assert.deepEqual([(await secretOf(b.token, a.user.id)).title, (await secretOf(b.token, a.user.id)).description], [null, null])
  assert.equal((await secretOf(a.token, a.user.id)).title, null, 'hidden from the owner too until unlocked')
  const got: any[] = []
  sa.on('achievement:unlocked', (p) => got.push(p))
  await ack(sa, 'message:send', { channelId, content: `это я, @${a.user.username}` })
  await wait(100)
  assert.ok(got.some((p) => p.achievementId === 'self-mention' && p.title === 'Сам себе собеседник'))
  const seen = await secretOf(b.token, a.user.id)
  assert.deepEqual([seen.title, seen.tier], ['Сам себе собеседник', 1])
  const others = (await call('GET', `/users/${a.user.id}/achievements`, undefined, b.token)).body.achievements
  assert.ok(others.every((x: any) => x.progress === null), 'progress is the owner\u2019s alone')
  assert.equal(byId(others, 'messages').tier, 0)
  const own = (await call('GET', `/users/${a.user.id}/achievements`, undefined, a.token)).body.achievements
  assert.equal(byId(own, 'messages').progress, 1)

  const refusals: [string, string | undefined, number][] = [
    ['/users/me/achievements', undefined, 401],
    ['/users/me/achievements', 'forged', 401],
    [`/users/${a.user.id}/achievements`, undefined, 401],
    ['/users/00000000-0000-4000-8000-000000000000/achievements', b.token, 404],
  ]
  for (const [path, token, status] of refusals) assert.equal((await call('GET', path, undefined, token)).status, status, path)
  sa.close()
})

test('progress jumping over several thresholds awards the highest tier once; pins count for the pinner', async () => {
  const a = await user()
  const sa = await sock(a.token)
  const got: any[] = []
  sa.on('achievement:unlocked', (p) => got.push(p))
  chat.srv.ctx.achievements!.add(a.user.id, 'voice-hours', 40000)
  chat.srv.ctx.achievements!.add(a.user.id, 'voice-hours', 10)
  chat.srv.ctx.achievements!.add(a.user.id, 'no-such-thing', 5)
  chat.srv.ctx.achievements!.add(a.user.id, 'stream-hours', -3600)
  const created = await call('POST', '/servers', { name: `Закрепы ${chat.n}` }, a.token)
  const channelId = created.body.server.channels[0].id
  const m = await ack(sa, 'message:send', { channelId, content: 'важное' })
  await ack(sa, 'message:pin', { messageId: m.data.id, pinned: true })
  // pinning again what is pinned already is no new pin
  await ack(sa, 'message:pin', { messageId: m.data.id, pinned: true })
  await wait(100)
  assert.deepEqual(got.map((p) => [p.achievementId, p.tier]), [['voice-hours', 2], ['first-message', 1], ['pins', 1]])
  const list = (await call('GET', '/users/me/achievements', undefined, a.token)).body.achievements
  assert.deepEqual([byId(list, 'voice-hours').progress, byId(list, 'stream-hours').progress, byId(list, 'pins').progress], [40010, 0, 1])
  sa.close()
})
