import { test } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc } from 'socket.io-client'
import { chatForTests } from './test-support.ts'
import { DEFAULT_ABUSE_LIMITS } from './limits.ts'

// The clock of the limits stands still unless a test moves it: the counts below are exact.
let clock = Date.parse('2026-01-01T00:00:00Z')
const t = chatForTests('capped', { now: () => clock })
const L = DEFAULT_ABUSE_LIMITS

/** Resolves with null once connected, or with the refusal's text. */
function connectAs(token: string) {
  const s = ioc(t.srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'], forceNew: true })
  const done = new Promise<string | null>((resolve) => {
    s.once('presence:ready', () => resolve(null))
    s.once('connect_error', (e) => resolve(e.message))
  })
  return { s, done }
}

test('realtime connections per account are capped; one closed makes room; another account is not held', async () => {
  const a = await t.user()
  const b = await t.user()
  const open = Array.from({ length: L.socketsPerAccount }, () => connectAs(a.token))
  assert.deepEqual(new Set(await Promise.all(open.map((c) => c.done))), new Set([null]))
  // a burst of handshakes at once does not slip past the count
  const over = Array.from({ length: 20 }, () => connectAs(a.token))
  for (const text of await Promise.all(over.map((c) => c.done)))
    assert.equal(text, `Слишком много подключений к аккаунту: не больше ${L.socketsPerAccount} одновременно. Закройте лишние вкладки или окна`)
  assert.equal(await connectAs(b.token).done, null)
  open[0].s.disconnect()
  // the server notices the close on its own time: try until it has
  let text: string | null = 'not yet'
  while (text !== null) {
    const c = connectAs(a.token)
    text = await c.done
    if (text) c.s.close()
    else open.push(c)
  }
  for (const c of [...open, ...over]) c.s.close()
})

test('servers made per account: a burst, then a wait; past the owned cap a refusal until one is deleted', async () => {
  const a = await t.user()
  const made: string[] = []
  const create = () => t.call('POST', '/servers', { name: `Мой ${made.length + 1} ${t.n}` }, a.token)
  for (let i = 0; i < L.serverCreatePerAccount.burst; i++) {
    const r = await create()
    assert.equal(r.status, 200)
    made.push(r.body.server.id)
  }
  const fast = await fetch(`${t.srv.origin}/servers`, { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${a.token}` }, body: JSON.stringify({ name: 'Слишком быстро' }) })
  assert.equal(fast.status, 429)
  assert.equal(fast.headers.get('retry-after'), String(60 / L.serverCreatePerAccount.perMinute))
  assert.equal(((await fast.json()) as any).error, `Слишком много новых серверов подряд. Попробуйте через ${60 / L.serverCreatePerAccount.perMinute} с`)
  while (made.length < L.serversPerAccount) {
    clock += 3600_000
    const r = await create()
    assert.equal(r.status, 200, JSON.stringify(r.body))
    made.push(r.body.server.id)
  }
  clock += 3600_000
  const full = await create()
  assert.equal(full.status, 403)
  assert.equal(full.body.error, `Слишком много своих серверов: не больше ${L.serversPerAccount}. Удалите ненужный, чтобы создать новый`)
  // being a member of others' servers does not count; deleting one of one's own makes room
  assert.equal((await t.call('DELETE', `/servers/${made.pop()}`, undefined, a.token)).status, 200)
  assert.equal((await create()).status, 200)
})

test('wrong current passwords at password change and account deletion are throttled like sign-ins', async () => {
  for (const [method, path, field] of [['POST', '/auth/change-password', 'currentPassword'], ['DELETE', '/auth/account', 'password']] as const) {
    clock += 24 * 3600_000
    const u = await t.user()
    const body = (password: string) => (field === 'currentPassword' ? { currentPassword: password, newPassword: 'password2' } : { password })
    const statuses: number[] = []
    for (let i = 0; i < 40; i++) statuses.push((await t.call(method, path, body(`wrong${i}`), u.token)).status)
    assert.deepEqual(statuses.slice(0, L.loginFreePerAccount + 1), Array(L.loginFreePerAccount + 1).fill(403), path)
    assert.deepEqual(new Set(statuses.slice(L.loginFreePerAccount + 1)), new Set([429]), path)
    // while held the right one is not checked either; after the wait it is
    const held = await t.call(method, path, body('password1'), u.token)
    assert.equal(held.status, 429)
    assert.equal(held.body.error, 'Слишком много неверных паролей. Попробуйте через 1 с')
    clock += 1000
    assert.equal((await t.call(method, path, body('password1'), u.token)).status, 200, path)
  }
})
