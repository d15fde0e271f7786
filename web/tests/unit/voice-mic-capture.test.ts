// The microphone's capture settings follow the noise-suppression switch in a call, and the microphone
// and the own browser share come through a full reconnect of the room: the voice module
// with LiveKit's real microphone track, over a mocked room transport, a mocked browser capture (one
// source per device, as Chromium keeps it) and a mocked audio chain (no Web Audio here).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// ---- the browser's capture, as Chromium does it ----
interface Processing { noiseSuppression: boolean; autoGainControl: boolean; echoCancellation: boolean }
const media = vi.hoisted(() => ({
  tracks: [] as any[],
  refuseNext: 0,
  opened: 0,
  // devices that were unplugged (their capture keeps running, as PulseAudio moves it elsewhere)
  gone: new Set<string>(),
}))

class FakeCaptureTrack extends EventTarget {
  readonly kind = 'audio'
  readonly id = `capture-${++media.opened}`
  readonly label = 'Fake microphone'
  enabled = true
  readyState: 'live' | 'ended' = 'live'
  constructor(readonly deviceId: string, readonly processing: Processing, private readonly constraints: MediaTrackConstraints) {
    super()
  }
  getSettings(): MediaTrackSettings {
    return { deviceId: this.deviceId, sampleRate: 48000, ...this.processing }
  }
  getConstraints() {
    return this.constraints
  }
  stop() {
    this.readyState = 'ended'
  }
  clone() {
    return this
  }
  async applyConstraints() {}
}

const want = (c: MediaTrackConstraints, k: keyof Processing): boolean => {
  const v = c[k] as unknown
  return typeof v === 'boolean' ? v : true
}
async function getUserMedia(c: MediaStreamConstraints): Promise<{ getAudioTracks(): FakeCaptureTrack[]; getTracks(): FakeCaptureTrack[] }> {
  if (media.refuseNext > 0) {
    media.refuseNext--
    throw Object.assign(new Error('Could not start audio source'), { name: 'NotReadableError' })
  }
  const audio = (typeof c.audio === 'object' ? c.audio : {}) as MediaTrackConstraints
  const raw = audio.deviceId as ConstrainDOMString | undefined
  const deviceId = typeof raw === 'string' ? raw : (raw as { exact?: string; ideal?: string } | undefined)?.exact ?? (raw as { ideal?: string } | undefined)?.ideal ?? 'default'
  if (media.gone.has(deviceId)) throw Object.assign(new Error('no such device'), { name: 'OverconstrainedError' })
  // one source per device: a capture opened while another of the device runs gets that one's processing
  const running = media.tracks.find((t) => t.readyState === 'live' && t.deviceId === deviceId)
  const processing: Processing = running
    ? { ...running.processing }
    : { noiseSuppression: want(audio, 'noiseSuppression'), autoGainControl: want(audio, 'autoGainControl'), echoCancellation: want(audio, 'echoCancellation') }
  const t = new FakeCaptureTrack(deviceId, processing, audio)
  media.tracks.push(t)
  return { getAudioTracks: () => [t], getTracks: () => [t] }
}

// ---- the room's transport: publishing gives the track a sender; the rest is what the module calls ----
const rooms = vi.hoisted(() => ({ last: null as any, published: [] as any[] }))
vi.mock('livekit-client', async (importOriginal) => {
  const lk = await importOriginal<typeof import('livekit-client')>()
  class FakeRoom {
    options: any
    handlers = new Map<string, Function[]>()
    canPlaybackAudio = true
    state = 'connected'
    publication: any = null
    screen: any = null
    localParticipant: any
    constructor(options: any) {
      this.options = options
      rooms.last = this
      const room = this
      this.localParticipant = {
        identity: 'me',
        on() {},
        get isMicrophoneEnabled() {
          return !!room.publication && !room.publication.isMuted
        },
        async createTracks(o: { audio: lk.AudioCaptureOptions }) {
          const constraints = { ...o.audio, deviceId: o.audio.deviceId ?? { ideal: 'default' } } as MediaTrackConstraints
          const stream = await navigator.mediaDevices.getUserMedia({ audio: constraints })
          return [new lk.LocalAudioTrack(stream.getAudioTracks()[0], constraints, false)]
        },
        async publishTrack(track: any, opts?: any) {
          rooms.published.push(opts)
          const sender = { track: track.mediaStreamTrack, transport: { state: 'connected' }, async replaceTrack(t: MediaStreamTrack) { sender.track = t } }
          track.sender = sender
          // the room hands its audio context to the microphone track (the chain is built in it)
          track.setAudioContext({ state: 'running' } as unknown as AudioContext)
          room.publication = { track, source: lk.Track.Source.Microphone, get isMuted() { return track.isMuted } }
        },
        getTrackPublication(source: string) {
          return source === lk.Track.Source.Microphone ? room.publication : source === lk.Track.Source.ScreenShare ? room.screen : undefined
        },
        async setMicrophoneEnabled(on: boolean) {
          if (on) await room.publication?.track.unmute()
          else await room.publication?.track.mute()
        },
      }
    }
    on(ev: string, h: Function) {
      this.handlers.set(ev, [...(this.handlers.get(ev) ?? []), h])
      return this
    }
    emit(ev: string, ...args: unknown[]) {
      for (const h of this.handlers.get(ev) ?? []) h(...args)
    }
    removeAllListeners() {
      this.handlers.clear()
    }
    async connect() {}
    async disconnect() {
      this.publication?.track.stop()
    }
  }
  return { ...lk, Room: FakeRoom }
})

// ---- the chain: a processor that hands the sender a track of its own, as the real one does ----
vi.mock('../../src/lib/livekit/mic-processor', () => {
  class MicProcessor {
    name = 'mic-chain'
    processedTrack?: any
    input?: any
    constructor(public denoiseEnabled: boolean) {}
    async init(o: { track: any }) {
      this.input = o.track
      this.processedTrack = Object.assign(new EventTarget(), { kind: 'audio', id: `chain-${o.track.id}`, readyState: 'live', enabled: true, stop() {}, getSettings: () => ({}) })
    }
    async restart(o: { track: any }) {
      await this.init(o)
    }
    async destroy() {
      this.processedTrack = undefined
    }
    setGate() {}
    setBoost() {}
    onLevel() {}
    onGain() {}
  }
  return { MicProcessor }
})

class FakeMediaStream {
  constructor(private readonly list: any[] = []) {}
  getTracks() {
    return this.list
  }
  getAudioTracks() {
    return this.list
  }
  getVideoTracks() {
    return []
  }
  addTrack(t: any) {
    this.list.push(t)
  }
  removeTrack(t: any) {
    this.list.splice(this.list.indexOf(t), 1)
  }
}

let lk: typeof import('../../src/lib/livekit/index')
const problems: unknown[] = []
const devicesTold: string[][] = []
let sharesEnded = 0
const callbacks = () => ({
  onSpeakersChanged() {}, onDisconnected() {}, onAudioBlocked() {}, onReconnecting() {},
  onActiveDeviceChanged: (kind: string, id: string) => void devicesTold.push([kind, id]),
  onMicProblem: (e: unknown) => void problems.push(e),
  onLocalScreenShareEnded: () => void sharesEnded++,
})

beforeEach(async () => {
  rooms.published = []
  media.tracks = []
  media.refuseNext = 0
  media.gone.clear()
  problems.length = 0
  devicesTold.length = 0
  sharesEnded = 0
  vi.stubGlobal('MediaStream', FakeMediaStream)
  vi.stubGlobal('AudioContext', undefined)
  Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: { getUserMedia, addEventListener() {}, removeEventListener() {} } })
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.resetModules()
  lk = await import('../../src/lib/livekit/index')
})
afterEach(async () => {
  await lk.disconnectFromRoom()
  delete (window as any).__QOX_INTERNALS__
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

const gateOff = { enabled: false, threshold: -50, holdMs: 200 }
const gateOn = { enabled: true, threshold: -50, holdMs: 200 }
const noBoost = { auto: true, manualDb: 0 }

/** What the microphone sends now: the live captures, their processing, and the sender's track. */
function capture() {
  const pub = rooms.last.publication
  const live = media.tracks.filter((t) => t.readyState === 'live')
  const chain = pub.track.getProcessor() as { name: string; processedTrack?: unknown; input?: unknown } | undefined
  return {
    live: live.length,
    noiseSuppression: live[0]?.processing.noiseSuppression,
    autoGainControl: live[0]?.processing.autoGainControl,
    echoCancellation: live[0]?.processing.echoCancellation,
    // the sender carries the chain's output when there is a chain, else the capture itself
    sent: pub.track.sender.track === (chain ? chain.processedTrack : live[0]) ? (chain ? 'chain' : 'capture') : 'something else',
    chainOn: chain?.input === live[0] ? 'the capture' : chain ? 'an old capture' : 'none',
  }
}
const browserProcessing = { live: 1, noiseSuppression: true, autoGainControl: true, echoCancellation: true, sent: 'capture', chainOn: 'none' }
const rawUnderChain = { live: 1, noiseSuppression: false, autoGainControl: false, echoCancellation: true, sent: 'chain', chainOn: 'the capture' }
const rawUnderGate = { ...rawUnderChain }
const browserUnderGate = { ...browserProcessing, sent: 'chain', chainOn: 'the capture' }

describe('noise suppression switched in a call: what the microphone is captured with and sends', () => {
  it.each([
    ['on at the join, then off, on, off (gate off)', true, gateOff, [false, true, false], [rawUnderChain, browserProcessing, rawUnderChain, browserProcessing]],
    ['off at the join, then on, off (gate off)', false, gateOff, [true, false], [browserProcessing, rawUnderChain, browserProcessing]],
    ['on at the join with the gate on, then off, on', true, gateOn, [false, true], [rawUnderGate, browserUnderGate, rawUnderGate]],
  ])('%s', async (_name, ns, gate, turns, expected) => {
    await lk.setNoiseSuppression(ns)
    await lk.setGateSettings(gate)
    await lk.setBoostSettings(noBoost)
    await lk.connectToRoom('ws://media.test', 'token', callbacks())
    const seen = [capture()]
    for (const on of turns) {
      await lk.setNoiseSuppression(on)
      seen.push(capture())
    }
    expect(seen).toEqual(expected)
    expect(problems).toEqual([])
  })

  it('a capture the browser refuses opens the device again as it was and says so', async () => {
    await lk.setNoiseSuppression(false)
    await lk.setGateSettings(gateOff)
    await lk.setBoostSettings(noBoost)
    await lk.connectToRoom('ws://media.test', 'token', callbacks())
    media.refuseNext = 1
    expect(await lk.recaptureMic(true)).toBe(false)
    expect(capture()).toEqual(browserProcessing)
    expect(problems).toHaveLength(1)
    expect((problems[0] as { kind: string }).kind).toBe('unknown')
  })

  it.each([
    ['noise suppression switched on', false, true, rawUnderChain],
    ['noise suppression switched off', true, false, browserProcessing],
  ])('the chosen microphone unplugged mid-call, then %s: the system\'s microphone takes over, in the new mode', async (_what, from, to, expected) => {
    lk.setInputDevice('usb-mic')
    await lk.setNoiseSuppression(from)
    await lk.setGateSettings(gateOff)
    await lk.setBoostSettings(noBoost)
    await lk.connectToRoom('ws://media.test', 'token', callbacks())
    expect(media.tracks.map((t) => t.deviceId)).toEqual(['usb-mic'])
    media.gone.add('usb-mic')
    await lk.setNoiseSuppression(to)
    expect(capture()).toEqual(expected)
    expect(media.tracks.filter((t) => t.readyState === 'live').map((t) => t.deviceId)).toEqual(['default'])
    // the store forgets the choice, as when the device goes at a join
    expect(devicesTold).toEqual([['audioinput', 'default']])
    expect(problems).toEqual([])
    // and the next change stays on the system's microphone
    await lk.setNoiseSuppression(from)
    expect(media.tracks.filter((t) => t.readyState === 'live').map((t) => t.deviceId)).toEqual(['default'])
    expect(problems).toEqual([])
  })

  it.each([
    ['on', false],
    ['muted', true],
  ])('the chosen microphone unplugged mid-call, then a full reconnect that cannot open it again: the system\'s one is published (%s)', async (_what, muted) => {
    lk.setInputDevice('usb-mic')
    await lk.setNoiseSuppression(false)
    await lk.setGateSettings(gateOn)
    await lk.setBoostSettings(noBoost)
    await lk.connectToRoom('ws://media.test', 'token', callbacks(), !muted)
    media.gone.add('usb-mic')
    // livekit-client's full reconnect: every track unpublished and opened again as it was; for the
    // microphone that is refused, so it is not published again
    const r = rooms.last
    const lost = r.publication
    r.state = 'reconnecting'
    r.emit('localTrackUnpublished', lost)
    lost.track.mediaStreamTrack.stop()
    r.publication = null
    r.state = 'connected'
    r.emit('reconnected')
    await vi.waitFor(() => expect(r.publication?.track).toBeTruthy())
    await vi.waitFor(() => expect(capture()).toEqual(browserUnderGate))
    expect(media.tracks.filter((t) => t.readyState === 'live').map((t) => t.deviceId)).toEqual(['default'])
    expect(r.publication.isMuted).toBe(muted)
    // the chain of the track left behind is taken down: only the new one reports levels
    expect(lost.track.getProcessor()).toBeUndefined()
    expect(problems).toEqual([])
  })

  it('a capture that already has the wanted processing is left alone', async () => {
    await lk.setNoiseSuppression(false)
    await lk.setGateSettings(gateOff)
    await lk.setBoostSettings(noBoost)
    await lk.connectToRoom('ws://media.test', 'token', callbacks())
    const opened = media.opened
    expect(await lk.recaptureMic(false)).toBe(true)
    expect(media.opened).toBe(opened)
  })
})

describe('Opus DTX of the microphone: off in the desktop window, the client\'s default in a browser', () => {
  it.each([
    ['in the desktop window', true, false],
    ['in a browser', false, true],
  ])('%s, at the join and when a full reconnect publishes it again', async (_name, desktop, dtx) => {
    if (desktop) {
      // the frame's bridge is there before the page's modules run
      ;(window as any).__QOX_INTERNALS__ = {}
      vi.resetModules()
      lk = await import('../../src/lib/livekit/index')
    }
    await lk.connectToRoom('ws://media.test', 'token', callbacks())
    const r = rooms.last
    const pub = r.publication
    r.state = 'reconnecting'
    r.emit('localTrackUnpublished', pub)
    r.publication = null
    r.state = 'connected'
    r.emit('reconnected')
    await vi.waitFor(() => expect(r.publication).not.toBeNull())
    expect(rooms.published.map((o) => [o.source, o.dtx ?? true])).toEqual([['microphone', dtx], ['microphone', dtx]])
  })
})

describe('the own browser share through livekit-client\'s full reconnect', () => {
  // what the client does: every track unpublished with its capture left running, then published again
  async function sharing() {
    await lk.connectToRoom('ws://media.test', 'token', callbacks())
    const r = rooms.last
    const capture = { readyState: 'live', stop() { capture.readyState = 'ended' } }
    const pub = { source: 'screen_share', track: { mediaStreamTrack: capture, detach() {}, stop: () => capture.stop() } }
    r.screen = pub
    r.emit('localTrackPublished', pub)
    r.state = 'reconnecting'
    r.emit('localTrackUnpublished', pub)
    r.screen = null
    return { r, pub, capture }
  }

  it('published again: the share goes on', async () => {
    const { r, pub, capture } = await sharing()
    expect(sharesEnded).toBe(0)
    r.screen = pub
    r.emit('localTrackPublished', pub)
    r.state = 'connected'
    r.emit('reconnected')
    expect(sharesEnded).toBe(0)
    expect(capture.readyState).toBe('live')
  })

  it('not published again: the share ends, and its capture with it', async () => {
    const { r, capture } = await sharing()
    r.state = 'connected'
    r.emit('reconnected')
    expect(sharesEnded).toBe(1)
    expect(capture.readyState).toBe('ended')
  })

  it('a share the user stops is over at once', async () => {
    await lk.connectToRoom('ws://media.test', 'token', callbacks())
    const r = rooms.last
    const pub = { source: 'screen_share', track: { mediaStreamTrack: { readyState: 'ended' }, detach() {}, stop() {} } }
    r.emit('localTrackPublished', pub)
    r.emit('localTrackUnpublished', pub)
    expect(sharesEnded).toBe(1)
  })
})

describe('the audio contexts of a call', () => {
  /** Joins a call with `Ctx` as the page's AudioContext; gives the room's context. */
  async function joinWith<T>(Ctx: new () => T): Promise<T> {
    vi.stubGlobal('AudioContext', Ctx)
    vi.resetModules()
    lk = await import('../../src/lib/livekit/index')
    await lk.setNoiseSuppression(false)
    await lk.setGateSettings(gateOff)
    await lk.setBoostSettings(noBoost)
    await lk.connectToRoom('ws://media.test', 'token', callbacks())
    return rooms.last.options.webAudioMix.audioContext as T
  }
  it('the speaking analysers run in the room\'s own context, not in one of their own', async () => {
    class CountedContext {
      state = 'running'
      sampleRate = 48000
      readonly rec: { options?: AudioContextOptions; analysers: number }
      constructor(options?: AudioContextOptions) {
        this.rec = { options, analysers: 0 }
      }
      async resume() {}
      async close() {
        this.state = 'closed'
      }
      createMediaStreamSource() {
        return { connect() {}, disconnect() {} }
      }
      createAnalyser() {
        this.rec.analysers++
        // disconnect: livekit-client's silence check takes its analyser out again, late on a busy machine
        return { fftSize: 0, smoothingTimeConstant: 0, getByteTimeDomainData() {}, disconnect() {} }
      }
    }
    const roomCtx = await joinWith(CountedContext)
    expect(roomCtx).toBeInstanceOf(CountedContext)
    // the local voice is analysed from the join on, in that context
    expect(roomCtx.rec.analysers).toBe(1)
  })

  /** A room context that counts its sources. */
  class SourceCountingContext {
    state = 'running'
    sampleRate = 48000
    sources = 0
    async resume() {}
    async close() {
      this.state = 'closed'
    }
    createMediaStreamSource() {
      this.sources++
      return { connect() {}, disconnect() {} }
    }
    createAnalyser() {
      return { fftSize: 0, smoothingTimeConstant: 0, getFloatTimeDomainData(b: Float32Array) { b.fill(0) }, getByteTimeDomainData() {}, disconnect() {} }
    }
  }
  /** A remote voice as livekit-client gives it with the web audio mix: it plays through nodes it is handed. */
  function remoteVoice() {
    const plugins: unknown[][] = []
    const track = {
      kind: 'audio', sid: 'TR_bob', mediaStreamTrack: { kind: 'audio', readyState: 'live' },
      setWebAudioPlugins: (nodes: unknown[]) => void plugins.push(nodes),
      attach: () => document.createElement('audio'), detach: () => [], setVolume() {},
    }
    return { track, plugins, pub: { source: 'microphone', trackSid: 'TR_bob' }, participant: { identity: 'bob' } }
  }

  it('a remote voice\'s analyser rides on its own playback path: no second source for it', async () => {
    const ctx = await joinWith(SourceCountingContext)
    const before = ctx.sources
    const bob = remoteVoice()
    rooms.last.emit('trackSubscribed', bob.track, bob.pub, bob.participant)
    expect(ctx.sources).toBe(before)
    expect(bob.plugins).toHaveLength(1)
    expect(bob.plugins[0]).toHaveLength(1)
    const analyser = bob.plugins[0][0]
    // the voice leaving takes the analyser out of its path
    rooms.last.emit('participantDisconnected', bob.participant)
    expect(bob.plugins.at(-1)).toEqual([])
    expect(analyser).toBeTruthy()
  })
})
