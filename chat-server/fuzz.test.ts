// Bad input at every REST route and realtime event: wrong types, huge and deeply nested bodies,
// unknown events. The server answers each (no hang), never with a 500 or an internal error, and keeps
// serving. Routes and events are read from the running server, so new ones are covered too.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { chatForTests, ROOMY_EVENTS } from './test-support.ts'

// the handlers themselves are what is tried here, not the caps in front of them
const chat = chatForTests('fuzz', { abuseLimits: ROOMY_EVENTS })
const internal: string[] = []
const origError = console.error
test.before(() => {
  console.error = (...a: unknown[]) => {
    internal.push(a.map(String).join(' '))
  }
})
test.after(() => {
  console.error = origError
})

const FIELDS = ['name', 'type', 'parentId', 'position', 'slowmodeSec', 'permissions', 'color', 'roleId', 'reason', 'iconEmoji', 'accentColor', 'blockedWords', 'blockLinks',
  'spamMessages', 'spamSeconds', 'duplicateLimit', 'mentionLimit', 'key', 'code', 'login', 'password', 'username', 'email', 'termsAccepted', 'inviteCode', 'token',
  'currentPassword', 'newPassword', 'displayName', 'bio', 'channelId', 'serverId', 'messageId', 'content', 'emoji', 'pinned', 'replyToId', 'attachmentIds', 'nonce',
  'userId', 'publisher', 'micEnabled', 'deafened', 'sharingScreen', 'watching', 'watchTarget', 'track', 'game', 'playing', 'progressMs', 'status', 'value', 'tier',
  'achievementId', 'unlockedAt', 'kind', 'title', 'updatedAt', 'member', 'channel']
const deep = (n: number): unknown => {
  let v: unknown = 'x'
  for (let i = 0; i < n; i++) v = i % 2 ? { a: v } : [v]
  return v
}
const nested = (n: number): string => '['.repeat(n) + ']'.repeat(n)
const WRONG: unknown[] = [null, 0, -1, 1e308, true, '', ' ', 'x'.repeat(5000), [], [1, 'a', null], {}, { $gt: '' }, '../../etc/passwd', '\u0000\u202e']
/** One object per wrong value, every known field set to it. */
const bodies = (): unknown[] => [
  ...WRONG.map((w) => Object.fromEntries(FIELDS.map((f) => [f, w]))),
  deep(2000),
  { __proto__: { admin: true }, constructor: { prototype: { polluted: true } } },
  [],
  'text',
  42,
]

async function raw(method: string, path: string, body: string | undefined, token: string, type = 'application/json') {
  const ctl = new AbortController()
  const timer = setTimeout(() => ctl.abort(), 5000)
  try {
    const r = await fetch(chat.srv.origin + path, { method, headers: { Authorization: `Bearer ${token}`, 'Content-Type': type }, body, signal: ctl.signal })
    await r.arrayBuffer()
    return r.status
  } catch (e) {
    return `no answer: ${e instanceof Error ? e.message : e}`
  } finally {
    clearTimeout(timer)
  }
}

async function world() {
  const owner = await chat.user()
  const member = await chat.user()
  const made = await chat.call('POST', '/servers', { name: `Фазз ${chat.n}` }, owner.token)
  await chat.call('POST', '/servers/join', { name: `Фазз ${chat.n}`, key: made.body.joinKey }, member.token)
  const role = await chat.call('POST', `/servers/${made.body.server.id}/roles`, { name: 'Роль', position: 5 }, owner.token)
  return { owner, member, serverId: made.body.server.id as string, channelId: made.body.server.channels[0].id as string, roleId: role.body.role.id as string }
}

test('every REST route answers bad bodies and bad ids without a 500 or a hang', async () => {
  const w = await world()
  const routes = (chat.srv.ctx.router as unknown as { routes: { method: string; parts: string[] }[] }).routes
  assert.ok(routes.length > 30, 'the routes are found')
  const ids: Record<string, string[]> = {
    id: [w.serverId, w.channelId, '%E0%A4%A', '..%2F..'],
    userId: [w.member.user.id, 'x'],
    roleId: [w.roleId, 'x'],
    name: ['x', '..%2Fstate.ts'],
  }
  const problems: string[] = []
  for (const r of routes) {
    // the owner's own session and account stay: they are needed for the rest of the run
    if (r.parts.join('/') === 'auth/account' || r.parts.join('/') === 'auth/logout' || r.parts.join('/') === 'auth/change-password') continue
    let variants: string[][] = [[]]
    for (const part of r.parts) {
      const options = part.startsWith(':') ? ids[part.slice(1)] ?? ['x'] : [part]
      variants = variants.flatMap((v) => options.map((o) => [...v, o]))
    }
    // the real ids, then junk in place of each
    for (const v of [variants[0], variants[variants.length - 1]]) {
      const path = '/' + v.join('/')
      const sends: [string | undefined, string][] = [
        ...bodies().map((b) => [JSON.stringify(b), 'application/json'] as [string, string]),
        ['{"a":', 'application/json'],
        [nested(100000), 'application/json'],
        ['x'.repeat(70 * 1024), 'application/json'],
        ['name=x', 'application/x-www-form-urlencoded'],
        ['--b\r\nContent-Disposition: form-data; name="file"; filename="a"\r\n\r\nabc\r\n--b--', 'multipart/form-data; boundary=b'],
        [undefined, 'application/json'],
      ]
      for (const [body, type] of sends) {
        const status = await raw(r.method, path, r.method === 'GET' ? undefined : body, w.owner.token, type)
        if (typeof status !== 'number' || status >= 500) problems.push(`${r.method} ${path} ${type} ${String(body).slice(0, 40)}: ${status}`)
      }
    }
    for (const q of ['?limit=-1&before=x', '?code=' + 'x'.repeat(10000), '?actions=' + ','.repeat(1000), '?around=%00']) {
      if (r.method !== 'GET') continue
      const status = await raw('GET', '/' + variants[0].join('/') + q, undefined, w.owner.token)
      if (typeof status !== 'number' || status >= 500) problems.push(`GET ${variants[0].join('/')}${q.slice(0, 30)}: ${status}`)
    }
  }
  assert.deepEqual(problems, [])
  assert.deepEqual(internal.filter((l) => l.includes('internal error')), [])
  assert.equal((await chat.call('GET', '/auth/me', undefined, w.owner.token)).status, 200)
})

test('every realtime event and an unknown one answer bad payloads; no internal error, the connection stays', async () => {
  const w = await world()
  const events = chat.srv.events()
  assert.ok(events.includes('message:send') && events.includes('presence:subscribe'), 'the events are found')
  const s: Socket = ioc(chat.srv.origin, { auth: { token: w.member.token }, reconnection: false, transports: ['websocket'] })
  await new Promise((r) => s.once('presence:ready', r))
  let dropped = false
  s.on('disconnect', () => (dropped = true))
  const problems: string[] = []
  const so: Socket = ioc(chat.srv.origin, { auth: { token: w.owner.token }, reconnection: false, transports: ['websocket'] })
  await new Promise((r) => so.once('presence:ready', r))
  const sent = await so.timeout(3000).emitWithAck('message:send', { channelId: w.channelId, content: 'цель' })
  so.disconnect()
  // real ids with every other field wrong, and each id wrong beside real others: the checks past the lookup are reached
  const real = { serverId: w.serverId, channelId: w.channelId, messageId: sent.data.id, userId: w.owner.user.id }
  const withReal = WRONG.map((bad) => ({ ...Object.fromEntries(FIELDS.map((f) => [f, bad])), ...real }))
  const oneBadId = Object.keys(real).flatMap((k) => WRONG.map((bad) => ({ ...real, [k]: bad })))
  const payloads: unknown[] = [undefined, ...bodies(), ...withReal, ...oneBadId, 'x'.repeat(900 * 1024), deep(200)]
  for (const event of [...events, 'no:such-event', '__proto__', 'constructor']) {
    for (const p of payloads) {
      const reply = (await s.timeout(3000).emitWithAck(event, p).catch((e: Error) => ({ timeout: e.message }))) as Record<string, unknown>
      if ('timeout' in reply) problems.push(`${event}: no answer`)
      else if (typeof reply.ok !== 'boolean' || reply.error === 'Внутренняя ошибка сервера') problems.push(`${event} ${JSON.stringify(p)?.slice(0, 60)}: ${JSON.stringify(reply).slice(0, 80)}`)
      s.emit(event, p) // the same as a notice, without an answer
    }
  }
  // still served after all of it
  const alive = await s.timeout(3000).emitWithAck('presence:subscribe', { serverId: w.serverId })
  assert.equal(alive.ok, true)
  assert.equal(dropped, false)
  s.disconnect()
  assert.deepEqual(problems, [])
  assert.deepEqual(internal.filter((l) => l.includes('handler error') || l.includes('notice error')), [])
})
