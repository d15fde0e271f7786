import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from './server.ts'
import { nextEvent as next, restCaller, ROOMY_LIMITS } from './test-support.ts'
import { verifyToken } from './media-tokens.ts'
import { mediaFromEnv } from './voice.ts'
import WebSocket from 'ws'
import { decodeJwt } from 'jose'
import { startMediaServer } from '../devserver/media/server.ts'
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const media = { url: 'ws://127.0.0.1:7999', apiKey: 'testkey', apiSecret: 'test-secret-of-enough-length' }
let srv: ChatServer
let bare: ChatServer
before(async () => {
  srv = await startChatServer({ media, abuseLimits: ROOMY_LIMITS })
  bare = await startChatServer({ abuseLimits: ROOMY_LIMITS })
})
after(async () => {
  await srv.close()
  await bare.close()
})

const call = restCaller(() => srv.origin)
let n = 0
async function user(origin = srv.origin) {
  const name = `voiceuser${++n}`
  const r = await restCaller(() => origin)('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })
  return r.body as { token: string; user: { id: string; username: string } }
}
const sockets: Socket[] = []
after(() => sockets.forEach((s) => s.disconnect()))
function sock(token: string): Promise<Socket> {
  const s = ioc(srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  sockets.push(s)
  return new Promise((resolve) => s.on('presence:ready', () => resolve(s)))
}
const ask = (s: Socket, event: string, payload: unknown) => s.timeout(3000).emitWithAck(event, payload)
/** Collects every event of a kind, to check later that something did not arrive. */
function record(s: Socket, event: string): any[] {
  const got: any[] = []
  s.on(event, (p) => got.push(p))
  return got
}

// an owner and a member of one server with its text and voice channel
async function serverWithTwo(name: string) {
  const a = await user()
  const b = await user()
  const created = await call('POST', '/servers', { name }, a.token)
  await call('POST', '/servers/join', { name, key: created.body.joinKey }, b.token)
  const channels = created.body.server.channels as { id: string; type: string }[]
  return {
    a, b, serverId: created.body.server.id as string, joinKey: created.body.joinKey as string,
    text: channels.find((c) => c.type === 'TEXT')!.id, voice: channels.find((c) => c.type === 'VOICE')!.id,
  }
}

test('a voice token is made for members of voice channels only, with the user as identity', async () => {
  const w = await serverWithTwo('Голос токены')
  const outsider = await user()
  const ok = await call('POST', '/voice/token', { channelId: w.voice }, w.b.token)
  assert.equal(ok.status, 200)
  assert.equal(ok.body.url, media.url)
  const claims = await verifyToken(ok.body.token, media.apiKey, media.apiSecret)
  assert.ok(claims)
  assert.equal(claims.identity, w.b.user.id)
  assert.equal(claims.name, w.b.user.username, 'without a display name, the login')
  assert.equal(claims.video.room, w.voice)
  assert.equal(claims.video.roomJoin, true)
  assert.equal(await verifyToken(ok.body.token, media.apiKey, 'another-secret-entirely'), null, 'signed with the configured secret')
  // short-lived: taken for one join, worthless soon after (a kicked member's copy with it)
  assert.ok(claims.expiresAt - claims.issuedAt <= 60, `lives ${claims.expiresAt - claims.issuedAt} s`)
  const again = await call('POST', '/voice/token', { channelId: w.voice }, w.b.token)
  assert.notEqual(again.body.token, ok.body.token, 'every request gets a token of its own')
  assert.ok(!ok.text.includes(media.apiSecret))

  const refused: [string, unknown, string | undefined, number][] = [
    ['no session', { channelId: w.voice }, undefined, 401],
    ['not a member', { channelId: w.voice }, outsider.token, 404],
    ['a text channel', { channelId: w.text }, w.b.token, 404],
    ['no channel', {}, w.b.token, 404],
    ['a channel id that is not text', { channelId: 5 }, w.b.token, 404],
  ]
  for (const [what, body, token, status] of refused) {
    const r = await call('POST', '/voice/token', body, token)
    assert.equal(r.status, status, what)
    assert.equal(typeof r.body.error, 'string', what)
  }
})

test('room tokens name the person as the lists do: the display name, else the login', async () => {
  const w = await serverWithTwo('Голос имена')
  const sb = await sock(w.b.token)
  assert.equal((await ask(sb, 'voice:join', { channelId: w.voice })).ok, true)
  const named = async (publisher: boolean) =>
    (await verifyToken((await call('POST', '/voice/token', { channelId: w.voice, publisher }, w.b.token)).body.token, media.apiKey, media.apiSecret))?.name
  const cases: [string, string, string][] = [
    ['a display name', 'Алиса', 'Алиса'],
    ['one with spaces round it', '  Боб  ', 'Боб'],
    ['an emptied one', '', w.b.user.username],
  ]
  for (const [what, displayName, name] of cases) {
    assert.equal((await call('PATCH', '/users/me', { displayName }, w.b.token)).status, 200, what)
    assert.equal(await named(false), name, what + ': the voice token')
    assert.equal(await named(true), name, what + ': the screen publisher token')
  }
})

test('a screen publisher token goes only to someone in that voice channel, as "<id>-screen" that cannot subscribe', async () => {
  const w = await serverWithTwo('Голос экран')
  const second = (await call('POST', `/servers/${w.serverId}/channels`, { name: 'второй', type: 'VOICE' }, w.a.token)).body.channel.id
  const outsider = await user()
  const ask403 = async (what: string, channelId: unknown, token: string, status = 403) => {
    const r = await call('POST', '/voice/token', { channelId, publisher: true }, token)
    assert.equal(r.status, status, what)
    assert.equal(typeof r.body.error, 'string', what)
  }
  await ask403('not in voice yet', w.voice, w.b.token)
  await ask403('not a member', w.voice, outsider.token, 404)
  const sb = await sock(w.b.token)
  assert.equal((await ask(sb, 'voice:join', { channelId: w.voice })).ok, true)
  await ask403('in voice, but another channel', second, w.b.token)

  const ok = await call('POST', '/voice/token', { channelId: w.voice, publisher: true }, w.b.token)
  assert.equal(ok.status, 200)
  assert.equal(ok.body.url, media.url)
  const claims = await verifyToken(ok.body.token, media.apiKey, media.apiSecret)
  assert.ok(claims)
  assert.equal(claims.identity, `${w.b.user.id}-screen`)
  assert.equal(claims.name, w.b.user.username)
  assert.equal(claims.video.room, w.voice)
  assert.equal(claims.video.canPublish, true)
  assert.equal(claims.video.canSubscribe, false)

  // "publisher" other than true is the ordinary voice token
  const plain = await call('POST', '/voice/token', { channelId: w.voice, publisher: 'yes' }, w.b.token)
  assert.equal((await verifyToken(plain.body.token, media.apiKey, media.apiSecret))?.identity, w.b.user.id)

  await ask(sb, 'voice:leave', {})
  await ask403('after leaving', w.voice, w.b.token)
})

test('without media settings tokens are refused with a clear error', async () => {
  const a = await user(bare.origin)
  const c = await restCaller(() => bare.origin)('POST', '/servers', { name: 'Без медиа' }, a.token)
  const voice = c.body.server.channels.find((x: any) => x.type === 'VOICE').id
  const r = await restCaller(() => bare.origin)('POST', '/voice/token', { channelId: voice }, a.token)
  assert.equal(r.status, 503)
  assert.equal(r.body.error, 'Сервер голоса не настроен')
})

test('media settings are read from the environment only when complete', () => {
  const full = { QOX_MEDIA_URL: 'ws://h:1', QOX_MEDIA_API_KEY: 'k', QOX_MEDIA_API_SECRET: 's' }
  assert.deepEqual(mediaFromEnv(full), { url: 'ws://h:1', apiKey: 'k', apiSecret: 's' })
  for (const missing of Object.keys(full)) assert.equal(mediaFromEnv({ ...full, [missing]: '' }), null, missing)
})

test('join, state and leave reach the other members; the snapshot follows', async () => {
  const w = await serverWithTwo('Голос события')
  const outsider = await user()
  const sa = await sock(w.a.token)
  const sb = await sock(w.b.token)
  const so = await sock(outsider.token)
  const leaked = [...record(so, 'voice:joined'), ...record(so, 'voice:state')]

  const joined = next(sb, 'voice:joined')
  const r = await ask(sa, 'voice:join', { channelId: w.voice })
  assert.equal(r.ok, true)
  assert.ok(r.data, 'success carries data')
  const ev = await joined
  assert.equal(ev.channelId, w.voice)
  assert.equal(ev.userId, w.a.user.id)
  assert.equal(ev.username, w.a.user.username)
  assert.equal(ev.micEnabled, true)
  assert.equal(ev.deafened, false)
  assert.equal(typeof ev.joinedAt, 'number')

  const snap = await call('GET', `/servers/${w.serverId}/voice`, undefined, w.b.token)
  assert.equal(snap.status, 200)
  assert.deepEqual(snap.body.voice[w.voice].map((m: any) => m.userId), [w.a.user.id])
  assert.equal((await call('GET', `/servers/${w.serverId}/voice`, undefined, outsider.token)).status, 404)

  // only known flags of the right type travel; the sender is the session's user
  const state = next(sb, 'voice:state')
  sa.emit('voice:state', { micEnabled: false, deafened: 'yes', userId: w.b.user.id, channelId: 'x', admin: true })
  const st = await state
  assert.deepEqual(st, { channelId: w.voice, userId: w.a.user.id, micEnabled: false })
  const snap2 = await call('GET', `/servers/${w.serverId}/voice`, undefined, w.a.token)
  assert.equal(snap2.body.voice[w.voice][0].micEnabled, false)
  assert.equal(snap2.body.voice[w.voice][0].deafened, false)

  // the same join again (a reconnection) keeps the time of joining
  const again = next(sb, 'voice:joined')
  assert.equal((await ask(sa, 'voice:join', { channelId: w.voice })).ok, true)
  assert.equal((await again).joinedAt, ev.joinedAt)

  const left = next(sb, 'voice:left')
  const bye = await ask(sa, 'voice:leave', {})
  assert.equal(bye.ok, true)
  assert.deepEqual(await left, { channelId: w.voice, userId: w.a.user.id })
  const snap3 = await call('GET', `/servers/${w.serverId}/voice`, undefined, w.a.token)
  assert.deepEqual(snap3.body.voice, { [w.voice]: [] }, 'an emptied channel is listed empty, so clients clear it')
  assert.equal(leaked.length, 0, 'people outside the server hear nothing')
})

test('refused joins: not a member, a text channel, no channel', async () => {
  const w = await serverWithTwo('Голос отказ')
  const outsider = await user()
  const so = await sock(outsider.token)
  const sb = await sock(w.b.token)
  for (const [s, payload] of [[so, { channelId: w.voice }], [sb, { channelId: w.text }], [sb, {}]] as const) {
    const r = await ask(s, 'voice:join', payload)
    assert.equal(r.ok, false)
    assert.equal(r.error, 'Голосовой канал не найден')
  }
})

test('joining another channel moves; a dropped connection, "voice:lost" and channel deletion take people out', async () => {
  const w = await serverWithTwo('Голос переходы')
  const second = (await call('POST', `/servers/${w.serverId}/channels`, { name: 'второй', type: 'VOICE' }, w.a.token)).body.channel.id
  const sa = await sock(w.a.token)
  const sb = await sock(w.b.token)

  await ask(sb, 'voice:join', { channelId: w.voice })
  const left = next(sa, 'voice:left', (p) => p.userId === w.b.user.id)
  const joined = next(sa, 'voice:joined', (p) => p.channelId === second)
  await ask(sb, 'voice:join', { channelId: second })
  assert.equal((await left).channelId, w.voice)
  assert.equal((await joined).userId, w.b.user.id)
  let snap = (await call('GET', `/servers/${w.serverId}/voice`, undefined, w.a.token)).body.voice
  assert.deepEqual(snap[w.voice], [])
  assert.deepEqual(snap[second].map((m: any) => m.userId), [w.b.user.id])

  const lost = next(sa, 'voice:left', (p) => p.userId === w.b.user.id)
  sb.emit('voice:lost', {})
  assert.equal((await lost).channelId, second)

  await ask(sb, 'voice:join', { channelId: second })
  const dropped = next(sa, 'voice:left', (p) => p.userId === w.b.user.id)
  sb.disconnect()
  assert.equal((await dropped).channelId, second)

  await ask(sa, 'voice:join', { channelId: second })
  const gone = next(sa, 'voice:left', (p) => p.userId === w.a.user.id)
  assert.equal((await call('DELETE', `/channels/${second}`, undefined, w.a.token)).status, 200)
  assert.equal((await gone).channelId, second)
  snap = (await call('GET', `/servers/${w.serverId}/voice`, undefined, w.a.token)).body.voice
  assert.deepEqual(snap, { [w.voice]: [] }, 'a deleted channel is gone from the snapshot')
})

test('a member who left the server drops out of its voice channel', async () => {
  const w = await serverWithTwo('Голос уход')
  const sa = await sock(w.a.token)
  const sb = await sock(w.b.token)
  await ask(sb, 'voice:join', { channelId: w.voice })
  const toSelf = next(sb, 'voice:left')
  const toOwner = next(sa, 'voice:left')
  assert.equal((await call('DELETE', `/servers/${w.serverId}/members/${w.b.user.id}`, undefined, w.b.token)).status, 200)
  // at once, not only when someone next asks for the snapshot
  assert.equal((await toOwner).userId, w.b.user.id)
  assert.equal((await toSelf).userId, w.b.user.id)
  const snap = (await call('GET', `/servers/${w.serverId}/voice`, undefined, w.a.token)).body.voice
  assert.deepEqual(snap, { [w.voice]: [] })
  // and their later state reports go nowhere
  const quiet = record(sa, 'voice:state')
  sb.emit('voice:state', { micEnabled: false })
  await new Promise((r) => setTimeout(r, 150))
  assert.equal(quiet.length, 0)
})

test('a member who deletes the account drops out of the voice channel for the others at once', async () => {
  const w = await serverWithTwo('Голос удаление')
  const sa = await sock(w.a.token)
  const sb = await sock(w.b.token)
  await ask(sb, 'voice:join', { channelId: w.voice })
  const left = next(sa, 'voice:left', (p) => p.userId === w.b.user.id)
  assert.equal((await call('DELETE', '/auth/account', { password: 'password1' }, w.b.token)).status, 200)
  assert.deepEqual(await left, { channelId: w.voice, userId: w.b.user.id })
  const snap = (await call('GET', `/servers/${w.serverId}/voice`, undefined, w.a.token)).body.voice
  assert.deepEqual(snap, { [w.voice]: [] })
  assert.equal((await call('POST', '/voice/token', { channelId: w.voice }, w.b.token)).status, 401, 'no room token for the old session')
})

test('a second connection that joins takes the place over; the first one can no longer end or change it', async () => {
  const w = await serverWithTwo('Голос вкладки')
  const sa = await sock(w.a.token)
  const tab1 = await sock(w.b.token)
  const tab2 = await sock(w.b.token)
  await ask(tab1, 'voice:join', { channelId: w.voice })
  const first = (await call('GET', `/servers/${w.serverId}/voice`, undefined, w.a.token)).body.voice[w.voice][0]
  await ask(tab2, 'voice:join', { channelId: w.voice })
  const left = record(sa, 'voice:left')
  const states = record(sa, 'voice:state')
  tab1.emit('voice:lost', {})
  tab1.emit('voice:state', { micEnabled: false })
  assert.equal((await ask(tab1, 'voice:leave', {})).ok, true)
  tab1.disconnect()
  await new Promise((r) => setTimeout(r, 200))
  assert.equal(left.length, 0)
  assert.equal(states.length, 0)
  const snap = (await call('GET', `/servers/${w.serverId}/voice`, undefined, w.a.token)).body.voice[w.voice]
  assert.deepEqual(snap, [first], 'still listed once, with the first time of joining')
  const bye = next(sa, 'voice:left')
  tab2.emit('voice:leave', {})
  assert.equal((await bye).userId, w.b.user.id)
})

const registrar = (rest: ReturnType<typeof restCaller>) => async (name: string) =>
  (await rest('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })).body

// Enters a media room (signalling only): 101 when it answers, else the refusal's status; the sockets are kept for closing.
const roomEntry = (signalling: WebSocket[]) => (url: string, token: string) => new Promise<number>((resolve) => {
  const ws = new WebSocket(`${url}/rtc?access_token=${token}&auto_subscribe=0`)
  signalling.push(ws)
  ws.on('error', () => resolve(0))
  ws.on('unexpected-response', (_req, res) => resolve(res.statusCode ?? 0))
  ws.on('message', () => resolve(101))
})

test('someone the server takes out of a voice channel is also removed from its media room', async () => {
  const apiSecret = 'media-room-test-secret-long'
  const mediaServer = await startMediaServer({ port: 0, apiKey: 'roomkey', apiSecret, log: () => {} })
  const chat = await startChatServer({ media: { url: `ws://127.0.0.1:${mediaServer.port}`, apiKey: 'roomkey', apiSecret } })
  const rest = restCaller(() => chat.origin)
  const signalling: WebSocket[] = []
  try {
    const reg = registrar(rest)
    const a = await reg('roomowner')
    const b = await reg('roomguest')
    const created = await rest('POST', '/servers', { name: 'Комната' }, a.token)
    await rest('POST', '/servers/join', { name: 'Комната', key: created.body.joinKey }, b.token)
    const voice = created.body.server.channels.find((c: any) => c.type === 'VOICE').id
    const sb = ioc(chat.origin, { auth: { token: b.token }, reconnection: false, transports: ['websocket'] })
    sockets.push(sb)
    await new Promise((r) => sb.on('presence:ready', r))
    // the guest enters the media room with the token the chat server made (signalling only, no media)
    const tok = await rest('POST', '/voice/token', { channelId: voice }, b.token)
    const ws = new WebSocket(`${tok.body.url}/rtc?access_token=${tok.body.token}&auto_subscribe=0`)
    signalling.push(ws)
    await new Promise((resolve, reject) => { ws.once('message', resolve); ws.once('error', reject) })
    assert.deepEqual(mediaServer.participantsOf(voice), [b.user.id])
    assert.equal((await sb.timeout(3000).emitWithAck('voice:join', { channelId: voice })).ok, true)

    // the owner deletes the channel: the guest is out of both
    assert.equal((await rest('DELETE', `/channels/${voice}`, undefined, a.token)).status, 200)
    const end = Date.now() + 20_000
    while (mediaServer.participantsOf(voice).length && Date.now() < end) await new Promise((r) => setTimeout(r, 20))
    assert.deepEqual(mediaServer.participantsOf(voice), [])
  } finally {
    for (const ws of signalling) ws.close()
    await chat.close()
    await mediaServer.stop()
  }
})

test('time in a voice channel and time sharing a screen count towards their achievements', async (t) => {
  const w = await serverWithTwo('Голос время')
  const sa = await sock(w.a.token)
  const sb = await sock(w.b.token)
  // the server's clock is moved by hand: the figures are exact however slow the machine is
  t.mock.timers.enable({ apis: ['Date'], now: Date.now() })
  assert.equal((await ask(sb, 'voice:join', { channelId: w.voice })).ok, true)
  t.mock.timers.tick(2500)
  const on = next(sa, 'voice:state', (p) => p.userId === w.b.user.id && p.sharingScreen === true)
  sb.emit('voice:state', { sharingScreen: true })
  await on
  t.mock.timers.tick(1500)
  const off = next(sa, 'voice:state', (p) => p.userId === w.b.user.id && p.sharingScreen === false)
  sb.emit('voice:state', { sharingScreen: false })
  await off
  assert.equal((await ask(sb, 'voice:leave', {})).ok, true)
  const list = (await call('GET', '/users/me/achievements', undefined, w.b.token)).body.achievements as { id: string; progress: number | null }[]
  const of = (id: string) => list.find((x) => x.id === id)!.progress ?? 0
  t.mock.timers.reset()
  assert.equal(of('voice-hours'), 4, 'voice seconds')
  assert.equal(of('stream-hours'), 1, 'sharing seconds (1.5 s, whole seconds counted)')
})

test('a member kicked or banned from a server cannot enter its media room again with a token handed out before', async () => {
  const apiSecret = 'revoke-test-secret-long-enough'
  const mediaServer = await startMediaServer({ port: 0, apiKey: 'revokekey', apiSecret, log: () => {} })
  const chat = await startChatServer({ media: { url: `ws://127.0.0.1:${mediaServer.port}`, apiKey: 'revokekey', apiSecret } })
  const rest = restCaller(() => chat.origin)
  const signalling: WebSocket[] = []
  const enter = roomEntry(signalling)
  try {
    const reg = registrar(rest)
    const owner = await reg('revokeowner')
    const created = await rest('POST', '/servers', { name: 'Отзыв' }, owner.token)
    const voice = created.body.server.channels.find((c: any) => c.type === 'VOICE').id
    const serverId = created.body.server.id
    // how each one is taken out, and whether they were in the channel at the time
    const cases: [string, (g: { token: string; user: { id: string } }) => Promise<{ status: number }>, boolean][] = [
      ['kicked while in the call', (g) => rest('DELETE', `/servers/${serverId}/members/${g.user.id}`, undefined, owner.token), true],
      ['kicked with a token but not in the call', (g) => rest('DELETE', `/servers/${serverId}/members/${g.user.id}`, undefined, owner.token), false],
      ['banned while in the call', (g) => rest('POST', `/servers/${serverId}/bans/${g.user.id}`, {}, owner.token), true],
      ['deleted the account while in the call', (g) => rest('DELETE', '/auth/account', { password: 'password1' }, g.token), true],
      ['deleted the account with a token but not in the call', (g) => rest('DELETE', '/auth/account', { password: 'password1' }, g.token), false],
    ]
    let i = 0
    for (const [name, takeOut, inCall] of cases) {
      const guest = await reg(`revokeguest${++i}`)
      await rest('POST', '/servers/join', { name: 'Отзыв', key: created.body.joinKey }, guest.token)
      const tok = await rest('POST', '/voice/token', { channelId: voice }, guest.token)
      if (inCall) {
        const sg = ioc(chat.origin, { auth: { token: guest.token }, reconnection: false, transports: ['websocket'] })
        sockets.push(sg)
        await new Promise((r) => sg.on('presence:ready', r))
        assert.equal(await enter(tok.body.url, tok.body.token), 101, name + ': the token opens the room first')
        assert.equal((await sg.timeout(3000).emitWithAck('voice:join', { channelId: voice })).ok, true)
      }
      assert.equal((await takeOut(guest)).status, 200, name)
      const end = Date.now() + 20_000
      let status = 0
      // the revocation travels to the media server on its own: poll until it refuses
      while (Date.now() < end && (status = await enter(tok.body.url, tok.body.token)) !== 401) await new Promise((r) => setTimeout(r, 50))
      assert.equal(status, 401, name + ': the old token is refused')
      assert.ok(!mediaServer.participantsOf(voice).includes(guest.user.id), name + ': not in the media room')
    }
    // the owner, still a member, enters with a fresh token
    const own = await rest('POST', '/voice/token', { channelId: voice }, owner.token)
    assert.equal(await enter(own.body.url, own.body.token), 101, 'a member who stays gets in')
  } finally {
    for (const ws of signalling) ws.close()
    await chat.close()
    await mediaServer.stop()
  }
})

test('a token taken before a kick does not open the media room of a restarted media server, which forgot the kick', async () => {
  const apiSecret = 'restart-test-secret-long-enough'
  let mediaServer = await startMediaServer({ port: 0, apiKey: 'restartkey', apiSecret, log: () => {} })
  const port = mediaServer.port
  // tokens of two seconds, so that the test need not wait for the real minute
  const chat = await startChatServer({ media: { url: `ws://127.0.0.1:${port}`, apiKey: 'restartkey', apiSecret, tokenTtlS: 2 } })
  const rest = restCaller(() => chat.origin)
  const signalling: WebSocket[] = []
  const enter = roomEntry(signalling)
  try {
    const reg = registrar(rest)
    const owner = await reg('restartowner')
    const guest = await reg('restartguest')
    const created = await rest('POST', '/servers', { name: 'Рестарт' }, owner.token)
    const voice = created.body.server.channels.find((c: any) => c.type === 'VOICE').id
    await rest('POST', '/servers/join', { name: 'Рестарт', key: created.body.joinKey }, guest.token)
    const kept = await rest('POST', '/voice/token', { channelId: voice }, guest.token)
    assert.equal(await enter(kept.body.url, kept.body.token), 101, 'the token opens the room first')
    assert.equal((await rest('DELETE', `/servers/${created.body.server.id}/members/${guest.user.id}`, undefined, owner.token)).status, 200)
    await new Promise<void>((resolve) => {
      const look = () => (mediaServer.participantsOf(voice).includes(guest.user.id) ? setTimeout(look, 20) : resolve())
      look()
    })
    // the media server goes down and comes back on the same address, knowing nothing of the kick
    for (const ws of signalling) ws.terminate()
    await mediaServer.stop()
    mediaServer = await startMediaServer({ port, apiKey: 'restartkey', apiSecret, log: () => {} })
    // read without checking: it may have run out already
    const { exp: expiresAt = 0, iat: issuedAt = 0 } = decodeJwt(kept.body.token)
    assert.equal(expiresAt - issuedAt, 2, 'the token lives as long as the chat server was told')
    await new Promise<void>((resolve) => {
      const look = () => (Date.now() / 1000 > expiresAt ? resolve() : setTimeout(look, 50))
      look()
    })
    assert.equal(await enter(kept.body.url, kept.body.token), 401, 'the kept token has run out')
    assert.equal((await rest('POST', '/voice/token', { channelId: voice }, guest.token)).status, 404, 'and no new one is given')
    const own = await rest('POST', '/voice/token', { channelId: voice }, owner.token)
    assert.equal(await enter(own.body.url, own.body.token), 101, 'a member who stays gets in with a fresh token')
  } finally {
    for (const ws of signalling) ws.close()
    await chat.close()
    await mediaServer.stop()
  }
})

// The media server as its own process on a state folder, so that it can be killed as a crash would.
async function mediaProcess(o: { port: number; apiKey: string; apiSecret: string; stateDir: string }) {
  const p = spawn(process.execPath, ['--import', 'tsx', 'media/main.ts', '--port', String(o.port), '--api-key', o.apiKey, '--state-dir', o.stateDir], {
    cwd: join(dirname(fileURLToPath(import.meta.url)), '../devserver'), env: { ...process.env, QOX_MEDIA_API_SECRET: o.apiSecret }, stdio: ['ignore', 'pipe', 'pipe'],
  })
  const log: string[] = []
  p.stderr.on('data', (d: Buffer) => log.push(d.toString()))
  const port = await new Promise<number>((resolve, reject) => {
    p.stdout.on('data', (d: Buffer) => {
      log.push(d.toString())
      const m = /listening on ws:\/\/[^:]+:(\d+)/.exec(log.join(''))
      if (m) resolve(Number(m[1]))
    })
    p.once('exit', (code) => reject(new Error(`media server exited (${code}): ${log.join('')}`)))
  })
  const kill = () => new Promise<void>((resolve) => {
    if (p.exitCode !== null || p.signalCode !== null) return resolve()
    p.once('exit', () => resolve())
    p.kill('SIGKILL')
  })
  return { port, log, kill }
}

// A token taken before a kick stays refused across a crash of the media server, whichever came first:
// kicked, then the server crashes and starts again on its state folder (the revocation is read back);
// or kicked while the server is down (the chat server keeps sending the removal until it lands).
for (const order of ['kick, then crash', 'crash, then kick'] as const) {
  test(`a token taken before a kick does not open the media room of a media server started again on its state folder (${order})`, async () => {
    const apiSecret = 'state-restart-secret-long-enough'
    const apiKey = 'statekey'
    const stateDir = mkdtempSync(join(tmpdir(), 'media-state-'))
    let media = await mediaProcess({ port: 0, apiKey, apiSecret, stateDir })
    const port = media.port
    // the chat server's own token lifetime: the kept token is still inside it when it is tried again
    const chat = await startChatServer({ media: { url: `ws://127.0.0.1:${port}`, apiKey, apiSecret } })
    const rest = restCaller(() => chat.origin)
    const signalling: WebSocket[] = []
    const enter = roomEntry(signalling)
    const pause = () => new Promise((r) => setTimeout(r, 50))
    try {
      const reg = registrar(rest)
      const owner = await reg(order === 'kick, then crash' ? 'stateowner' : 'downowner')
      const guest = await reg(order === 'kick, then crash' ? 'stateguest' : 'downguest')
      const created = await rest('POST', '/servers', { name: 'Состояние' }, owner.token)
      const voice = created.body.server.channels.find((c: any) => c.type === 'VOICE').id
      await rest('POST', '/servers/join', { name: 'Состояние', key: created.body.joinKey }, guest.token)
      const kept = await rest('POST', '/voice/token', { channelId: voice }, guest.token)
      const ownBefore = await rest('POST', '/voice/token', { channelId: voice }, owner.token)
      const { exp = 0 } = decodeJwt(kept.body.token)
      assert.equal(await enter(kept.body.url, kept.body.token), 101, 'the token opens the room first')
      const kick = async () => assert.equal((await rest('DELETE', `/servers/${created.body.server.id}/members/${guest.user.id}`, undefined, owner.token)).status, 200)
      const crash = async () => {
        for (const ws of signalling) ws.terminate()
        await media.kill()
      }
      if (order === 'kick, then crash') {
        await kick()
        // the revocation travels to the media server on its own: wait until the guest is out
        while (await enter(kept.body.url, kept.body.token) !== 401) await pause()
        await crash()
        media = await mediaProcess({ port, apiKey, apiSecret, stateDir })
        assert.match(media.log.join(''), /2 token revocations read from/, 'the member and their screen publisher')
      } else {
        await crash()
        await kick()
        media = await mediaProcess({ port, apiKey, apiSecret, stateDir })
        const landed = `tokens of ${guest.user.id} for ${voice} revoked`
        while (!media.log.join('').includes(landed)) {
          assert.ok(Date.now() / 1000 < exp, 'the revocation lands while the kept token still works')
          await pause()
        }
      }
      assert.equal(await enter(kept.body.url, kept.body.token), 401, 'the kept token is refused')
      assert.ok(Date.now() / 1000 < exp, 'while it has not run out yet')
      assert.equal(await enter(ownBefore.body.url, ownBefore.body.token), 101, 'a member who stays gets in with a token from before')
      const own = await rest('POST', '/voice/token', { channelId: voice }, owner.token)
      assert.equal(await enter(own.body.url, own.body.token), 101, 'and with a fresh one')
    } finally {
      for (const ws of signalling) ws.terminate()
      await chat.close()
      await media.kill()
      rmSync(stateDir, { recursive: true, force: true })
    }
  })
}
