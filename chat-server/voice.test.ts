import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from './server.ts'
import { nextEvent as next, restCaller, ROOMY_LIMITS } from './test-support.ts'
import { verifyToken } from './media-tokens.ts'
import { mediaFromEnv } from './voice.ts'
import WebSocket from 'ws'
import { createHash } from 'node:crypto'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { AccessToken, RoomServiceClient } from 'livekit-server-sdk'
import { startMediaServer } from '../media-server/start.mts'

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
  assert.deepEqual(mediaFromEnv(full), { url: 'ws://h:1', apiKey: 'k', apiSecret: 's', webhook: false })
  for (const missing of Object.keys(full)) assert.equal(mediaFromEnv({ ...full, [missing]: '' }), null, missing)
  for (const [value, on] of [['1', true], ['on', true], ['0', false], ['', false], ['yes please', false]] as const)
    assert.equal(mediaFromEnv({ ...full, QOX_MEDIA_WEBHOOK: value })?.webhook, on, `QOX_MEDIA_WEBHOOK=${value}`)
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

test('the snapshot lists every voice channel, one nobody joined since the server started as empty', async () => {
  // after a restart the channels are unknown until someone joins again; a client that kept the list
  // of before (with itself in it, having left meanwhile) clears it only from an empty entry
  const w = await serverWithTwo('Голос после перезапуска')
  const second = (await call('POST', `/servers/${w.serverId}/channels`, { name: 'второй', type: 'VOICE' }, w.a.token)).body.channel.id
  const snap = (await call('GET', `/servers/${w.serverId}/voice`, undefined, w.b.token)).body.voice
  assert.deepEqual(snap, { [w.voice]: [], [second]: [] })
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

// An owner ("<prefix>owner") and a guest ("<prefix>guest") of a new server, on a chat server of a test's own.
async function ownerAndGuest(rest: ReturnType<typeof restCaller>, name: string, prefix: string) {
  const reg = registrar(rest)
  const a = await reg(`${prefix}owner`)
  const b = await reg(`${prefix}guest`)
  const created = await rest('POST', '/servers', { name }, a.token)
  await rest('POST', '/servers/join', { name, key: created.body.joinKey }, b.token)
  const voice = created.body.server.channels.find((c: any) => c.type === 'VOICE').id as string
  return { a, b, voice, serverId: created.body.server.id as string }
}

// Enters a media room (signalling only): 101 when it answers, else the refusal's status; the sockets are kept for closing.
const roomEntry = (signalling: WebSocket[]) => (url: string, token: string) => new Promise<number>((resolve) => {
  const ws = new WebSocket(`${url}/rtc?access_token=${token}&auto_subscribe=0`)
  signalling.push(ws)
  ws.on('error', () => resolve(0))
  ws.on('unexpected-response', (_req, res) => resolve(res.statusCode ?? 0))
  ws.on('message', () => resolve(101))
})

// The real media server on free ports, its room service and a way into its rooms; closed by `end`.
async function realMedia(apiKey: string) {
  const apiSecret = `${apiKey}-secret-of-enough-length-for-livekit`
  const server = await startMediaServer({ apiKey, apiSecret })
  const service = new RoomServiceClient(server.url.replace('ws:', 'http:'), apiKey, apiSecret)
  const signalling: WebSocket[] = []
  return {
    apiKey, apiSecret, server, service,
    enter: roomEntry(signalling),
    /** The identities in a room now. */
    async inRoom(room: string): Promise<string[]> {
      return (await service.listParticipants(room)).map((p) => p.identity).sort()
    },
    async end() {
      for (const ws of signalling) ws.terminate()
      await server.close()
    },
  }
}
const until = async (what: string, ok: () => Promise<boolean>) => {
  const end = Date.now() + 60_000
  while (!(await ok())) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

test('someone the server takes out of a voice channel is also removed from its media room', async () => {
  const media = await realMedia('roomkey')
  const chat = await startChatServer({ media: { url: media.server.url, apiKey: media.apiKey, apiSecret: media.apiSecret } })
  const rest = restCaller(() => chat.origin)
  try {
    const { a, b, voice } = await ownerAndGuest(rest, 'Комната', 'room')
    const sb = ioc(chat.origin, { auth: { token: b.token }, reconnection: false, transports: ['websocket'] })
    sockets.push(sb)
    await new Promise((r) => sb.on('presence:ready', r))
    // the guest enters the media room with the token the chat server made (signalling only, no media)
    const tok = await rest('POST', '/voice/token', { channelId: voice }, b.token)
    assert.equal(await media.enter(tok.body.url, tok.body.token), 101)
    assert.deepEqual(await media.inRoom(voice), [b.user.id])
    assert.equal((await sb.timeout(3000).emitWithAck('voice:join', { channelId: voice })).ok, true)

    // the owner deletes the channel: the guest is out of both
    assert.equal((await rest('DELETE', `/channels/${voice}`, undefined, a.token)).status, 200)
    await until('the guest is out of the media room', async () => (await media.inRoom(voice)).length === 0)
  } finally {
    await chat.close()
    await media.end()
  }
})

// A socket of `token` on the chat server at `origin`, once it is ready; closed with the others.
async function connectTo(origin: string, token: string): Promise<Socket> {
  const s = ioc(origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  sockets.push(s)
  await new Promise((r) => s.on('presence:ready', r))
  return s
}
// Joins the voice channel and gives the time in it that the join answers for `userId`.
const joinedAtIn = async (s: Socket, voice: string, userId: string) =>
  ((await s.timeout(3000).emitWithAck('voice:join', { channelId: voice })).data.members as any[]).find((m) => m.userId === userId).joinedAt as number

test('a chat connection that goes takes its person out of the media room, voice and screen; one back in the channel by then, or on the way back, stays', async () => {
  const media = await realMedia('lostkey')
  const chat = await startChatServer({ media: { url: media.server.url, apiKey: media.apiKey, apiSecret: media.apiSecret } })
  const rest = restCaller(() => chat.origin)
  try {
    const { a, b, voice } = await ownerAndGuest(rest, 'Потеря', 'lost')
    const connect = async (token: string) => {
      const s = ioc(chat.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
      sockets.push(s)
      await new Promise((r) => s.on('presence:ready', r))
      assert.equal((await s.timeout(3000).emitWithAck('voice:join', { channelId: voice })).ok, true)
      return s
    }
    const sa = await connect(a.token)
    const sb = await connect(b.token)
    // both in the call, alice sharing her screen from the desktop (signalling only, no media)
    for (const [who, publisher] of [[a, false], [a, true], [b, false]] as const) {
      const tok = await rest('POST', '/voice/token', { channelId: voice, publisher }, who.token)
      assert.equal(await media.enter(tok.body.url, tok.body.token), 101)
    }
    const everyone = [a.user.id, `${a.user.id}-screen`, b.user.id].sort()
    await until('all three are in the media room', async () => (await media.inRoom(voice)).join() === everyone.join())

    // bob's connection blinks: gone from the channel, back in it with a new one
    const left = next(sa, 'voice:left', (p) => p.userId === b.user.id)
    sb.disconnect()
    await left
    const sb2 = await connect(b.token)
    // then he leaves and at once joins again: his new media connection is up before he is back in the
    // channel (a busy machine, a slow page)
    assert.equal((await sb2.timeout(3000).emitWithAck('voice:leave', {})).ok, true)
    const tok = await rest('POST', '/voice/token', { channelId: voice }, b.token)
    assert.equal(await media.enter(tok.body.url, tok.body.token), 101)
    // alice's program is killed: her connection goes and does not come back
    sa.disconnect()
    await until('alice and her screen are out of the media room', async () => !(await media.inRoom(voice)).some((id) => id.startsWith(a.user.id)))
    // bob's removals were due before hers: he is still in the room
    assert.deepEqual(await media.inRoom(voice), [b.user.id])
  } finally {
    await chat.close()
    await media.end()
  }
})

test('after a restart of the chat server a member still in the media room keeps the time in the channel', async () => {
  const media = await realMedia('restartkey')
  const dir = mkdtempSync(join(tmpdir(), 'qox-voice-restart-'))
  const settings = { media: { url: media.server.url, apiKey: media.apiKey, apiSecret: media.apiSecret }, dataDir: dir }
  let chat = await startChatServer(settings)
  try {
    const rest = restCaller(() => chat.origin)
    const { a, b, voice, serverId } = await ownerAndGuest(rest, 'Перезапуск', 'restart')
    const connect = (token: string) => connectTo(chat.origin, token)
    const joinedAt = (s: Socket, userId: string) => joinedAtIn(s, voice, userId)
    // alice is in the call (chat and media room); bob has a token but never enters the media room
    const tok = await rest('POST', '/voice/token', { channelId: voice }, a.token)
    assert.equal(await media.enter(tok.body.url, tok.body.token), 101)
    await until('alice is in the media room', async () => (await media.inRoom(voice)).includes(a.user.id))
    const first = await joinedAt(await connect(a.token), a.user.id)
    await rest('POST', '/voice/token', { channelId: voice }, b.token)
    await chat.close()
    const restartedAt = Date.now()

    chat = await startChatServer(settings)
    const sb = await connect(b.token)
    const sa = await connect(a.token)
    const corrected = next(sb, 'voice:state', (p) => p.userId === a.user.id)
    const again = await joinedAt(sa, a.user.id)
    assert.ok(again >= restartedAt, 'the join itself answers with the time it knows')
    const fix = await corrected
    assert.deepEqual(Object.keys(fix).sort(), ['channelId', 'joinedAt', 'userId'])
    assert.ok(fix.joinedAt <= first, `the media room's time: ${fix.joinedAt} ≤ ${first}`)
    const listed = (await rest('GET', `/servers/${serverId}/voice`, undefined, b.token)).body.voice[voice]
    assert.equal(listed.find((m: any) => m.userId === a.user.id).joinedAt, fix.joinedAt)
    // bob, who was never in the media room, joins with the time of his join
    assert.ok((await joinedAt(sb, b.user.id)) >= restartedAt)
  } finally {
    await chat.close()
    await media.end()
    rmSync(dir, { recursive: true, force: true })
  }
})

test('a chat server that stops tells nobody that the people in a call left: their connections end with it', async () => {
  const chat = await startChatServer({ media, abuseLimits: ROOMY_LIMITS })
  const rest = restCaller(() => chat.origin)
  const { a, b, voice } = await ownerAndGuest(rest, 'Остановка', 'stopping')
  // as a browser connects: long polling first, then the upgrade
  const browserLike = async (token: string) => {
    const s = ioc(chat.origin, { auth: { token }, reconnection: false })
    sockets.push(s)
    await new Promise((r) => s.on('presence:ready', r))
    await new Promise((r) => (s.io.engine.transport.name === 'websocket' ? r(null) : s.io.engine.once('upgrade', r)))
    return s
  }
  const sa = await browserLike(a.token)
  const sb = await browserLike(b.token)
  await joinedAtIn(sa, voice, a.user.id)
  await joinedAtIn(sb, voice, b.user.id)
  // whoever of the two is dropped last hears what the server says of the first one
  const heard = [record(sa, 'voice:left'), record(sb, 'voice:left')]
  const gone = Promise.all([sa, sb].map((s) => new Promise((r) => s.once('disconnect', r))))
  await chat.close()
  await gone
  assert.deepEqual(heard, [[], []])
})

test('a member whose connection drops for a moment while the call goes on keeps the time in the channel', async () => {
  const media = await realMedia('dropkey')
  const chat = await startChatServer({ media: { url: media.server.url, apiKey: media.apiKey, apiSecret: media.apiSecret } })
  try {
    const rest = restCaller(() => chat.origin)
    const { a, b, voice } = await ownerAndGuest(rest, 'Обрыв', 'drop')
    const connect = (token: string) => connectTo(chat.origin, token)
    const joinedAt = (s: Socket, userId: string) => joinedAtIn(s, voice, userId)
    const tok = await rest('POST', '/voice/token', { channelId: voice }, a.token)
    assert.equal(await media.enter(tok.body.url, tok.body.token), 101)
    await until('alice is in the media room', async () => (await media.inRoom(voice)).includes(a.user.id))
    const sb = await connect(b.token)
    const sa = await connect(a.token)
    const first = await joinedAt(sa, a.user.id)
    // alice's chat connection drops (her media room stays); she is back a moment later
    const left = next(sb, 'voice:left', (p) => p.userId === a.user.id)
    sa.disconnect()
    await left
    const corrected = next(sb, 'voice:state', (p) => p.userId === a.user.id && 'joinedAt' in p)
    await joinedAt(await connect(a.token), a.user.id)
    const fix = await corrected
    assert.ok(fix.joinedAt <= first, `the media room's time: ${fix.joinedAt} ≤ ${first}`)
    // bob was never in the media room: a drop of his gives him the time of his new join
    const bobFirst = await joinedAt(sb, b.user.id)
    sb.disconnect()
    const sb2 = await connect(b.token)
    assert.ok((await joinedAt(sb2, b.user.id)) >= bobFirst)
  } finally {
    await chat.close()
    await media.end()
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

// A webhook as the media server signs it: a token of its API key whose sha256 claim is the body's hash.
async function signedHook(body: string, apiKey: string, apiSecret: string): Promise<string> {
  const at = new AccessToken(apiKey, apiSecret)
  at.sha256 = createHash('sha256').update(body).digest('base64')
  return at.toJwt()
}
const joinedEvent = (room: string, identity: string) =>
  JSON.stringify({ event: 'participant_joined', id: `EV_${identity}`, createdAt: String(Math.floor(Date.now() / 1000)), room: { name: room }, participant: { identity, state: 'ACTIVE' } })

test('a member kicked, banned or gone from a server who enters its media room again is put out when the media server says so', async () => {
  const media = await realMedia('revokekey')
  const chat = await startChatServer({ media: { url: media.server.url, apiKey: media.apiKey, apiSecret: media.apiSecret, webhook: true } })
  const rest = restCaller(() => chat.origin)
  const hook = async (body: string, auth?: string) => {
    const r = await fetch(`${chat.origin}/media/webhook`, { method: 'POST', headers: { 'Content-Type': 'application/webhook+json', ...(auth ? { Authorization: auth } : {}) }, body })
    await r.body?.cancel()
    return r.status
  }
  try {
    const reg = registrar(rest)
    const owner = await reg('revokeowner')
    const created = await rest('POST', '/servers', { name: 'Отзыв' }, owner.token)
    const voice = created.body.server.channels.find((c: any) => c.type === 'VOICE').id
    const serverId = created.body.server.id
    const own = await rest('POST', '/voice/token', { channelId: voice }, owner.token)
    assert.equal(await media.enter(own.body.url, own.body.token), 101)

    // how each one is taken out, and whether they were in the call at the time
    const cases: [string, (g: { token: string; user: { id: string } }) => Promise<{ status: number }>, boolean][] = [
      ['kicked while in the call', (g) => rest('DELETE', `/servers/${serverId}/members/${g.user.id}`, undefined, owner.token), true],
      ['kicked with a token but not in the call', (g) => rest('DELETE', `/servers/${serverId}/members/${g.user.id}`, undefined, owner.token), false],
      ['banned while in the call', (g) => rest('POST', `/servers/${serverId}/bans/${g.user.id}`, {}, owner.token), true],
      ['left the server with a token', (g) => rest('DELETE', `/servers/${serverId}/members/${g.user.id}`, undefined, g.token), false],
      ['deleted the account while in the call', (g) => rest('DELETE', '/auth/account', { password: 'password1' }, g.token), true],
    ]
    let i = 0
    for (const [name, takeOut, inCall] of cases) {
      const guest = await reg(`revokeguest${++i}`)
      await rest('POST', '/servers/join', { name: 'Отзыв', key: created.body.joinKey }, guest.token)
      const tok = await rest('POST', '/voice/token', { channelId: voice }, guest.token)
      const screen = `${guest.user.id}-screen`
      if (inCall) {
        const sg = ioc(chat.origin, { auth: { token: guest.token }, reconnection: false, transports: ['websocket'] })
        sockets.push(sg)
        await new Promise((r) => sg.on('presence:ready', r))
        assert.equal(await media.enter(tok.body.url, tok.body.token), 101, name + ': the token opens the room first')
        assert.equal((await sg.timeout(3000).emitWithAck('voice:join', { channelId: voice })).ok, true)
        // a member's entry is let be
        assert.equal(await hook(joinedEvent(voice, guest.user.id), await signedHook(joinedEvent(voice, guest.user.id), media.apiKey, media.apiSecret)), 200)
        assert.ok((await media.inRoom(voice)).includes(guest.user.id), name + ': a member stays in')
      }
      assert.equal((await takeOut(guest)).status, 200, name)
      await until(name + ': out of the media room', async () => !(await media.inRoom(voice)).includes(guest.user.id))
      // the media server never revokes: the kept token (or a refresh token) still opens the room
      assert.equal(await media.enter(tok.body.url, tok.body.token), 101, name + ': the media server lets the old token in')
      await until(name + ': back in the room', async () => (await media.inRoom(voice)).includes(guest.user.id))
      const body = joinedEvent(voice, guest.user.id)
      // entries the media server did not sign change nothing
      const unsigned: [string, string | undefined][] = [
        ['no signature', undefined],
        ['signed with another secret', await signedHook(body, media.apiKey, 'another-secret-of-enough-length-here')],
        ['signed for another body', await signedHook(joinedEvent(voice, 'someone-else'), media.apiKey, media.apiSecret)],
        ['not a token', 'Bearer nonsense'],
      ]
      for (const [what, auth] of unsigned) assert.equal(await hook(body, auth), 401, `${name}: ${what} is refused`)
      assert.ok((await media.inRoom(voice)).includes(guest.user.id), name + ': unsigned entries put nobody out')
      assert.equal(await hook(body, await signedHook(body, media.apiKey, media.apiSecret)), 200)
      await until(name + ': put out again', async () => !(await media.inRoom(voice)).includes(guest.user.id))
      // their screen publisher too
      assert.equal(await hook(joinedEvent(voice, screen), await signedHook(joinedEvent(voice, screen), media.apiKey, media.apiSecret)), 200)
      assert.equal((await rest('POST', '/voice/token', { channelId: voice }, guest.token)).status, name.startsWith('deleted') ? 401 : 404, name + ': and no new token is given')
    }
    assert.ok((await media.inRoom(voice)).includes(owner.user.id), 'the owner, still a member, stays in the room')
  } finally {
    await chat.close()
    await media.end()
  }
})

test('without the webhook setting the webhook path is not there', async () => {
  const r = await fetch(`${srv.origin}/media/webhook`, { method: 'POST', body: joinedEvent('r', 'u') })
  await r.body?.cancel()
  assert.equal(r.status, 404)
})
