// The voice module: the one place that talks to the media server. One room at a time, the microphone
// with its processing chain, remote voices in hidden audio elements, speaking detection, devices.
import {
  ConnectionError,
  ConnectionErrorReason,
  ConnectionState,
  DisconnectReason,
  ParticipantEvent,
  Room,
  RoomEvent,
  Track,
  type AudioCaptureOptions,
  type LocalAudioTrack,
  type LocalTrackPublication,
  type LocalVideoTrack,
  type ScreenShareCaptureOptions,
  type TrackPublishOptions,
  type RemoteParticipant,
  type RemoteTrack,
  type RemoteTrackPublication,
} from 'livekit-client'
import {
  screenCaptureOptions,
  screenPublishOptions,
  screenVideoConstraints,
  type ScreenSettings,
} from '../screen-settings'
import { storedScreenVolume, userVolumeOf } from '../volumes'
import { lazyImport } from '../lazy-import'
import { installVoicePtime } from './opus-frames'
import { isDesktop } from '../desktop'

export type VoiceErrorKind = 'mic-denied' | 'mic-missing' | 'server-unreachable' | 'timeout' | 'rejected' | 'unknown' | (string & {})

export class VoiceError extends Error {
  kind: VoiceErrorKind
  cause: unknown
  constructor(kind: VoiceErrorKind, message: string, cause?: unknown) {
    super(message)
    this.name = 'VoiceError'
    this.kind = kind
    this.cause = cause
  }
}

export interface GateSettings {
  enabled: boolean
  threshold: number
  holdMs: number
}
export interface BoostSettings {
  auto: boolean
  manualDb: number
}

/** One shared screen as the room sees it (filled in by screen sharing). */
export interface RoomScreenShare {
  identity: string
  name: string
  isLocal: boolean
  hasAudio: boolean
  native: boolean
}

export interface RoomCallbacks {
  onSpeakersChanged: (ids: Set<string>, levels: Map<string, number>) => void
  /** The room ended without being asked to; the reason as the media server or the client gave it. */
  onDisconnected: (reason?: DisconnectReason) => void
  onAudioBlocked: (blocked: boolean) => void
  onReconnecting: (on: boolean) => void
  onActiveDeviceChanged: (kind: 'audioinput' | 'audiooutput', deviceId: string) => void
  onScreenSharesChanged?: (list: RoomScreenShare[]) => void
  onLocalScreenShareEnded?: () => void
  onScreenCpuConstrained?: () => void
  /** A change of the microphone's capture or chain failed; the microphone stays as it was. */
  onMicProblem?: (e: VoiceError) => void
  /** Whether the voices that arrive are all played to nobody (true), or some are heard again (false). */
  onNobodyHeard?: (unheard: boolean) => void
  /**
   * The microphone in use is now another one, though nobody chose it: the one it was is gone (its
   * label, else null for the system's default that changed) and `now` (a label) stands in.
   */
  onInputMoved?: (gone: string | null, now: string) => void
}

// A room that ends for one of these reasons is over; for any other the session is worth joining again.
const FINAL_DISCONNECTS = new Set<DisconnectReason>([
  DisconnectReason.CLIENT_INITIATED,
  DisconnectReason.DUPLICATE_IDENTITY,
  DisconnectReason.PARTICIPANT_REMOVED,
  DisconnectReason.ROOM_DELETED,
  DisconnectReason.ROOM_CLOSED,
  DisconnectReason.USER_REJECTED,
  DisconnectReason.USER_UNAVAILABLE,
])

/** Whether the room ended because the same person joined it again elsewhere (another tab or device). */
export function isReplacedDisconnect(reason: DisconnectReason | undefined): boolean {
  return reason === DisconnectReason.DUPLICATE_IDENTITY
}

/** Whether a room that ended this way should be left for good rather than joined again. */
export function isFinalDisconnect(reason: DisconnectReason | undefined): boolean {
  return reason !== undefined && FINAL_DISCONNECTS.has(reason)
}

// What the module needs of the microphone chain (its own chunk).
interface MicChain {
  name: string
  processedTrack?: MediaStreamTrack
  /** The context it runs in. */
  ctx: AudioContext | null
  denoiseEnabled: boolean
  setGate(g: GateSettings): void
  setBoost(b: BoostSettings): void
  onLevel(l: ((db: number, open: boolean) => void) | null): void
  onGain(l: ((db: number) => void) | null): void
}
interface MicChainModule {
  MicProcessor: new (denoise: boolean, gate: GateSettings, boost: BoostSettings) => MicChain
}
const loadMicChain = lazyImport(() => import('./mic-processor') as unknown as Promise<MicChainModule>)

// ---- identities ----

export const SCREEN_SUFFIX = '-screen'

export function parseIdentity(identity: string, local = localIdentity): { key: string; native: boolean; isLocal: boolean } {
  const native = identity.endsWith(SCREEN_SUFFIX) && identity.length > SCREEN_SUFFIX.length
  const key = native ? identity.slice(0, -SCREEN_SUFFIX.length) : identity
  return { key, native, isLocal: native && key === local }
}

// ---- errors ----

export function toVoiceError(e: unknown): VoiceError {
  if (e instanceof VoiceError) return e
  const message = e instanceof Error ? e.message : String(e)
  const name = (e as { name?: unknown } | null)?.name
  if (e instanceof ConnectionError) {
    switch (e.reason) {
      case ConnectionErrorReason.ServerUnreachable:
      case ConnectionErrorReason.WebSocket:
      case ConnectionErrorReason.ServiceNotFound:
        return new VoiceError('server-unreachable', message, e)
      case ConnectionErrorReason.Timeout:
        return new VoiceError('timeout', message, e)
      case ConnectionErrorReason.NotAllowed:
        return new VoiceError('rejected', message, e)
      default:
        return new VoiceError('unknown', message, e)
    }
  }
  if (name === 'NotAllowedError' || name === 'SecurityError') return new VoiceError('mic-denied', message, e)
  if (name === 'NotFoundError' || name === 'OverconstrainedError') return new VoiceError('mic-missing', message, e)
  return new VoiceError('unknown', message, e)
}

// ---- module state (lives as long as the page) ----

interface RemoteAudio {
  track: RemoteTrack
  key: string
  isScreenAudio: boolean
  publication: RemoteTrackPublication | null
  /** The hidden element that plays it (none for the own desktop audio). */
  element: HTMLMediaElement | null
}
interface ScreenVideo {
  name: string
  track: Track | null
  publication: RemoteTrackPublication | null
  isLocal: boolean
  native: boolean
}
interface Analysed {
  analyser: AnalyserNode
  /** The source made for the analyser; none when it sits on the voice's own playback nodes. */
  source: MediaStreamAudioSourceNode | null
  /** The remote voice whose web-audio playback carries the analyser. */
  carrier: WebAudioCarrier | null
  buf: Float32Array<ArrayBuffer>
  loudAt: number
  on: boolean
}

let room: Room | null = null
let localIdentity = ''
let callbacks: RoomCallbacks | null = null
const remoteAudio = new Map<string, RemoteAudio>()
const screenVideo = new Map<string, ScreenVideo>()
let remoteMaster = 1
let visibleScreens: Set<string> | null = null
let noiseSuppressionOn = false
let gate: GateSettings = { enabled: false, threshold: -50, holdMs: 200 }
let boost: BoostSettings = { auto: true, manualDb: 0 }
let inputDeviceId: string | null = null
let outputDeviceId: string | null = null
let levelListener: ((db: number, open: boolean) => void) | null = null
let gainListener: ((db: number) => void) | null = null
let lastGateDb = -100
let lastGateAt = -Infinity
let speakCtx: AudioContext | null = null
const speakAnalysers = new Map<string, Analysed>()
let speakTimer: ReturnType<typeof setInterval> | null = null
let lastReported = new Set<string>()
let lastReportAt = 0
let speakersCallback: RoomCallbacks['onSpeakersChanged'] | null = null
/** A remote audio track that plays through the room's web audio graph and takes nodes into it. */
interface WebAudioCarrier {
  setWebAudioPlugins(nodes: AudioNode[]): void
}
// the room's own audio context, at the rate RNNoise is made for
let roomCtx: AudioContext | null = null

export function captureDefaults(noiseSuppression: boolean): AudioCaptureOptions {
  const o: AudioCaptureOptions = { autoGainControl: !noiseSuppression, noiseSuppression: !noiseSuppression, echoCancellation: true }
  if (inputDeviceId) o.deviceId = { exact: inputDeviceId }
  return o
}

const micPublication = () => room?.localParticipant.getTrackPublication(Track.Source.Microphone)
const micTrack = () => micPublication()?.track as LocalAudioTrack | undefined
const micChainNeeded = () => noiseSuppressionOn || gate.enabled || boost.manualDb !== 0

// ---- speaking detection ----

export const SPEAK_TICK_MS = 20
export const SPEAK_ON_DB = -50
export const SPEAK_OFF_DB = -55
export const SPEAK_HANG_MS = 60
export const TOP_TRACK_DB = -10
export const TOP_GATE_DB = -30
export const GATE_FRESH_MS = 250
export const REPORT_EVERY_MS = 75

/**
 * dB of time-domain samples, floored at -100. Samples, not the analyser's bytes: a byte rounds the
 * faint noise of a decoded silence to a whole step, which reads as -42 dB — a voice.
 */
export function samplesToDb(buf: ArrayLike<number>): number {
  if (buf.length === 0) return -100
  let sum = 0
  for (let i = 0; i < buf.length; i++) sum += buf[i] * buf[i]
  const r = Math.sqrt(sum / buf.length)
  return r === 0 ? -100 : Math.max(-100, 20 * Math.log10(r))
}

/** One tick of one voice: the hysteresis threshold, the hang time, and the level when speaking. */
export function speakStep(st: { loudAt: number; on: boolean }, db: number, now: number, top: number): number | null {
  const threshold = st.on ? SPEAK_OFF_DB : SPEAK_ON_DB
  if (db > threshold) st.loudAt = now
  st.on = now - st.loudAt < SPEAK_HANG_MS
  if (!st.on) return null
  return Math.min(100, Math.max(0, ((db + 55) / (top + 55)) * 100))
}

function speakTick() {
  const now = performance.now()
  const speaking = new Set<string>()
  const levels = new Map<string, number>()
  for (const [id, a] of speakAnalysers) {
    let db: number
    let top = TOP_TRACK_DB
    if (id === localIdentity && now - lastGateAt < GATE_FRESH_MS) {
      db = lastGateDb
      top = TOP_GATE_DB
    } else {
      a.analyser.getFloatTimeDomainData(a.buf)
      db = samplesToDb(a.buf)
    }
    const level = speakStep(a, db, now, top)
    if (level !== null) {
      speaking.add(id)
      levels.set(id, level)
    }
  }
  const changed = speaking.size !== lastReported.size || [...speaking].some((id) => !lastReported.has(id))
  if (changed || (speaking.size > 0 && now - lastReportAt > REPORT_EVERY_MS)) {
    lastReported = new Set(speaking)
    lastReportAt = now
    speakersCallback?.(new Set(speaking), levels)
  }
}

function stopSpeakTimer() {
  if (speakTimer !== null) clearInterval(speakTimer)
  speakTimer = null
  if (lastReported.size > 0) {
    lastReported = new Set()
    speakersCallback?.(new Set(), new Map())
  }
}

function dropAnalyser(id: string) {
  const a = speakAnalysers.get(id)
  if (!a) return
  speakAnalysers.delete(id)
  try {
    if (a.carrier) a.carrier.setWebAudioPlugins([])
    else a.source?.disconnect()
  } catch {
    /* already gone */
  }
  if (speakAnalysers.size === 0) stopSpeakTimer()
}

/**
 * The speaking analyser of one voice. A remote voice that already plays through the room's context
 * (`carrier`) carries the analyser inside its own playback path: an analyser passes its input on
 * unchanged, and the voice needs no second media stream source (each one another sink on the track,
 * with its own buffer and copy per render quantum). Any other track gets a source of its own.
 */
function addAnalyser(id: string, track: MediaStreamTrack, carrier: WebAudioCarrier | null = null) {
  if (typeof AudioContext === 'undefined') return
  // the room's context where there is one: no second audio device and render thread, and the 48 kHz
  // tracks reach the analysers without a resampler
  speakCtx ??= roomCtx ?? new AudioContext()
  if (speakCtx.state === 'suspended') void speakCtx.resume().catch(() => {})
  dropAnalyser(id)
  const analyser = speakCtx.createAnalyser()
  analyser.fftSize = 512
  analyser.smoothingTimeConstant = 0
  let source: MediaStreamAudioSourceNode | null = null
  const carried = carrier !== null && speakCtx === roomCtx
  if (carried) carrier.setWebAudioPlugins([analyser])
  else {
    source = speakCtx.createMediaStreamSource(new MediaStream([track]))
    source.connect(analyser)
  }
  speakAnalysers.set(id, { analyser, source, carrier: carried ? carrier : null, buf: new Float32Array(512), loudAt: 0, on: false })
  if (speakTimer === null && speakAnalysers.size > 0) speakTimer = setInterval(speakTick, SPEAK_TICK_MS)
}

function refreshLocalSpeaker() {
  if (!room) return
  const pub = micPublication()
  const track = pub?.track as LocalAudioTrack | undefined
  if (!pub || pub.isMuted || !track) {
    dropAnalyser(localIdentity)
    return
  }
  const sent = track.sender?.track ?? track.mediaStreamTrack
  if (sent) addAnalyser(localIdentity, sent)
}

// ---- the room context's clock ----

export const CLOCK_CHECK_MS = 1000
/** How far the room context may have fallen behind the page's clock since the chain was built. */
export const BEHIND_MS = 150
/** A context whose lag moved less than this over one check is (nearly) keeping up again. */
export const STEADY_MS = 100
/** Behind this far the chain is rebuilt even while the context still falls behind. */
export const FAR_BEHIND_MS = 1000
/** The chain is rebuilt at most this often. */
export const REBUILD_EVERY_MS = 5000

/** How far the context's clock runs behind the page's (ms), or null where it cannot say. */
export function contextLag(ctx: Pick<AudioContext, 'getOutputTimestamp'>): number | null {
  const t = typeof ctx.getOutputTimestamp === 'function' ? ctx.getOutputTimestamp() : null
  if (!t || typeof t.performanceTime !== 'number' || typeof t.contextTime !== 'number' || t.performanceTime <= 0) return null
  return t.performanceTime - t.contextTime * 1000
}

export interface ClockWatch {
  /** The lag when the chain was (re)built. */
  base: number | null
  /** The lag at the last check. */
  last: number | null
  /** When the chain was last rebuilt (page clock, ms). */
  rebuiltAt: number
}

/**
 * Whether the chain is to be rebuilt now. Time the context did not render (its thread starved on a
 * busy machine) stays in the chain as a backlog: the capture went on delivering, and everything
 * after it is that much late for the rest of the call. It is dropped once the context keeps up
 * again, or at once when it is far behind; never more often than every few seconds.
 */
export function chainBehind(w: ClockWatch, lag: number | null, now: number): boolean {
  const last = w.last
  w.last = lag
  if (lag === null) return false
  if (w.base === null) {
    w.base = lag
    return false
  }
  const behind = lag - w.base
  const steady = last !== null && Math.abs(lag - last) < STEADY_MS
  return behind > BEHIND_MS && (steady || behind > FAR_BEHIND_MS) && now - w.rebuiltAt >= REBUILD_EVERY_MS
}

/**
 * How far the context has rendered ahead of what its device has played (ms), or null where it cannot
 * say: its output queue, the device's own buffer included.
 */
export function renderedAhead(ctx: Pick<AudioContext, 'getOutputTimestamp' | 'currentTime'>): number | null {
  const t = typeof ctx.getOutputTimestamp === 'function' ? ctx.getOutputTimestamp() : null
  if (!t || typeof t.contextTime !== 'number' || typeof t.performanceTime !== 'number' || t.performanceTime <= 0) return null
  return (ctx.currentTime - t.contextTime) * 1000
}

/** How much more than its least the output queue may hold before the room's sound is built anew. */
export const AHEAD_MS = 60

export interface QueueWatch {
  /** The least the output queue held since the context was made. */
  least: number | null
  /** What it held at the last check. */
  last: number | null
}

/**
 * Whether the room context's output holds a backlog. A render thread starved for a while renders what
 * it missed once it runs again, and the engine then keeps that much queued towards the device for good
 * (it also keeps more queued after every underrun): every voice is heard that much later until the
 * context is made anew. Told once the queue holds steady again, or at once when it is far over.
 */
export function outputQueued(w: QueueWatch, ahead: number | null): boolean {
  const last = w.last
  w.last = ahead
  if (ahead === null) return false
  if (w.least === null || ahead < w.least) {
    w.least = ahead
    return false
  }
  const over = ahead - w.least
  const steady = last !== null && Math.abs(ahead - last) < STEADY_MS
  return over > AHEAD_MS && (steady || over > FAR_BEHIND_MS)
}

/** What a media stream source of the engine holds at most before it throws away what arrives (ms). */
export const SOURCE_HOLDS_MS = 100
/** A voice queued this long in front of the room context gets the room's sound built anew. */
export const SOURCE_QUEUED_MS = 50
/** Counters read a little apart: a difference this small between two checks is not yet taken for a move. */
export const READ_SPREAD_MS = 10

/** What a source holds, as followed check by check. */
export interface SourceLevel {
  level: number
  /** What the last checks moved that is not yet told from the readings' spread (at most that spread). */
  pending: number
}

/**
 * What a remote voice's source in the room context holds queued (ms) after one check: what its
 * receiver handed over (`handedMs`, its samples) less what the context rendered (`renderedMs`), kept
 * between empty (the source plays silence) and full (it throws away what comes). The two run on
 * different clocks, the hidden element's output and the context's: whenever the context's rendering
 * falls behind the element's for a while the difference stays queued, and the voice is heard that
 * much later for good. A difference within the readings' spread is kept pending rather than dropped:
 * a context that falls a few ms behind at every check (a busy machine) fills the source all the same.
 */
export function followQueue(q: SourceLevel, handedMs: number, renderedMs: number): number {
  const d = q.pending + handedMs - renderedMs
  if (Math.abs(d) <= READ_SPREAD_MS) {
    q.pending = d
    return q.level
  }
  // (kept between empty and full: the spread of the readings would otherwise add up)
  q.pending = Math.sign(d) * READ_SPREAD_MS
  q.level = Math.min(SOURCE_HOLDS_MS, Math.max(0, q.level + d - q.pending))
  return q.level
}

interface SourceMark extends SourceLevel { ctx: AudioContext; samples: number; rendered: number }
const sourceMarks = new Map<string, SourceMark>()

/** What the room context had rendered (ms) while the receivers' counters were read; null when it cannot say closely. */
interface RenderedWhile { from: number; to: number; took: number }
const renderedAt = (w: RenderedWhile): number | null => (w.took <= 2 * READ_SPREAD_MS ? (w.from + w.to) / 2 : null)

// The queue in front of the room context, followed voice by voice from what the receivers handed over
// and what the context rendered since the last check (read around the counters: a reading that took
// long on a busy machine is left out, the next one covers its time).
function followSources(seen: readonly (readonly [string, RemoteAudio, VoiceFlow | null])[], read: RenderedWhile) {
  const ctx = roomCtx
  const rendered = renderedAt(read)
  if (!ctx || ctx.state !== 'running' || rendered === null) return
  let most = 0
  for (const [sid, , flow] of seen) {
    if (!flow) continue
    const m = sourceMarks.get(sid)
    const same = m?.ctx === ctx ? m : null
    const q: SourceLevel = { level: same?.level ?? 0, pending: same?.pending ?? 0 }
    if (same) followQueue(q, (flow.samples - same.samples) / 48, rendered - same.rendered)
    sourceMarks.set(sid, { ctx, samples: flow.samples, rendered, ...q })
    most = Math.max(most, q.level)
  }
  for (const sid of [...sourceMarks.keys()]) if (!remoteAudio.has(sid)) sourceMarks.delete(sid)
  const now = performance.now()
  // (not while the context still falls behind: a context made now would fall behind as well)
  if (most > SOURCE_QUEUED_MS && keepsUp && !contextBehind && !rebuilding && now - clock.rebuiltAt >= REBUILD_EVERY_MS) {
    clock.rebuiltAt = now
    contextBehind = true
    console.warn(`[voice] голоса копятся перед выводом (${Math.round(most)} мс): путь звука будет собран заново`)
  }
}

const clock: ClockWatch = { base: null, last: null, rebuiltAt: -Infinity }
const queue: QueueWatch = { least: null, last: null }
let clockTimer: ReturnType<typeof setInterval> | null = null
let rebuilding = false

function checkClock() {
  const ctx = roomCtx
  if (!ctx || ctx.state !== 'running') return
  const now = performance.now()
  // what a track's source holds in front of the context: the capture (and the voices' elements) deliver
  // in real time, the context takes what it renders. Followed from the context's first render on, also
  // while the room still moves onto it: a context made on a busy machine falls behind from its start,
  // and a move can take seconds there.
  const rendered = ctx.currentTime * 1000
  if (fed.ctx !== ctx) {
    // from when the room moved onto it (or from its first render, when that came later)
    const m = movedOnto?.ctx === ctx ? movedOnto : null
    const since = renderingSince.get(ctx)
    const from = m && m.rendered > 0 ? m : m && since !== undefined ? { at: Math.max(since, m.at), rendered: 0 } : { at: now, rendered }
    Object.assign(fed, { ctx, at: from.at, rendered: from.rendered, level: 0, pending: 0 })
  }
  const fedSteady = Math.abs(rendered - fed.rendered - (now - fed.at)) < STEADY_MS
  followQueue(fed, now - fed.at, rendered - fed.rendered)
  Object.assign(fed, { at: now, rendered })
  if (rebuilding) return
  const lag = contextLag(ctx)
  const ahead = renderedAhead(ctx)
  const queued = outputQueued(queue, ahead) && now - clock.rebuiltAt >= REBUILD_EVERY_MS
  // the context keeps up: its device's clock keeps pace, and it rendered about as much as time went by
  const steady = lag !== null && clock.last !== null && Math.abs(lag - clock.last) < STEADY_MS && fedSteady
  keepsUp = steady
  if (chainBehind(clock, lag, now)) {
    clock.rebuiltAt = now
    contextBehind = true
    console.warn(`[voice] звук комнаты отстал на ${Math.round((lag ?? 0) - (clock.base ?? 0))} мс: путь звука будет собран заново`)
  } else if (queued) {
    clock.rebuiltAt = now
    contextBehind = true
    console.warn(`[voice] вывод звука комнаты копит ${Math.round((ahead ?? 0) - (queue.least ?? 0))} мс: путь звука будет собран заново`)
  } else if (fed.level > SOURCE_QUEUED_MS && steady && now - clock.rebuiltAt >= REBUILD_EVERY_MS) {
    clock.rebuiltAt = now
    contextBehind = true
    console.warn(`[voice] звук копится на входе комнаты (${Math.round(fed.level)} мс): путь звука будет собран заново`)
  }
  // everyone's voice is cut for a moment: in a pause of all the others, and once the context keeps up
  // again (one made while the machine is still starved would fall behind as well)
  if (contextBehind && steady && !remoteSpeaking()) {
    contextBehind = false
    rebuilding = true
    void renewRoomContext().finally(() => {
      rebuilding = false
      // the new context holds nothing: the lag of now is its start
      clock.base = clock.last = roomCtx ? contextLag(roomCtx) : null
      queue.least = queue.last = null
    })
  }
}

// when each room context began to render, on the page's clock
const renderingSince = new WeakMap<AudioContext, number>()
// the context the room's sound last moved onto: when, and what it had rendered then
let movedOnto: { ctx: AudioContext; at: number; rendered: number } | null = null
function noteRendering(ctx: AudioContext) {
  // (a context the page may not start yet is followed from its first check instead)
  const until = performance.now() + 30_000
  const look = () => {
    if (ctx.state === 'closed') return
    if (ctx.currentTime > 0) renderingSince.set(ctx, performance.now() - ctx.currentTime * 1000)
    else if (performance.now() < until) setTimeout(look, 10)
  }
  look()
}

// the room context fell behind and waits for a pause to be built anew
let contextBehind = false
// the room context kept up with real time over the last check
let keepsUp = false
// what the sources of the room context hold, by real time against what the context rendered
const fed: SourceLevel & { ctx: AudioContext | null; at: number; rendered: number } = { ctx: null, at: 0, rendered: 0, level: 0, pending: 0 }

function remoteSpeaking(): boolean {
  for (const [id, a] of speakAnalysers) if (id !== localIdentity && a.on) return true
  return false
}

// earlier room contexts a microphone chain still runs in (closed with the room)
const strayContexts: AudioContext[] = []

/** How many times the room's audio context was built anew (for the tests). */
export let roomContextRenewals = 0

// Time the room context did not render stays as a backlog in what feeds it and in its own output:
// media stream sources, the microphone chain and the context's way to the device. The whole path is
// built anew in a fresh context (LiveKit moves every remote voice and the microphone chain onto it)
// and the old one is closed.
async function renewRoomContext(): Promise<void> {
  const r = room
  const old = roomCtx
  const mix = r?.options.webAudioMix
  if (!r || !old || typeof mix !== 'object') return
  const fresh = newRoomContext()
  if (!fresh) return
  if (outputDeviceId && typeof (fresh as AudioContext & { setSinkId?: (id: string) => Promise<void> }).setSinkId === 'function') {
    await (fresh as AudioContext & { setSinkId: (id: string) => Promise<void> }).setSinkId(outputDeviceId).catch(() => {})
  }
  // the analysers are nodes of the old context: out of the voices' paths before these move
  for (const id of [...speakAnalysers.keys()]) dropAnalyser(id)
  if (speakCtx === old) speakCtx = null
  roomCtx = fresh
  mix.audioContext = fresh
  movedOnto = { ctx: fresh, at: performance.now(), rendered: fresh.currentTime * 1000 }
  try {
    await r.startAudio()
  } catch (e) {
    console.warn('[voice] звук комнаты не перенесён в новый контекст:', e)
  }
  if (room === r) {
    for (const p of r.remoteParticipants.values()) {
      for (const pub of p.audioTrackPublications.values()) {
        const track = pub.track as RemoteTrack | undefined
        const e = track ? remoteAudio.get(track.sid ?? pub.trackSid) : undefined
        if (track && e && !e.isScreenAudio && e.element && track.mediaStreamTrack) addAnalyser(p.identity, track.mediaStreamTrack, carrierOf(track))
      }
    }
    refreshLocalSpeaker()
  }
  roomContextRenewals++
  // a chain that did not move (its worklets not loaded in the new context on a busy machine) still
  // sends from the old one: a new chain in the new context, and the old context closed only once
  // nothing sends from it
  const track = micTrack()
  if (chainOf(track)?.ctx === old && track) {
    try {
      await track.setProcessor((await newMicChain()) as never)
      refreshLocalSpeaker()
    } catch (e) {
      console.error('[voice] обработка микрофона не перенесена в новый контекст, работает прежняя:', e)
      strayContexts.push(old)
      return
    }
  }
  void old.close().catch(() => {})
}

// ---- remote voices that arrive but are not played ----

/** Every this many clock checks the remote voices are checked for being played. */
export const HEARD_CHECK_EVERY = 3

/** A remote voice's receive counters at one check. */
export interface VoiceFlow {
  packets: number
  samples: number
}

/**
 * Whether a voice was played between two checks: true when its output took samples, false when
 * packets arrived and nothing took a sample of them (no output pulls the track), null when there is
 * nothing to tell (a first check, nothing arrived, a browser that does not count).
 */
export function voicePlayed(before: VoiceFlow | undefined, now: VoiceFlow | null): boolean | null {
  if (!before || !now) return null
  if (now.samples > before.samples) return true
  return now.packets > before.packets ? false : null
}

async function flowOf(e: RemoteAudio): Promise<VoiceFlow | null> {
  const receiver = (e.track as RemoteTrack & { receiver?: RTCRtpReceiver }).receiver
  if (!receiver) return null
  try {
    const stats = await receiver.getStats()
    let flow: VoiceFlow | null = null
    stats.forEach((v: any) => {
      if (v.type === 'inbound-rtp' && num(v.packetsReceived) !== null && num(v.totalSamplesReceived) !== null) {
        flow = { packets: v.packetsReceived, samples: v.totalSamplesReceived }
      }
    })
    return flow
  } catch {
    return null
  }
}

const flows = new Map<string, VoiceFlow>()
// voices given a new output since they were last heard
const rebound = new Set<string>()
let nobodyHeard = false
let heardTick = 0
let checkingHeard = false

// A voice whose packets arrive while nothing takes its samples plays to nobody: its element (and the
// web audio path behind it) is made anew. A call in which every voice that arrives stays unplayed,
// even so, is told to the store.
async function checkHeard() {
  const r = room
  if (!r || !r.canPlaybackAudio || checkingHeard) return
  checkingHeard = true
  try {
    const voices = [...remoteAudio].filter(([, e]) => !e.isScreenAudio && e.element)
    const ctx = roomCtx
    const t0 = performance.now()
    const from = (ctx?.currentTime ?? 0) * 1000
    const seen = await Promise.all(voices.map(async ([sid, e]) => [sid, e, await flowOf(e)] as const))
    const read: RenderedWhile = { from, to: (ctx?.currentTime ?? 0) * 1000, took: performance.now() - t0 }
    if (roomCtx !== ctx) read.took = Infinity
    if (room !== r) return
    let played = 0
    // voices not played even on the output they were given anew
    let lost = 0
    for (const [sid, e, flow] of seen) {
      const verdict = voicePlayed(flows.get(sid), flow)
      if (flow) flows.set(sid, flow)
      if (verdict === true) {
        played++
        rebound.delete(sid)
      } else if (verdict === false && remoteAudio.get(sid) === e) {
        if (rebound.has(sid)) lost++
        else {
          rebound.add(sid)
          console.warn('[voice] голос ' + e.key + ' приходит, но не звучит: подключаем его к выводу заново')
          playRemote(e, e.key)
        }
      }
    }
    for (const sid of [...flows.keys()]) if (!remoteAudio.has(sid)) flows.delete(sid)
    for (const sid of [...rebound]) if (!remoteAudio.has(sid)) rebound.delete(sid)
    followSources(seen, read)
    const unheard = lost > 0 && played === 0
    if (unheard !== nobodyHeard && (unheard || played > 0)) {
      nobodyHeard = unheard
      callbacks?.onNobodyHeard?.(unheard)
    }
  } finally {
    checkingHeard = false
  }
}

function resetHeard() {
  flows.clear()
  sourceMarks.clear()
  rebound.clear()
  nobodyHeard = false
  heardTick = 0
}

function startClockWatch() {
  stopClockWatch()
  clockTimer = setInterval(() => {
    if (roomCtx) checkClock()
    if (++heardTick % HEARD_CHECK_EVERY === 0) void checkHeard()
  }, CLOCK_CHECK_MS)
}

function stopClockWatch() {
  if (clockTimer !== null) clearInterval(clockTimer)
  clockTimer = null
  clock.base = clock.last = null
  clock.rebuiltAt = -Infinity
  queue.least = queue.last = null
  fed.ctx = null
  contextBehind = false
  resetHeard()
}

// ---- the microphone chain ----

function onGateLevel(db: number, open: boolean) {
  // the gate measures its input; a closed gate sends silence, and the own tile shows what is sent
  lastGateDb = open ? db : -100
  lastGateAt = performance.now()
  levelListener?.(db, open)
}

function chainOf(track: LocalAudioTrack | undefined): MicChain | null {
  const p = track?.getProcessor() as MicChain | undefined
  return p && p.name === 'mic-chain' ? p : null
}

// What the microphone itself was opened with; with a chain attached LiveKit's mediaStreamTrack is the
// chain's output, whose settings say nothing about the capture.
function captureSettings(track: LocalAudioTrack): MediaTrackSettings {
  const source = (track as { getSourceTrackSettings?: () => MediaTrackSettings }).getSourceTrackSettings
  if (typeof source === 'function') return source.call(track)
  return track.mediaStreamTrack?.getSettings?.() ?? {}
}

/**
 * Opens the microphone again with the browser's processing for this mode, on the same published track
 * (the sender's track is swapped, the chain moves onto the new capture). The old capture is stopped
 * first: the browser keeps one source per device, and a capture opened while another of the same
 * device still runs gets that one's processing, whatever it asked for. A refusal opens the device
 * again the way it was. False when the capture could not be changed.
 */
export async function recaptureMic(noiseSuppression: boolean): Promise<boolean> {
  const track = micTrack()
  if (!track) return true
  const settings = captureSettings(track)
  const device = inputDeviceId ?? settings.deviceId ?? null
  // a setting the browser does not report cannot be asked for either
  const holds = (v: boolean | undefined, want: boolean) => v === undefined || v === want
  if (holds(settings.noiseSuppression, !noiseSuppression) && holds(settings.autoGainControl, !noiseSuppression) &&
    (device === null || settings.deviceId === device)) return true
  if (device === null) {
    console.warn('[voice] устройство ввода не определилось, режим захвата остался прежним')
    return false
  }
  let dev = device
  const restart = async (ns: boolean) => {
    try {
      await track.restartTrack({ ...captureDefaults(ns), deviceId: { exact: dev } })
    } catch (e) {
      // the chosen microphone was unplugged during the call: the system's one, as when that happens
      // before a join (its capture ran on only because the sound server moved it)
      if (dev === 'default' || toVoiceError(e).kind !== 'mic-missing') throw e
      dev = 'default'
      dropChosenInput(room, e)
      callbacks?.onActiveDeviceChanged('audioinput', 'default')
      await track.restartTrack({ ...captureDefaults(ns), deviceId: { ideal: 'default' } })
    }
  }
  try {
    await restart(noiseSuppression)
  } catch (e) {
    console.warn('[voice] микрофон не перезахвачен, вход остаётся прежним:', e)
    callbacks?.onMicProblem?.(toVoiceError(e))
    // the old capture is gone already: open the device as it was
    try {
      await restart(settings.noiseSuppression === false)
    } catch (again) {
      console.error('[voice] микрофон не открылся снова:', again)
    }
    relisten(track)
    return false
  }
  relisten(track)
  const now = captureSettings(track)
  console.info('[voice] захват:', {
    частота: now.sampleRate, шумодавБраузера: now.noiseSuppression, эхоподавление: now.echoCancellation, АРУ: now.autoGainControl,
  })
  return true
}

// The chosen microphone is gone: the system's one stands in, for this capture and the room's next ones.
function dropChosenInput(r: Room | null, e: unknown) {
  console.warn('[voice] сохранённое устройство ввода недоступно, пробуем системное:', e)
  inputDeviceId = null
  if (r) r.options.audioCaptureDefaults = captureDefaults(noiseSuppressionOn)
}

// A chain rebuilt around a new capture has forgotten its listeners.
function relisten(track: LocalAudioTrack | undefined) {
  const chain = chainOf(track)
  chain?.onLevel(onGateLevel)
  chain?.onGain(gainListener)
}

// A chain of the current settings, its level and gain going where the module's listeners are.
async function newMicChain(): Promise<MicChain> {
  const { MicProcessor } = await loadMicChain()
  const p = new MicProcessor(noiseSuppressionOn, gate, boost)
  p.onLevel(onGateLevel)
  p.onGain(gainListener)
  return p
}

export async function applyMicChain(): Promise<void> {
  const track = micTrack()
  if (!track) return
  if (!micChainNeeded()) {
    if (track.getProcessor()) {
      try {
        await track.stopProcessor()
      } catch (e) {
        console.error('[voice] обработка микрофона не снята:', e)
        callbacks?.onMicProblem?.(toVoiceError(e))
        return
      }
      // no boost stage any more: the gain shown is back to none
      gainListener?.(0)
      console.info('[voice] обработка микрофона снята, вернулась браузерная')
    }
    await recaptureMic(false)
    return
  }
  const running = chainOf(track)
  if (running && running.denoiseEnabled === noiseSuppressionOn) {
    running.setGate(gate)
    running.setBoost(boost)
    running.onLevel(onGateLevel)
    running.onGain(gainListener)
    return
  }
  // the browser's processing for the new mode first, under the running chain (which moves along)
  const recaptured = await recaptureMic(noiseSuppressionOn)
  try {
    // LiveKit builds the new chain before it stops the old one: a failure leaves the old one sending
    await track.setProcessor((await newMicChain()) as never)
    // a new chain holds nothing of the old one's: its clock check starts again
    clock.base = clock.last = null
    const taken = chainOf(track)
    if (taken && taken.processedTrack && track.sender?.track === taken.processedTrack) {
      const threshold = gate.enabled ? `${gate.threshold} дБ` : 'выкл'
      const volume = boost.auto && noiseSuppressionOn ? 'авто' : `${boost.manualDb} дБ`
      console.info(`[voice] обработка микрофона: шумодав ${noiseSuppressionOn ? 'вкл' : 'выкл'}, порог ${threshold}, громкость ${volume}`)
    } else if (taken) {
      console.warn('[voice] обработка считает вхолостую: в сеть идёт исходная дорожка')
    } else {
      console.warn('[voice] обработка не встала: LiveKit не принял процессор')
    }
  } catch (e) {
    console.error('[voice] обработка микрофона не применена:', e)
    callbacks?.onMicProblem?.(toVoiceError(e))
    // the input goes on as before: the capture the chain still running (or none) was made for
    if (recaptured) await recaptureMic(running ? running.denoiseEnabled : false)
  }
}

// ---- the microphone going away during a call ----

interface InputDevice {
  deviceId: string
  groupId: string
  label: string
}

/**
 * The microphone a capture on `deviceId` takes its sound from: that device, or for the system's
 * default the device behind it — of the same group, else the one its label names ("Default - X"),
 * else the only other one there is. Null when the device is not in the list.
 */
export function inputBehind(devices: InputDevice[], deviceId: string | undefined): InputDevice | null {
  const own = devices.find((d) => d.deviceId === (deviceId || 'default'))
  if (!own) return null
  if (own.deviceId !== 'default' && own.deviceId !== '') return own
  const others = devices.filter((d) => d.deviceId !== own.deviceId && d.deviceId !== 'communications')
  const named = /^[^-]+ - (.+)$/.exec(own.label)?.[1]
  return others.find((d) => d.groupId === own.groupId && d.groupId !== '') ??
    others.find((d) => named !== undefined && d.label === named) ??
    (others.length === 1 ? others[0] : own)
}

// the microphone the capture took its sound from at the last look
let inputInUse: InputDevice | null = null

async function audioInputs(): Promise<InputDevice[]> {
  try {
    return (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audioinput')
  } catch {
    return []
  }
}

async function noteInputInUse() {
  const track = micTrack()
  inputInUse = track ? inputBehind(await audioInputs(), captureSettings(track).deviceId) : null
}

// When a microphone goes away the sound server moves the running capture to another source by itself,
// and the page hears of it only as a changed device list: the others then hear that source. A
// capture whose device is gone is opened anew on the system's microphone, and the store is told
// which microphone is in use now (also when the system's default itself changed under the capture).
let checkingInput: Promise<void> | null = null
function checkInputMoved(): Promise<void> {
  // one look at a time: a second change waits for the first to be dealt with
  const next = (checkingInput ?? Promise.resolve()).then(lookAtInput, lookAtInput)
  checkingInput = next
  return next
}

async function lookAtInput() {
  const r = room
  const track = micTrack()
  if (!r || !track) return
  const before = inputInUse
  let devices = await audioInputs()
  const settings = captureSettings(track)
  let now = inputBehind(devices, settings.deviceId)
  let gone: string | null = null
  if (!now && settings.deviceId) {
    gone = before?.label || track.mediaStreamTrack?.label || null
    if (inputDeviceId) dropChosenInput(r, 'устройство отключено')
    try {
      await track.restartTrack({ ...captureDefaults(noiseSuppressionOn), deviceId: { ideal: 'default' } })
    } catch (e) {
      console.warn('[voice] микрофон не открылся на системном:', e)
    }
    relisten(track)
    refreshLocalSpeaker()
    if (room !== r) return
    devices = await audioInputs()
    now = inputBehind(devices, captureSettings(track).deviceId)
  }
  inputInUse = now
  if (!now || !before || (gone === null && now.deviceId === before.deviceId && now.label === before.label)) return
  console.warn(`[voice] микрофон сменился сам: ${gone ?? before.label} → ${now.label}`)
  callbacks?.onInputMoved?.(gone, now.label || 'системный микрофон')
}

// ---- remote audio ----

export function volumeFor(key: string, isScreenAudio: boolean): number {
  return (isScreenAudio ? storedScreenVolume(key) : userVolumeOf(key)) * remoteMaster
}

function applyVolume(e: RemoteAudio) {
  const t = e.track as RemoteTrack & { setVolume?: (v: number) => void }
  t.setVolume?.(volumeFor(e.key, e.isScreenAudio))
}

function reportScreens() {
  const list: RoomScreenShare[] = []
  for (const [key, v] of screenVideo) {
    const hasAudio = [...remoteAudio.values()].some((a) => a.isScreenAudio && a.key === key)
    list.push({ identity: key, name: v.name, isLocal: v.isLocal, hasAudio, native: v.native })
  }
  callbacks?.onScreenSharesChanged?.(list)
}

// LiveKit detaches an ended track from its elements before it says so, and hands the elements back
// to a pool of its own: the element is ours to take out of the page.
function detachAudio(e: RemoteAudio) {
  const els = new Set<HTMLMediaElement>(e.track.detach())
  if (e.element) els.add(e.element)
  for (const el of els) {
    el.srcObject = null
    el.remove()
  }
  e.element = null
}

function onTrackSubscribed(track: RemoteTrack, pub: RemoteTrackPublication, participant: RemoteParticipant) {
  if (track.kind === Track.Kind.Video) return onScreenVideoSubscribed(track, pub, participant)
  if (track.kind !== Track.Kind.Audio) return
  const isScreenAudio = pub.source === Track.Source.ScreenShareAudio
  const id = parseIdentity(participant.identity)
  const entry: RemoteAudio = { track, key: id.key, isScreenAudio, publication: isScreenAudio ? pub : null, element: null }
  const sid = track.sid ?? pub.trackSid
  const earlier = remoteAudio.get(sid)
  if (earlier && earlier.track !== track) detachAudio(earlier)
  remoteAudio.set(sid, entry)
  if (isScreenAudio && id.isLocal) {
    // the user's own desktop share: never played back to them
    pub.setEnabled(false)
    reportScreens()
    return
  }
  if (isScreenAudio && !(visibleScreens?.has(id.key) ?? false)) pub.setEnabled(false)
  playRemote(entry, participant.identity)
  if (isScreenAudio) reportScreens()
}

// The track into a hidden element of its own (any earlier one taken out), at the member's volume.
function playRemote(entry: RemoteAudio, identity: string) {
  const track = entry.track
  if (entry.element) detachAudio(entry)
  // a voice's analyser goes in before the element: the web audio path is then built once, with it
  if (!entry.isScreenAudio && track.mediaStreamTrack) addAnalyser(identity, track.mediaStreamTrack, carrierOf(track))
  const el = track.attach()
  entry.element = el
  el.style.display = 'none'
  // whose voice it plays, for anyone looking at the page
  el.dataset.voice = entry.key
  document.body.appendChild(el)
  applyVolume(entry)
}

/** The track as a carrier of web audio nodes, when it plays through the room's context. */
function carrierOf(track: RemoteTrack): WebAudioCarrier | null {
  const t = track as RemoteTrack & Partial<WebAudioCarrier>
  return roomCtx && typeof t.setWebAudioPlugins === 'function' ? (t as unknown as WebAudioCarrier) : null
}

function onTrackUnsubscribed(track: RemoteTrack, pub: RemoteTrackPublication, participant: RemoteParticipant) {
  if (track.kind === Track.Kind.Video) return onScreenVideoUnsubscribed(track, participant)
  if (track.kind !== Track.Kind.Audio) return
  const sid = track.sid ?? pub.trackSid
  const e = remoteAudio.get(sid)
  // a track that was replaced under the same sid has been taken out already
  if (e && e.track !== track) {
    detachAudio({ track, key: '', isScreenAudio: false, publication: null, element: null })
    return
  }
  detachAudio(e ?? { track, key: '', isScreenAudio: false, publication: null, element: null })
  remoteAudio.delete(sid)
  if (e?.isScreenAudio) reportScreens()
  else dropAnalyser(participant.identity)
}

function cleanupRoom() {
  stopClockWatch()
  stopSpeakTimer()
  for (const id of [...speakAnalysers.keys()]) dropAnalyser(id)
  if (speakCtx && speakCtx !== roomCtx) void speakCtx.close().catch(() => {})
  speakCtx = null
  speakersCallback = null
  for (const e of remoteAudio.values()) detachAudio(e)
  remoteAudio.clear()
  screenVideo.clear()
  visibleScreens = null
  micBeforeReconnect = null
  statsBaseline.clear()
  rttMark = []
  inputInUse = null
  // the context was handed to the room: it is ours to close
  if (roomCtx) void roomCtx.close().catch(() => {})
  for (const c of strayContexts.splice(0)) void c.close().catch(() => {})
  roomCtx = null
}

function register(r: Room) {
  r.on(RoomEvent.TrackSubscribed, onTrackSubscribed)
  r.on(RoomEvent.TrackUnsubscribed, onTrackUnsubscribed)
  r.on(RoomEvent.ParticipantDisconnected, (p) => dropAnalyser(p.identity))
  r.on(RoomEvent.LocalTrackPublished, onLocalPublished)
  r.on(RoomEvent.LocalTrackUnpublished, onLocalUnpublished)
  r.localParticipant.on(ParticipantEvent.LocalTrackCpuConstrained, (_t, pub) => {
    if (pub.source === Track.Source.ScreenShare) callbacks?.onScreenCpuConstrained?.()
  })
  r.on(RoomEvent.AudioPlaybackStatusChanged, () => callbacks?.onAudioBlocked(!r.canPlaybackAudio))
  // a broken signalling connection is shown at once, not only once the full reconnect begins
  r.on(RoomEvent.SignalReconnecting, () => callbacks?.onReconnecting(true))
  r.on(RoomEvent.Reconnecting, () => callbacks?.onReconnecting(true))
  r.on(RoomEvent.Reconnected, () => {
    callbacks?.onReconnecting(false)
    checkLocalShareAfterReconnect()
    // a full reconnect publishes the microphone anew: make sure it is there and its chain is on it
    void restoreMicrophone(r).then(applyMicChain).then(refreshLocalSpeaker)
  })
  r.on(RoomEvent.MediaDevicesChanged, () => void checkInputMoved())
  r.on(RoomEvent.ActiveDeviceChanged, (kind, deviceId) => {
    if (kind === 'audioinput' || kind === 'audiooutput') callbacks?.onActiveDeviceChanged(kind, deviceId)
  })
  r.on(RoomEvent.Disconnected, (reason?: DisconnectReason) => {
    if (room === r) {
      room = null
      localIdentity = ''
    }
    const cb = callbacks
    cleanupRoom()
    cb?.onDisconnected(reason)
  })
}

// ---- exports used by the voice store ----

/**
 * Whether the microphone is sent with Opus DTX (nothing but a small frame now and then while nobody
 * talks). The desktop window's engine sends its pauses as two ordinary noise frames every 200 ms with
 * nothing between them, not as the small DTX frames a browser sends: the receiving jitter buffers then
 * held its voice 20-50 ms longer, and a spoken phrase came out less whole. Without DTX the pauses go
 * out as frames of silence every 10 ms (about 55 kbit/s up to the media server).
 */
export const MIC_DTX = !isDesktop

// The microphone is captured and, when it is to stay off, muted before it is published: nothing of
// it reaches the others before the state allows it.
async function publishMicrophone(r: Room, on: boolean): Promise<void> {
  const capture = async (o: AudioCaptureOptions) => (await r.localParticipant.createTracks({ audio: o }))[0] as LocalAudioTrack
  let track: LocalAudioTrack
  try {
    track = await capture(captureDefaults(noiseSuppressionOn))
  } catch (e) {
    if (!inputDeviceId) throw e
    dropChosenInput(r, e)
    track = await capture({ ...captureDefaults(noiseSuppressionOn), deviceId: { ideal: 'default' } })
  }
  try {
    if (!on) await track.mute()
    await r.localParticipant.publishTrack(track, { source: Track.Source.Microphone, dtx: MIC_DTX })
  } catch (e) {
    track.stop()
    throw e
  }
}

// The microphone a full reconnect took down to publish again, and whether it was muted.
let micBeforeReconnect: { muted: boolean; track: LocalAudioTrack | undefined } | null = null

// A full reconnect opens the microphone again as it was opened; when that fails (the chosen device
// was unplugged during the call) it is published anew, the system's one standing in.
async function restoreMicrophone(r: Room): Promise<void> {
  const before = micBeforeReconnect
  micBeforeReconnect = null
  if (!before || room !== r || micPublication()) return
  // the track left behind still runs its chain, whose gate reports the silence of the dead capture
  try {
    await before.track?.stopProcessor()
  } catch (e) {
    console.warn('[voice] обработка прежнего микрофона не снята:', e)
  }
  before.track?.stop()
  try {
    await publishMicrophone(r, !before.muted)
  } catch (e) {
    console.error('[voice] микрофон не вернулся после переподключения:', e)
    callbacks?.onMicProblem?.(toVoiceError(e))
  }
}

function newRoomContext(): AudioContext | null {
  if (typeof AudioContext === 'undefined') return null
  try {
    const ctx = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' })
    noteRendering(ctx)
    return ctx
  } catch {
    return null
  }
}

export async function connectToRoom(url: string, token: string, cbs: RoomCallbacks, micOn = true): Promise<void> {
  await disconnectFromRoom()
  roomCtx = newRoomContext()
  installVoicePtime()
  const r = new Room({
    audioCaptureDefaults: captureDefaults(noiseSuppressionOn),
    ...(outputDeviceId ? { audioOutput: { deviceId: outputDeviceId } } : {}),
    // remote volumes above 1 need the web audio mix; the chain runs in the same context
    webAudioMix: roomCtx ? { audioContext: roomCtx } : true,
    adaptiveStream: false,
    dynacast: true,
  })
  callbacks = cbs
  register(r)
  speakersCallback = cbs.onSpeakersChanged
  try {
    await r.connect(url, token)
    room = r
    localIdentity = r.localParticipant.identity
    await publishMicrophone(r, micOn)
    await applyMicChain()
    refreshLocalSpeaker()
    startClockWatch()
    void noteInputInUse()
  } catch (e) {
    r.removeAllListeners()
    await r.disconnect().catch(() => {})
    if (room === r) {
      room = null
      localIdentity = ''
    }
    cleanupRoom()
    throw toVoiceError(e)
  }
}

export async function disconnectFromRoom(): Promise<void> {
  const r = room
  room = null
  localIdentity = ''
  if (r) {
    // no disconnect callback for a leave the store asked for
    r.removeAllListeners()
    await r.disconnect().catch(() => {})
  }
  cleanupRoom()
}

export async function setMicrophone(on: boolean): Promise<boolean> {
  if (!room) return false
  try {
    await room.localParticipant.setMicrophoneEnabled(on)
    if (on) await applyMicChain()
  } catch (e) {
    console.warn('[voice] микрофон не переключился:', e)
  }
  refreshLocalSpeaker()
  return room?.localParticipant.isMicrophoneEnabled ?? false
}

export async function setNoiseSuppression(on: boolean): Promise<void> {
  noiseSuppressionOn = on
  if (room) room.options.audioCaptureDefaults = captureDefaults(on)
  await applyMicChain()
  refreshLocalSpeaker()
}

export async function setGateSettings(g: GateSettings): Promise<void> {
  const toggled = g.enabled !== gate.enabled
  gate = { ...g }
  await applyMicChain()
  if (toggled) refreshLocalSpeaker()
}

export async function setBoostSettings(b: BoostSettings): Promise<void> {
  const before = micChainNeeded()
  boost = { ...b }
  await applyMicChain()
  if (before !== micChainNeeded()) refreshLocalSpeaker()
}

export function setInputDevice(id: string | null): void {
  inputDeviceId = id
}

export function setOutputDevice(id: string | null): void {
  outputDeviceId = id
}

export async function switchAudioInput(id: string | null): Promise<boolean> {
  inputDeviceId = id
  if (!room || !micTrack()) return true
  try {
    const ok = await room.switchActiveDevice('audioinput', id ?? 'default', id !== null)
    if (!ok) console.warn('[voice] микрофон не переключился, остаётся прежний')
    relisten(micTrack())
    refreshLocalSpeaker()
    await noteInputInUse()
    return ok
  } catch (e) {
    console.warn('[voice] микрофон не переключён, вход остаётся прежним:', e)
    return false
  }
}

export async function switchAudioOutput(id: string | null): Promise<boolean> {
  outputDeviceId = id
  if (!room) return true
  try {
    return await room.switchActiveDevice('audiooutput', id ?? '')
  } catch (e) {
    console.warn('[voice] устройство вывода не переключено:', e)
    return false
  }
}

export function setRemoteVolume(factor: number): void {
  remoteMaster = factor
  for (const e of remoteAudio.values()) applyVolume(e)
}

export function setParticipantVolume(userId: string): void {
  for (const e of remoteAudio.values()) if (!e.isScreenAudio && e.key === userId) applyVolume(e)
}

/** Screen keys the user looks at (null = none); screens and screen audio not looked at are not received. */
export function setVisibleScreens(keys: string[] | null): void {
  visibleScreens = keys ? new Set(keys) : null
  for (const e of remoteAudio.values()) {
    if (!e.isScreenAudio || !e.publication) continue
    const own = parseIdentity(`${e.key}${SCREEN_SUFFIX}`).isLocal
    e.publication.setEnabled(!own && (visibleScreens?.has(e.key) ?? false))
  }
  for (const [key, v] of screenVideo) applyScreenVideoVisibility(key, v)
}

export async function resumeAudio(): Promise<void> {
  await room?.startAudio()
}

/** What a round trip figure was read from: the statistics entry and how many measurements it had then. */
export interface RttMark {
  id: string
  count: number
}

// the measurements behind the last figure read
let rttMark: RttMark[] = []

/**
 * The round trip in the statistics, in whole ms: the ICE pair in use, else the receiver reports.
 * Null when it is stale: a frozen or unreachable server answers no checks and sends no reports, and
 * the browser goes on showing the last figure measured. Stale means no counter of measurements
 * moved since the marks of the last reading (a browser that counts nothing is taken at its word).
 */
export function readRtt(stats: Iterable<any>, before: RttMark[]): { ms: number | null; marks: RttMark[] } {
  let nominated: any = null
  let first: any = null
  let remoteInbound: any = null
  for (const s of stats) {
    if (s.type === 'candidate-pair' && s.state === 'succeeded') {
      first ??= s
      if (s.nominated) nominated ??= s
    } else if (s.type === 'remote-inbound-rtp') remoteInbound ??= s
  }
  const pair = nominated ?? first
  const rtt = pair?.currentRoundTripTime ?? remoteInbound?.roundTripTime
  const marks: RttMark[] = []
  if (pair && num(pair.responsesReceived) !== null) marks.push({ id: `pair:${pair.id}`, count: pair.responsesReceived })
  if (remoteInbound && num(remoteInbound.roundTripTimeMeasurements) !== null) {
    marks.push({ id: `rr:${remoteInbound.id}`, count: remoteInbound.roundTripTimeMeasurements })
  }
  const moved = marks.length === 0 || marks.some((m) => !before.some((b) => b.id === m.id && b.count === m.count))
  return { ms: moved && num(rtt) !== null ? Math.round(rtt * 1000) : null, marks }
}

export async function getVoiceRtt(): Promise<number | null> {
  const sender = micTrack()?.sender
  if (!sender) return null
  try {
    const stats = await sender.getStats()
    const { ms, marks } = readRtt(stats.values(), rttMark)
    rttMark = marks
    return ms
  } catch {
    return null
  }
}

export function onMicLevel(listener: ((db: number, open: boolean) => void) | null): void {
  levelListener = listener
  chainOf(micTrack())?.onLevel(onGateLevel)
}

export function onMicGain(listener: ((db: number) => void) | null): void {
  gainListener = listener
  chainOf(micTrack())?.onGain(listener)
}

/** Whether a room is held; for the store's checks and tests. */
export function inRoom(): boolean {
  return room !== null
}

// ---- screen sharing ----

export interface ScreenSendStats {
  codec: string | null
  encoder: string | null
  width: number | null
  height: number | null
  fps: number | null
  requestedFps: number | null
  sourceFps: number | null
  sourceWidth: number | null
  sourceHeight: number | null
  surface: 'monitor' | 'window' | 'browser' | null
  contentHint: string | null
  degradation: string | null
  encoderMaxFramerate: number | null
  upstreamPaused: boolean
  bitrateKbps: number | null
  targetKbps: number | null
  limitation: string | null
  limitationDurations: Record<string, number> | null
  rttMs: number | null
  packetsLost: number | null
  nack: number | null
  pli: number | null
  audio: { bitrateKbps: number | null; channels: number | null } | null
  transport: ScreenTransport | null
}
export interface ScreenTransport {
  protocol: string
  localType: string
  remoteType: string
}
export interface ScreenReceiveStats {
  identity: string
  name: string
  codec: string | null
  decoder: string | null
  width: number | null
  height: number | null
  fps: number | null
  bitrateKbps: number | null
  freezes: number | null
  freezeSeconds: number | null
  jitterMs: number | null
  packetsLost: number | null
  framesDropped: number | null
}
export interface ScreenStatsReport {
  send: Partial<ScreenSendStats> | null
  recv: ScreenReceiveStats[]
}

const statsBaseline = new Map<string, { bytes: number; time: number }>()

/** kbit/s since the key's previous sample; null without a counter, on the first sample or when time did not move. */
export function rateKbps(key: string, bytes: unknown, timeMs: number): number | null {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return null
  const prev = statsBaseline.get(key)
  statsBaseline.set(key, { bytes, time: timeMs })
  if (!prev || timeMs <= prev.time) return null
  return Math.round(((bytes - prev.bytes) * 8) / (timeMs - prev.time))
}

export function resetScreenStats(): void {
  statsBaseline.clear()
}

/** A failure of the browser's screen share, by the kind the store words. */
export function toScreenError(e: unknown): VoiceError {
  if (e instanceof VoiceError) return e
  const message = e instanceof Error ? e.message : String(e)
  const name = (e as { name?: unknown } | null)?.name
  if (name === 'NotAllowedError') return new VoiceError('screen-denied', message, e)
  if (name === 'NotSupportedError' || name === 'NotFoundError' || e instanceof TypeError) return new VoiceError('screen-unsupported', message, e)
  return new VoiceError('unknown', message, e)
}

const screenPublication = () => room?.localParticipant.getTrackPublication(Track.Source.ScreenShare)
const screenTrack = () => screenPublication()?.track as LocalVideoTrack | undefined

function applyScreenVideoVisibility(key: string, v: ScreenVideo) {
  if (!v.publication) return
  v.publication.setEnabled(!v.isLocal && (visibleScreens?.has(key) ?? false))
}

function onScreenVideoSubscribed(track: RemoteTrack, pub: RemoteTrackPublication, participant: RemoteParticipant) {
  if (pub.source !== Track.Source.ScreenShare) return
  const id = parseIdentity(participant.identity)
  const v: ScreenVideo = { name: participant.name || id.key, track, publication: pub, isLocal: id.isLocal, native: id.native }
  screenVideo.set(id.key, v)
  applyScreenVideoVisibility(id.key, v)
  reportScreens()
}

function onScreenVideoUnsubscribed(track: RemoteTrack, participant: RemoteParticipant) {
  const { key } = parseIdentity(participant.identity)
  const v = screenVideo.get(key)
  if (!v || v.track !== track) return
  track.detach()
  screenVideo.delete(key)
  reportScreens()
}

function onLocalPublished(pub: LocalTrackPublication) {
  if (pub.source !== Track.Source.ScreenShare || !room) return
  const lp = room.localParticipant
  screenVideo.set(localIdentity, { name: lp.name || lp.identity, track: pub.track ?? null, publication: null, isLocal: true, native: false })
  reportScreens()
}

function onLocalUnpublished(pub: LocalTrackPublication) {
  if (pub.source === Track.Source.Microphone && room?.state === ConnectionState.Reconnecting) {
    micBeforeReconnect = { muted: pub.isMuted, track: pub.track as LocalAudioTrack | undefined }
  }
  if (pub.source !== Track.Source.ScreenShare) return
  // a full reconnect unpublishes every track, its capture still running, and publishes it again
  if (room?.state === ConnectionState.Reconnecting && pub.track?.mediaStreamTrack?.readyState === 'live') return
  endLocalBrowserShare()
}

function endLocalBrowserShare() {
  const v = screenVideo.get(localIdentity)
  if (v && !v.native) {
    v.track?.detach()
    screenVideo.delete(localIdentity)
    reportScreens()
  }
  callbacks?.onLocalScreenShareEnded?.()
}

// After a full reconnect: a browser share that was not published again has ended (its capture too).
function checkLocalShareAfterReconnect() {
  const v = screenVideo.get(localIdentity)
  if (!v || v.native || screenPublication()) return
  v.track?.stop()
  endLocalBrowserShare()
}

/** Shows the screen of that key in the element; false when there is no such screen. */
export function attachScreenTrack(key: string, el: HTMLVideoElement): boolean {
  const v = screenVideo.get(key)
  if (!v?.track) return false
  v.track.attach(el)
  return true
}

export function detachScreenTrack(key: string, el: HTMLVideoElement): void {
  screenVideo.get(key)?.track?.detach(el)
}

/** The browser's own screen share with the user's settings. */
export async function startScreenShare(settings: ScreenSettings): Promise<void> {
  if (!room) throw new VoiceError('unknown', 'Нет подключения к комнате')
  try {
    await room.localParticipant.setScreenShareEnabled(
      true,
      screenCaptureOptions(settings) as unknown as ScreenShareCaptureOptions,
      screenPublishOptions(settings) as unknown as TrackPublishOptions,
    )
  } catch (e) {
    throw toScreenError(e)
  }
}

export async function stopScreenShare(): Promise<void> {
  if (!room) return
  try {
    await room.localParticipant.setScreenShareEnabled(false)
  } catch (e) {
    console.warn('[voice] показ экрана не остановился:', e)
  }
}

/** Live tuning of the browser share; true only if every step took. */
export async function applyScreenSettings(settings: ScreenSettings): Promise<boolean> {
  const track = screenTrack()
  if (!track) return false
  let ok = true
  try {
    const sender = track.sender
    if (!sender) throw new Error('нет отправителя')
    const params = sender.getParameters()
    for (const enc of params.encodings ?? []) {
      enc.maxBitrate = settings.maxBitrateKbps * 1000
      enc.maxFramerate = settings.fps
    }
    await sender.setParameters(params)
  } catch (e) {
    ok = false
    console.warn('[voice] битрейт не применён:', e)
  }
  try {
    await track.setDegradationPreference(settings.degradation)
  } catch (e) {
    ok = false
    console.warn('[voice] degradationPreference не применён:', e)
  }
  const media = track.mediaStreamTrack
  try {
    media.contentHint = settings.contentHint
    if (media.contentHint !== settings.contentHint) {
      ok = false
      console.warn('[voice] contentHint не принят движком:', settings.contentHint)
    }
  } catch (e) {
    ok = false
    console.warn('[voice] contentHint не применён:', e)
  }
  try {
    await media.applyConstraints(screenVideoConstraints(settings))
  } catch (e) {
    ok = false
    console.warn('[voice] констрейнты захвата не применены:', e)
  }
  return ok
}

export function setScreenAudioVolume(userId: string): void {
  for (const e of remoteAudio.values()) if (e.isScreenAudio && e.key === userId) applyVolume(e)
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null)
const round = (v: unknown): number | null => (num(v) === null ? null : Math.round(v as number))
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null)
// stats entries as the browser gives them (their fields vary by type), read field by field
const codecName = (c: any): string | null => text(c?.mimeType)?.split('/')[1] ?? null

function byType(stats: RTCStatsReport, type: string): any[] {
  const out: any[] = []
  stats.forEach((s: any) => {
    if (s.type === type) out.push(s)
  })
  return out
}

async function transportOf(sender: RTCRtpSender, stats: RTCStatsReport): Promise<ScreenTransport | null> {
  const unknown = (v: unknown) => text(v) ?? 'неизвестно'
  // getSelectedCandidatePair is newer than the DOM typings in use
  const pair = (sender.transport?.iceTransport as any)?.getSelectedCandidatePair?.()
  if (pair?.local) return { protocol: unknown(pair.local.protocol), localType: unknown(pair.local.type), remoteType: unknown(pair.remote?.type) }
  const first = byType(stats, 'candidate-pair')[0]
  const local = first ? stats.get(first.localCandidateId) : undefined
  if (!local) return null
  const remote = stats.get(first.remoteCandidateId)
  return { protocol: unknown(local.protocol), localType: unknown(local.candidateType), remoteType: unknown(remote?.candidateType) }
}

async function sendStats(now: number): Promise<ScreenSendStats | null> {
  const track = screenTrack()
  const sender = track?.sender
  if (!track || !sender) return null
  const stats = await sender.getStats()
  const out = byType(stats, 'outbound-rtp').find((s) => s.kind === 'video' || s.mediaType === 'video') ?? byType(stats, 'outbound-rtp')[0]
  const remote = byType(stats, 'remote-inbound-rtp')[0]
  const codec = out?.codecId ? stats.get(out.codecId) : undefined
  const source = (out?.mediaSourceId ? stats.get(out.mediaSourceId) : undefined) ?? byType(stats, 'media-source')[0]
  const settings = track.mediaStreamTrack?.getSettings?.() ?? {}
  let degradation: string | null = null
  let encoderMaxFramerate: number | null = null
  let paused = false
  try {
    const params = sender.getParameters() as RTCRtpSendParameters & { degradationPreference?: string }
    degradation = text(params.degradationPreference)
    encoderMaxFramerate = num(params.encodings?.[0]?.maxFramerate)
    paused = (params.encodings?.length ?? 0) > 0 && params.encodings.every((e) => e.active === false)
  } catch {
    // parameters unreadable: nulls and not paused
  }
  if ((track as { isUpstreamPaused?: boolean }).isUpstreamPaused === true) paused = true
  const surface = (settings as { displaySurface?: string }).displaySurface
  let limitationDurations: Record<string, number> | null = null
  if (out?.qualityLimitationDurations && typeof out.qualityLimitationDurations === 'object') {
    limitationDurations = {}
    for (const [k, v] of Object.entries(out.qualityLimitationDurations)) if (num(v) !== null) limitationDurations[k] = Math.round(v as number)
  }
  let audio: ScreenSendStats['audio'] = null
  const audioTrack = room?.localParticipant.getTrackPublication(Track.Source.ScreenShareAudio)?.track
  if (audioTrack?.sender) {
    const a = await audioTrack.sender.getStats()
    const aout = byType(a, 'outbound-rtp')[0]
    const acodec = aout?.codecId ? a.get(aout.codecId) : undefined
    audio = {
      bitrateKbps: rateKbps('send-audio', aout?.bytesSent, now),
      channels: num(acodec?.channels) ?? num(audioTrack.mediaStreamTrack?.getSettings?.().channelCount),
    }
  }
  return {
    codec: codecName(codec),
    encoder: text(out?.encoderImplementation),
    width: num(out?.frameWidth),
    height: num(out?.frameHeight),
    fps: num(out?.framesPerSecond),
    requestedFps: round(settings.frameRate),
    sourceFps: round(source?.framesPerSecond),
    sourceWidth: num(source?.width),
    sourceHeight: num(source?.height),
    surface: surface === 'monitor' || surface === 'window' || surface === 'browser' ? surface : null,
    contentHint: text(track.mediaStreamTrack?.contentHint),
    degradation,
    encoderMaxFramerate,
    upstreamPaused: paused,
    bitrateKbps: rateKbps('send', out?.bytesSent, now),
    targetKbps: num(out?.targetBitrate) === null ? null : Math.round(out.targetBitrate / 1000),
    limitation: text(out?.qualityLimitationReason),
    limitationDurations,
    rttMs: num(remote?.roundTripTime) === null ? null : Math.round(remote.roundTripTime * 1000),
    packetsLost: num(remote?.packetsLost),
    nack: num(out?.nackCount),
    pli: num(out?.pliCount),
    audio,
    transport: await transportOf(sender, stats),
  }
}

async function receiveStats(key: string, v: ScreenVideo, now: number): Promise<ScreenReceiveStats | null> {
  const receiver = (v.track as RemoteTrack | null)?.receiver
  if (v.isLocal || !receiver) return null
  const stats = await receiver.getStats()
  const inb = byType(stats, 'inbound-rtp').find((s) => s.kind === 'video') ?? byType(stats, 'inbound-rtp')[0]
  const codec = inb?.codecId ? stats.get(inb.codecId) : undefined
  return {
    identity: key,
    name: v.name,
    codec: codecName(codec),
    decoder: text(inb?.decoderImplementation),
    width: num(inb?.frameWidth),
    height: num(inb?.frameHeight),
    fps: num(inb?.framesPerSecond),
    bitrateKbps: rateKbps(key, inb?.bytesReceived, now),
    freezes: num(inb?.freezeCount),
    freezeSeconds: num(inb?.totalFreezesDuration) === null ? null : Math.round(inb.totalFreezesDuration * 10) / 10,
    jitterMs: num(inb?.jitter) === null ? null : Math.round(inb.jitter * 1000),
    packetsLost: num(inb?.packetsLost),
    framesDropped: num(inb?.framesDropped),
  }
}

/** One statistics sample of the own browser share and of every received screen. */
export async function screenStats(): Promise<ScreenStatsReport> {
  if (!room) return { send: null, recv: [] }
  const now = Date.now()
  const [send, recv] = await Promise.all([
    sendStats(now),
    Promise.all([...screenVideo].map(([key, v]) => receiveStats(key, v, now))),
  ])
  return { send, recv: recv.filter((r): r is ScreenReceiveStats => r !== null) }
}
