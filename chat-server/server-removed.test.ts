import { test } from 'node:test'
import assert from 'node:assert/strict'
import { chatForTests, nextEvent } from './test-support.ts'

const t = chatForTests('gone')

test('one who loses a server hears why: kicked, banned, left elsewhere or the server deleted', async () => {
  const owner = await t.user()
  const name = 'Причины ухода'
  const s = await t.call('POST', '/servers', { name }, owner.token)
  const id = s.body.server.id
  const cases: [string, (u: { token: string; user: { id: string } }) => Promise<unknown>][] = [
    ['kicked', (u) => t.call('DELETE', `/servers/${id}/members/${u.user.id}`, undefined, owner.token)],
    ['banned', (u) => t.call('POST', `/servers/${id}/bans/${u.user.id}`, {}, owner.token)],
    ['left', (u) => t.call('DELETE', `/servers/${id}/members/${u.user.id}`, undefined, u.token)],
  ]
  for (const [reason, act] of cases) {
    const u = await t.user()
    assert.equal((await t.call('POST', '/servers/join', { name, key: s.body.joinKey }, u.token)).status, 200)
    const so = await t.sock(u.token)
    const heard = nextEvent(so, 'server:removed', (p) => p.serverId === id)
    await act(u)
    assert.equal((await heard).reason, reason)
  }
  const last = await t.user()
  await t.call('POST', '/servers/join', { name, key: s.body.joinKey }, last.token)
  const so = await t.sock(last.token)
  const heard = nextEvent(so, 'server:removed', (p) => p.serverId === id)
  assert.equal((await t.call('DELETE', `/servers/${id}`, undefined, owner.token)).status, 200)
  assert.equal((await heard).reason, 'deleted')
})
