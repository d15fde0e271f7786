import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from './server.ts'
import { nextEvent, restCaller, ROOMY_LIMITS } from './test-support.ts'
import { Router } from './http.ts'

let srv: ChatServer
before(async () => {
  srv = await startChatServer({ abuseLimits: ROOMY_LIMITS })
})
after(async () => {
  await srv.close()
})

const call = restCaller(() => srv.origin)
let n = 0
async function user() {
  const name = `profuser${++n}`
  const r = await call('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })
  assert.equal(r.status, 200)
  return r.body as { token: string; user: { id: string; publicId: string; email: string } }
}
function sock(token: string): Promise<Socket> {
  const s = ioc(srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  return new Promise((resolve) => s.on('presence:ready', () => resolve(s)))
}

const PUBLIC_KEYS = ['accentColor', 'avatarUrl', 'bio', 'createdAt', 'displayName', 'id', 'publicId', 'publicIdFormatted', 'username']

test('profile by id: public fields only for another user, email only on the own one', async () => {
  const a = await user()
  const b = await user()
  await call('PATCH', '/users/me', { displayName: 'Бэ', bio: 'о себе' }, b.token)
  const other = await call('GET', `/users/${b.user.id}`, undefined, a.token)
  assert.equal(other.status, 200)
  assert.deepEqual(Object.keys(other.body).sort(), ['online', 'user'])
  assert.deepEqual(Object.keys(other.body.user).sort(), PUBLIC_KEYS)
  assert.equal(other.body.user.displayName, 'Бэ')
  assert.equal(other.body.user.bio, 'о себе')
  assert.equal(other.body.user.publicId, b.user.publicId)
  for (const secret of [b.user.email, b.token, 'scrypt$']) assert.ok(!other.text.includes(secret), `the answer leaks ${secret.slice(0, 7)}…`)
  const own = await call('GET', `/users/${a.user.id}`, undefined, a.token)
  assert.equal(own.status, 200)
  assert.equal(own.body.user.email, a.user.email)
  assert.ok(!own.text.includes('scrypt$') && !own.text.includes(a.token))
})

test('profile by id refuses a missing or wrong token and answers 404 with details for an unknown id', async () => {
  const a = await user()
  const b = await user()
  const refusals: [string, string | undefined, number][] = [
    [`/users/${b.user.id}`, undefined, 401],
    [`/users/${b.user.id}`, 'forged-token', 401],
    ['/users/00000000-0000-4000-8000-000000000000', a.token, 404],
    ['/users/me', a.token, 404],
    [`/users/${encodeURIComponent('../auth/me')}`, a.token, 404],
  ]
  for (const [path, token, status] of refusals) {
    const r = await call('GET', path, undefined, token)
    assert.equal(r.status, status, path)
    assert.equal(typeof r.body.error, 'string')
    assert.ok(!r.text.includes(b.user.email))
    if (status === 404) assert.deepEqual(r.body.details, [{ message: r.body.error }])
  }
})

test('online is told to co-members and friends, not to strangers', async () => {
  const a = await user()
  const member = await user()
  const friend = await user()
  const stranger = await user()
  const { body } = await call('POST', '/servers', { name: 'Профили' }, a.token)
  await call('POST', '/servers/join', { name: 'Профили', key: body.joinKey }, member.token)
  await call('POST', '/friends/requests', { code: a.user.publicId }, friend.token)
  const offline = await call('GET', `/users/${a.user.id}`, undefined, member.token)
  assert.equal(offline.body.online, false)
  const s = await sock(a.token)
  try {
    for (const [who, want] of [[member, true], [friend, true], [stranger, false]] as const) {
      const r = await call('GET', `/users/${a.user.id}`, undefined, who.token)
      assert.equal(r.status, 200)
      assert.equal(r.body.online, want)
    }
  } finally {
    s.close()
  }
})

test('a profile change reaches friends and conversation partners who share no server with the person', async () => {
  const a = await user()
  const friend = await user()
  const partner = await user()
  for (const other of [friend, partner]) {
    await call('POST', '/friends/requests', { code: other.user.publicId }, a.token)
    const incoming = (await call('GET', '/friends', undefined, other.token)).body.incoming
    assert.equal((await call('POST', `/friends/requests/${incoming[0].requestId}/accept`, undefined, other.token)).status, 200)
  }
  // the conversation stays after the friendship with the partner ended
  assert.equal((await call('POST', `/dm/${partner.user.id}`, undefined, a.token)).status, 200)
  assert.equal((await call('DELETE', `/friends/${partner.user.id}`, undefined, a.token)).status, 200)
  const sockets = [await sock(friend.token), await sock(partner.token)]
  try {
    const told = sockets.map((s) => nextEvent(s, 'user:updated', (p) => p.user?.id === a.user.id))
    assert.equal((await call('PATCH', '/users/me', { displayName: 'Новое имя' }, a.token)).status, 200)
    assert.deepEqual((await Promise.all(told)).map((p) => p.user.displayName), ['Новое имя', 'Новое имя'])
  } finally {
    for (const s of sockets) s.close()
  }
})

test('the id route does not shadow the literal /users routes', async () => {
  const a = await user()
  const b = await user()
  const look = await call('GET', `/users/lookup?code=${b.user.publicId}`, undefined, a.token)
  assert.equal(look.status, 200)
  assert.equal(look.body.friendship.state, 'none')
  const patch = await call('PATCH', '/users/me', { bio: 'x' }, a.token)
  assert.equal(patch.status, 200)
  assert.equal((await call('DELETE', `/users/${b.user.id}`, undefined, a.token)).status, 405)
})

test('router: a literal segment wins over a parameter whatever the order of adding', async () => {
  const r = new Router()
  const h = (name: string) => async () => name
  r.add('GET', '/users/:userId', h('byId'))
  r.add('GET', '/users/lookup', h('lookup'))
  r.add('PATCH', '/users/me', h('patchMe'))
  const cases: [string, string, string | null, Record<string, string> | null][] = [
    ['GET', '/users/lookup', 'lookup', {}],
    ['GET', '/users/abc', 'byId', { userId: 'abc' }],
    ['GET', '/users/me', 'byId', { userId: 'me' }],
    ['PATCH', '/users/me', 'patchMe', {}],
    ['DELETE', '/users/abc', 'method', null],
    ['GET', '/users/a/b', null, null],
  ]
  for (const [method, path, want, params] of cases) {
    const m = r.match(method, path)
    if (m === null || m === 'method') {
      assert.equal(m, want, `${method} ${path}`)
      continue
    }
    assert.equal(await m.handler({} as never), want, `${method} ${path}`)
    assert.deepEqual(m.params, params)
  }
})

test("a request accepted, declined or a friend removed in one session reaches the person's other sessions", async () => {
  const a = await user()
  const b = await user()
  const c = await user()
  const other = await sock(b.token)
  try {
    // b accepts a's request over REST (one session); b's other session learns of the friendship
    await call('POST', '/friends/requests', { code: b.user.publicId }, a.token)
    const incoming = (await call('GET', '/friends', undefined, b.token)).body.incoming
    const accepted = nextEvent(other, 'friend:accepted', (p) => p.user?.id === a.user.id)
    assert.equal((await call('POST', `/friends/requests/${incoming[0].requestId}/accept`, undefined, b.token)).status, 200)
    await accepted
    // b removes a: the other session drops a
    const removed = nextEvent(other, 'friend:removed', (p) => p.userId === a.user.id)
    assert.equal((await call('DELETE', `/friends/${a.user.id}`, undefined, b.token)).status, 200)
    await removed
    // b declines c's request: the other session drops the request
    await call('POST', '/friends/requests', { code: b.user.publicId }, c.token)
    const fromC = (await call('GET', '/friends', undefined, b.token)).body.incoming.find((e: any) => e.user.id === c.user.id)
    const declined = nextEvent(other, 'friend:removed', (p) => p.userId === c.user.id)
    assert.equal((await call('POST', `/friends/requests/${fromC.requestId}/decline`, undefined, b.token)).status, 200)
    await declined
    // b asks a back after a asked: that accepts, and the other session learns of it
    await call('POST', '/friends/requests', { code: b.user.publicId }, a.token)
    const again = nextEvent(other, 'friend:accepted', (p) => p.user?.id === a.user.id)
    assert.equal((await call('POST', '/friends/requests', { code: a.user.publicId }, b.token)).status, 200)
    await again
  } finally {
    other.close()
  }
})
