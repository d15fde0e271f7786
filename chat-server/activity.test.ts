import { test } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { chatForTests } from './test-support.ts'
import { activityClock, cleanGame, cleanTrack } from './activity.ts'

const chat = chatForTests('actuser')
const { call, user } = chat
function sock(token: string): Promise<Socket> {
  const s = ioc(chat.srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  return new Promise((resolve) => s.on('presence:ready', () => resolve(s)))
}
function next(s: Socket, event: string, ms = 2000): Promise<any> {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`no ${event}`)), ms)
    s.once(event, (p) => {
      clearTimeout(t)
      resolve(p)
    })
  })
}
/** Resolves true when the event arrives within ms, false otherwise. */
function arrives(s: Socket, event: string, ms = 300): Promise<boolean> {
  return next(s, event, ms).then(() => true, () => false)
}
const ack = (s: Socket, event: string, payload: unknown): Promise<any> => s.timeout(2000).emitWithAck(event, payload)

const track = { title: 'Группа крови', artists: 'Кино', album: 'Группа крови', coverUrl: 'https://i.scdn.co/image/1', trackUrl: 'https://open.spotify.com/track/1', durationMs: 285000 }

async function trio() {
  const a = await user()
  const b = await user()
  const outsider = await user()
  const created = await call('POST', '/servers', { name: `Активность ${chat.n}` }, a.token)
  await call('POST', '/servers/join', { name: `Активность ${chat.n}`, key: created.body.joinKey }, b.token)
  const [sa, sb, so] = await Promise.all([sock(a.token), sock(b.token), sock(outsider.token)])
  return { a, b, outsider, serverId: created.body.server.id as string, sa, sb, so }
}

test('a track reaches the sender and members who share a server, not outsiders; the sender comes from the session', async () => {
  const { a, b, sa, sb, so } = await trio()
  const got = next(sb, 'activity:playing')
  const echo = next(sa, 'activity:playing')
  const outsider = arrives(so, 'activity:playing')
  const before = Date.now()
  sa.emit('activity:playing', { userId: b.user.id, track, playing: true, progressMs: 1000 })
  const p = await got
  assert.equal(p.userId, a.user.id, 'the payload cannot speak for someone else')
  assert.deepEqual(p.track, track)
  assert.equal(p.playing, true)
  assert.equal(p.progressMs, 1000)
  assert.ok(p.updatedAt >= before && p.updatedAt <= Date.now())
  assert.equal((await echo).userId, a.user.id)
  assert.equal(await outsider, false)
  for (const s of [sa, sb, so]) s.disconnect()
})

test('activity:list answers members only, with tracks and games; no-track and no-game reports remove entries', async () => {
  const { a, b, serverId, sa, sb, so } = await trio()
  sa.emit('activity:playing', { track, playing: false, progressMs: 5 })
  await next(sb, 'activity:playing')
  sb.emit('activity:game', { game: { appId: 730, name: 'Counter-Strike 2', details: 'Счёт 7:5' } })
  const g = await next(sa, 'activity:game')
  assert.deepEqual(g.game, { appId: 730, name: 'Counter-Strike 2', details: 'Счёт 7:5' })
  assert.equal(g.userId, b.user.id)

  const list = await ack(sb, 'activity:list', { serverId })
  assert.equal(list.ok, true)
  assert.equal(list.data.serverId, serverId)
  assert.deepEqual(Object.keys(list.data.activity), [a.user.id])
  assert.equal(list.data.activity[a.user.id].playing, false)
  assert.deepEqual(Object.keys(list.data.game), [b.user.id])
  assert.equal(typeof list.data.game[b.user.id].updatedAt, 'number')

  const refused = await ack(so, 'activity:list', { serverId })
  assert.deepEqual(refused, { ok: false, error: 'Нет доступа к серверу' })
  assert.equal((await ack(so, 'activity:list', {})).ok, false)

  sa.emit('activity:playing', { track: null, playing: false, progressMs: 0 })
  const gone = await next(sb, 'activity:playing')
  assert.deepEqual({ ...gone, updatedAt: 0 }, { userId: a.user.id, track: null, playing: false, progressMs: 0, updatedAt: 0 })
  sb.emit('activity:game', { game: null })
  assert.equal((await next(sa, 'activity:game')).game, null)
  const empty = await ack(sa, 'activity:list', { serverId })
  assert.deepEqual([empty.data.activity, empty.data.game], [{}, {}])
  for (const s of [sa, sb, so]) s.disconnect()
})

test('a user who goes offline is reported without track and game', async () => {
  const { a, serverId, sa, sb, so } = await trio()
  sa.emit('activity:game', { game: { appId: 570, name: 'Dota 2', details: null } })
  await next(sb, 'activity:game')
  sa.emit('activity:playing', { track, playing: true, progressMs: 0 })
  await next(sb, 'activity:playing')
  const track0 = next(sb, 'activity:playing')
  const game0 = next(sb, 'activity:game')
  sa.disconnect()
  assert.equal((await track0).track, null)
  assert.deepEqual([(await game0).game, (await game0).userId], [null, a.user.id])
  const list = await ack(sb, 'activity:list', { serverId })
  assert.deepEqual([list.data.activity, list.data.game], [{}, {}])
  sb.disconnect()
  so.disconnect()
})

test('malformed reports are dropped; addresses other than web ones are cut', () => {
  const cases: [unknown, unknown][] = [
    [null, null],
    ['x', undefined],
    [{ ...track, title: '' }, undefined],
    [{ ...track, title: 'x'.repeat(301) }, undefined],
    [{ ...track, durationMs: -1 }, undefined],
    [{ ...track, album: 7 }, undefined],
    [{ ...track, album: undefined }, { ...track, album: null }],
    [{ ...track, coverUrl: 'javascript:alert(1)', trackUrl: 'file:///etc/passwd' }, { ...track, coverUrl: null, trackUrl: null }],
  ]
  for (const [input, want] of cases) assert.deepEqual(cleanTrack(input), want, JSON.stringify(input))
  const games: [unknown, unknown][] = [
    [null, null],
    [{ appId: 570, name: 'Dota 2' }, { appId: 570, name: 'Dota 2', details: null }],
    [{ appId: '570', name: 'Dota 2' }, undefined],
    [{ appId: 0, name: 'x' }, undefined],
    [{ appId: 2 ** 32, name: 'x' }, undefined],
    [{ appId: 1.5, name: 'x' }, undefined],
    [{ appId: 10, name: '   ' }, undefined],
    [{ appId: 10, name: ' Игра ', details: 5 }, undefined],
  ]
  for (const [input, want] of games) assert.deepEqual(cleanGame(input), want, JSON.stringify(input))
})

test('a malformed report changes nothing and is relayed to no one', async () => {
  const { sa, sb, so } = await trio()
  const got = arrives(sb, 'activity:playing')
  sa.emit('activity:playing', { track: { title: 5 } })
  sa.emit('activity:game', { game: 'Dota' })
  assert.equal(await got, false)
  for (const s of [sa, sb, so]) s.disconnect()
})

test('reports older than 150 s are no longer handed out', async () => {
  const { a, serverId, sa, sb, so } = await trio()
  sa.emit('activity:playing', { track, playing: true, progressMs: 0 })
  const now = (await next(sb, 'activity:playing')).updatedAt as number
  activityClock.now = () => now + 150_000
  try {
    assert.ok((await ack(sb, 'activity:list', { serverId })).data.activity[a.user.id], 'still there at 150 s')
    activityClock.now = () => now + 151_000
    assert.deepEqual((await ack(sb, 'activity:list', { serverId })).data.activity, {})
  } finally {
    activityClock.now = () => Date.now()
  }
  for (const s of [sa, sb, so]) s.disconnect()
})
