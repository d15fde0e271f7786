// @vitest-environment node
// The browser's own screen share through the voice store, against the real local chat server (voice
// state reports). The room module is stubbed: node has no WebRTC (the browser flow covers the room).
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'

const room = vi.hoisted(() => ({
  calls: [] as unknown[][],
  cbs: null as any,
  startFails: null as unknown,
  startGate: null as Promise<void> | null,
  applyOk: true,
}))
vi.mock('../../src/lib/livekit/index', async () => {
  const { VoiceError } = await vi.importActual<typeof import('../../src/lib/livekit/index')>('../../src/lib/livekit/index')
  return {
    VoiceError,
    setNoiseSuppression: async () => {},
    setGateSettings: async () => {},
    setBoostSettings: async () => {},
    setInputDevice: () => {},
    setOutputDevice: () => {},
    connectToRoom: async (_u: string, _t: string, cbs: unknown) => void (room.cbs = cbs),
    disconnectFromRoom: async () => {},
    setMicrophone: async (on: boolean) => on,
    setRemoteVolume: () => {},
    setVisibleScreens: () => {},
    getVoiceRtt: async () => null,
    onMicLevel: () => {},
    onMicGain: () => {},
    startScreenShare: async (s: unknown) => {
      room.calls.push(['start', s])
      if (room.startGate) await room.startGate
      if (room.startFails) throw room.startFails
    },
    stopScreenShare: async () => {
      room.calls.push(['stop'])
      room.cbs?.onLocalScreenShareEnded?.()
    },
    applyScreenSettings: async (s: unknown) => (room.calls.push(['apply', s]), room.applyOk),
  }
})

const stored = new Map<string, string>()
vi.stubGlobal('localStorage', {
  getItem: (k: string) => stored.get(k) ?? null,
  setItem: (k: string, v: string) => void stored.set(k, String(v)),
  removeItem: (k: string) => void stored.delete(k),
  clear: () => stored.clear(),
})
// a browser with a screen picker
vi.stubGlobal('navigator', { mediaDevices: { getDisplayMedia: async () => null } })

const media = { url: 'ws://127.0.0.1:7997', apiKey: 'bshare', apiSecret: 'browser-share-secret-long-enough' }
let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
let voice: ReturnType<typeof import('../../src/stores/voice').useVoiceStore>
const { rest, register } = chatClient(() => srv.origin)
let o: Socket
let me: any
let voiceId = ''
let secondId = ''

beforeAll(async () => {
  srv = await startChatServer({ media })
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  rt = await import('../../src/lib/realtime')
  ;(await import('../../src/lib/sounds'))._setSoundBackendForTests({
    now: () => performance.now(),
    fetchBytes: async () => new ArrayBuffer(0),
    createContext: () => ({ state: 'running', destination: {}, resume: async () => {}, decodeAudioData: async () => ({}),
      createGain: () => ({ gain: { value: 0 }, connect() {}, disconnect() {} }),
      createBufferSource: () => ({ connect() {}, disconnect() {}, start() {} }) }) as unknown as AudioContext,
  }, {})
  setActivePinia(createPinia())
  const auth = (await import('../../src/stores/auth')).useAuthStore()
  voice = (await import('../../src/stores/voice')).useVoiceStore()
  const other = await register('bshare_owner')
  me = await register('bshare_me')
  const created = await rest('POST', '/servers', { name: 'Браузер' }, other.token)
  await rest('POST', '/servers/join', { name: 'Браузер', key: created.body.joinKey }, me.token)
  voiceId = created.body.server.channels.find((c: any) => c.type === 'VOICE').id
  secondId = (await rest('POST', `/servers/${created.body.server.id}/channels`, { name: 'второй', type: 'VOICE' }, other.token)).body.channel.id
  auth.token = me.token
  auth.user = me.user
  voice.bindListeners()
  rt.socket.connect()
  await until(() => rt.socket.connected)
  o = ioc(srv.origin, { auth: { token: other.token }, transports: ['websocket'], reconnection: false })
  await new Promise((r) => o.on('presence:ready', r))
  expect(await voice.join(voiceId)).toBe(true)
})
afterAll(async () => {
  o.disconnect()
  rt.socket.disconnect()
  await srv.close()
})
beforeEach(async () => {
  if (voice.sharingScreen) await voice.toggleScreenShare()
  room.calls = []
  room.startFails = null
  room.startGate = null
  room.applyOk = true
  voice.error = null
})

const failure = (kind: string) => Object.assign(new Error(kind), { name: 'VoiceError', kind })

describe('browser screen share in the voice store', () => {
  it('no start while the room is being got back; a start the break made fail leaves no line once it is back', async () => {
    room.cbs.onReconnecting(true)
    await voice.toggleScreenShare()
    expect(room.calls).toEqual([])
    expect(voice.sharingScreen).toBe(false)
    room.cbs.onReconnecting(false)

    // started just before the break, failed during it
    let release!: () => void
    room.startGate = new Promise((r) => (release = r))
    room.startFails = failure('unknown')
    const start = voice.toggleScreenShare()
    await until(() => room.calls.length > 0)
    room.cbs.onReconnecting(true)
    release()
    await start
    expect(voice.error).toBe('Не удалось подключиться к голосу')
    room.cbs.onReconnecting(false)
    await until(() => voice.error === null)

    // a failure with no break in it stays shown
    room.startGate = null
    await voice.toggleScreenShare()
    room.cbs.onReconnecting(true)
    room.cbs.onReconnecting(false)
    await new Promise((r) => setTimeout(r, 0))
    expect(voice.error).toBe('Не удалось подключиться к голосу')
  })

  it('starts with the settings, reports the state; stopping reports again', async () => {
    const states: any[] = []
    o.on('voice:state', (p) => states.push(p))
    expect(voice.screenShareUnsupported).toBe(false)
    await voice.toggleScreenShare()
    expect(room.calls[0]).toEqual(['start', voice.screenSettings])
    expect(voice.sharingScreen).toBe(true)
    await until(() => states.some((s) => s.userId === me.user.id && s.sharingScreen === true))
    await voice.toggleScreenShare()
    expect(room.calls.at(-1)).toEqual(['stop'])
    expect(voice.sharingScreen).toBe(false)
    await until(() => states.some((s) => s.userId === me.user.id && s.sharingScreen === false))
  })

  it.each([
    ['the user closes the picker', 'screen-denied', null, false],
    ['the browser cannot share', 'screen-unsupported', 'Показ экрана здесь не поддерживается', true],
    ['anything else', 'unknown', 'Не удалось подключиться к голосу', false],
  ])('%s', async (_what, kind, text, hidden) => {
    room.startFails = failure(kind)
    await voice.toggleScreenShare()
    expect(voice.sharingScreen).toBe(false)
    expect(voice.error).toBe(text)
    expect(voice.screenShareUnsupported).toBe(hidden)
    voice.screenShareUnsupported = false
  })

  it('the share ended in the browser\'s own bar clears the flags; the CPU event marks it', async () => {
    await voice.toggleScreenShare()
    room.cbs.onScreenCpuConstrained()
    expect(voice.cpuConstrained).toBe(true)
    room.cbs.onLocalScreenShareEnded()
    expect(voice.sharingScreen).toBe(false)
    expect(voice.cpuConstrained).toBe(false)
  })

  it('a share that comes up after a channel switch is stopped', async () => {
    let open!: () => void
    room.startGate = new Promise((r) => (open = r))
    const starting = voice.toggleScreenShare()
    await until(() => room.calls.length === 1)
    expect(await voice.join(secondId)).toBe(true)
    open()
    await starting
    expect(room.calls.map((c) => c[0])).toEqual(['start', 'stop'])
    expect(voice.sharingScreen).toBe(false)
    expect(await voice.join(voiceId)).toBe(true)
  })

  it('live settings: a true answer clears the CPU mark; false or a codec change leaves a restart pending; restart asks again', async () => {
    await voice.toggleScreenShare()
    voice.cpuConstrained = true
    await voice.updateScreenSettings({ ...voice.screenSettings, fps: 30 })
    expect(voice.screenRestartPending).toBe(false)
    expect(voice.cpuConstrained).toBe(false)
    room.applyOk = false
    await voice.updateScreenSettings({ ...voice.screenSettings, contentHint: 'motion' })
    expect(voice.screenRestartPending).toBe(true)
    room.applyOk = true
    await voice.updateScreenSettings({ ...voice.screenSettings, audio: false })
    expect(voice.screenRestartPending).toBe(true)
    // a live change after it: the running share still sends sound, the notice stays
    await voice.updateScreenSettings({ ...voice.screenSettings, fps: 60 })
    expect(voice.screenRestartPending).toBe(true)
    room.calls = []
    await voice.restartScreenShare()
    expect(room.calls.map((c) => c[0])).toEqual(['stop', 'start'])
    expect((room.calls[1][1] as any).audio).toBe(false)
    expect(voice.sharingScreen).toBe(true)
    expect(voice.screenRestartPending).toBe(false)
  })
})
