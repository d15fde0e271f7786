import { test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import WebSocket from 'ws'
import {
  SignalResponse, SignalRequest, SignalTarget, TrickleRequest, SessionDescription, AddTrackRequest, TrackType, TrackSource,
  UpdateTrackSettings, ParticipantInfo_State, SimulcastCodec, TrackInfo,
} from '@livekit/protocol'
import { RTCPeerConnection, RTCRtpCodecParameters, MediaStreamTrack, RtpPacket, RtpHeader, RtcpRrPacket, RtcpReceiverInfo, type RTCRtpSender } from 'werift'
import { announcedCodec, isKeyframeRequest, startMediaServer, worstLoss } from './server.ts'
import { mintToken, verifyToken } from '../../chat-server/media-tokens.ts'
import { REVOCATIONS_FILE } from './revocations.ts'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { SignJWT } from 'jose'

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

// A bare client of the signalling protocol with werift peers: publishes raw RTP and counts what it gets.
class Client {
  readonly msgs: SignalResponse[] = []
  readonly received = new Map<string, number[]>() // track sid → sequence numbers, in arrival order
  readonly ssrcs = new Map<string, number>() // track sid → the SSRC it arrives with
  pub?: RTCPeerConnection
  sub?: RTCPeerConnection
  private constructor(readonly ws: WebSocket) {
    ws.on('message', (d: Buffer) => {
      const m = SignalResponse.fromBinary(new Uint8Array(d))
      this.msgs.push(m)
      void this.onMessage(m)
    })
  }
  static async join(port: number, identity: string): Promise<Client> {
    const token = await mintToken({ apiKey, apiSecret, identity, room: 'media' })
    const c = new Client(new WebSocket(`ws://127.0.0.1:${port}/rtc?access_token=${token}`))
    await c.next('join')
    return c
  }
  send(message: SignalRequest['message']): void {
    this.ws.send(new SignalRequest({ message }).toBinary())
  }
  next(kind: string, ok: (m: SignalResponse) => boolean = () => true, from = 0): Promise<SignalResponse> {
    return waitFor(() => this.msgs.slice(from).find((x) => x.message.case === kind && ok(x)), 'no ' + kind)
  }
  private peer(target: SignalTarget): RTCPeerConnection {
    const pc = new RTCPeerConnection({ iceAdditionalHostAddresses: ['127.0.0.1'], iceUseIpv6: false,
      // keyframe requests offered, as every real video client does
      codecs: { audio: [], video: [new RTCRtpCodecParameters({ mimeType: 'video/VP8', clockRate: 90000, payloadType: 96,
        rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }] })] } })
    pc.onIceCandidate.subscribe((cand) => {
      if (cand && / 127\.0\.0\.1 /.test(cand.candidate)) {
        this.send({ case: 'trickle', value: new TrickleRequest({ target, candidateInit: JSON.stringify(cand) }) })
      }
    })
    return pc
  }
  private async onMessage(m: SignalResponse): Promise<void> {
    if (m.message.case === 'offer') {
      if (!this.sub) {
        this.sub = this.peer(SignalTarget.SUBSCRIBER)
        this.sub.onTrack.subscribe((track) => {
          // the server names the stream "<participant sid>|<track sid>" in the section's msid
          const mid = this.sub!.getTransceivers().find((t) => t.receiver.tracks.includes(track))?.mid
          const section = this.sub!.remoteDescription!.sdp.split(/\r\nm=/).find((x) => x.includes(`a=mid:${mid}\r\n`))
          const tsid = /a=msid:\S+\|(\S+) /.exec(section ?? '')?.[1] ?? '?'
          const seqs = this.received.get(tsid) ?? []
          this.received.set(tsid, seqs)
          track.onReceiveRtp.subscribe((rtp) => { seqs.push(rtp.header.sequenceNumber); this.ssrcs.set(tsid, rtp.header.ssrc) })
        })
      }
      await this.sub.setRemoteDescription({ type: 'offer', sdp: m.message.value.sdp })
      await this.sub.setLocalDescription(await this.sub.createAnswer())
      this.send({ case: 'answer', value: new SessionDescription({ type: 'answer', sdp: this.sub.localDescription!.sdp }) })
    } else if (m.message.case === 'answer') {
      await this.pub!.setRemoteDescription({ type: 'answer', sdp: m.message.value.sdp })
    } else if (m.message.case === 'trickle') {
      const pc = m.message.value.target === SignalTarget.SUBSCRIBER ? this.sub : this.pub
      await pc?.addIceCandidate(JSON.parse(m.message.value.candidateInit))
    }
  }
  private async negotiate(): Promise<void> {
    const offer = await this.pub!.createOffer()
    await this.pub!.setLocalDescription(offer)
    const midToTrackId: Record<string, string> = {}
    for (const t of this.pub!.getTransceivers()) if (t.mid && t.sender.track?.id) midToTrackId[t.mid] = t.sender.track.id
    this.send({ case: 'offer', value: new SessionDescription({ type: 'offer', sdp: this.pub!.localDescription!.sdp, midToTrackId }) })
  }
  /** Sends a receiver report for a received track with the given loss fraction (0-255). */
  async reportLoss(tsid: string, fractionLost: number): Promise<void> {
    const ssrc = this.ssrcs.get(tsid)!
    const transport = this.sub!.getTransceivers()[0].receiver.dtlsTransport
    await transport.sendRtcp([new RtcpRrPacket({ ssrc: 0x5eed, reports: [new RtcpReceiverInfo({ ssrc, fractionLost,
      packetsLost: 0, highestSequence: this.received.get(tsid)!.at(-1) ?? 0, jitter: 0, lsr: 0, dlsr: 0 })] })])
  }
  /**
   * Announces a screen track (with its codec when `codec` is given) and sends a packet every 10 ms
   * until stopped, from the start or, when `held`, once `flow` is called; resolves to its sid.
   */
  async publishScreen(cid: string, o: { codec?: string; held?: boolean } = {}): Promise<{ sid: string; sender: RTCRtpSender; firstSeq: number;
    keyframeRequests: number[]; flow: () => void; halt: () => void; stop: () => Promise<void> }> {
    const from = this.msgs.length
    this.send({ case: 'addTrack', value: new AddTrackRequest({ cid, name: 'screen', type: TrackType.VIDEO,
      source: TrackSource.SCREEN_SHARE, width: 640, height: 360, simulcastCodecs: o.codec ? [new SimulcastCodec({ codec: o.codec, cid })] : [] }) })
    const published = await this.next('trackPublished', () => true, from)
    const tsid = published.message.case === 'trackPublished' ? published.message.value.track!.sid : ''
    this.pub ??= this.peer(SignalTarget.PUBLISHER)
    const track = new MediaStreamTrack({ kind: 'video', id: cid })
    const tr = this.pub.addTransceiver(track, { direction: 'sendonly' })
    // the times the server asks this track for a keyframe (PLI or FIR)
    const keyframeRequests: number[] = []
    tr.sender.onRtcp.subscribe((pkt) => { if (isKeyframeRequest(pkt)) keyframeRequests.push(Date.now()) })
    await this.negotiate()
    let seq = 1000
    let timer: ReturnType<typeof setInterval> | undefined
    const flow = () => {
      timer ??= setInterval(() => {
        seq = (seq + 1) & 0xffff
        track.writeRtp(new RtpPacket(new RtpHeader({ payloadType: 96, sequenceNumber: seq, timestamp: seq * 900, marker: true }),
          Buffer.alloc(200, 7)))
      }, 10)
    }
    if (!o.held) flow()
    return {
      sid: tsid,
      sender: tr.sender,
      firstSeq: 1001,
      keyframeRequests,
      flow,
      halt: () => clearInterval(timer),
      stop: async () => {
        clearInterval(timer)
        // as livekit-client's unpublishTrack does: the section goes inactive and the offer is renegotiated
        tr.setDirection('inactive')
        await this.negotiate()
      },
    }
  }
  async close(): Promise<void> {
    this.ws.close()
    await this.pub?.close().catch(() => {})
    await this.sub?.close().catch(() => {})
  }
}

async function waitFor<T>(f: () => T | undefined | false, what: string, ms = 20_000): Promise<T> {
  const end = Date.now() + ms
  for (;;) {
    const v = f()
    if (v) return v
    if (Date.now() > end) throw new Error(what)
    await new Promise((r) => setTimeout(r, 20))
  }
}
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const count = (c: Client, tsid: string) => c.received.get(tsid)?.length ?? 0

test('server: a disabled track stops reaching that subscriber only, resumes gapless, and an unpublished track is taken back', async () => {
  const server = await startMediaServer({ port: 0, apiKey, apiSecret, log: () => {} })
  const clients: Client[] = []
  try {
    const [alice, bob, carol] = await Promise.all(['alice', 'bob', 'carol'].map((n) => Client.join(server.port, n)))
    clients.push(alice, bob, carol)
    const screen = await alice.publishScreen('screen-1')
    for (const c of [bob, carol]) await waitFor(() => count(c, screen.sid) > 20, `${c === bob ? 'bob' : 'carol'} gets no packets`)

    bob.send({ case: 'trackSetting', value: new UpdateTrackSettings({ trackSids: [screen.sid], disabled: true }) })
    await sleep(300)
    const [bobPaused, carolPaused] = [count(bob, screen.sid), count(carol, screen.sid)]
    await sleep(500)
    assert.equal(count(bob, screen.sid), bobPaused, 'no packets reach bob while he has the track disabled')
    assert.ok(count(carol, screen.sid) > carolPaused + 20, 'carol keeps receiving meanwhile')

    bob.send({ case: 'trackSetting', value: new UpdateTrackSettings({ trackSids: [screen.sid], disabled: false }) })
    await waitFor(() => count(bob, screen.sid) > bobPaused + 20, 'bob gets no packets after resuming')
    const seqs = bob.received.get(screen.sid)!
    const jumps = seqs.slice(1).filter((s, i) => ((s - seqs[i]) & 0xffff) !== 1)
    assert.deepEqual(jumps, [], 'the sequence numbers bob sees run on without the paused stretch')

    const updates = bob.msgs.length
    await screen.stop()
    const gone = await bob.next('update', (m) => m.message.case === 'update' && m.message.value.participants
      .some((p) => p.identity === 'alice' && !p.tracks.some((t) => t.sid === screen.sid)), updates)
    assert.ok(gone, 'bob hears that alice no longer has the track')
    assert.equal(gone.message.case === 'update' && gone.message.value.participants[0].state, ParticipantInfo_State.JOINED,
      'alice stays in the room')
    const offer = await bob.next('offer', () => true, updates)
    assert.ok(offer.message.case === 'offer' && !/a=sendonly/.test(offer.message.value.sdp), 'bob\'s media section for it is dropped')
    assert.deepEqual(server.participantsOf('media').sort(), ['alice', 'bob', 'carol'])
  } finally {
    for (const c of clients) await c.close()
    await server.stop()
  }
})

// Opens the signalling socket and collects what the server says, or the HTTP status of a refusal.
function signal(port: number, query: string): Promise<{ status: number; ws?: WebSocket; msgs: SignalResponse[] }> {
  return new Promise((resolve) => {
    const msgs: SignalResponse[] = []
    const ws = new WebSocket(`ws://127.0.0.1:${port}/rtc?${query}`)
    ws.on('unexpected-response', (_req, res) => resolve({ status: res.statusCode ?? 0, msgs }))
    ws.on('message', (d: Buffer) => msgs.push(SignalResponse.fromBinary(new Uint8Array(d))))
    ws.on('open', () => resolve({ status: 101, ws, msgs }))
  })
}

test('server: tokens handed out before a removal through the room service are refused, later ones admit', async () => {
  const server = await startMediaServer({ port: 0, apiKey, apiSecret, log: () => {} })
  const open: WebSocket[] = []
  try {
    const old = await mintToken({ apiKey, apiSecret, identity: 'kicked', room: 'rv' })
    const other = await mintToken({ apiKey, apiSecret, identity: 'stays', room: 'rv' })
    const elsewhere = await mintToken({ apiKey, apiSecret, identity: 'kicked', room: 'other-room' })
    const first = await signal(server.port, `access_token=${old}&auto_subscribe=0`)
    assert.equal(first.status, 101)
    open.push(first.ws!)
    await waitFor(() => server.participantsOf('rv').includes('kicked'), 'kicked never joined')
    const admin = await mintToken({ apiKey, apiSecret, identity: 'admin', grant: { roomAdmin: true, room: 'rv' } })
    const removed = await fetch(`http://127.0.0.1:${server.port}/twirp/livekit.RoomService/RemoveParticipant`, {
      method: 'POST', headers: { Authorization: `Bearer ${admin}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ room: 'rv', identity: 'kicked' }) })
    assert.equal(removed.status, 200)
    await waitFor(() => !server.participantsOf('rv').includes('kicked'), 'kicked still in the room')
    // a token of a later second (a member let back in) opens the room again
    await sleep(1100)
    const fresh = await mintToken({ apiKey, apiSecret, identity: 'kicked', room: 'rv' })
    const cases: [string, string, number][] = [
      ['the old token on the socket', `access_token=${old}&auto_subscribe=0`, 401],
      ['another member of the room', `access_token=${other}&auto_subscribe=0`, 101],
      ['the same person in another room', `access_token=${elsewhere}&auto_subscribe=0`, 101],
      ['a token made after the removal', `access_token=${fresh}&auto_subscribe=0`, 101],
    ]
    for (const [name, query, want] of cases) {
      const r = await signal(server.port, query)
      if (r.ws) open.push(r.ws)
      assert.equal(r.status, want, name)
    }
    assert.equal((await fetch(`http://127.0.0.1:${server.port}/rtc/validate?access_token=${old}`)).status, 401, 'validate refuses the old token too')
  } finally {
    for (const ws of open) ws.close()
    await server.stop()
  }
})

// What a server started on a state folder reads there, and what it makes of it.
test('server: revocations kept in the state folder are honoured after a restart; a missing or broken file only starts it with none', async () => {
  const now = Date.now()
  const kept = await mintToken({ apiKey, apiSecret, identity: 'kicked', room: 'sr', ttlSeconds: 600 })
  const stays = await mintToken({ apiKey, apiSecret, identity: 'stays', room: 'sr', ttlSeconds: 600 })
  const good = { room: 'sr', identity: 'kicked', at: now + 1000 }
  // what the folder holds at the start -> what the log says, whether the kept token is refused, whether the file is moved aside
  const cases: [string, ((dir: string) => void) | null, RegExp, boolean, boolean][] = [
    ['no folder yet', null, /no .*revoked-tokens\.json yet/, false, false],
    ['an empty folder', () => {}, /no .*revoked-tokens\.json yet/, false, false],
    ['a sound file', (d) => writeFileSync(join(d, REVOCATIONS_FILE), JSON.stringify({ revoked: [good] })), /1 token revocations read/, true, false],
    ['half a file', (d) => writeFileSync(join(d, REVOCATIONS_FILE), JSON.stringify({ revoked: [good] }).slice(0, 30)), /unreadable/, false, true],
    ['another shape', (d) => writeFileSync(join(d, REVOCATIONS_FILE), JSON.stringify([good])), /unreadable/, false, true],
    ['malformed entries beside a sound one', (d) => writeFileSync(join(d, REVOCATIONS_FILE), JSON.stringify({ revoked: [
      null, 7, { room: 'sr' }, { room: 'sr', identity: 'stays', at: 'soon' }, { room: '', identity: 'stays', at: now + 1000 }, good] })),
    /1 token revocations read.*5 malformed skipped/, true, false],
    ['a folder in the file\'s place', (d) => mkdirSync(join(d, REVOCATIONS_FILE)), /not read/, false, false],
  ]
  for (const [name, prepare, said, refused, aside] of cases) {
    const root = mkdtempSync(join(tmpdir(), 'media-state-'))
    const dir = join(root, 'media')
    if (prepare) { mkdirSync(dir); prepare(dir) }
    const log: string[] = []
    const server = await startMediaServer({ port: 0, apiKey, apiSecret, log: (l) => log.push(l), stateDir: dir })
    try {
      const admits = async (t: string) => (await fetch(`http://127.0.0.1:${server.port}/rtc/validate?access_token=${t}`)).status
      assert.match(log.join('\n'), said, name)
      assert.equal(await admits(kept), refused ? 401 : 200, name + ': the kept token')
      assert.equal(await admits(stays), 200, name + ': someone never revoked')
      assert.equal(existsSync(join(dir, REVOCATIONS_FILE + '.bad')), aside, name + ': a broken file is kept aside')
      if (name.startsWith('a folder')) continue
      // the next revocation writes a sound file whatever was there
      server.revokeTokens('sr', 'later')
      const written = JSON.parse(readFileSync(join(dir, REVOCATIONS_FILE), 'utf8')).revoked as { identity: string }[]
      assert.deepEqual(written.map((e) => e.identity).sort(), refused ? ['kicked', 'later'] : ['later'], name + ': written')
      assert.deepEqual(readdirSync(dir).filter((f) => f.endsWith('.tmp')), [], name + ': no temporary file left')
    } finally {
      await server.stop()
      rmSync(root, { recursive: true, force: true })
    }
  }
})

test('server: on a state folder only tokens of the lifetime it keeps revocations for admit, and older revocations are dropped', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'media-state-'))
  const now = Date.now()
  writeFileSync(join(dir, REVOCATIONS_FILE), JSON.stringify({ revoked: [
    { room: 'pr', identity: 'long-ago', at: now - 3 * 3600_000 },
    { room: 'pr', identity: 'just-now', at: now + 1000 },
  ] }))
  const log: string[] = []
  const server = await startMediaServer({ port: 0, apiKey, apiSecret, log: (l) => log.push(l), stateDir: dir, maxTokenTtlS: 600 })
  const bare = await startMediaServer({ port: 0, apiKey, apiSecret, log: () => {} })
  try {
    assert.match(log.join('\n'), /1 token revocations read .*1 past their time dropped/)
    const status = async (s: { port: number }, t: Promise<string>) => (await fetch(`http://127.0.0.1:${s.port}/rtc/validate?access_token=${await t}`)).status
    const noIat = new SignJWT({ video: { roomJoin: true, room: 'pr' } }).setProtectedHeader({ alg: 'HS256' }).setIssuer(apiKey)
      .setSubject('someone').setExpirationTime('5m').sign(new TextEncoder().encode(apiSecret))
    const noExp = new SignJWT({ video: { roomJoin: true, room: 'pr' } }).setProtectedHeader({ alg: 'HS256' }).setIssuer(apiKey)
      .setSubject('someone').setIssuedAt().sign(new TextEncoder().encode(apiSecret))
    // token -> on the state folder, on a server without one (as it always was)
    const cases: [string, () => Promise<string>, number, number][] = [
      ['revoked just now', () => mintToken({ apiKey, apiSecret, identity: 'just-now', room: 'pr', ttlSeconds: 60 }), 401, 200],
      ['revoked long ago, dropped', () => mintToken({ apiKey, apiSecret, identity: 'long-ago', room: 'pr', ttlSeconds: 60 }), 200, 200],
      ['the longest lifetime kept', () => mintToken({ apiKey, apiSecret, identity: 'someone', room: 'pr', ttlSeconds: 600 }), 200, 200],
      ['a longer one', () => mintToken({ apiKey, apiSecret, identity: 'someone', room: 'pr', ttlSeconds: 601 }), 401, 200],
      ['no time of issue', () => noIat, 401, 200],
      ['no end', () => noExp, 401, 200],
    ]
    for (const [name, tok, onState, onBare] of cases) {
      const t = tok()
      assert.equal(await status(server, t), onState, name + ' (state folder)')
      assert.equal(await status(bare, t), onBare, name + ' (no state folder)')
    }
    // a long refusal is told apart in the log from a revocation
    const long = await mintToken({ apiKey, apiSecret, identity: 'someone', room: 'pr', ttlSeconds: 601 })
    assert.equal((await signal(server.port, `access_token=${long}&auto_subscribe=0`)).status, 401)
    assert.match(log.join('\n'), /token of someone refused: lives longer than 600 s/)
    server.revokeTokens('pr', 'another')
    const written = JSON.parse(readFileSync(join(dir, REVOCATIONS_FILE), 'utf8')).revoked as { identity: string }[]
    assert.deepEqual(written.map((e) => e.identity).sort(), ['another', 'just-now'], 'the dropped one is not written back')
  } finally {
    await server.stop()
    await bare.stop()
    rmSync(dir, { recursive: true, force: true })
  }
})

test('server: someone in the room is kept in fresh tokens of the lifetime they came with, so a resume past the first one works', async () => {
  const server = await startMediaServer({ port: 0, apiKey, apiSecret, log: () => {} })
  const open: WebSocket[] = []
  try {
    const token = await mintToken({ apiKey, apiSecret, identity: 'stayer', name: 'Оставшийся', grant: { roomJoin: true, room: 'rf', canPublish: true, canSubscribe: false }, ttlSeconds: 2 })
    const first = await signal(server.port, `access_token=${token}&auto_subscribe=0`)
    open.push(first.ws!)
    const join = await waitFor(() => first.msgs.find((m) => m.message.case === 'join'), 'no join')
    const psid = join.message.case === 'join' ? join.message.value.participant!.sid : ''
    const original = (await verifyToken(token, apiKey, apiSecret))!
    // the first refresh comes with the join; the next ones before the last one runs out
    const refreshes = () => first.msgs.filter((m) => m.message.case === 'refreshToken').map((m) => m.message.value as string)
    await waitFor(() => refreshes().length >= 3 && refreshes(), 'the tokens were not kept fresh')
    const latest = (await verifyToken(refreshes().at(-1)!, apiKey, apiSecret))!
    assert.ok(latest, 'a refreshed token is one this server admits')
    assert.equal(latest.identity, 'stayer')
    assert.equal(latest.name, 'Оставшийся')
    assert.deepEqual(latest.video, original.video)
    assert.equal(latest.expiresAt - latest.issuedAt, 2, 'of the lifetime the participant came with')
    assert.ok(latest.expiresAt > original.expiresAt, 'outliving the token of the join')
    // past the first token's end: only the fresh one still resumes the session
    await waitFor(() => Date.now() / 1000 > original.expiresAt + 1 && true, 'time stood still')
    first.ws!.terminate()
    const stale = await signal(server.port, `access_token=${token}&reconnect=1&sid=${psid}&auto_subscribe=0`)
    assert.equal(stale.status, 401, 'the join token ran out')
    const resumed = await signal(server.port, `access_token=${refreshes().at(-1)}&reconnect=1&sid=${psid}&auto_subscribe=0`)
    open.push(resumed.ws!)
    assert.equal((await waitFor(() => resumed.msgs[0], 'no answer to the resume')).message.case, 'reconnect')
  } finally {
    for (const ws of open) ws.close()
    await server.stop()
  }
})

test('server: a resume of a session it holds is answered as a resume; an unknown session is told to join anew', async () => {
  const server = await startMediaServer({ port: 0, apiKey, apiSecret, log: () => {}, resumeGraceMs: 600 })
  const open: WebSocket[] = []
  try {
    const token = await mintToken({ apiKey, apiSecret, identity: 'resumer', room: 'rs' })
    const watcherToken = await mintToken({ apiKey, apiSecret, identity: 'watcher', room: 'rs' })
    const first = await signal(server.port, `access_token=${token}&auto_subscribe=0`)
    open.push(first.ws!)
    const join = await waitFor(() => first.msgs.find((m) => m.message.case === 'join'), 'no join')
    const psid = join.message.case === 'join' ? join.message.value.participant!.sid : ''
    const watcher = await signal(server.port, `access_token=${watcherToken}&auto_subscribe=0`)
    open.push(watcher.ws!)

    // the signalling socket breaks: the participant stays for the grace time and takes a resume
    first.ws!.terminate()
    await sleep(200)
    assert.ok(server.participantsOf('rs').includes('resumer'), 'kept while a resume may come')
    const resumed = await signal(server.port, `access_token=${token}&reconnect=1&sid=${psid}&auto_subscribe=0`)
    open.push(resumed.ws!)
    const answer = await waitFor(() => resumed.msgs[0], 'no answer to the resume')
    assert.equal(answer.message.case, 'reconnect', 'a resume of a held session gets a reconnect answer, not a join')
    await sleep(900)
    assert.ok(server.participantsOf('rs').includes('resumer'), 'the resumed session outlives the grace time')
    assert.ok(!watcher.msgs.some((m) => m.message.case === 'update' &&
      m.message.value.participants.some((p) => p.identity === 'resumer' && p.state === ParticipantInfo_State.DISCONNECTED)),
    'the others never saw the resumer leave')

    // unknown session (another sid, or a server that restarted): told to reconnect in full, not joined
    const cases: [string, string][] = [
      ['a sid this server never gave', 'PA_nosuchsession'],
      ['an empty sid', ''],
    ]
    for (const [name, s] of cases) {
      const r = await signal(server.port, `access_token=${token}&reconnect=1&sid=${s}&auto_subscribe=0`)
      if (r.ws) open.push(r.ws)
      const m = await waitFor(() => r.msgs[0], 'no answer: ' + name)
      assert.equal(m.message.case, 'leave', name)
      assert.equal(m.message.case === 'leave' && m.message.value.action, 2, name + ': the leave asks for a full reconnect') // RECONNECT
    }
    assert.ok(server.participantsOf('rs').includes('resumer'), 'a refused resume does not drop the held session')

    // no resume within the grace time: the participant leaves
    resumed.ws!.terminate()
    await waitFor(() => !server.participantsOf('rs').includes('resumer'), 'still held after the grace time', 20_000)
  } finally {
    for (const ws of open) ws.close()
    await server.stop()
  }
})

test('server: the publisher is told the worst loss its subscribers report, and only while they report it', async () => {
  const server = await startMediaServer({ port: 0, apiKey, apiSecret, log: () => {} })
  const clients: Client[] = []
  try {
    const [alice, bob, carol] = await Promise.all(['alice', 'bob', 'carol'].map((n) => Client.join(server.port, n)))
    clients.push(alice, bob, carol)
    const screen = await alice.publishScreen('screen-loss')
    for (const c of [bob, carol]) await waitFor(() => c.ssrcs.has(screen.sid), 'no packets at a subscriber')
    // the server's own leg to alice loses nothing
    await sleep(1800)
    assert.equal(screen.sender.remoteFractionLost ?? 0, 0, 'no loss reported before the subscribers report any')
    // bob's leg loses a quarter, carol's an eighth: alice hears the worse one
    const lossy = setInterval(() => { void bob.reportLoss(screen.sid, 64); void carol.reportLoss(screen.sid, 32) }, 300)
    try {
      await waitFor(() => Math.abs((screen.sender.remoteFractionLost ?? 0) - 64 / 256) < 1e-6, 'the publisher never hears the subscribers\' loss', 6000)
    } finally {
      clearInterval(lossy)
    }
    // the subscribers' own reports say nothing is lost now: once the window passes alice hears 0 again
    await waitFor(() => (screen.sender.remoteFractionLost ?? 1) === 0, 'an old loss report keeps counting', 8000)
    screen.halt()
  } finally {
    // the viewers go first: alice leaving would send them re-offers while they close
    for (const c of clients.reverse()) await c.close()
    await server.stop()
  }
})

test('worst loss: the highest fraction within the window, old reports ignored', () => {
  const now = 100_000
  const cases: [string, { fraction: number; at: number }[][], number][] = [
    ['no subscribers', [], 0],
    ['one', [[{ fraction: 20, at: now - 100 }]], 20],
    ['the worse of two', [[{ fraction: 20, at: now - 100 }], [{ fraction: 51, at: now - 1000 }]], 51],
    ['a clean report after a lossy one still counts the loss', [[{ fraction: 51, at: now - 1200 }, { fraction: 0, at: now - 200 }]], 51],
    ['too old', [[{ fraction: 90, at: now - 5000 }]], 0],
  ]
  for (const [name, reports, want] of cases) assert.equal(worstLoss(reports, now), want, name)
})

test('announced codec: a codec the server forwards, of the track\'s own kind', () => {
  const cases: [string, TrackType, string, string | null][] = [
    ['VP8 video', TrackType.VIDEO, 'video/VP8', 'video/VP8'],
    ['lower case', TrackType.VIDEO, 'video/vp8', 'video/VP8'],
    ['H.264', TrackType.VIDEO, 'video/H264', 'video/H264'],
    ['nothing announced', TrackType.VIDEO, '', null],
    ['a codec not forwarded', TrackType.VIDEO, 'video/theora', null],
    ['audio codec on a video track', TrackType.VIDEO, 'audio/opus', null],
    ['opus', TrackType.AUDIO, 'audio/opus', 'audio/opus'],
  ]
  for (const [name, type, mimeType, want] of cases) assert.equal(announcedCodec(new TrackInfo({ type, mimeType })), want, name)
})

test('server: a viewer subscribes to an announced track before its media flows, gets its first packet, and a keyframe is asked for', async () => {
  const server = await startMediaServer({ port: 0, apiKey, apiSecret, log: () => {} })
  const clients: Client[] = []
  try {
    const [alice, bob] = await Promise.all(['alice', 'bob'].map((n) => Client.join(server.port, n)))
    clients.push(alice, bob)
    const screen = await alice.publishScreen('screen-early', { codec: 'vp8', held: true })
    // bob's media section for the screen comes while alice has sent nothing yet
    await bob.next('offer', (m) => m.message.case === 'offer' && m.message.value.sdp.includes(`|${screen.sid} `))
    await waitFor(() => bob.sub?.getTransceivers().some((t) => t.receiver.tracks.length > 0), 'bob has no receiver for the screen')
    // alice's connection comes up (a real publisher holds its media back until then)
    await waitFor(() => alice.pub?.connectionState === 'connected', 'alice\'s connection never comes up')
    // past the keyframe requests of the subscription itself
    await sleep(2200)
    assert.equal(count(bob, screen.sid), 0, 'nothing has flowed yet')
    const flowedAt = Date.now()
    screen.flow()
    await waitFor(() => count(bob, screen.sid) > 20, 'bob gets no packets')
    assert.equal(bob.received.get(screen.sid)![0], screen.firstSeq, 'bob receives the very first packet alice sends (her first keyframe)')
    await waitFor(() => screen.keyframeRequests.some((t) => t >= flowedAt), 'alice is never asked for a keyframe once her media flows')

    // bob pauses and resumes: alice is asked for a keyframe for him
    bob.send({ case: 'trackSetting', value: new UpdateTrackSettings({ trackSids: [screen.sid], disabled: true }) })
    await sleep(2500)
    const resumedAt = Date.now()
    bob.send({ case: 'trackSetting', value: new UpdateTrackSettings({ trackSids: [screen.sid], disabled: false }) })
    await waitFor(() => screen.keyframeRequests.some((t) => t >= resumedAt), 'alice is not asked for a keyframe when bob resumes')
    screen.halt()
  } finally {
    for (const c of clients.reverse()) await c.close()
    await server.stop()
  }
})
