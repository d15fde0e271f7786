// Server administration against the real chat server: rights on every route, role rules,
// the log's contents and paging, and automoderation judging real sends and edits.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { chatForTests } from './test-support.ts'
import { AutomodJudge, mentionCount } from './automod.ts'

const chat = chatForTests('admuser')
const { call, user } = chat
function sock(token: string): Promise<Socket> {
  const s = ioc(chat.srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  return new Promise((resolve) => s.on('presence:ready', () => resolve(s)))
}
const ack = (s: Socket, ev: string, p: unknown) => s.timeout(2000).emitWithAck(ev, p) as Promise<{ ok: boolean; error?: string; data?: any }>

async function setup() {
  const owner = await user()
  const member = await user()
  const outsider = await user()
  const name = `Админка ${chat.n}`
  const created = await call('POST', '/servers', { name }, owner.token)
  await call('POST', '/servers/join', { name, key: created.body.joinKey }, member.token)
  const id = created.body.server.id as string
  const roles = (await call('GET', `/servers/${id}/roles`, undefined, owner.token)).body.roles as any[]
  return { owner, member, outsider, id, channelId: created.body.server.channels[0].id as string, roles }
}
const audit = async (id: string, token: string, qs = '') => (await call('GET', `/servers/${id}/audit${qs}`, undefined, token)).body

test('every administration route checks membership and the right it needs', async () => {
  const { owner, member, outsider, id, roles } = await setup()
  const custom = (await call('POST', `/servers/${id}/roles`, { name: 'Гости', position: 5 }, owner.token)).body.role
  const routes: [string, string, unknown][] = [
    ['PATCH', `/servers/${id}`, { iconEmoji: '🔥' }],
    ['POST', `/servers/${id}/join-key`, undefined],
    ['POST', `/servers/${id}/roles`, { name: 'x', position: 0 }],
    ['PATCH', `/servers/${id}/roles/${custom.id}`, { name: 'y' }],
    ['DELETE', `/servers/${id}/roles/${custom.id}`, undefined],
    ['GET', `/servers/${id}/audit`, undefined],
    ['GET', `/servers/${id}/automod`, undefined],
    ['PATCH', `/servers/${id}/automod`, { blockLinks: true }],
    ['DELETE', `/servers/${id}`, undefined],
  ]
  for (const [method, path, body] of routes) {
    assert.equal((await call(method, path, body, member.token)).status, 403, `member: ${method} ${path}`)
    assert.equal((await call(method, path, body, outsider.token)).status, 404, `outsider: ${method} ${path}`)
  }
  assert.equal((await call('GET', `/servers/${id}/roles`, undefined, outsider.token)).status, 404)
  // an administrator is not the owner: the server stays
  const admin = roles.find((r) => r.kind === 'ADMIN')
  await call('PATCH', `/servers/${id}/members/${member.user.id}`, { roleId: admin.id }, owner.token)
  assert.equal((await call('DELETE', `/servers/${id}`, undefined, member.token)).status, 403)
  assert.equal((await call('GET', `/servers/${id}/automod`, undefined, member.token)).status, 200)
})

test('roles: below one\'s own position only, with held bits only; base roles keep their position', async () => {
  const { owner, member, id, roles } = await setup()
  const mod = (await call('POST', `/servers/${id}/roles`, { name: 'Модератор', permissions: 4 | 2, position: 1 }, owner.token)).body.role
  await call('PATCH', `/servers/${id}/members/${member.user.id}`, { roleId: mod.id }, owner.token)
  const table: [string, string, unknown, number][] = [
    ['at own position', 'POST', { name: 'a', position: 1 }, 403],
    ['with a bit not held', 'POST', { name: 'a', position: 0, permissions: 1 }, 403],
    ['at position 0 with held bits', 'POST', { name: 'Младшие', position: 0, permissions: 2 }, 200],
    ['a blank name', 'POST', { name: '   ', position: 0 }, 422],
  ]
  for (const [what, method, body, status] of table)
    assert.equal((await call(method, `/servers/${id}/roles`, body, member.token)).status, status, what)
  const base = roles.find((r) => r.kind === 'MEMBER')
  assert.equal((await call('PATCH', `/servers/${id}/roles/${base.id}`, { position: 0 }, member.token)).status, 403, 'MEMBER position is fixed')
  assert.equal((await call('PATCH', `/servers/${id}/roles/${base.id}`, { name: 'Все', color: '#112233', permissions: 2 }, member.token)).status, 200)
  assert.equal((await call('PATCH', `/servers/${id}/roles/${mod.id}`, { name: 'Сам себе' }, member.token)).status, 403, 'own rank is not above itself')
  assert.equal((await call('DELETE', `/servers/${id}/roles/${base.id}`, undefined, owner.token)).status, 403, 'base role cannot go')
})

test('server settings: icon and colour set and cleared; the log names only what changed', async () => {
  const { owner, id } = await setup()
  const set = await call('PATCH', `/servers/${id}`, { iconEmoji: '🔥', accentColor: '#647544' }, owner.token)
  assert.equal(set.body.server.iconEmoji, '🔥')
  const cleared = await call('PATCH', `/servers/${id}`, { iconEmoji: null }, owner.token)
  assert.equal(cleared.body.server.iconEmoji, null)
  assert.equal(cleared.body.server.accentColor, '#647544')
  assert.equal((await call('PATCH', `/servers/${id}`, { accentColor: 'red' }, owner.token)).status, 422)
  const log = await audit(id, owner.token, '?actions=server_update')
  assert.deepEqual(log.entries.map((e: any) => e.meta), [
    { oldIconEmoji: '🔥', newIconEmoji: null },
    { oldIconEmoji: null, newIconEmoji: '🔥', oldAccentColor: null, newAccentColor: '#647544' },
  ])
  await call('POST', `/servers/${id}/join-key`, undefined, owner.token)
  assert.equal((await audit(id, owner.token, '?actions=join_key_reset')).entries[0].actor.id, owner.user.id)
})

test('the log filters by several actions and pages back with the cursor', async () => {
  const { owner, id } = await setup()
  for (let i = 0; i < 30; i++) await call('POST', `/servers/${id}/roles`, { name: `r${i}`, position: 1 }, owner.token)
  for (let i = 0; i < 30; i++) await call('POST', `/servers/${id}/join-key`, undefined, owner.token)
  await call('PATCH', `/servers/${id}/automod`, { mentionLimit: 3 }, owner.token)
  const first = await audit(id, owner.token, '?actions=role_create,join_key_reset')
  assert.equal(first.entries.length, 50)
  assert.ok(first.nextCursor)
  const second = await audit(id, owner.token, `?actions=role_create,join_key_reset&before=${first.nextCursor}`)
  assert.equal(second.entries.length, 10)
  assert.equal(second.nextCursor, null)
  const all = [...first.entries, ...second.entries]
  assert.equal(new Set(all.map((e: any) => e.id)).size, 60)
  assert.ok(all.every((e: any) => e.action === 'role_create' || e.action === 'join_key_reset'))
  assert.deepEqual(second.entries.at(-1).meta, { name: 'r0' }, 'oldest last')
})

test('automoderation judges sends and edits; the channels right is exempt', async () => {
  const { owner, member, id, channelId, roles } = await setup()
  await call('PATCH', `/servers/${id}/automod`, { blockedWords: ['Казино'], blockLinks: true, mentionLimit: 2, duplicateLimit: 2, spamMessages: 4, spamSeconds: 60 }, owner.token)
  const s = await sock(member.token)
  try {
    const send = (content: string) => ack(s, 'message:send', { channelId, content })
    const table: [string, boolean, string | undefined][] = [
      ['зайди в КАЗИНО', false, 'Сообщение содержит запрещённое слово'],
      ['смотри www.example.com', false, 'Ссылки в этом сервере запрещены'],
      ['@a @b @c привет', false, 'Слишком много упоминаний в одном сообщении'],
      ['@a @b привет', true, undefined],
      ['повтор', true, undefined],
      ['повтор', true, undefined],
      ['Повтор ', false, 'Это сообщение уже было — повторы запрещены'],
      ['ещё одно', true, undefined],
      ['и ещё', false, 'Слишком много сообщений подряд — подождите немного'],
    ]
    let last: any = null
    for (const [content, ok, error] of table) {
      const r = await send(content)
      assert.equal(r.ok, ok, content)
      assert.equal(r.error, error, content)
      if (r.ok) last = r.data
    }
    const edited = await ack(s, 'message:edit', { messageId: (last.message ?? last).id, content: 'теперь казино' })
    assert.equal(edited.ok, false)
    const blocks = (await audit(id, owner.token, '?actions=automod_block')).entries
    assert.deepEqual(blocks.map((e: any) => e.meta.rule), ['blocked_word', 'spam', 'duplicate', 'mentions', 'link', 'blocked_word'])
    assert.equal(blocks[0].meta.phase, 'edit')
    assert.equal(blocks[0].meta.name, 'общий')
    assert.equal(blocks[0].targetUser.id, member.user.id)
    const update = (await audit(id, owner.token, '?actions=automod_update')).entries[0]
    assert.deepEqual(update.meta.changes.blockedWords, { from: 0, to: 1 })
    assert.deepEqual(update.meta.changes.blockLinks, { from: false, to: true })

    const mod = (await call('POST', `/servers/${id}/roles`, { name: 'Каналы', permissions: 2, position: 10 }, owner.token)).body.role
    await call('PATCH', `/servers/${id}/members/${member.user.id}`, { roleId: mod.id }, owner.token)
    assert.equal((await send('казино www.x.y')).ok, true, 'channels right is not judged')
    assert.ok(roles.length >= 3)
  } finally {
    s.disconnect()
  }
})

test('the judge: mentions counted as words after @; repeats and flood windows', () => {
  assert.equal(mentionCount('@a, @b и mail@host.ru'), 2)
  const j = new AutomodJudge()
  const a = { blockedWords: [], blockLinks: false, spamMessages: 2, spamSeconds: 10, duplicateLimit: 1, mentionLimit: 0 }
  assert.equal(j.judge('s', 'u', 'x', a, 'send', 0), null)
  assert.equal(j.judge('s', 'u', 'x', a, 'send', 1000), 'duplicate')
  assert.equal(j.judge('s', 'u', 'y', a, 'send', 2000), null)
  assert.equal(j.judge('s', 'u', 'z', a, 'send', 3000), 'spam')
  assert.equal(j.judge('s', 'other', 'z', a, 'send', 3000), null, 'per person')
  assert.equal(j.judge('s', 'u', 'z', a, 'send', 12_500), null, 'window passed')
  assert.equal(j.judge('s', 'u', 'z', a, 'edit', 12_600), null, 'edits are not counted')
  // a deleted account's texts are not kept, in any server; the others' stay
  j.judge('t', 'u', 'w', a, 'send', 13_000)
  j.forgetUser('u')
  assert.equal(j.judge('s', 'u', 'z', a, 'send', 13_100), null)
  assert.equal(j.judge('t', 'u', 'w', a, 'send', 13_200), null)
  assert.equal(j.judge('s', 'other', 'z', a, 'send', 13_300), 'duplicate')
})

test('log entries older than 90 days are gone', async (t) => {
  const { owner, id } = await setup()
  await call('POST', `/servers/${id}/join-key`, undefined, owner.token)
  assert.equal((await audit(id, owner.token)).entries.length, 1)
  t.mock.timers.enable({ apis: ['Date'], now: Date.now() + 91 * 24 * 3600_000 })
  await call('POST', `/servers/${id}/join-key`, undefined, owner.token)
  const left = (await audit(id, owner.token)).entries
  t.mock.timers.reset()
  assert.equal(left.length, 1, 'only the fresh entry stays')
})
