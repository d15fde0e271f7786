// A small LiveKit-compatible media server for local runs and tests: signalling over WebSocket with the
// protocol's own messages, two werift peer connections per participant, RTP forwarded as-is.
import http from 'node:http'
import { randomBytes } from 'node:crypto'
import { WebSocketServer, WebSocket } from 'ws'
import {
  SignalRequest, SignalResponse, JoinResponse, ParticipantInfo, ParticipantInfo_State, TrackInfo, TrackType,
  TrackSource, SignalTarget, DisconnectReason, LeaveRequest, LeaveRequest_Action, ServerInfo, ServerInfo_Edition,
  Room as RoomProto, SessionDescription, ParticipantUpdate, TrackPublishedResponse, TrickleRequest, AddTrackRequest,
  RequestResponse, RequestResponse_Reason, ReconnectResponse,
} from '@livekit/protocol'
import {
  RTCPeerConnection, RTCRtpCodecParameters, RTCRtpTransceiver, MediaStream, MediaStreamTrack, RtpPacket,
  RtcpPayloadSpecificFeedback, RtcpPacket, RtcpRrPacket, RtcpSrPacket,
} from 'werift'

// Payload-specific feedback formats that ask for a keyframe: PLI (1) and FIR (4). REMB (15) and the
// others share the packet type but only report; taking them as requests made most frames keyframes.
const KEYFRAME_FEEDBACK = new Set([1, 4])
/** The media type of the codec a publisher announced for a track ("video/VP8"), or null when none was. */
export function announcedCodec(info: TrackInfo): string | null {
  const m = /^(audio|video)\/([A-Za-z0-9]+)$/.exec(info.mimeType)
  if (!m) return null
  const kind = m[1] === 'audio' ? 'audio' : 'video'
  if ((kind === 'audio') !== (info.type === TrackType.AUDIO)) return null
  return ALL_CODECS()[kind].find((c) => c.mimeType.toLowerCase() === info.mimeType.toLowerCase())?.mimeType ?? null
}

export function isKeyframeRequest(pkt: RtcpPacket): boolean {
  return pkt instanceof RtcpPayloadSpecificFeedback && KEYFRAME_FEEDBACK.has(pkt.feedback?.count)
}
import { mintToken, verifyToken, type TokenClaims } from '../../chat-server/media-tokens.ts'
import { Revocations } from './revocations.ts'

export interface MediaServerOptions {
  port: number
  host?: string
  apiKey: string
  apiSecret: string
  log?: (line: string) => void
  /** How long a participant whose signalling connection broke waits for a resume (ms). */
  resumeGraceMs?: number
  /** Tests only: this share of the video packets forwarded to subscribers is dropped, as a lossy last leg would. */
  downlinkLoss?: number
  /** A folder of this server's own: token revocations kept there outlive a restart. */
  stateDir?: string
  /** With a state folder: the longest token lifetime admitted (s); revocations are kept that long. */
  maxTokenTtlS?: number
}

// How long a subscriber's reported loss counts towards what the publisher is told (ms): a few of its
// reports, so one clean report between lossy ones does not hide the loss.
const LOSS_WINDOW_MS = 2500

/** The worst loss fraction (0-255, as in a receiver report) the subscribers reported within the window. */
export function worstLoss(reports: Iterable<{ fraction: number; at: number }[]>, now: number): number {
  let worst = 0
  for (const list of reports) for (const r of list) if (now - r.at <= LOSS_WINDOW_MS && r.fraction > worst) worst = r.fraction
  return worst
}

const relayed = Symbol('relays subscriber loss')
const lossyMark = Symbol('lossy wire')

// Tests: video packets (and their retransmissions) on this subscriber's wire are lost at random; the
// sender still keeps them, so a NACK can bring them back as over a real lossy link.
function lossyWire(tr: RTCRtpTransceiver, loss: number): void {
  const t = tr.sender.dtlsTransport as unknown as { sendRtp(p: Buffer, h: { payloadType: number }): Promise<number>; [lossyMark]?: boolean }
  if (!t || t[lossyMark]) return
  t[lossyMark] = true
  const send = t.sendRtp.bind(t)
  t.sendRtp = (payload, header) => (header.payloadType !== 111 && Math.random() < loss ? Promise.resolve(0) : send(payload, header))
}
const SERVER_VERSION = '1.8.0'
const SERVER_PROTOCOL = 16

const ALL_CODECS = () => ({
  audio: [new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111,
    parameters: 'minptime=10;useinbandfec=1' })],
  video: [
    new RTCRtpCodecParameters({ mimeType: 'video/VP8', clockRate: 90000, payloadType: 96,
      rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }] }),
    new RTCRtpCodecParameters({ mimeType: 'video/VP9', clockRate: 90000, payloadType: 98,
      rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }] }),
    new RTCRtpCodecParameters({ mimeType: 'video/H264', clockRate: 90000, payloadType: 102,
      parameters: 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f',
      rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }] }),
  ],
})

function sid(prefix: string): string {
  return prefix + randomBytes(6).toString('hex')
}

// Only loopback candidates: the server and its peers all live on 127.0.0.1.
function loopbackOnly(sdp: string): string {
  return sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:') || / 127\.0\.0\.1 /.test(l)).join('\r\n')
}

// werift rejects sections it has nothing for (port 0); Chromium refuses such an answer. Mark them inactive.
function inactiveInsteadOfRejected(sdp: string): string {
  return sdp.split('\r\n').map((l) => l.replace(/^m=(audio|video) 0 /, 'm=$1 9 ')).join('\r\n')
}

// A bundle-only section comes with port 0 (it rides on the first transport); werift reads port 0 as
// rejected, so give it the usual placeholder port.
function bundleOnlyOpen(sdp: string): string {
  const parts = sdp.split(/(?=\r\nm=)/)
  return parts.map((s) => (s.includes('a=bundle-only') ? s.replace(/^\r\nm=(audio|video) 0 /, '\r\nm=$1 9 ') : s)).join('')
}

// A re-offer keeps the sections of tracks that went away, rejected (port 0), and werift leaves them in
// the BUNDLE group. Chromium refuses a rejected section inside the group once the group's first section
// (the tag whose transport the bundle rides on) is rejected ("The m= section with mid='1' should be
// rejected"), and if the tag is simply dropped from the group it moves the bundle to a new transport that
// never connects: either way that subscriber receives nothing afterwards. So the tag stays open as an
// inactive section, and the other rejected sections leave the group.
export function bundleWithoutRejected(sdp: string): string {
  const [head, ...sections] = sdp.split(/(?=\r\nm=)/)
  const group = /\r\na=group:BUNDLE ([^\r\n]+)/.exec(head)
  if (!group) return sdp
  const mids = group[1].split(' ').filter(Boolean)
  const midOf = (s: string) => /\r\na=mid:(\S+)/.exec(s)?.[1]
  const isRejected = (s: string) => /^\r\nm=\S+ 0 /.test(s) && !s.includes('a=bundle-only')
  const rejected = new Set(sections.filter(isRejected).map(midOf).filter((m): m is string => m !== undefined))
  if (!rejected.size) return sdp
  const tag = mids[0]
  const kept = mids.filter((m) => m === tag || !rejected.has(m))
  const out = sections.map((s) => {
    if (midOf(s) !== tag || !isRejected(s)) return s
    return s.replace(/^\r\nm=(\S+) 0 /, '\r\nm=$1 9 ').replace(/\r\na=(sendrecv|sendonly|recvonly)(?=\r\n)/, '\r\na=inactive')
  })
  return [head.replace(group[0], '\r\na=group:BUNDLE ' + kept.join(' ')), ...out].join('')
}

interface PublishedTrack {
  info: TrackInfo
  owner: Participant
  mime?: string
  ssrc?: number
  transceiver?: RTCRtpTransceiver
  track?: MediaStreamTrack
  seen: Set<number>
  seenOrder: number[]
  subscribers: Map<Participant, Downtrack>
}

// What one subscriber receives of one track. While disabled nothing is sent; the packets held back are
// counted so the subscriber still sees gapless sequence numbers when it resumes.
interface Downtrack {
  tr: RTCRtpTransceiver
  disabled: boolean
  seqShift: number
  /** Loss fractions this subscriber reported for the track lately (receiver reports). */
  losses: { fraction: number; at: number }[]
}

interface PendingTrack { cid: string; req: AddTrackRequest; info: TrackInfo }

class Participant {
  readonly sid = sid('PA_')
  readonly identity: string
  readonly name: string
  readonly joinedAt = Math.floor(Date.now() / 1000)
  pub?: RTCPeerConnection
  sub?: RTCPeerConnection
  pending: PendingTrack[] = []
  tracks = new Map<string, PublishedTrack>() // by track sid
  disabledTracks = new Set<string>() // others' track sids this participant asked not to receive
  state = ParticipantInfo_State.JOINED
  subOffering = false
  subAgain = false
  subAnswered: Promise<void> | null = null
  closed = false
  /** Set while the signalling connection is gone and a resume may still take the participant back. */
  detachedTimer: ReturnType<typeof setTimeout> | null = null
  refreshTimer: ReturnType<typeof setInterval> | null = null
  constructor(readonly room: Room, public ws: WebSocket, readonly claims: TokenClaims, readonly autoSubscribe: boolean) {
    this.identity = claims.identity
    this.name = claims.name
  }
  info(): ParticipantInfo {
    return new ParticipantInfo({
      sid: this.sid, identity: this.identity, name: this.name, state: this.state,
      tracks: [...this.tracks.values()].map((t) => t.info), joinedAt: BigInt(this.joinedAt),
      isPublisher: this.tracks.size > 0, version: 1,
      permission: { canPublish: this.claims.video.canPublish !== false, canSubscribe: this.claims.video.canSubscribe !== false,
        canPublishData: this.claims.video.canPublishData !== false },
    })
  }
  send(msg: SignalResponse['message']): void {
    if (this.ws.readyState !== WebSocket.OPEN) return
    this.ws.send(new SignalResponse({ message: msg }).toBinary())
  }
}

class Room {
  readonly sid = sid('RM_')
  readonly participants = new Map<string, Participant>() // by identity
  constructor(readonly name: string) {}
}

export class MediaServer {
  private readonly http: http.Server
  private readonly wss: WebSocketServer
  private readonly rooms = new Map<string, Room>()
  private readonly revoked: Revocations
  private readonly log: (line: string) => void
  port = 0

  constructor(private readonly opts: MediaServerOptions) {
    this.log = opts.log ?? ((l) => console.log('[media] ' + l))
    this.revoked = new Revocations({ stateDir: opts.stateDir, maxTokenTtlS: opts.maxTokenTtlS, log: this.log })
    this.http = http.createServer((req, res) => { void this.onHttp(req, res) })
    this.wss = new WebSocketServer({ noServer: true })
    this.http.on('upgrade', (req, socket, head) => { void this.onUpgrade(req, socket, head) })
  }

  async start(): Promise<void> {
    // before the first connection: a token refused before a restart is refused from the start
    this.revoked.load()
    await new Promise<void>((resolve, reject) => {
      this.http.once('error', reject)
      this.http.listen(this.opts.port, this.opts.host ?? '127.0.0.1', () => resolve())
    })
    const a = this.http.address()
    this.port = typeof a === 'object' && a ? a.port : this.opts.port
  }

  async stop(): Promise<void> {
    for (const room of this.rooms.values()) {
      for (const p of [...room.participants.values()]) this.removeParticipant(room.name, p.identity, DisconnectReason.SERVER_SHUTDOWN)
    }
    for (const c of this.wss.clients) c.terminate()
    await new Promise<void>((r) => this.http.close(() => r()))
  }

  /** Removes a participant as the room service does; it receives a leave with the given reason. */
  removeParticipant(roomName: string, identity: string, reason = DisconnectReason.PARTICIPANT_REMOVED): boolean {
    const room = this.rooms.get(roomName)
    const p = room?.participants.get(identity)
    if (!room || !p) return false
    p.send({ case: 'leave', value: new LeaveRequest({ canReconnect: false, reason, action: LeaveRequest_Action.DISCONNECT }) })
    this.dropParticipant(p)
    setTimeout(() => p.ws.close(1000), 100)
    return true
  }

  /** Tokens of this identity for this room issued until now are refused from here on. */
  revokeTokens(roomName: string, identity: string): void {
    this.revoked.revoke(roomName, identity)
    this.log(`tokens of ${identity} for ${roomName} revoked`)
  }

  participantsOf(roomName: string): string[] {
    return [...(this.rooms.get(roomName)?.participants.keys() ?? [])]
  }

  private async onHttp(req: http.IncomingMessage, res: http.ServerResponse): Promise<void> {
    const url = new URL(req.url ?? '/', 'http://x')
    res.setHeader('Access-Control-Allow-Origin', '*')
    res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type')
    if (req.method === 'OPTIONS') { res.writeHead(204); res.end(); return }
    if (url.pathname === '/rtc/v1/validate') { res.writeHead(404); res.end('not supported'); return }
    if (url.pathname === '/rtc/validate') {
      const claims = await verifyToken(url.searchParams.get('access_token') ?? '', this.opts.apiKey, this.opts.apiSecret)
      if (!claims || !claims.video.roomJoin || this.revoked.refusal(claims)) { res.writeHead(401); res.end('invalid token'); return }
      res.writeHead(200); res.end('success'); return
    }
    if (req.method === 'POST' && url.pathname === '/twirp/livekit.RoomService/RemoveParticipant') {
      const auth = (req.headers.authorization ?? '').replace(/^Bearer /, '')
      const claims = await verifyToken(auth, this.opts.apiKey, this.opts.apiSecret)
      const body = await readBody(req)
      let args: { room?: string; identity?: string } = {}
      try { args = JSON.parse(body) } catch { /* answered below */ }
      if (!claims?.video.roomAdmin || (claims.video.room && claims.video.room !== args.room)) {
        res.writeHead(401, { 'Content-Type': 'application/json' }); res.end('{"code":"unauthenticated","msg":"permissions denied"}'); return
      }
      // whoever the room service removes cannot come back with a token handed out before
      if (typeof args.room === 'string' && args.room && typeof args.identity === 'string' && args.identity) this.revokeTokens(args.room, args.identity)
      if (!args.room || !args.identity || !this.removeParticipant(args.room, args.identity)) {
        res.writeHead(404, { 'Content-Type': 'application/json' }); res.end('{"code":"not_found","msg":"participant not found"}'); return
      }
      res.writeHead(200, { 'Content-Type': 'application/json' }); res.end('{}'); return
    }
    res.writeHead(404); res.end()
  }

  private async onUpgrade(req: http.IncomingMessage, socket: import('node:stream').Duplex, head: Buffer): Promise<void> {
    const url = new URL(req.url ?? '/', 'http://x')
    const refuse = (code: number, text: string) => {
      socket.write(`HTTP/1.1 ${code} ${text}\r\nContent-Type: text/plain\r\nContent-Length: ${text.length}\r\nConnection: close\r\n\r\n${text}`)
      socket.destroy()
    }
    if (url.pathname !== '/rtc') { refuse(404, 'Not Found'); return }
    const claims = await verifyToken(url.searchParams.get('access_token') ?? '', this.opts.apiKey, this.opts.apiSecret)
    if (!claims || !claims.video.roomJoin || !claims.video.room) { refuse(401, 'invalid token'); return }
    const refusal = this.revoked.refusal(claims)
    if (refusal) { this.log(`token of ${claims.identity} refused: ${refusal}`); refuse(401, 'invalid token'); return }
    const autoSubscribe = url.searchParams.get('auto_subscribe') !== '0'
    if (url.searchParams.get('reconnect') === '1') {
      this.wss.handleUpgrade(req, socket, head, (ws) => this.onResume(ws, claims, url.searchParams.get('sid') ?? ''))
      return
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onJoin(ws, claims, autoSubscribe))
  }

  // A client whose signalling connection broke asks to resume its session. The participant it names
  // is taken back when this server still holds it (same room and identity as the token); otherwise
  // (this server was restarted, or the grace time ran out) the client is told to join anew.
  private onResume(ws: WebSocket, claims: TokenClaims, participantSid: string): void {
    const room = this.rooms.get(claims.video.room!)
    const p = room?.participants.get(claims.identity)
    if (!p || p.closed || p.sid !== participantSid) {
      this.log(`resume of ${claims.identity} refused: no such session, rejoin`)
      ws.send(new SignalResponse({ message: { case: 'leave', value: new LeaveRequest({
        canReconnect: true, reason: DisconnectReason.STATE_MISMATCH, action: LeaveRequest_Action.RECONNECT }) } }).toBinary())
      setTimeout(() => ws.close(1000), 100)
      return
    }
    if (p.detachedTimer) clearTimeout(p.detachedTimer)
    p.detachedTimer = null
    const old = p.ws
    p.ws = ws
    if (old !== ws && old.readyState === WebSocket.OPEN) old.terminate()
    this.log(`resume ${room!.name}/${p.identity}`)
    p.send({ case: 'reconnect', value: new ReconnectResponse({
      serverInfo: new ServerInfo({ edition: ServerInfo_Edition.Standard, version: SERVER_VERSION, protocol: SERVER_PROTOCOL }) }) })
    this.bindSocket(p, ws)
    // what changed while the socket was gone: the others as they are now, and a fresh subscriber offer
    const others = [...room!.participants.values()].filter((o) => o !== p).map((o) => o.info())
    if (others.length) p.send({ case: 'update', value: new ParticipantUpdate({ participants: others }) })
    if (p.sub) {
      p.subOffering = false
      p.subAgain = false
      void this.offerSubscriber(p)
    }
  }

  private bindSocket(p: Participant, ws: WebSocket): void {
    ws.on('message', (data: Buffer, isBinary: boolean) => {
      if (!isBinary || p.ws !== ws) return
      let req: SignalRequest
      try { req = SignalRequest.fromBinary(new Uint8Array(data)) } catch { return }
      this.onSignal(p, req).catch((e) => this.log(`signal error for ${p.identity}: ${e instanceof Error ? e.message : e}`))
    })
    const lost = () => {
      if (p.ws !== ws || p.closed || p.detachedTimer) return
      // the media keeps flowing for a while: a resume within the grace time takes the session back
      const grace = this.opts.resumeGraceMs ?? 10_000
      this.log(`signal lost ${p.room.name}/${p.identity}, waiting ${grace} ms for a resume`)
      p.detachedTimer = setTimeout(() => {
        p.detachedTimer = null
        if (p.ws === ws) this.dropParticipant(p)
      }, grace)
    }
    ws.on('close', lost)
    ws.on('error', lost)
  }

  private onJoin(ws: WebSocket, claims: TokenClaims, autoSubscribe: boolean): void {
    const roomName = claims.video.room!
    let room = this.rooms.get(roomName)
    if (!room) { room = new Room(roomName); this.rooms.set(roomName, room) }
    const old = room.participants.get(claims.identity)
    if (old) this.removeParticipant(roomName, old.identity, DisconnectReason.DUPLICATE_IDENTITY)
    const p = new Participant(room, ws, claims, autoSubscribe)
    const others = [...room.participants.values()]
    room.participants.set(p.identity, p)
    this.log(`join ${roomName}/${p.identity}`)
    p.pub = this.newPeer(p, SignalTarget.PUBLISHER)
    p.pub.onTrack.subscribe((track) => this.onPublisherTrack(p, track))
    p.send({ case: 'join', value: new JoinResponse({
      room: new RoomProto({ sid: room.sid, name: room.name, numParticipants: room.participants.size,
        creationTime: BigInt(Math.floor(Date.now() / 1000)) }),
      participant: p.info(), otherParticipants: others.map((o) => o.info()), serverVersion: SERVER_VERSION,
      subscriberPrimary: false, pingInterval: 5, pingTimeout: 15,
      serverInfo: new ServerInfo({ edition: ServerInfo_Edition.Standard, version: SERVER_VERSION, protocol: SERVER_PROTOCOL }),
    }) })
    this.broadcastUpdate(p)
    this.bindSocket(p, ws)
    if (autoSubscribe) for (const o of others) for (const t of o.tracks.values()) this.subscribe(p, t)
    this.keepTokenFresh(p)
  }

  // Room tokens are short-lived; while someone stays in the room they get fresh ones (as LiveKit sends
  // them), of the lifetime they were admitted with, so the client's own resume keeps working. Someone
  // taken out gets no more: what they hold runs out soon after.
  private keepTokenFresh(p: Participant): void {
    const lifetime = p.claims.expiresAt - p.claims.issuedAt
    if (!(lifetime > 0)) return
    const refresh = async () => {
      if (p.closed) return
      const token = await mintToken({ apiKey: this.opts.apiKey, apiSecret: this.opts.apiSecret, identity: p.identity,
        name: p.name, grant: p.claims.video, ttlSeconds: lifetime })
      if (!p.closed) p.send({ case: 'refreshToken', value: token })
    }
    void refresh()
    p.refreshTimer = setInterval(() => void refresh(), Math.max(1000, (lifetime * 1000) / 2))
    // housekeeping only: it never keeps the process up
    p.refreshTimer.unref?.()
  }

  private newPeer(p: Participant, target: SignalTarget): RTCPeerConnection {
    const pc = new RTCPeerConnection({ codecs: ALL_CODECS(), headerExtensions: { audio: [], video: [] },
      iceAdditionalHostAddresses: ['127.0.0.1'], iceUseIpv6: false })
    pc.onIceCandidate.subscribe((c) => {
      if (!c || !/ 127\.0\.0\.1 /.test(c.candidate)) return
      p.send({ case: 'trickle', value: new TrickleRequest({ target,
        candidateInit: JSON.stringify({ candidate: c.candidate, sdpMid: c.sdpMid ?? '0', sdpMLineIndex: c.sdpMLineIndex ?? 0 }) }) })
    })
    return pc
  }

  private async onSignal(p: Participant, req: SignalRequest): Promise<void> {
    const m = req.message
    switch (m.case) {
      case 'offer': {
        const pc = p.pub!
        this.bindPending(p, m.value)
        await pc.setRemoteDescription({ type: 'offer', sdp: bundleOnlyOpen(loopbackOnly(m.value.sdp)) })
        const answer = await pc.createAnswer()
        await pc.setLocalDescription(answer)
        const sdp = inactiveInsteadOfRejected(loopbackOnly(pc.localDescription!.sdp))
        p.send({ case: 'answer', value: new SessionDescription({ type: 'answer', sdp, id: m.value.id }) })
        break
      }
      case 'answer': {
        if (!p.sub) return
        await p.sub.setRemoteDescription({ type: 'answer', sdp: loopbackOnly(m.value.sdp) })
        p.subOffering = false
        if (p.subAgain) { p.subAgain = false; void this.offerSubscriber(p) }
        break
      }
      case 'trickle': {
        let init: { candidate?: string; sdpMid?: string; sdpMLineIndex?: number }
        try { init = JSON.parse(m.value.candidateInit) } catch { return }
        if (!init.candidate || !/ 127\.0\.0\.1 /.test(init.candidate)) return
        const pc = m.value.target === SignalTarget.SUBSCRIBER ? p.sub : p.pub
        await pc?.addIceCandidate({ candidate: init.candidate, sdpMid: init.sdpMid, sdpMLineIndex: init.sdpMLineIndex })
        break
      }
      case 'addTrack': {
        const r = m.value
        if (p.claims.video.canPublish === false) {
          this.log(`publish refused for ${p.identity}`)
          p.send({ case: 'requestResponse', value: new RequestResponse({ reason: RequestResponse_Reason.NOT_ALLOWED,
            message: 'publishing is not allowed for this participant' }) })
          return
        }
        const info = new TrackInfo({ sid: sid('TR_'), type: r.type, name: r.name, width: r.width, height: r.height,
          muted: r.muted, source: r.source, disableDtx: r.disableDtx, stereo: r.stereo, disableRed: r.disableRed,
          stream: r.stream, simulcast: false,
          mimeType: r.simulcastCodecs[0]?.codec ? `${r.type === TrackType.AUDIO ? 'audio' : 'video'}/${r.simulcastCodecs[0].codec}` : '' })
        p.pending.push({ cid: r.cid, req: r, info })
        p.send({ case: 'trackPublished', value: new TrackPublishedResponse({ cid: r.cid, track: info }) })
        break
      }
      case 'mute': {
        const t = p.tracks.get(m.value.sid)
        if (!t) return
        t.info.muted = m.value.muted
        this.broadcastUpdate(p)
        break
      }
      case 'subscription': {
        for (const tsid of m.value.trackSids) {
          for (const o of p.room.participants.values()) {
            const t = o.tracks.get(tsid)
            if (!t) continue
            if (m.value.subscribe) this.subscribe(p, t)
            else this.unsubscribe(p, t)
          }
        }
        break
      }
      case 'trackSetting': {
        for (const tsid of m.value.trackSids) {
          for (const o of p.room.participants.values()) {
            const t = o.tracks.get(tsid)
            if (t) this.setTrackEnabled(p, t, !m.value.disabled)
          }
        }
        break
      }
      case 'leave':
        this.dropParticipant(p)
        p.ws.close(1000)
        break
      case 'ping':
        p.send({ case: 'pong', value: m.value })
        break
      case 'pingReq':
        p.send({ case: 'pongResp', value: { lastPingTimestamp: m.value.timestamp, timestamp: BigInt(Date.now()) } as never })
        break
      default:
        break
    }
  }

  // Pairs the offer's media sections with the tracks announced by add_track (by mid map, msid or order).
  // A published track whose section no longer sends (unpublishTrack sets it inactive) is taken back.
  private bindPending(p: Participant, offer: SessionDescription): void {
    const sections = offer.sdp.split(/\r\nm=/).slice(1)
    const sending = new Set<string>()
    for (const s of sections) {
      const mid = /a=mid:(\S+)/.exec(s)?.[1]
      const rejected = /^\S+ 0 /.test(s) && !s.includes('a=bundle-only')
      if (mid !== undefined && /a=(sendonly|sendrecv)/.test(s) && !rejected) sending.add(mid)
    }
    for (const t of [...p.tracks.values()]) if (t.info.mid && !sending.has(t.info.mid)) this.unpublish(t)
    for (const s of sections) {
      const kind = s.startsWith('audio') ? TrackType.AUDIO : s.startsWith('video') ? TrackType.VIDEO : null
      const mid = /a=mid:(\S+)/.exec(s)?.[1] ?? ''
      if (kind === null || !sending.has(mid)) continue
      const msidTrack = /a=msid:\S+ (\S+)/.exec(s)?.[1]
      const cid = offer.midToTrackId[mid] ?? msidTrack
      if ([...p.tracks.values()].some((t) => t.info.mid === mid)) continue
      let i = p.pending.findIndex((x) => x.cid === cid)
      if (i < 0) i = p.pending.findIndex((x) => x.info.type === kind)
      if (i < 0) continue
      const [pt] = p.pending.splice(i, 1)
      pt.info.mid = mid
      const t: PublishedTrack = { info: pt.info, owner: p, subscribers: new Map(), seen: new Set(), seenOrder: [] }
      p.tracks.set(pt.info.sid, t)
      // With the codec announced, the others subscribe while the publisher's connection still comes up:
      // their renegotiation is done by the first packet, and the first keyframe reaches them.
      const announced = announcedCodec(t.info)
      if (announced) {
        t.mime = announced
        for (const o of p.room.participants.values()) if (o !== p && o.autoSubscribe) this.subscribe(o, t)
      }
    }
    this.broadcastUpdate(p)
  }

  private onPublisherTrack(p: Participant, track: MediaStreamTrack): void {
    const tr = p.pub!.getTransceivers().find((x) => x.receiver.track === track || x.receiver.tracks?.includes(track))
    const mid = tr?.mid ?? ''
    const t = [...p.tracks.values()].find((x) => x.info.mid === mid)
    if (!t) { this.log(`unannounced track from ${p.identity} (mid ${mid})`); return }
    // A renegotiation hands out a new track object for the same section: forward from the newest only.
    t.transceiver = tr
    t.track = track
    if (tr) this.reportSubscriberLoss(p, tr)
    track.onReceiveRtp.subscribe((rtp: RtpPacket) => {
      // After a renegotiation the old and the new track may both see packets: pass each sequence number once.
      const seq = rtp.header.sequenceNumber
      if (t.seen.has(seq)) return
      t.seen.add(seq)
      t.seenOrder.push(seq)
      if (t.seenOrder.length > 512) t.seen.delete(t.seenOrder.shift()!)
      if (t.ssrc === undefined) {
        const codec = tr?.codecs.find((c) => c.payloadType === rtp.header.payloadType)
        const mime = codec?.mimeType ?? t.mime ?? (t.info.type === TrackType.AUDIO ? 'audio/opus' : 'video/VP8')
        this.log(`media from ${p.identity}: ${t.info.name} ${mime}`)
        t.ssrc = rtp.header.ssrc
        if (t.mime && t.mime.toLowerCase() !== mime.toLowerCase()) {
          // another codec than announced: the early subscriptions were made for the wrong one
          for (const [sub] of [...t.subscribers]) this.unsubscribe(sub, t)
        }
        t.mime = mime
        t.info.mimeType = mime
        // subscriptions made before the media flowed asked for keyframes of a stream not yet there
        if (t.subscribers.size) this.askKeyframesSoon(t)
        for (const o of p.room.participants.values()) if (o !== p && o.autoSubscribe) this.subscribe(o, t)
      }
      t.ssrc = rtp.header.ssrc
      if (!p.tracks.has(t.info.sid)) return
      rtp.header.extension = false
      rtp.header.extensions = []
      const lossy = t.info.type === TrackType.VIDEO ? this.opts.downlinkLoss ?? 0 : 0
      for (const [sub, down] of t.subscribers) {
        if (sub.closed) continue
        if (down.disabled) { down.seqShift = (down.seqShift + 1) & 0xffff; continue }
        if (lossy) lossyWire(down.tr, lossy)
        // the sender rewrites the header it is given, so each subscriber gets its own copy
        const out = rtp.clone()
        out.header.sequenceNumber = (seq - down.seqShift) & 0xffff
        void down.tr.sender.sendRtp(out)
      }
    })
  }

  // The publisher only hears from this server, whose own leg to it is clean; the loss happens on the
  // way to the subscribers. Each receiver report to the publisher carries, for a track, the worst loss
  // its subscribers reported lately, so the publisher's encoder steps its bitrate down.
  private reportSubscriberLoss(p: Participant, tr: RTCRtpTransceiver): void {
    const transport = tr.receiver.dtlsTransport as unknown as { sendRtcp(pkts: RtcpPacket[]): Promise<unknown>; [relayed]?: boolean }
    if (!transport || transport[relayed]) return
    transport[relayed] = true
    const send = transport.sendRtcp.bind(transport)
    transport.sendRtcp = (pkts: RtcpPacket[]) => {
      const now = Date.now()
      for (const pkt of pkts) {
        if (!(pkt instanceof RtcpRrPacket) && !(pkt instanceof RtcpSrPacket)) continue
        for (const r of pkt.reports) {
          const t = [...p.tracks.values()].find((x) => x.ssrc === r.ssrc)
          if (!t) continue
          const worst = worstLoss([...t.subscribers.values()].map((d) => d.losses), now)
          if (worst > r.fractionLost) r.fractionLost = worst
        }
      }
      return send(pkts)
    }
  }

  private subscribe(p: Participant, t: PublishedTrack): void {
    if (!t.mime || t.subscribers.has(p) || p.closed || p.claims.video.canSubscribe === false) return
    if (!p.sub) p.sub = this.newPeer(p, SignalTarget.SUBSCRIBER)
    const kind = t.info.type === TrackType.AUDIO ? 'audio' : 'video'
    const tr = p.sub.addTransceiver(kind, { direction: 'sendonly',
      streams: [new MediaStream({ id: `${t.owner.sid}|${t.info.sid}` })] })
    tr.sender.trackId = t.info.sid
    const all = ALL_CODECS()[kind]
    tr.codecs = all.filter((c) => c.mimeType.toLowerCase() === t.mime!.toLowerCase())
    const down: Downtrack = { tr, disabled: p.disabledTracks.has(t.info.sid), seqShift: 0, losses: [] }
    t.subscribers.set(p, down)
    tr.sender.onRtcp.subscribe((pkt: RtcpPacket) => {
      if (isKeyframeRequest(pkt)) this.askKeyframe(t)
      if (pkt instanceof RtcpRrPacket || pkt instanceof RtcpSrPacket) {
        const now = Date.now()
        for (const r of pkt.reports) {
          if (r.ssrc !== tr.sender.ssrc) continue
          down.losses = down.losses.filter((x) => now - x.at <= LOSS_WINDOW_MS)
          down.losses.push({ fraction: r.fractionLost, at: now })
        }
      }
    })
    // A subscriber that joins mid-stream needs a keyframe soon.
    this.askKeyframesSoon(t)
    // The client maps the media to the participant's track from the update first.
    p.send({ case: 'update', value: new ParticipantUpdate({ participants: [t.owner.info()] }) })
    void this.offerSubscriber(p)
  }

  private unsubscribe(p: Participant, t: PublishedTrack): void {
    const down = t.subscribers.get(p)
    if (!down || !p.sub) return
    t.subscribers.delete(p)
    const tr = down.tr
    try { p.sub.removeTrack(tr.sender) } catch { tr.setDirection('inactive') }
    void this.offerSubscriber(p)
  }

  // A subscriber pauses or resumes a track it stays subscribed to; on resume it needs a keyframe.
  private setTrackEnabled(p: Participant, t: PublishedTrack, enabled: boolean): void {
    if (enabled) p.disabledTracks.delete(t.info.sid)
    else p.disabledTracks.add(t.info.sid)
    const down = t.subscribers.get(p)
    if (!down || down.disabled === !enabled) return
    down.disabled = !enabled
    this.log(`${enabled ? 'resume' : 'pause'} ${t.info.name} of ${t.owner.identity} for ${p.identity}`)
    if (enabled) this.askKeyframe(t)
  }

  // The publisher took the track back: the others get the participant without it and lose the media.
  private unpublish(t: PublishedTrack): void {
    const p = t.owner
    if (!p.tracks.delete(t.info.sid)) return
    this.log(`unpublish ${p.identity}: ${t.info.name}`)
    for (const [sub] of [...t.subscribers]) this.unsubscribe(sub, t)
    this.broadcastUpdate(p)
  }

  private askKeyframesSoon(t: PublishedTrack): void {
    for (const ms of [300, 1000, 2000]) setTimeout(() => this.askKeyframe(t), ms)
  }

  private askKeyframe(t: PublishedTrack): void {
    if (t.info.type !== TrackType.VIDEO || t.ssrc === undefined || !t.transceiver) return
    void t.transceiver.receiver.sendRtcpPLI(t.ssrc).catch(() => {})
  }

  private async offerSubscriber(p: Participant): Promise<void> {
    if (!p.sub || p.closed) return
    if (p.subOffering) { p.subAgain = true; return }
    p.subOffering = true
    // The participant may leave (and its connection close) while the offer is made: that is no error,
    // and a rejection left unhandled here would end the whole server process.
    let offer
    try {
      offer = await p.sub.createOffer()
      await p.sub.setLocalDescription(offer)
    } catch (e) {
      if (!p.closed) this.log(`subscriber offer for ${p.identity} failed: ${e instanceof Error ? e.message : e}`)
      p.subOffering = false
      return
    }
    if (p.closed) return
    p.send({ case: 'offer', value: new SessionDescription({ type: 'offer', sdp: bundleWithoutRejected(loopbackOnly(p.sub.localDescription!.sdp)) }) })
  }

  private broadcastUpdate(p: Participant): void {
    const update = new ParticipantUpdate({ participants: [p.info()] })
    for (const o of p.room.participants.values()) if (o !== p) o.send({ case: 'update', value: update })
  }

  private dropParticipant(p: Participant): void {
    if (p.closed) return
    p.closed = true
    if (p.detachedTimer) clearTimeout(p.detachedTimer)
    p.detachedTimer = null
    if (p.refreshTimer) clearInterval(p.refreshTimer)
    p.refreshTimer = null
    const room = p.room
    if (room.participants.get(p.identity) === p) room.participants.delete(p.identity)
    this.log(`leave ${room.name}/${p.identity}`)
    for (const t of p.tracks.values()) {
      for (const [sub] of t.subscribers) this.unsubscribe(sub, t)
    }
    for (const o of room.participants.values()) {
      for (const t of o.tracks.values()) t.subscribers.delete(p)
    }
    p.state = ParticipantInfo_State.DISCONNECTED
    const info = p.info()
    for (const o of room.participants.values()) o.send({ case: 'update', value: new ParticipantUpdate({ participants: [info] }) })
    void p.pub?.close().catch(() => {})
    void p.sub?.close().catch(() => {})
    if (room.participants.size === 0) this.rooms.delete(room.name)
  }
}

function readBody(req: http.IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    let s = ''
    req.on('data', (c: Buffer) => { if (s.length < 65536) s += c.toString('utf8') })
    req.on('end', () => resolve(s))
  })
}

/** Starts a media server in this process (tests). */
export async function startMediaServer(opts: MediaServerOptions): Promise<MediaServer> {
  const s = new MediaServer(opts)
  await s.start()
  return s
}

export { TrackSource }
