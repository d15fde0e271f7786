import { test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import WebSocket from 'ws'
import { SignalResponse } from '@livekit/protocol'
import { startMediaServer } from './server.ts'
import { mintToken, verifyToken } from './tokens.ts'

const apiKey = 'k-' + randomBytes(3).toString('hex')
const apiSecret = randomBytes(20).toString('hex')

test('tokens: only a token signed with the secret for this key, inside its lifetime, passes', async () => {
  const cases: [string, Promise<string>, boolean][] = [
    ['good', mintToken({ apiKey, apiSecret, identity: 'u1', room: 'r' }), true],
    ['wrong secret', mintToken({ apiKey, apiSecret: apiSecret + 'x', identity: 'u1', room: 'r' }), false],
    ['wrong key', mintToken({ apiKey: 'other', apiSecret, identity: 'u1', room: 'r' }), false],
    ['expired', mintToken({ apiKey, apiSecret, identity: 'u1', room: 'r', ttlSeconds: -60 }), false],
    ['no identity', mintToken({ apiKey, apiSecret, identity: '', room: 'r' }), false],
  ]
  for (const [name, tok, ok] of cases) {
    const claims = await verifyToken(await tok, apiKey, apiSecret)
    assert.equal(claims !== null, ok, name)
    if (ok) assert.equal(claims!.video.room, 'r')
  }
  assert.equal(await verifyToken('not.a.jwt', apiKey, apiSecret), null)
})

test('server: join answers with the participant, a wrong token is refused, removal sends leave', async () => {
  const server = await startMediaServer({ port: 0, apiKey, apiSecret, log: () => {} })
  try {
    const base = `ws://127.0.0.1:${server.port}`
    const bad = await mintToken({ apiKey, apiSecret: 'nope-' + apiSecret, identity: 'u1', room: 'r' })
    const status = await new Promise<number>((resolve) => {
      const ws = new WebSocket(`${base}/rtc?access_token=${bad}`)
      ws.on('unexpected-response', (_req, res) => resolve(res.statusCode ?? 0))
      ws.on('open', () => resolve(101))
    })
    assert.equal(status, 401)
    const v = await fetch(`http://127.0.0.1:${server.port}/rtc/validate?access_token=${bad}`)
    assert.equal(v.status, 401)
    assert.equal((await fetch(`http://127.0.0.1:${server.port}/rtc/v1/validate`)).status, 404)

    const good = await mintToken({ apiKey, apiSecret, identity: 'u1', room: 'r' })
    const ws = new WebSocket(`${base}/rtc?access_token=${good}&auto_subscribe=0`)
    const msgs: SignalResponse[] = []
    const next = (kind: string) => new Promise<SignalResponse>((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('no ' + kind)), 3000)
      const look = () => {
        const m = msgs.find((x) => x.message.case === kind)
        if (m) { clearTimeout(t); resolve(m) } else setTimeout(look, 20)
      }
      look()
    })
    ws.on('message', (d: Buffer) => msgs.push(SignalResponse.fromBinary(new Uint8Array(d))))
    const join = await next('join')
    assert.equal(join.message.case === 'join' && join.message.value.participant?.identity, 'u1')
    assert.deepEqual(server.participantsOf('r'), ['u1'])

    // The room service needs an admin grant for the room.
    const twirp = (token: string) => fetch(`http://127.0.0.1:${server.port}/twirp/livekit.RoomService/RemoveParticipant`, {
      method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ room: 'r', identity: 'u1' }) })
    assert.equal((await twirp(good)).status, 401)
    const admin = await mintToken({ apiKey, apiSecret, identity: 'admin', grant: { roomAdmin: true, room: 'r' } })
    assert.equal((await twirp(admin)).status, 200)
    const leave = await next('leave')
    assert.equal(leave.message.case === 'leave' && leave.message.value.reason, 4) // PARTICIPANT_REMOVED
    assert.deepEqual(server.participantsOf('r'), [])
    ws.close()
  } finally {
    await server.stop()
  }
})
