// @vitest-environment node
// The voice store against the real local chat server (tokens, acknowledgements, voice events); the other
// member is a raw client. The room module is stubbed here: node has no WebRTC (the browser flow covers it).
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { verifyToken } from '../../../chat-server/media-tokens.ts'
import { chatClient, until } from './support/chat'

const room = vi.hoisted(() => ({
  calls: [] as unknown[][],
  cbs: null as any,
  failConnect: null as unknown,
  switchOk: true,
  micDelayMs: 0,
  connectDelayMs: 0,
  // what the media room does once it is open, before connectToRoom returns (the test's stand-in for the media server)
  onOpen: null as null | ((cbs: any) => void),
}))
vi.mock('../../src/lib/livekit/index', () => ({
  setNoiseSuppression: async (v: boolean) => void room.calls.push(['noise', v]),
  setGateSettings: async (g: unknown) => void room.calls.push(['gate', g]),
  setBoostSettings: async (b: unknown) => void room.calls.push(['boost', b]),
  setInputDevice: (id: unknown) => void room.calls.push(['input', id]),
  setOutputDevice: (id: unknown) => void room.calls.push(['output', id]),
  connectToRoom: async (url: string, token: string, cbs: unknown, micOn: boolean) => {
    room.calls.push(['connect', url, token, micOn])
    if (room.connectDelayMs) await new Promise((r) => setTimeout(r, room.connectDelayMs))
    if (room.failConnect) throw room.failConnect
    room.cbs = cbs
    room.onOpen?.(cbs)
  },
  disconnectFromRoom: async () => void room.calls.push(['disconnect']),
  setMicrophone: async (on: boolean) => {
    room.calls.push(['mic', on])
    if (room.micDelayMs) await new Promise((r) => setTimeout(r, room.micDelayMs))
    return on
  },
  setRemoteVolume: (f: number) => void room.calls.push(['master', f]),
  setParticipantVolume: (id: string) => void room.calls.push(['volume', id]),
  setVisibleScreens: (v: unknown) => void room.calls.push(['visible', v]),
  switchAudioInput: async (id: unknown) => (room.calls.push(['switch-input', id]), room.switchOk),
  switchAudioOutput: async (id: unknown) => (room.calls.push(['switch-output', id]), room.switchOk),
  resumeAudio: async () => void room.calls.push(['resume']),
  getVoiceRtt: async () => 17,
  onMicLevel: () => {},
  onMicGain: () => {},
  // the real rule: removed, replaced or closed rooms are final (1, 2, 4, 5, 10, 12, 13)
  isFinalDisconnect: (reason?: number) => reason !== undefined && [1, 2, 4, 5, 10, 12, 13].includes(reason),
  isReplacedDisconnect: (reason?: number) => reason === 2,
}))

// node has no local storage: a plain one stands in, so the stored switches can be checked
const stored = new Map<string, string>()
vi.stubGlobal('localStorage', {
  getItem: (k: string) => stored.get(k) ?? null,
  setItem: (k: string, v: string) => void stored.set(k, String(v)),
  removeItem: (k: string) => void stored.delete(k),
  clear: () => stored.clear(),
})

const media = { url: 'ws://127.0.0.1:7999', apiKey: 'storekey', apiSecret: 'store-test-secret-long-enough' }
let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
let voice: ReturnType<typeof import('../../src/stores/voice').useVoiceStore>
let auth: ReturnType<typeof import('../../src/stores/auth').useAuthStore>
const played: string[] = []
const { rest, register } = chatClient(() => srv.origin)
const others: Socket[] = []

beforeAll(async () => {
  srv = await startChatServer({ media })
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  stored.set('qox_mic_enabled', '0')
  rt = await import('../../src/lib/realtime')
  // sounds are recorded by name instead of played (no audio output in node)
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
  room.failConnect = null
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
const names = (calls: unknown[][]) => calls.map((c) => c[0])

let world: { me: any; other: any; serverId: string; voiceId: string; textId: string; o: Socket }
async function setUp() {
  if (world) return world
  const other = await register('voice_owner')
  const me = await register('voice_me')
  const created = await rest('POST', '/servers', { name: 'Голосовая' }, other.token)
  await rest('POST', '/servers/join', { name: 'Голосовая', key: created.body.joinKey }, me.token)
  const channels = created.body.server.channels
  auth.token = me.token
  auth.user = me.user
  voice.bindListeners()
  rt.socket.connect()
  await until(() => rt.socket.connected)
  const o = await raw(other.token)
  world = {
    me, other, o, serverId: created.body.server.id,
    voiceId: channels.find((c: any) => c.type === 'VOICE').id, textId: channels.find((c: any) => c.type === 'TEXT').id,
  }
  return world
}

describe('voice store against the chat server', () => {
  it('a fresh profile reads the defaults; stored values are taken', () => {
    expect(voice.micEnabled).toBe(false) // stored "0"
    expect(voice.deafened).toBe(false)
    expect(voice.noiseSuppression).toBe(true)
    expect(voice.gateEnabled).toBe(false)
    expect(voice.gateThreshold).toBe(-50)
    expect(voice.boostAuto).toBe(true)
    expect(voice.boostDb).toBe(0)
    expect(voice.volumeOf('anyone')).toBe(1)
    expect(voice.speakLevelOf('anyone')).toBe(55)
    expect(voice.connected).toBe(false)
  })

  it('joins: a token for this user, the room set up in order and published muted with the stored microphone off', async () => {
    const { me, o, voiceId } = await setUp()
    const joined = collect(o, 'voice:joined')
    const states = collect(o, 'voice:state')
    expect(await voice.join(voiceId)).toBe(true)
    expect(voice.activeChannelId).toBe(voiceId)
    expect(voice.connected).toBe(true)
    expect(voice.error).toBeNull()
    // the volume and the microphone's state are settled before the room opens: nothing leaks first
    expect(names(room.calls)).toEqual(['noise', 'gate', 'boost', 'input', 'output', 'master', 'connect', 'visible'])
    expect(room.calls[1][1]).toEqual({ enabled: false, threshold: -50, holdMs: 200 })
    expect(room.calls[2][1]).toEqual({ auto: true, manualDb: 0 })
    expect(room.calls[5]).toEqual(['master', 1])
    const connect = room.calls[6]
    expect(connect[1]).toBe(media.url)
    const claims = await verifyToken(connect[2] as string, media.apiKey, media.apiSecret)
    expect(claims?.identity).toBe(me.user.id)
    expect(claims?.video.room).toBe(voiceId)
    expect(connect[3]).toBe(false)

    await until(() => states.length > 0)
    expect(joined.map((j) => j.userId)).toEqual([me.user.id])
    expect(states[0]).toMatchObject({ channelId: voiceId, userId: me.user.id, micEnabled: false, deafened: false })
    await until(() => voice.membersOf(voiceId)[0]?.micEnabled === false)
    expect(stored.get('qox_mic_enabled')).toBe('0')
    expect(played).toContain('join')

    room.calls = []
    expect(await voice.join(voiceId)).toBe(true)
    expect(room.calls).toEqual([])
  })

  it('follows the other member: arrival, state, speaking, departure, with sounds', async () => {
    const { other, o, voiceId } = await setUp()
    // the player lets one cue of a name through per 90 ms: keep clear of our own join sound
    await new Promise((r) => setTimeout(r, 120))
    played.length = 0
    await o.timeout(3000).emitWithAck('voice:join', { channelId: voiceId })
    await until(() => voice.membersOf(voiceId).length === 2)
    expect(voice.membersOf(voiceId)[1]).toMatchObject({ userId: other.user.id, username: 'voice_owner', micEnabled: true })
    await until(() => played.includes('join'))

    room.cbs.onSpeakersChanged(new Set([other.user.id]), new Map([[other.user.id, 80]]))
    expect(voice.isSpeaking(other.user.id)).toBe(true)
    expect(voice.speakLevelOf(other.user.id)).toBe(80)
    o.emit('voice:state', { micEnabled: false })
    await until(() => voice.membersOf(voiceId)[1].micEnabled === false)
    expect(voice.isSpeaking(other.user.id)).toBe(false)
    // someone the lists do not know counts as having the microphone on
    room.cbs.onSpeakersChanged(new Set(['stranger']), new Map())
    expect(voice.isSpeaking('stranger')).toBe(true)
    expect(voice.speakLevelOf('stranger')).toBe(55)

    // the other client tells its place again, as every client does after the chat server restarted: the
    // member was there all along, no arrival chime (the player would have let a second one through)
    await new Promise((r) => setTimeout(r, 120))
    played.length = 0
    const joinedAgain = new Promise((r) => rt.socket.once('voice:joined', r))
    await o.timeout(3000).emitWithAck('voice:join', { channelId: voiceId })
    await joinedAgain
    // a cue is started behind promises that settle at once: all of them have by the next task
    await new Promise((r) => setTimeout(r))
    expect(voice.membersOf(voiceId).length).toBe(2)
    expect(played).toEqual([])

    played.length = 0
    await o.timeout(3000).emitWithAck('voice:leave', {})
    await until(() => voice.membersOf(voiceId).length === 1)
    await until(() => played.includes('leave'))
    expect(voice.activeChannelId).toBe(voiceId)
  })

  it('volumes are stored, limited and passed to the room', async () => {
    await setUp()
    voice.setVolumeFor('u-loud', 2.5)
    voice.setVolumeFor('u-muted', 0)
    expect(voice.volumeOf('u-loud')).toBe(2)
    expect(voice.volumeOf('u-muted')).toBe(0)
    expect(JSON.parse(stored.get('qox_user_volumes')!)).toEqual({ 'u-loud': 2, 'u-muted': 0 })
    voice.setVolumeFor('u-loud', 1)
    expect(voice.userVolumes).toEqual({ 'u-muted': 0 })
    expect(JSON.parse(stored.get('qox_user_volumes')!)).toEqual({ 'u-muted': 0 })
    expect(room.calls.filter((c) => c[0] === 'volume').length).toBe(3)
  })

  it('deafen and microphone switches in a channel: remote volume, the room\'s answer, storage and the state', async () => {
    const { o, me, voiceId } = await setUp()
    const states = collect(o, 'voice:state')
    await voice.toggleDeafen()
    expect(voice.deafened).toBe(true)
    expect(voice.micEnabled).toBe(false)
    expect(room.calls).toContainEqual(['master', 0])
    expect(stored.get('qox_deafened')).toBe('1')
    await until(() => states.some((s) => s.userId === me.user.id && s.deafened === true))
    // undeafening always brings the microphone back
    await voice.toggleDeafen()
    expect(voice.micEnabled).toBe(true)
    expect(room.calls.at(-1)).toEqual(['mic', true])
    expect(stored.get('qox_mic_enabled')).toBe('1')
    await voice.setMicEnabled(false, { sound: false, persist: false })
    expect(voice.micEnabled).toBe(false)
    expect(stored.get('qox_mic_enabled')).toBe('1')
    await until(() => voice.membersOf(voiceId).find((m) => m.userId === me.user.id)?.micEnabled === false)
  })

  it.each([true, false])('two microphone presses before the room has answered the first (from %s): the second undoes the first', async (from) => {
    const { me, o, voiceId } = await setUp()
    if (voice.activeChannelId !== voiceId) expect(await voice.join(voiceId)).toBe(true)
    await voice.setMicEnabled(from, { sound: false })
    const states = collect(o, 'voice:state')
    room.micDelayMs = 50
    room.calls = []
    try {
      await Promise.all([voice.toggleMic(), voice.toggleMic()])
    } finally {
      room.micDelayMs = 0
    }
    expect(room.calls.filter((c) => c[0] === 'mic')).toEqual([['mic', !from], ['mic', from]])
    expect(voice.micEnabled).toBe(from)
    expect(stored.get('qox_mic_enabled')).toBe(from ? '1' : '0')
    // the others end on the state of the last press
    const mine = () => states.filter((s) => s.userId === me.user.id)
    await until(() => mine().length >= 2 && mine().at(-1).micEnabled === from)
  })

  it('a device switch the room refuses puts the earlier preference back', async () => {
    await setUp()
    room.switchOk = false
    expect(await voice.setInputDevice('mic-2')).toBe(false)
    expect(JSON.parse(stored.get('qox_audio_devices')!).inputId).toBeNull()
    room.switchOk = true
    expect(await voice.setInputDevice('mic-3')).toBe(true)
    expect(JSON.parse(stored.get('qox_audio_devices')!).inputId).toBe('mic-3')
    expect(await voice.setInputDevice(null)).toBe(true)
  })

  it('moving to another channel: the old list loses us, our own departure during the join is ignored', async () => {
    const { me, other, serverId, voiceId } = await setUp()
    const second = (await rest('POST', `/servers/${serverId}/channels`, { name: 'второй', type: 'VOICE' }, other.token)).body.channel.id
    expect(await voice.join(second)).toBe(true)
    expect(voice.activeChannelId).toBe(second)
    expect(names(room.calls)).not.toContain('disconnect')
    await until(() => voice.membersOf(second).some((m) => m.userId === me.user.id))
    expect(voice.membersOf(voiceId).some((m) => m.userId === me.user.id)).toBe(false)

    // two quick joins: one after the other, in call order, the last one wins
    const spare = (await rest('POST', `/servers/${serverId}/channels`, { name: 'запасной', type: 'VOICE' }, other.token)).body.channel.id
    room.calls = []
    const first = voice.join(spare)
    const then = voice.join(voiceId)
    expect(await Promise.all([first, then])).toEqual([true, true])
    const connects = room.calls.filter((c) => c[0] === 'connect')
    expect(connects.length).toBe(2)
    expect(room.calls.findIndex((c) => c === connects[1])).toBeGreaterThan(room.calls.findIndex((c) => c[0] === 'visible'))
    expect(voice.activeChannelId).toBe(voiceId)
    await until(() => voice.membersOf(voiceId).some((m) => m.userId === me.user.id) && voice.membersOf(spare).length === 0)
    expect(voice.membersOf(second).some((m) => m.userId === me.user.id)).toBe(false)
  })

  it('push-to-talk: a key held through a channel switch keeps talking, one let go during the join mutes', async () => {
    const { serverId, voiceId, other } = await setUp()
    const ptt = await import('../../src/lib/ptt-mode')
    const other2 = (await rest('POST', `/servers/${serverId}/channels`, { name: 'третий', type: 'VOICE' }, other.token)).body.channel.id
    // what the push-to-talk key's handlers do
    const key = async (down: boolean) => {
      ptt.setPttHeld(down)
      await voice.setMicEnabled(down, { sound: false, persist: false })
    }
    ptt.setPttMode(true)
    try {
      expect(await voice.join(voiceId)).toBe(true)
      await key(true)
      expect(voice.micEnabled).toBe(true)
      room.calls = []
      expect(await voice.join(other2)).toBe(true)
      expect(room.calls.find((c) => c[0] === 'connect')?.[3]).toBe(true)
      expect(voice.micEnabled).toBe(true)

      // let go while the next room opens: it ends up muted
      room.connectDelayMs = 300
      room.calls = []
      const joining = voice.join(voiceId)
      await until(() => room.calls.some((c) => c[0] === 'connect'))
      await key(false)
      expect(await joining).toBe(true)
      expect(room.calls.filter((c) => c[0] === 'mic').at(-1)).toEqual(['mic', false])
      expect(voice.micEnabled).toBe(false)

      // pressed while it opens: it ends up talking
      room.calls = []
      const again = voice.join(other2)
      await until(() => room.calls.some((c) => c[0] === 'connect'))
      await key(true)
      expect(await again).toBe(true)
      expect(room.calls.filter((c) => c[0] === 'mic').at(-1)).toEqual(['mic', true])
      expect(voice.micEnabled).toBe(true)
      await key(false)
    } finally {
      room.connectDelayMs = 0
      ptt.setPttHeld(false)
      ptt.setPttMode(false)
    }
    // back where the next cases expect us
    expect(await voice.join(voiceId)).toBe(true)
  })

  it('a snapshot merges by channel; channels missing from the answer keep their lists', async () => {
    const { me, serverId, voiceId } = await setUp()
    const ghost = { userId: 'x', username: 'x', micEnabled: true, deafened: false, sharingScreen: false, watching: false }
    voice.byChannel.set('elsewhere', [ghost])
    voice.byChannel.set(voiceId, [ghost])
    await voice.fetchServerVoice(serverId)
    expect(voice.membersOf('elsewhere').length).toBe(1)
    expect(voice.membersOf(voiceId).map((m) => m.userId)).toEqual([me.user.id]) // in the answer: replaced
    expect([...voice.byChannel.values()].flat().filter((m) => m.userId === me.user.id).length).toBe(1)
    // a refused snapshot leaves the lists as they were
    const before = new Map(voice.byChannel)
    await voice.fetchServerVoice('no-such-server')
    expect(voice.byChannel).toEqual(before)
  })

  // The snapshot's answer is held back on its way (the real answer, delivered late, as after a chat
  // server restart when every client joins again at once): events that came meanwhile are not lost.
  it('a snapshot that answers after later voice events: the lists keep what the events said', async () => {
    const { o, other, serverId, voiceId } = await setUp()
    if (voice.activeChannelId !== voiceId) expect(await voice.join(voiceId)).toBe(true)
    await o.timeout(3000).emitWithAck('voice:leave', {})
    await until(() => !voice.membersOf(voiceId).some((m) => m.userId === other.user.id))
    const realFetch = globalThis.fetch
    // each snapshot request: its answer taken from the server, then held until released
    let hold = { answered: () => {}, held: Promise.resolve() }
    const holdNext = () => {
      let answered!: () => void
      let release!: () => void
      const taken = new Promise<void>((r) => (answered = r))
      hold = { answered, held: new Promise<void>((r) => (release = r)) }
      return { taken, release }
    }
    vi.stubGlobal('fetch', async (...args: Parameters<typeof fetch>) => {
      const res = await realFetch(...args)
      if (String(args[0]).endsWith(`/servers/${serverId}/voice`)) {
        const h = hold
        h.answered()
        await h.held
      }
      return res
    })
    try {
      // taken without the other member; the other joins and mutes before it arrives
      let gate = holdNext()
      const snapshot = voice.fetchServerVoice(serverId)
      await gate.taken
      await o.timeout(3000).emitWithAck('voice:join', { channelId: voiceId })
      await until(() => voice.membersOf(voiceId).some((m) => m.userId === other.user.id))
      o.emit('voice:state', { micEnabled: false })
      await until(() => voice.membersOf(voiceId).find((m) => m.userId === other.user.id)?.micEnabled === false)
      gate.release()
      await snapshot
      expect(voice.membersOf(voiceId).find((m) => m.userId === other.user.id)).toMatchObject({ micEnabled: false })

      // and the other way: taken with the member, who leaves before it arrives
      gate = holdNext()
      const second = voice.fetchServerVoice(serverId)
      await gate.taken
      await o.timeout(3000).emitWithAck('voice:leave', {})
      await until(() => !voice.membersOf(voiceId).some((m) => m.userId === other.user.id))
      gate.release()
      await second
      expect(voice.membersOf(voiceId).some((m) => m.userId === other.user.id)).toBe(false)
    } finally {
      vi.stubGlobal('fetch', realFetch)
    }
  })

  it('a reconnection joins again and re-sends the state', async () => {
    const { o, me, voiceId } = await setUp()
    expect(await voice.join(voiceId)).toBe(true)
    const left = collect(o, 'voice:left')
    const joined = collect(o, 'voice:joined')
    rt.socket.disconnect()
    await until(() => left.some((l) => l.userId === me.user.id))
    rt.socket.connect()
    await until(() => joined.some((j) => j.userId === me.user.id && j.channelId === voiceId))
    expect(voice.activeChannelId).toBe(voiceId)
  })

  it('a failed join leaves the earlier channel too; errors are worded', async () => {
    const { o, me, textId, voiceId } = await setUp()
    const left = collect(o, 'voice:left')
    expect(await voice.join(textId)).toBe(false)
    expect(voice.error).toBe('Голосовой канал не найден')
    expect(voice.activeChannelId).toBeNull()
    expect(voice.connecting).toBe(false)
    expect(names(room.calls)).toContain('disconnect')
    await until(() => left.some((l) => l.userId === me.user.id && l.channelId === voiceId))

    room.failConnect = Object.assign(new Error('denied'), { name: 'VoiceError', kind: 'mic-denied' })
    expect(await voice.join(voiceId)).toBe(false)
    expect(voice.error).toMatch(/^Нет доступа к микрофону — разрешите его в настройках браузера/)
    expect(voice.activeChannelId).toBeNull()
  })

  it('leave tells the server and closes the room; the server taking us out ends the session quietly', async () => {
    const { o, me, other, serverId, voiceId } = await setUp()
    expect(await voice.join(voiceId)).toBe(true)
    const left = collect(o, 'voice:left')
    room.calls = []
    await voice.leave()
    expect(voice.activeChannelId).toBeNull()
    expect(voice.pingMs).toBeNull()
    expect(names(room.calls)).toContain('disconnect')
    await until(() => left.some((l) => l.userId === me.user.id))

    const third = (await rest('POST', `/servers/${serverId}/channels`, { name: 'третий', type: 'VOICE' }, other.token)).body.channel.id
    expect(await voice.join(third)).toBe(true)
    played.length = 0
    room.calls = []
    await rest('DELETE', `/channels/${third}`, undefined, other.token)
    await until(() => voice.activeChannelId === null)
    expect(names(room.calls)).toContain('disconnect')
    expect(played).not.toContain('leave')
  })

  // The media room of the join in progress is ended by the media server (faked: node has no WebRTC)
  // before or while the chat server answers: another tab of the same account took the place.
  it.each(['before the join is sent', 'while the chat server answers'])('a room taken by another tab during the join (%s, the media room faked): the join fails and says why', async (when) => {
    const { o, me, voiceId } = await setUp()
    await voice.leave()
    const joined = collect(o, 'voice:joined')
    if (when === 'before the join is sent') room.onOpen = (cbs) => cbs.onDisconnected(2 /* DUPLICATE_IDENTITY */)
    else {
      // the chat server's answer comes back after the room ended (its event reaches us before the answer)
      rt.socket.once('voice:joined', () => room.cbs.onDisconnected(2))
    }
    try {
      expect(await voice.join(voiceId)).toBe(false)
    } finally {
      room.onOpen = null
    }
    expect(voice.activeChannelId).toBeNull()
    expect(voice.connected).toBe(false)
    expect(voice.error).toBe('Вы вошли в этот голосовой канал в другой вкладке или на другом устройстве — здесь звонок завершён')
    expect(names(room.calls)).toContain('disconnect')
    if (when === 'before the join is sent') expect(joined.filter((j) => j.userId === me.user.id)).toEqual([])
    // the next join is a join as any other
    expect(await voice.join(voiceId)).toBe(true)
    expect(voice.error).toBeNull()
  })

  it('a room that drops on its way in (the media room faked): in the channel, and getting back into the room', async () => {
    const { voiceId } = await setUp()
    await voice.leave()
    room.onOpen = (cbs) => cbs.onDisconnected(undefined)
    try {
      expect(await voice.join(voiceId)).toBe(true)
    } finally {
      room.onOpen = null
    }
    expect(voice.activeChannelId).toBe(voiceId)
    expect(voice.reconnecting).toBe(true)
    room.calls = []
    await until(() => voice.reconnecting === false)
    expect(names(room.calls)).toContain('connect')
  })

  it('a lost media room is shown and joined again with a new token; a final end or a lost channel ends the session', async () => {
    const { o, me, other, serverId, voiceId } = await setUp()
    await voice.leave()
    room.calls = []
    expect(await voice.join(voiceId)).toBe(true)
    // room tokens are short-lived: each join and each rejoin asks for its own
    const used = [room.calls.find((c) => c[0] === 'connect')![2] as string]
    const left = collect(o, 'voice:left')
    // the media server went away (no reason, or one that allows coming back)
    for (const reason of [undefined, 3 /* SERVER_SHUTDOWN */, 9 /* SIGNAL_CLOSE */]) {
      room.calls = []
      await until(() => voice.pingMs !== null)
      room.cbs.onDisconnected(reason)
      expect(voice.reconnecting).toBe(true)
      expect(voice.pingMs).toBeNull()
      expect(voice.activeChannelId).toBe(voiceId)
      await until(() => voice.reconnecting === false)
      const connect = room.calls.find((c) => c[0] === 'connect')!
      expect((await verifyToken(connect[2] as string, media.apiKey, media.apiSecret))?.video.room).toBe(voiceId)
      expect(used).not.toContain(connect[2])
      used.push(connect[2] as string)
      expect(voice.activeChannelId).toBe(voiceId)
    }
    // while the server is still away the attempts go on until one gets through
    room.calls = []
    room.failConnect = Object.assign(new Error('down'), { name: 'VoiceError', kind: 'server-unreachable' })
    room.cbs.onDisconnected(undefined)
    await until(() => room.calls.filter((c) => c[0] === 'connect').length >= 2)
    expect(voice.reconnecting).toBe(true)
    room.failConnect = null
    await until(() => voice.reconnecting === false)
    expect(voice.activeChannelId).toBe(voiceId)
    expect(left.some((l) => l.userId === me.user.id)).toBe(false)

    // removed by the media server: over, and the chat server hears of it
    room.cbs.onDisconnected(4 /* PARTICIPANT_REMOVED */)
    await until(() => voice.activeChannelId === null)
    await until(() => left.some((l) => l.userId === me.user.id))
    expect(voice.reconnecting).toBe(false)
    expect(voice.error).toBeNull()

    // the same person joined the room from another tab or device: over here, and said why
    expect(await voice.join(voiceId)).toBe(true)
    room.cbs.onDisconnected(2 /* DUPLICATE_IDENTITY */)
    await until(() => voice.activeChannelId === null)
    expect(voice.reconnecting).toBe(false)
    expect(voice.error).toBe('Вы вошли в этот голосовой канал в другой вкладке или на другом устройстве — здесь звонок завершён')

    // the channel went away while the room was lost: no more attempts, the reason is shown
    const fourth = (await rest('POST', `/servers/${serverId}/channels`, { name: 'четвёртый', type: 'VOICE' }, other.token)).body.channel.id
    expect(await voice.join(fourth)).toBe(true)
    room.failConnect = Object.assign(new Error('down'), { name: 'VoiceError', kind: 'server-unreachable' })
    room.cbs.onDisconnected(undefined)
    await rest('DELETE', `/channels/${fourth}`, undefined, other.token)
    await until(() => voice.activeChannelId === null)
    room.calls = []
    await new Promise((r) => setTimeout(r, 1200))
    expect(names(room.calls)).not.toContain('connect')
  })

  it('a leave during the attempts to get back stops them', async () => {
    const { voiceId } = await setUp()
    expect(await voice.join(voiceId)).toBe(true)
    room.failConnect = Object.assign(new Error('down'), { name: 'VoiceError', kind: 'server-unreachable' })
    room.cbs.onDisconnected(undefined)
    await voice.leave()
    expect(voice.activeChannelId).toBeNull()
    expect(voice.reconnecting).toBe(false)
    room.calls = []
    await new Promise((r) => setTimeout(r, 1200))
    expect(names(room.calls)).not.toContain('connect')
  })

  it('a microphone change the room could not apply is shown; the session goes on', async () => {
    const { voiceId } = await setUp()
    expect(await voice.join(voiceId)).toBe(true)
    room.cbs.onMicProblem(Object.assign(new Error('busy'), { name: 'VoiceError', kind: 'unknown' }))
    expect(voice.error).toBe('Настройки микрофона не применились — микрофон работает как прежде')
    expect(voice.activeChannelId).toBe(voiceId)
  })

  it('reset at sign-out ends the session and empties the lists', async () => {
    const { voiceId } = await setUp()
    expect(await voice.join(voiceId)).toBe(true)
    await voice.reset()
    expect(voice.activeChannelId).toBeNull()
    expect(voice.byChannel.size).toBe(0)
    expect(voice.error).toBeNull()
  })
})
