// @vitest-environment node
// Screen sharing of the voice store inside the desktop shell, against the real local chat server
// (publisher tokens, voice state reports). The native commands answer through a stand-in of the desktop
// frame and the room module is stubbed: node has neither a native side nor WebRTC (the browser flow
// covers the room).
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { verifyToken } from '../../../chat-server/media-tokens.ts'
import { chatClient, until } from './support/chat'
import { fakeFrame } from './support/activity'

const room = vi.hoisted(() => ({
  calls: [] as unknown[][],
  cbs: null as any,
  stats: { send: null, recv: [] } as any,
}))
vi.mock('../../src/lib/livekit/index', () => ({
  setNoiseSuppression: async () => {},
  setGateSettings: async () => {},
  setBoostSettings: async () => {},
  setInputDevice: () => {},
  setOutputDevice: () => {},
  connectToRoom: async (_url: string, _token: string, cbs: unknown) => void (room.cbs = cbs),
  disconnectFromRoom: async () => void room.calls.push(['disconnect']),
  setMicrophone: async (on: boolean) => on,
  setRemoteVolume: () => {},
  setParticipantVolume: () => {},
  setVisibleScreens: (v: unknown) => void room.calls.push(['visible', v]),
  setScreenAudioVolume: (id: string) => void room.calls.push(['screen-volume', id]),
  screenStats: async () => (room.calls.push(['stats']), room.stats),
  resetScreenStats: () => void room.calls.push(['reset-stats']),
  getVoiceRtt: async () => null,
  onMicLevel: () => {},
  onMicGain: () => {},
}))

const stored = new Map<string, string>()
vi.stubGlobal('localStorage', {
  getItem: (k: string) => stored.get(k) ?? null,
  setItem: (k: string, v: string) => void stored.set(k, String(v)),
  removeItem: (k: string) => void stored.delete(k),
  clear: () => stored.clear(),
})

const native = vi.hoisted(() => ({
  monitors: [] as unknown,
  start: (_a: any): unknown => '1920×1080',
  // null: answer as the native session does (false when a publish-only field differs from its record)
  applyAnswer: null as boolean | null,
  record: null as any,
  stats: null as unknown,
  fullscreen: false,
}))
const frame = fakeFrame({
  screen_monitors: () => native.monitors,
  screen_start: (a) => {
    const r = native.start(a)
    native.record = a.settings
    return r
  },
  screen_stop: () => null,
  screen_apply: (a) => {
    const old = native.record
    native.record = a.settings
    if (native.applyAnswer !== null) return native.applyAnswer
    return !!old && ['codec', 'simulcast', 'audio', 'maxBitrateKbps'].every((k) => old[k] === a.settings[k])
  },
  screen_stats: () => native.stats,
  'plugin:window|is_maximized': () => false,
  'plugin:window|set_fullscreen': (a) => void (native.fullscreen = a.value),
  'plugin:window|is_fullscreen': () => native.fullscreen,
})

const media = { url: 'ws://127.0.0.1:7998', apiKey: 'screenkey', apiSecret: 'screen-store-secret-long-enough' }
let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
let voice: ReturnType<typeof import('../../src/stores/voice').useVoiceStore>
let auth: ReturnType<typeof import('../../src/stores/auth').useAuthStore>
const played: string[] = []
const { rest, register } = chatClient(() => srv.origin)
const others: Socket[] = []
const mon = (id: string, primary = false) => ({ id, name: primary ? 'Основной монитор' : 'Монитор 2', width: 1920, height: 1080, primary, preview: '' })

beforeAll(async () => {
  srv = await startChatServer({ media })
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  vi.stubGlobal('window', { __QOX_INTERNALS__: frame.internals, location: { origin: 'qox://localhost' }, addEventListener() {} })
  stored.set('qox_screens_height', '90')
  rt = await import('../../src/lib/realtime')
  const sounds = await import('../../src/lib/sounds')
  sounds._setSoundBackendForTests({
    now: () => performance.now(),
    fetchBytes: async (url) => new TextEncoder().encode(url).buffer as ArrayBuffer,
    createContext: () => ({
      state: 'running', destination: {}, resume: async () => {},
      decodeAudioData: async (b: ArrayBuffer) => ({ name: new TextDecoder().decode(b) }),
      createGain: () => ({ gain: { value: 0 }, connect() {}, disconnect() {} }),
      createBufferSource() {
        const src: any = { connect() {}, disconnect() {}, start: () => played.push(src.buffer.name) }
        return src
      },
    }) as unknown as AudioContext,
  }, Object.fromEntries(['join', 'leave', 'mic-on', 'mic-off', 'deafen-on', 'deafen-off', 'screen-on', 'screen-watch'].map((n) => [`../assets/sounds/${n}.wav`, n])))
  setActivePinia(createPinia())
  auth = (await import('../../src/stores/auth')).useAuthStore()
  voice = (await import('../../src/stores/voice')).useVoiceStore()
})
afterAll(async () => {
  for (const s of others) s.disconnect()
  rt.socket.disconnect()
  await srv.close()
})
beforeEach(() => {
  room.calls = []
  frame.calls.length = 0
  native.monitors = [mon('11', true)]
  native.start = () => '1920×1080'
  native.applyAnswer = null
  native.record = null
  native.stats = null
  played.length = 0
})

function raw(token: string): Promise<Socket> {
  const s = ioc(srv.origin, { auth: { token }, transports: ['websocket'], reconnection: false })
  others.push(s)
  return new Promise((resolve) => s.on('presence:ready', () => resolve(s)))
}
function collect(s: Socket, event: string): any[] {
  const got: any[] = []
  s.on(event, (p) => got.push(p))
  return got
}
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms))

let world: { me: any; other: any; serverId: string; voiceId: string; secondId: string; o: Socket; joinKey: string }
async function setUp() {
  if (world) return world
  const other = await register('screen_owner')
  const me = await register('screen_me')
  const created = await rest('POST', '/servers', { name: 'Экраны' }, other.token)
  await rest('POST', '/servers/join', { name: 'Экраны', key: created.body.joinKey }, me.token)
  const second = (await rest('POST', `/servers/${created.body.server.id}/channels`, { name: 'второй', type: 'VOICE' }, other.token)).body.channel.id
  auth.token = me.token
  auth.user = me.user
  voice.bindListeners()
  rt.socket.connect()
  await until(() => rt.socket.connected)
  const o = await raw(other.token)
  const voiceId = created.body.server.channels.find((c: any) => c.type === 'VOICE').id
  await o.timeout(3000).emitWithAck('voice:join', { channelId: voiceId })
  world = { me, other, o, serverId: created.body.server.id, voiceId, secondId: second, joinKey: created.body.joinKey }
  return world
}
async function inVoice() {
  const w = await setUp()
  if (voice.activeChannelId !== w.voiceId) expect(await voice.join(w.voiceId)).toBe(true)
  return w
}
/** A third member of the server in its voice channel, with a connection of their own. */
let guests = 0
async function guestInVoice() {
  const w = await setUp()
  const guest = await register(`screen_guest${++guests}`)
  await rest('POST', '/servers/join', { name: 'Экраны', key: w.joinKey }, guest.token)
  const joined = until(() => voice.membersOf(w.voiceId).some((m) => m.userId === guest.user.id))
  const g = await raw(guest.token)
  await g.timeout(3000).emitWithAck('voice:join', { channelId: w.voiceId })
  await joined
  return { guest, g }
}
async function stopIfSharing() {
  if (voice.sharingScreen) await voice.toggleScreenShare()
}
const share = (identity: string, extra: Partial<{ isLocal: boolean; hasAudio: boolean; native: boolean; name: string }> = {}) => ({
  identity, name: identity, isLocal: false, hasAudio: false, native: false, ...extra,
})

describe('screen sharing in the voice store (desktop shell)', () => {
  it('starts in the documented state; a stored height out of range is limited', () => {
    expect(voice.sharingScreen).toBe(false)
    expect(voice.screensLayout).toBe('docked')
    expect(voice.dockedHeight).toBe(75)
    expect(voice.screenShareUnsupported).toBe(false)
    expect(voice.screenSettings.codec).toBe('vp8')
    expect(voice.monitorPickerOpen).toBe(false)
  })

  it('one monitor: a publisher token for "<id>-screen", screen_start with the settings, the state reported', async () => {
    const { me, o, voiceId } = await inVoice()
    const states = collect(o, 'voice:state')
    await voice.toggleScreenShare()
    expect(voice.error).toBeNull()
    expect(voice.monitorPickerOpen).toBe(false)
    expect(voice.sharingScreen).toBe(true)
    const start = frame.calls.find((c) => c.cmd === 'screen_start')!
    expect(start.args.monitorId).toBe('11')
    expect(start.args.url).toBe(media.url)
    expect(start.args.settings).toEqual(voice.screenSettings)
    const claims = await verifyToken(start.args.token, media.apiKey, media.apiSecret)
    expect(claims?.identity).toBe(`${me.user.id}-screen`)
    expect(claims?.video.room).toBe(voiceId)
    await until(() => states.some((s) => s.userId === me.user.id && s.sharingScreen === true))
    expect(played).toContain('screen-on')

    await voice.toggleScreenShare()
    expect(frame.count('screen_stop')).toBe(1)
    expect(voice.sharingScreen).toBe(false)
    await until(() => states.some((s) => s.userId === me.user.id && s.sharingScreen === false))
  })

  it('several monitors open the picker; choosing starts that monitor, cancelling forgets the start', async () => {
    await inVoice()
    native.monitors = [mon('11', true), mon('22')]
    await voice.toggleScreenShare()
    expect(voice.monitorPickerOpen).toBe(true)
    expect(voice.monitors.map((m) => m.id)).toEqual(['11', '22'])
    expect(frame.count('screen_start')).toBe(0)
    voice.cancelMonitorPicker()
    expect(voice.monitorPickerOpen).toBe(false)
    await voice.chooseMonitor('22') // nothing pending any more
    expect(frame.count('screen_start')).toBe(0)

    await voice.toggleScreenShare()
    await voice.chooseMonitor('22')
    expect(voice.monitorPickerOpen).toBe(false)
    expect(frame.calls.find((c) => c.cmd === 'screen_start')!.args.monitorId).toBe('22')
    expect(voice.sharingScreen).toBe(true)
    await stopIfSharing()
  })

  it.each([
    ['another monitor left: the picker stays with the fresh list', [mon('11', true)], true, 'Выбранный монитор отключён — выберите другой'],
    ['none left: the picker goes, nothing to choose', [], false, 'Не нашлось ни одного экрана для показа'],
  ])('a picked monitor gone before its start, %s', async (_what, fresh, open, text) => {
    await inVoice()
    native.monitors = [mon('11', true), mon('22')]
    await voice.toggleScreenShare()
    native.start = () => {
      native.monitors = fresh
      throw { code: 'screen-monitor-gone' }
    }
    await voice.chooseMonitor('22')
    expect(voice.sharingScreen).toBe(false)
    expect(voice.monitorPickerOpen).toBe(open)
    expect(voice.error).toBe(text)
    if (!open) return
    expect(voice.monitors.map((m) => m.id)).toEqual(['11'])
    // the next pick starts through the same pending channel and takes the line away
    native.start = () => '1920×1080'
    await voice.chooseMonitor('11')
    expect(frame.calls.filter((c) => c.cmd === 'screen_start').map((c) => c.args.monitorId)).toEqual(['22', '11'])
    expect(voice.sharingScreen).toBe(true)
    expect(voice.error).toBe(null)
    await stopIfSharing()
  })

  it('the open picker follows the monitors: one unplugged leaves its list, one plugged in joins it', async () => {
    await inVoice()
    native.monitors = [mon('11', true), mon('22')]
    await voice.toggleScreenShare()
    expect(voice.monitorPickerOpen).toBe(true)
    const asked = frame.count('screen_monitors')
    native.monitors = [mon('11', true)]
    await until(() => voice.monitors.length === 1)
    expect(voice.monitors.map((m) => m.id)).toEqual(['11'])
    native.monitors = [mon('11', true), mon('33')]
    await until(() => voice.monitors.length === 2)
    expect(voice.monitors.map((m) => m.id)).toEqual(['11', '33'])
    expect(frame.count('screen_monitors')).toBeGreaterThan(asked)
    // closed: asked no more
    voice.cancelMonitorPicker()
    const after = frame.count('screen_monitors')
    const { MONITORS_POLL_MS } = await import('../../src/stores/voice-screen')
    await new Promise((r) => setTimeout(r, 2 * MONITORS_POLL_MS + 500))
    expect(frame.count('screen_monitors')).toBe(after)
  })

  it.each([
    ['no monitor', () => void (native.monitors = []), 'Не нашлось ни одного экрана для показа'],
    ['the monitor list fails', () => void (native.monitors = undefined), 'Не нашлось ни одного экрана для показа'],
    ['screen-unsupported', () => void (native.start = () => { throw { code: 'screen-unsupported' } }), 'Захват экрана не поддерживается в этой сборке'],
    // picked in the list, unplugged before the start: said so, not "unsupported"
    ['screen-monitor-gone', () => void (native.start = () => { throw { code: 'screen-monitor-gone' } }), 'Выбранный монитор отключён — выберите другой'],
    // the native side's reason is read beside the general line
    ['unknown start error', () => void (native.start = () => { throw { code: 'unknown', message: 'экран не отдал кадр за 3 с' } }), 'Показ экрана не удался: экран не отдал кадр за 3 с'],
    ['publish timeout', () => void (native.start = () => { throw { code: 'unknown', message: 'публикация: сервер не ответил на предложение медиасоединения' } }),
      'Показ экрана не удался: публикация: сервер не ответил на предложение медиасоединения'],
    ['unknown error without a reason', () => void (native.start = () => { throw { code: 'unknown' } }), 'Показ экрана не удался'],
  ])('%s: the error line, no share', async (_what, arrange, text) => {
    await inVoice()
    arrange()
    if (native.monitors === undefined) frame.answers.screen_monitors = () => { throw new Error('нет') }
    await voice.toggleScreenShare()
    frame.answers.screen_monitors = () => native.monitors
    expect(voice.error).toBe(text)
    expect(voice.sharingScreen).toBe(false)
  })

  it('a failed start is logged as readable text, its code and reason', async () => {
    await inVoice()
    const logged: unknown[][] = []
    const spy = vi.spyOn(console, 'error').mockImplementation((...a: unknown[]) => void logged.push(a))
    try {
      native.start = () => { throw { code: 'unknown', message: 'публикация: сервер не ответил на предложение медиасоединения' } }
      await voice.toggleScreenShare()
    } finally {
      spy.mockRestore()
    }
    const line = logged.find((a) => a[0] === '[voice] нативный показ не удался:')
    expect(line?.slice(1)).toEqual(['unknown: публикация: сервер не ответил на предложение медиасоединения'])
  })

  it('a refused publisher token shows the server\'s message and never calls screen_start', async () => {
    const { voiceId } = await inVoice()
    const good = auth.token
    const refused = await rest('POST', '/voice/token', { channelId: voiceId, publisher: true }, 'not-a-session')
    expect(refused.status).toBe(401)
    auth.token = 'not-a-session'
    try {
      await voice.toggleScreenShare()
    } finally {
      auth.token = good
    }
    expect(voice.error).toBe(refused.body.error)
    expect(frame.count('screen_start')).toBe(0)
    expect(voice.sharingScreen).toBe(false)
  })

  it('a share that comes up after the user switched channels is stopped at once', async () => {
    const { voiceId, secondId } = await inVoice()
    let release!: () => void
    native.start = () => new Promise((r) => (release = () => r('1920×1080')))
    const starting = voice.toggleScreenShare()
    await until(() => frame.count('screen_start') === 1)
    expect(await voice.join(secondId)).toBe(true)
    release()
    await starting
    expect(voice.sharingScreen).toBe(false)
    expect(frame.count('screen_stop')).toBe(1)
    expect(await voice.join(voiceId)).toBe(true)
  })

  it('a join stops a running native share first; the native end event clears the flags once', async () => {
    const { me, o, voiceId, secondId } = await inVoice()
    await voice.toggleScreenShare()
    expect(voice.sharingScreen).toBe(true)
    expect(await voice.join(secondId)).toBe(true)
    expect(voice.sharingScreen).toBe(false)
    expect(frame.count('screen_stop')).toBe(1)

    expect(await voice.join(voiceId)).toBe(true)
    await voice.toggleScreenShare()
    const states = collect(o, 'voice:state')
    await until(() => frame.listening('screen://ended') > 0)
    frame.emit('screen://ended', { reason: 'SignalClose' })
    expect(voice.sharingScreen).toBe(false)
    await until(() => states.some((s) => s.userId === me.user.id && s.sharingScreen === false))
    // the user is told, and the native record is let go
    expect(voice.error).toBe('Показ экрана прервался: соединение с медиасервером потеряно')
    await until(() => frame.count('screen_stop') === 2)
    // a removed monitor says so; a removal by the server is told by the kick itself
    for (const [reason, text] of [
      ['MonitorGone', 'Показ экрана остановлен: монитор, который вы показывали, отключён'],
      ['MonitorOffScreen', 'Показ экрана остановлен: монитор, который вы показывали, ушёл за край экрана'],
      ['ParticipantRemoved', null],
    ]) {
      await voice.toggleScreenShare()
      expect(voice.sharingScreen).toBe(true)
      frame.emit('screen://ended', { reason })
      expect(voice.sharingScreen).toBe(false)
      expect(voice.error, String(reason)).toBe(text)
    }
    await pause(200) // the voice states of those shares arrive
    const n = states.length
    frame.emit('screen://ended', { reason: 'again' }) // not sharing: nothing
    await pause(100)
    expect(states.length).toBe(n)
  })

  it('the own desktop publisher\'s tile is there only while the share is on, however the share ends', async () => {
    const { me, other } = await inVoice()
    voice.setScreensVisible(true)
    const own = share(`${me.user.id}`, { isLocal: true, native: true })
    const theirs = share(other.user.id)
    // the publisher joins the room before screen_start answers: no tile for a share not yet on
    room.cbs.onScreenSharesChanged([own, theirs])
    expect(voice.screenShares.map((s) => s.userId)).toEqual([other.user.id])
    await voice.toggleScreenShare()
    expect(voice.screenShares.map((s) => s.userId)).toEqual([me.user.id, other.user.id])
    for (const end of ['SignalClose', 'MonitorGone']) {
      if (!voice.sharingScreen) await voice.toggleScreenShare()
      expect(voice.screenShares.length, end).toBe(2)
      // the room (only reconnecting, its server gone) still lists the publisher; the tile goes anyway
      frame.emit('screen://ended', { reason: end })
      expect(voice.sharingScreen).toBe(false)
      expect(voice.screenShares.map((s) => s.userId), end).toEqual([other.user.id])
      room.cbs.onScreenSharesChanged([own, theirs])
      expect(voice.screenShares.map((s) => s.userId), end).toEqual([other.user.id])
    }
    // a browser share of the user's own stays a tile of its own (the room drops it itself)
    room.cbs.onScreenSharesChanged([share(me.user.id, { isLocal: true })])
    expect(voice.screenShares.map((s) => s.userId)).toEqual([me.user.id])
    room.cbs.onScreenSharesChanged([])
    voice.setScreensVisible(false)
  })

  it('live settings: saved, applied natively; a restart field or a refused apply leaves a restart pending', async () => {
    await inVoice()
    const s0 = voice.screenSettings
    await voice.updateScreenSettings({ ...s0, fps: 30 })
    expect(JSON.parse(stored.get('qox_screen_settings')!).fps).toBe(30)
    expect(frame.count('screen_apply')).toBe(0) // not sharing
    expect(voice.screenRestartPending).toBe(false)

    // each row: changes saved one after the other during one share, each with the native answer forced
    // (null: the session's own, false when a publish-only field differs from its record), and whether a
    // restart is pending after them: the running share lacks a saved setting. A later live change must
    // not hide an earlier one.
    const base = { ...s0, fps: 30, audio: true }
    type Step = [Partial<typeof s0>, boolean | null]
    const cases: [string, Step[], boolean][] = [
      ['resolution, live', [[{ resolution: '1080p' }, null]], false],
      ['bitrate, only at publication', [[{ maxBitrateKbps: 9000 }, null]], true],
      ['sound off, then the frame rate', [[{ audio: false }, null], [{ fps: 60 }, null]], true],
      ['codec, then the frame rate', [[{ codec: 'vp9' }, null], [{ fps: 60 }, null]], true],
      ['bitrate, then the resolution', [[{ maxBitrateKbps: 9000 }, null], [{ resolution: '720p' }, null]], true],
      ['sound off and on again', [[{ audio: false }, null], [{ audio: true }, null]], false],
      ['codec away and back, then the frame rate', [[{ codec: 'h264' }, null], [{ codec: base.codec }, null], [{ fps: 60 }, null]], false],
      ['frame rate refused (no session took it)', [[{ fps: 60 }, false]], true],
      ['frame rate refused, then taken', [[{ fps: 60 }, false], [{ fps: 50 }, null]], false],
    ]
    for (const [what, steps, pending] of cases) {
      await voice.updateScreenSettings(base)
      await voice.toggleScreenShare()
      expect(voice.sharingScreen, what).toBe(true)
      expect(voice.screenRestartPending, what).toBe(false)
      for (const [change, answer] of steps) {
        native.applyAnswer = answer
        await voice.updateScreenSettings({ ...voice.screenSettings, ...change })
      }
      expect(voice.screenRestartPending, what).toBe(pending)
      native.applyAnswer = null
      await stopIfSharing()
    }
    await voice.toggleScreenShare()
    await voice.updateScreenSettings({ ...voice.screenSettings, codec: 'vp9' })
    await voice.updateScreenSettings({ ...voice.screenSettings, fps: 60 })
    expect(voice.screenRestartPending).toBe(true)
    expect(frame.calls.filter((c) => c.cmd === 'screen_apply').at(-1)!.args.settings.fps).toBe(60)

    // a restart stops and starts again with the current settings
    frame.calls.length = 0
    await voice.restartScreenShare()
    expect(frame.calls.map((c) => c.cmd)).toEqual(['screen_stop', 'screen_monitors', 'screen_start'])
    expect(frame.calls[2].args.settings.codec).toBe('vp9')
    expect(voice.sharingScreen).toBe(true)
    expect(voice.screenRestartPending).toBe(false)
    await stopIfSharing()
    await voice.updateScreenSettings(s0)
  })

  it.each([
    ['the picker is cancelled', () => void (native.monitors = [mon('11', true), mon('22')]), () => voice.cancelMonitorPicker()],
    ['the new start fails', () => void (native.start = () => { throw { code: 'unknown' } }), () => {}],
  ])('a restart that does not share again (%s): the others see the share end, no restart stays pending', async (_what, arrange, after) => {
    const { me, o } = await inVoice()
    await voice.toggleScreenShare()
    native.applyAnswer = false
    await voice.updateScreenSettings({ ...voice.screenSettings, codec: 'h264' })
    expect(voice.screenRestartPending).toBe(true)
    const states = collect(o, 'voice:state')
    arrange()
    await voice.restartScreenShare()
    after()
    expect(voice.sharingScreen).toBe(false)
    expect(voice.screenRestartPending).toBe(false)
    await until(() => states.some((s) => s.userId === me.user.id && s.sharingScreen === false))
    await voice.updateScreenSettings({ ...voice.screenSettings, codec: 'vp8' })
  })

  it('screen list, visibility, watching and the layouts', async () => {
    const { me, other, o } = await inVoice()
    const { guest, g } = await guestInVoice()
    const stranger = guest.user.id
    const states = collect(o, 'voice:state')
    voice.setScreensVisible(true)
    // the sharer is named as every list names them: the known display name, else the room's name for
    // them, else (the room gave only the bare id) the member's login
    const users = (await import('../../src/stores/users')).useUsersStore()
    const cases: [string, string, string][] = [
      ['known to the lists', 'из комнаты', 'Владелец экрана'],
      ['unknown, the room names them', 'из комнаты', 'из комнаты'],
      ['unknown, the room has only the id', other.user.id, 'screen_owner'],
    ]
    for (const [what, roomName, shown] of cases) {
      users.reset()
      if (what === 'known to the lists') users.remember({ id: other.user.id, username: 'screen_owner', displayName: 'Владелец экрана' })
      room.cbs.onScreenSharesChanged([share(other.user.id, { name: roomName, hasAudio: true })])
      expect(voice.screenShares.map((s) => s.username), what).toEqual([shown])
    }
    room.cbs.onScreenSharesChanged([share(other.user.id, { name: 'из комнаты', hasAudio: true }), share(stranger, { name: 'Гость' })])
    expect(voice.screenShares.map((s) => s.username)).toEqual(['из комнаты', 'Гость'])
    expect(room.calls.at(-1)).toEqual(['visible', [other.user.id, stranger]])
    await until(() => states.some((s) => s.userId === me.user.id && s.watching === true && s.watchTarget === other.user.id))
    // a list change reports watching without the sound; only a layout change plays it
    expect(played).not.toContain('screen-watch')

    // the first other share is the target in docked; theater receives and targets the focused one only
    voice.focusScreen(stranger)
    expect(voice.screensLayout).toBe('theater')
    expect(room.calls.at(-1)).toEqual(['visible', [stranger]])
    expect(voice.isScreenPaused(other.user.id)).toBe(true)
    expect(voice.isScreenPaused(stranger)).toBe(false)
    expect(stored.get('qox_screens_layout')).toBe('docked')
    voice.focusScreen(other.user.id)
    expect(room.calls.at(-1)).toEqual(['visible', [other.user.id]])
    expect(voice.isScreenPaused(stranger)).toBe(true)

    // the focused share ends: back to docked
    room.cbs.onScreenSharesChanged([share(stranger)])
    expect(voice.screensLayout).toBe('docked')
    expect(voice.focusedUserId).toBeNull()
    room.cbs.onScreenSharesChanged([share(other.user.id, { hasAudio: true })])

    voice.toggleTheater(other.user.id)
    expect(voice.screensLayout).toBe('theater')
    voice.toggleTheater(other.user.id)
    expect(voice.screensLayout).toBe('docked')
    voice.focusScreen('nobody')
    expect(voice.screensLayout).toBe('docked')

    voice.setLayout('collapsed')
    expect(stored.get('qox_screens_layout')).toBe('collapsed')
    expect(room.calls.at(-1)).toEqual(['visible', null])
    expect(voice.isScreenPaused(other.user.id)).toBe(true)
    await until(() => states.some((s) => s.userId === me.user.id && s.watching === false))
    voice.setLayout('docked')
    await until(() => played.includes('screen-watch'))
    voice.setScreensVisible(false)
    expect(room.calls.at(-1)).toEqual(['visible', null])

    for (const [pct, kept] of [[90, 75], [10, 20], [33.4, 33]]) {
      voice.setDockedHeight(pct)
      expect(voice.dockedHeight).toBe(kept)
      expect(stored.get('qox_screens_height')).toBe(String(kept))
    }
    room.cbs.onScreenSharesChanged([])
    await g.timeout(3000).emitWithAck('voice:leave', {})
  })

  it('only members in the channel have a tile: a sharer whose place went (the program died) loses it at once', async () => {
    const { other } = await inVoice()
    const { guest, g } = await guestInVoice()
    voice.setScreensVisible(true)
    // the media room still lists all of them; someone never in the channel has no tile
    room.cbs.onScreenSharesChanged([share(other.user.id), share(guest.user.id, { native: true }), share('nobody-in-the-channel')])
    expect(voice.screenShares.map((s) => s.userId)).toEqual([other.user.id, guest.user.id])
    voice.focusScreen(guest.user.id)
    expect(voice.screensLayout).toBe('theater')
    // the guest's connection goes: the chat server takes them out, the media room has not noticed yet
    g.disconnect()
    await until(() => !voice.membersOf(world.voiceId).some((m) => m.userId === guest.user.id))
    expect(voice.screenShares.map((s) => s.userId)).toEqual([other.user.id])
    expect(voice.screensLayout).toBe('docked')
    expect(room.calls.at(-1)).toEqual(['visible', [other.user.id]])
    room.cbs.onScreenSharesChanged([])
    voice.setScreensVisible(false)
  })

  it('full screen goes through the window; leaving the theater leaves it', async () => {
    const { other } = await inVoice()
    voice.setScreensVisible(true)
    room.cbs.onScreenSharesChanged([share(other.user.id)])
    await voice.setScreenFullscreen(true)
    expect(native.fullscreen).toBe(true)
    expect(voice.screenFullscreen).toBe(true)
    expect(voice.screensLayout).toBe('theater')
    expect(voice.focusedUserId).toBe(other.user.id)
    // the window left full screen by itself
    native.fullscreen = false
    await voice.syncScreenFullscreen()
    expect(voice.screenFullscreen).toBe(false)
    await voice.setScreenFullscreen(true)
    voice.setLayout('docked')
    await until(() => native.fullscreen === false)
    expect(voice.screenFullscreen).toBe(false)
    voice.setScreensVisible(false)
    room.cbs.onScreenSharesChanged([])
  })

  it('screen volumes are stored per sharer and passed to the room', async () => {
    await inVoice()
    voice.setScreenVolumeFor('s1', 1.5)
    voice.setScreenVolumeFor('s2', 3)
    expect(voice.screenVolumeOf('s1')).toBe(1.5)
    expect(voice.screenVolumeOf('s2')).toBe(2)
    expect(voice.screenVolumeOf('s3')).toBe(1)
    voice.setScreenVolumeFor('s1', 1)
    expect(JSON.parse(stored.get('qox_screen_volumes')!)).toEqual({ s2: 2 })
    expect(room.calls.filter((c) => c[0] === 'screen-volume').map((c) => c[1])).toEqual(['s1', 's2', 's1'])
  })

  it('statistics: polled every second while open; the native figures replace the send side', async () => {
    await inVoice()
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    try {
      room.stats = { send: null, recv: [{ identity: 'x', name: 'x', codec: 'VP8' }] }
      await voice.setScreenStatsOpen(true)
      expect(room.calls.filter((c) => c[0] === 'reset-stats').length).toBe(1)
      expect(voice.screenStats).toEqual(room.stats)
      vi.advanceTimersByTime(3000)
      await until(() => room.calls.filter((c) => c[0] === 'stats').length === 4)

      await voice.toggleScreenShare()
      // every figure the native publisher gives reaches the panel: the sent size beside the captured one,
      // the encoder's own rate and the sound
      native.stats = {
        codec: 'vp8', encoder: 'libvpx (vp8enc)', width: 1280, height: 720, fps: 9, sourceWidth: 1920, sourceHeight: 1080,
        sourceFps: 15, requestedFps: 15, surface: 'monitor', degradation: 'maintain-resolution', bitrateKbps: 900,
        targetKbps: 6000, rttMs: 2, packetsLost: 0, nack: 0, pli: 1, audio: { bitrateKbps: 128, channels: 2 },
      }
      vi.advanceTimersByTime(1000)
      await until(() => voice.screenStats?.send !== null)
      expect(voice.screenStats).toEqual({ send: native.stats, recv: room.stats.recv })

      await voice.setScreenStatsOpen(false)
      expect(voice.screenStats).toBeNull()
      const polls = room.calls.filter((c) => c[0] === 'stats').length
      vi.advanceTimersByTime(5000)
      await pause(20)
      expect(room.calls.filter((c) => c[0] === 'stats').length).toBe(polls)

      // collapsing closes the panel and stops the poll
      await voice.setScreenStatsOpen(true)
      voice.setLayout('collapsed')
      expect(voice.screenStatsOpen).toBe(false)
      voice.setLayout('docked')
    } finally {
      vi.useRealTimers()
      await stopIfSharing()
    }
  })

  it('other members: starting to share plays "screen-on"; a watcher plays "screen-watch" once per 30 s', async () => {
    const { o } = await inVoice()
    await voice.toggleScreenShare()
    await pause(120)
    played.length = 0
    o.emit('voice:state', { sharingScreen: true })
    await until(() => played.includes('screen-on'))
    await pause(120)
    played.length = 0
    o.emit('voice:state', { watching: true })
    await until(() => played.includes('screen-watch'))
    o.emit('voice:state', { watching: false })
    o.emit('voice:state', { watching: true })
    await pause(200)
    expect(played.filter((p) => p === 'screen-watch').length).toBe(1)
    o.emit('voice:state', { sharingScreen: false, watching: false })
    await stopIfSharing()
  })

  it('the end of the voice connection resets the screen state but keeps the preferences', async () => {
    const { other } = await inVoice()
    voice.setScreensVisible(true)
    room.cbs.onScreenSharesChanged([share(other.user.id)])
    voice.focusScreen(other.user.id)
    await voice.toggleScreenShare()
    voice.setDockedHeight(40)
    await voice.leave()
    expect(voice.sharingScreen).toBe(false)
    expect(voice.screenShares).toEqual([])
    expect(voice.screensLayout).toBe('docked')
    expect(voice.focusedUserId).toBeNull()
    expect(voice.dockedHeight).toBe(40)
    await until(() => frame.count('screen_stop') === 1)
  })
})
