import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { ApiError, apiFetch } from '../lib/api'
import { desktopOs, isDesktop, type DesktopOs } from '../lib/desktop'
import { audioDevicePrefs, saveAudioDevicePrefs } from '../lib/devices'
import { loadVoiceModule, voiceModuleIfLoaded, type VoiceModule } from '../lib/livekit/load'
import type { RoomCallbacks } from '../lib/livekit'
import { isPttHeld, isPttMode } from '../lib/ptt-mode'
import { ackRequest, socket } from '../lib/realtime'
import { snapshotGate } from '../lib/snapshot-gate'
import { playSound, preloadSounds, setSoundOutputDevice } from '../lib/sounds'
import { readBool, readNumber, readString, writeBool, writeString } from '../lib/storage'
import { isTouch } from '../lib/viewport'
import { userVolumes as userVolumeMap } from '../lib/volumes'
import { useAuthStore } from './auth'
import { useUsersStore } from './users'
import { screenMembers } from './voice-screen'

export { storedScreenVolume, userVolumeOf, volumeStore } from '../lib/volumes'

export type { ScreenShareEntry, VoiceMemberState, VoiceToken } from './voice-types'
import type { ScreenShareEntry, VoiceMemberState, VoiceToken } from './voice-types'

export const GATE_MIN_DB = -70
export const GATE_MAX_DB = -20
export const BOOST_MIN_DB = -10
export const BOOST_MAX_DB = 30
export const GATE_HOLD_MS = 200
export const RTT_POLL_MS = 5000
/** Waits between attempts to get back into a media room that was lost (the last one repeats). */
export const REJOIN_DELAYS_MS = [500, 1000, 2000, 4000, 8000]

export const KEYS = {
  micEnabled: 'qox_mic_enabled',
  deafened: 'qox_deafened',
  noiseSuppression: 'qox_noise_suppression',
  gate: 'qox_mic_gate',
  gateDb: 'qox_mic_gate_db',
  boostAuto: 'qox_mic_boost_auto',
  boostDb: 'qox_mic_boost_db',
} as const

const VOICE_SOUNDS = ['join', 'leave', 'mic-on', 'mic-off', 'deafen-on', 'deafen-off', 'screen-on', 'screen-watch']

export function clampGateDb(x: unknown): number {
  return typeof x === 'number' && Number.isFinite(x) ? Math.min(GATE_MAX_DB, Math.max(GATE_MIN_DB, Math.round(x))) : -50
}

export function clampBoostDb(x: unknown): number {
  return typeof x === 'number' && Number.isFinite(x) ? Math.min(BOOST_MAX_DB, Math.max(BOOST_MIN_DB, Math.round(x))) : 0
}

const MIC_DENIED_DESKTOP =
  'Нет доступа к микрофону — разрешите его приложениям в Windows (Параметры → Конфиденциальность и защита → Микрофон), затем в настройках Qox нажмите «Запросить снова»'
const MIC_DENIED_DESKTOP_LINUX =
  'Нет доступа к микрофону — проверьте, что микрофон подключён, не выключен в настройках звука системы (PulseAudio или PipeWire) и не занят другой программой, затем в настройках Qox нажмите «Запросить снова»'
const REPLACED_ELSEWHERE = 'Вы вошли в этот голосовой канал в другой вкладке или на другом устройстве — здесь звонок завершён'
const MIC_CHANGE_FAILED = 'Настройки микрофона не применились — микрофон работает как прежде'
const NOBODY_HEARD = 'Собеседников не слышно: их голоса приходят, но не воспроизводятся — выйдите из канала и войдите снова'

export { desktopOs, type DesktopOs }
const MIC_DENIED_BROWSER =
  'Нет доступа к микрофону — разрешите его в настройках браузера (значок замка слева от адресной строки), затем в настройках Qox нажмите «Запросить снова»'

export function voiceErrorText(e: unknown, desktop = isDesktop, os: DesktopOs = desktopOs()): string {
  if (e instanceof ApiError) return e.message
  switch ((e as { kind?: unknown } | null)?.kind) {
    case 'mic-denied':
      if (!desktop) return MIC_DENIED_BROWSER
      return os === 'windows' ? MIC_DENIED_DESKTOP : MIC_DENIED_DESKTOP_LINUX
    case 'mic-missing':
      return 'Микрофон не найден'
    case 'server-unreachable':
      return 'Сервер голоса недоступен'
    case 'timeout':
      return 'Не удалось установить соединение: медиа-порт недоступен'
    case 'rejected':
      return 'Сервер голоса отклонил доступ'
    case 'screen-unsupported':
      return 'Показ экрана здесь не поддерживается'
    default:
      return 'Не удалось подключиться к голосу'
  }
}

/** Gate threshold from storage: absent or not a number gives -50. */
export function storedGateDb(): number {
  const raw = readString(KEYS.gateDb)
  return clampGateDb(raw === null || raw.trim() === '' ? NaN : Number(raw))
}

export function storedBoostDb(): number {
  return clampBoostDb(readNumber(KEYS.boostDb, 0))
}


const present = (v: unknown) => v !== null && v !== undefined && v !== false && v !== 0 && v !== ''
const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v)

function memberFrom(p: Record<string, unknown>, earlier: VoiceMemberState | undefined): VoiceMemberState {
  return {
    ...(earlier ?? {}),
    userId: p.userId as string,
    username: typeof p.username === 'string' ? p.username : earlier?.username ?? '',
    micEnabled: p.micEnabled !== false,
    deafened: p.deafened === true,
    sharingScreen: p.sharingScreen === true,
    watching: p.watching === true,
    joinedAt: p.joinedAt ?? earlier?.joinedAt,
  }
}

function validList(v: unknown): VoiceMemberState[] | null {
  if (!Array.isArray(v)) return null
  return v.filter((m): m is VoiceMemberState => isRecord(m) && typeof m.userId === 'string' && m.userId !== '')
}

let listenersBound = false

export const useVoiceStore = defineStore('voice', () => {
  const auth = useAuthStore()
  const users = useUsersStore()

  const byChannel = ref(new Map<string, VoiceMemberState[]>())
  const activeChannelId = ref<string | null>(null)
  const connecting = ref(false)
  const connected = computed(() => activeChannelId.value !== null && !connecting.value)
  const error = ref<string | null>(null)
  const micEnabled = ref(readBool(KEYS.micEnabled, true))
  const deafened = ref(readBool(KEYS.deafened, false))
  const pingMs = ref<number | null>(null)
  const noiseSuppression = ref(readString(KEYS.noiseSuppression) === null ? !isTouch.value : readString(KEYS.noiseSuppression) !== '0')
  const gateEnabled = ref(readBool(KEYS.gate, false))
  const gateThreshold = ref(storedGateDb())
  const boostAuto = ref(readBool(KEYS.boostAuto, true))
  const boostDb = ref(storedBoostDb())
  const micLevel = ref(-100)
  const micOpen = ref(false)
  const micGain = ref(0)
  const userVolumes = ref<Record<string, number>>(userVolumeMap.all())
  const reconnecting = ref(false)
  const audioBlocked = ref(false)
  // screen sharing fills these in
  const sharingScreen = ref(false)
  const screenShares = ref<ScreenShareEntry[]>([])

  const speakingIds = shallowRef(new Set<string>())
  const speakLevels = shallowRef(new Map<string, number>())
  let joiningChannelId: string | null = null
  let lastServerId: string | null = null
  let tail: Promise<unknown> = Promise.resolve()
  let rttTimer: ReturnType<typeof setInterval> | null = null
  // the reason the room of the join in progress ended with, while that join still runs
  let lostDuringJoin: { reason: number | undefined } | null = null
  let rejoinTimer: ReturnType<typeof setTimeout> | null = null

  // ---- reading ----
  function membersOf(channelId: string): VoiceMemberState[] {
    return byChannel.value.get(channelId) ?? []
  }
  function isSpeaking(userId: string): boolean {
    if (!speakingIds.value.has(userId)) return false
    for (const list of byChannel.value.values()) {
      const m = list.find((x) => x.userId === userId)
      if (m) return m.micEnabled === true
    }
    return true
  }
  function speakLevelOf(userId: string): number {
    return speakLevels.value.get(userId) ?? 55
  }
  function volumeOf(userId: string): number {
    return userVolumes.value[userId] ?? 1
  }

  // ---- helpers ----
  function queueVoiceTask<T>(task: () => Promise<T>): Promise<T> {
    const run = tail.then(task)
    tail = run.catch(() => {})
    return run
  }

  async function voiceRequest<T = unknown>(event: string, payload: unknown): Promise<T | null> {
    try {
      return await ackRequest<T>(event, payload, (text) => (error.value = text))
    } catch {
      error.value = 'Сервер не ответил'
      return null
    }
  }

  const gateSettings = () => ({ enabled: gateEnabled.value, threshold: gateThreshold.value, holdMs: GATE_HOLD_MS })
  const boostSettings = () => ({ auto: boostAuto.value, manualDb: boostDb.value })
  function writeMicKeys() {
    writeBool(KEYS.micEnabled, micEnabled.value)
    writeBool(KEYS.deafened, deafened.value)
  }

  function setList(channelId: string, list: VoiceMemberState[]) {
    const next = new Map(byChannel.value)
    if (list.length) next.set(channelId, list)
    else next.delete(channelId)
    byChannel.value = next
  }

  function sendVoiceState() {
    if (!activeChannelId.value) return
    const watchReport = screen.hooks.watchReport()
    socket.emit('voice:state', {
      micEnabled: micEnabled.value,
      deafened: deafened.value,
      sharingScreen: sharingScreen.value,
      watching: watchReport.watching,
      watchTarget: watchReport.target,
    })
  }

  // ---- screen sharing (its own file) ----
  const screen = screenMembers({
    activeChannelId, error, reconnecting, sharingScreen, screenShares, deafened, membersOf, sendVoiceState,
    myId: () => auth.user?.id,
    displayNameOf: (id) => users.get(id)?.displayName || null,
    token: () => auth.token,
    joining: () => joiningChannelId !== null,
    errorText: (e) => voiceErrorText(e),
    desktop: isDesktop,
  })

  function stopRejoin() {
    if (rejoinTimer !== null) clearTimeout(rejoinTimer)
    rejoinTimer = null
  }

  function clearSession() {
    stopRejoin()
    activeChannelId.value = null
    speakingIds.value = new Set()
    speakLevels.value = new Map()
    reconnecting.value = false
    audioBlocked.value = false
    screen.hooks.endOfVoice()
  }

  function startRttPoll() {
    stopRttPoll()
    const tick = () => {
      const m = voiceModuleIfLoaded()
      if (!activeChannelId.value || !m || reconnecting.value) return
      m.getVoiceRtt().then(
        (v) => (pingMs.value = reconnecting.value ? null : v),
        () => {},
      )
    }
    tick()
    rttTimer = setInterval(tick, RTT_POLL_MS)
  }
  function stopRttPoll() {
    if (rttTimer !== null) clearInterval(rttTimer)
    rttTimer = null
    pingMs.value = null
  }

  async function abortJoin() {
    const m = voiceModuleIfLoaded()
    if (m) await m.disconnectFromRoom()
    socket.emit('voice:leave', {})
    stopRttPoll()
    clearSession()
  }

  async function endVoiceSession(report = true) {
    if (report && activeChannelId.value) socket.emit('voice:lost', {})
    const m = voiceModuleIfLoaded()
    if (m) await m.disconnectFromRoom()
    clearSession()
    stopRttPoll()
  }

  function onActiveDeviceChanged(kind: string, deviceId: string) {
    const prefs = audioDevicePrefs()
    const input = kind === 'audioinput'
    const preferred = input ? prefs.inputId : prefs.outputId
    if (preferred && preferred !== deviceId) {
      console.warn('[voice] выбранное устройство (' + kind + ') исчезло, возвращаемся к системному')
      saveAudioDevicePrefs(input ? { ...prefs, inputId: null } : { ...prefs, outputId: null })
    }
  }

  // the microphone is opened live only when the state says so; on push-to-talk, while the key is held
  const micShouldBeOn = () => !deafened.value && (isPttMode() ? isPttHeld() : micEnabled.value)

  function roomCallbacks(): RoomCallbacks {
    return {
      onSpeakersChanged: (ids, levels) => {
        speakingIds.value = ids
        speakLevels.value = levels
      },
      onDisconnected: (reason) => onRoomLost(reason),
      onAudioBlocked: (flag) => (audioBlocked.value = flag),
      onReconnecting: (flag) => {
        reconnecting.value = flag
        // a round trip measured before the break says nothing now
        if (flag) pingMs.value = null
      },
      ...screen.hooks.roomCallbacks,
      onActiveDeviceChanged,
      onMicProblem: (e) => {
        console.warn('[voice] микрофон остался прежним:', e)
        error.value = MIC_CHANGE_FAILED
      },
      onInputMoved: (gone, now) => {
        error.value = gone ? `Микрофон «${gone}» отключён — теперь вас слышно через «${now}»` : `Системный микрофон сменился — теперь вас слышно через «${now}»`
      },
      onNobodyHeard: (unheard) => {
        if (unheard) error.value = NOBODY_HEARD
        else if (error.value === NOBODY_HEARD) error.value = null
      },
    }
  }

  // The media room ended by itself. Removed, replaced or closed: the session is over. Lost (the media
  // server went away, the network broke): stay in the channel, show it, and get back in.
  function onRoomLost(reason: number | undefined) {
    const m = voiceModuleIfLoaded()
    const channelId = activeChannelId.value
    // the room of a join in progress: that join ends it (or gets back in) when it has its answer
    if (joiningChannelId !== null) {
      lostDuringJoin = { reason }
      return
    }
    if (!channelId || !m || m.isFinalDisconnect(reason)) {
      // the same person took the place from another tab or device: this one says why it ended
      if (channelId && m?.isReplacedDisconnect(reason)) error.value = REPLACED_ELSEWHERE
      return void endVoiceSession(true)
    }
    console.warn('[voice] связь с сервером голоса потеряна, входим снова')
    reconnecting.value = true
    pingMs.value = null
    scheduleRejoin(channelId, 0)
  }

  function scheduleRejoin(channelId: string, attempt: number) {
    stopRejoin()
    const wait = REJOIN_DELAYS_MS[Math.min(attempt, REJOIN_DELAYS_MS.length - 1)]
    rejoinTimer = setTimeout(() => {
      rejoinTimer = null
      void queueVoiceTask(() => rejoin(channelId, attempt))
    }, wait)
  }

  async function rejoin(channelId: string, attempt: number): Promise<void> {
    // left, moved or signed out meanwhile
    if (activeChannelId.value !== channelId) return
    const m = voiceModuleIfLoaded()
    if (!m) return
    try {
      const t = await apiFetch<VoiceToken>('/voice/token', { method: 'POST', body: { channelId }, token: auth.token })
      if (!t || typeof t.token !== 'string' || typeof t.url !== 'string') throw new ApiError('Сервер вернул нечитаемый ответ', 200)
      if (activeChannelId.value !== channelId) return
      m.setRemoteVolume(deafened.value ? 0 : 1)
      await m.connectToRoom(t.url, t.token, roomCallbacks(), micShouldBeOn())
      if (activeChannelId.value !== channelId) {
        await m.disconnectFromRoom()
        return
      }
      reconnecting.value = false
      micEnabled.value = micShouldBeOn()
      sendVoiceState()
      startRttPoll()
      screen.hooks.afterJoin()
      console.info('[voice] снова в голосовом канале')
    } catch (e) {
      if (activeChannelId.value !== channelId) return
      // the channel is no longer ours to enter: end the session and say why
      if (e instanceof ApiError && (e.status === 401 || e.status === 403 || e.status === 404)) {
        await endVoiceSession(true)
        error.value = voiceErrorText(e)
        return
      }
      console.warn('[voice] повторный вход не удался, пробуем ещё:', e)
      scheduleRejoin(channelId, attempt + 1)
    }
  }

  // The room of the join in progress ended for good (taken by another tab or device, removed): the join
  // is given up, and says why.
  async function endedForGood(m: VoiceModule): Promise<boolean> {
    const lost = lostDuringJoin
    if (!lost || !m.isFinalDisconnect(lost.reason)) return false
    await abortJoin()
    error.value = m.isReplacedDisconnect(lost.reason) ? REPLACED_ELSEWHERE : voiceErrorText(null)
    console.warn('[voice] комната закрылась, пока шёл вход; причина:', lost.reason)
    return true
  }

  // ---- join and leave ----
  async function join(channelId: string): Promise<boolean> {
    if (activeChannelId.value === channelId) return true
    return queueVoiceTask(async () => {
      if (activeChannelId.value === channelId) return true
      connecting.value = true
      preloadSounds(VOICE_SOUNDS)
      joiningChannelId = channelId
      error.value = null
      await screen.hooks.beforeJoin()
      try {
        const t = await apiFetch<VoiceToken>('/voice/token', { method: 'POST', body: { channelId }, token: auth.token })
        if (!t || typeof t.token !== 'string' || typeof t.url !== 'string') throw new ApiError('Сервер вернул нечитаемый ответ', 200)
        const m = await loadVoiceModule()
        await m.setNoiseSuppression(noiseSuppression.value)
        await m.setGateSettings(gateSettings())
        await m.setBoostSettings(boostSettings())
        const prefs = audioDevicePrefs()
        m.setInputDevice(prefs.inputId)
        m.setOutputDevice(prefs.outputId)
        // muted, deafened or on push-to-talk with the key up: published muted, and nothing is heard
        // before the state says so; a key held through a channel switch keeps talking
        if (isPttMode()) micEnabled.value = isPttHeld()
        if (deafened.value) micEnabled.value = false
        m.setRemoteVolume(deafened.value ? 0 : 1)
        lostDuringJoin = null
        await m.connectToRoom(t.url, t.token, roomCallbacks(), micEnabled.value)
        // the push-to-talk key may have gone down or up while the room was opening
        if (isPttMode()) micEnabled.value = await m.setMicrophone(micShouldBeOn())
        if (await endedForGood(m)) return false
        const data = await voiceRequest('voice:join', { channelId })
        if (!present(data)) {
          await abortJoin()
          return false
        }
        // another tab of the same account may have taken the room while the server answered
        if (await endedForGood(m)) return false
        activeChannelId.value = channelId
        sharingScreen.value = false
        sendVoiceState()
        startRttPoll()
        screen.hooks.afterJoin()
        void playSound('join')
        if (lostDuringJoin) {
          // the room dropped on its way in: in the channel, getting back into the room
          console.warn('[voice] связь с сервером голоса потеряна при входе, входим снова')
          reconnecting.value = true
          pingMs.value = null
          scheduleRejoin(channelId, 0)
        }
        return true
      } catch (e) {
        const replaced = lostDuringJoin !== null && voiceModuleIfLoaded()?.isReplacedDisconnect(lostDuringJoin.reason)
        await abortJoin()
        error.value = replaced ? REPLACED_ELSEWHERE : voiceErrorText(e)
        console.error('[voice] вход в канал не удался:', e)
        return false
      } finally {
        connecting.value = false
        joiningChannelId = null
        lostDuringJoin = null
      }
    })
  }

  async function leave(): Promise<void> {
    if (!activeChannelId.value) return
    await queueVoiceTask(async () => {
      if (!activeChannelId.value) return
      void playSound('leave')
      await voiceRequest('voice:leave', {})
      await endVoiceSession(false)
    })
  }

  // ---- realtime ----
  // The list changes of the voice events: applied again over a snapshot that was on its way meanwhile.
  const gate = snapshotGate()
  const listChange = (apply: () => void) => gate.event(apply)

  function applyJoined(p: Record<string, unknown> & { channelId: string; userId: string }) {
    const earlier = membersOf(p.channelId).find((m) => m.userId === p.userId)
    const next = new Map<string, VoiceMemberState[]>()
    for (const [id, list] of byChannel.value) {
      const kept = id === p.channelId ? list : list.filter((m) => m.userId !== p.userId)
      if (kept.length) next.set(id, kept)
    }
    const rec = memberFrom(p, earlier)
    const list = next.get(p.channelId) ?? []
    next.set(p.channelId, earlier ? list.map((m) => (m.userId === rec.userId ? rec : m)) : [...list, rec])
    byChannel.value = next
  }

  function applyState(channelId: string, userId: string, fields: Record<string, unknown>) {
    const list = membersOf(channelId)
    if (!list.some((m) => m.userId === userId)) return
    setList(channelId, list.map((m) => (m.userId === userId ? { ...m, ...fields, userId } : m)))
  }

  function applyLeft(channelId: string, userId: string) {
    const list = membersOf(channelId)
    if (list.some((m) => m.userId === userId)) setList(channelId, list.filter((m) => m.userId !== userId))
  }

  async function fetchServerVoice(serverId: string): Promise<void> {
    lastServerId = serverId
    try {
      await gate.answer(() => apiFetch<{ voice?: unknown }>(`/servers/${encodeURIComponent(serverId)}/voice`, { token: auth.token }), (r) => {
        if (!isRecord(r?.voice)) return false
        const next = new Map(byChannel.value)
        for (const [channelId, raw] of Object.entries(r.voice)) {
          const list = validList(raw)
          if (list) next.set(channelId, list.map((m) => ({ ...m })))
        }
        byChannel.value = next
        return true
      })
    } catch (e) {
      console.warn('[voice] снимок не получен:', e instanceof ApiError ? e.message : e)
    }
  }

  function bindListeners() {
    if (listenersBound) return
    listenersBound = true
    screen.hooks.bindScreenListeners()
    socket.on('voice:joined', (p: unknown) => {
      if (!isRecord(p) || typeof p.channelId !== 'string' || typeof p.userId !== 'string') return
      const me = auth.user?.id
      // a member already listed there has not arrived: their client tells its place again (every client
      // does after the chat server restarted), and the chime would ring for each member of the call
      const listed = membersOf(p.channelId).some((m) => m.userId === p.userId)
      if (p.channelId === activeChannelId.value && p.userId !== me && !deafened.value && !listed) void playSound('join')
      const joined = p as Record<string, unknown> & { channelId: string; userId: string }
      listChange(() => applyJoined(joined))
    })
    socket.on('voice:state', (p: unknown) => {
      if (!isRecord(p) || typeof p.channelId !== 'string' || typeof p.userId !== 'string') return
      const { channelId, userId, ...fields } = p
      const before = membersOf(channelId).find((m) => m.userId === userId)
      listChange(() => applyState(channelId, userId, fields))
      const after = membersOf(channelId).find((m) => m.userId === userId)
      if (before && after) screen.hooks.playScreenSounds(channelId, userId, before, after)
    })
    socket.on('voice:left', (p: unknown) => {
      if (!isRecord(p) || typeof p.channelId !== 'string' || typeof p.userId !== 'string') return
      const { channelId, userId } = p
      listChange(() => applyLeft(channelId, userId))
      if (p.userId !== auth.user?.id) {
        if (p.channelId === activeChannelId.value && !deafened.value) void playSound('leave')
      } else if (joiningChannelId === null && p.channelId === activeChannelId.value) {
        // the server took us out
        void endVoiceSession(false)
      }
    })
    socket.on('presence:ready', async () => {
      const channelId = activeChannelId.value
      if (channelId) {
        await voiceRequest('voice:join', { channelId })
        sendVoiceState()
      }
      if (lastServerId) await fetchServerVoice(lastServerId)
    })
  }

  // ---- switches ----
  async function setMicEnabled(on: boolean, options: { sound?: boolean; persist?: boolean } = {}): Promise<void> {
    const sound = options.sound !== false
    const persist = options.persist !== false
    const m = voiceModuleIfLoaded()
    if (!activeChannelId.value || !m) {
      micEnabled.value = on
      if (on) deafened.value = false
      if (persist) writeMicKeys()
      if (sound) void playSound(on ? 'mic-on' : 'mic-off')
      return
    }
    if (deafened.value && on) {
      deafened.value = false
      m.setRemoteVolume(1)
    }
    // the switch follows the press at once: a second press before the room answers undoes this one
    micEnabled.value = on
    micEnabled.value = await m.setMicrophone(on)
    if (sound) void playSound(micEnabled.value ? 'mic-on' : 'mic-off')
    if (persist) writeMicKeys()
    sendVoiceState()
  }

  function toggleMic(): Promise<void> {
    return setMicEnabled(!micEnabled.value)
  }

  async function toggleDeafen(): Promise<void> {
    const m = voiceModuleIfLoaded()
    if (!activeChannelId.value || !m) {
      deafened.value = !deafened.value
      micEnabled.value = !deafened.value
      writeMicKeys()
      void playSound(deafened.value ? 'deafen-on' : 'deafen-off')
      return
    }
    deafened.value = !deafened.value
    m.setRemoteVolume(deafened.value ? 0 : 1)
    void playSound(deafened.value ? 'deafen-on' : 'deafen-off')
    micEnabled.value = await m.setMicrophone(!deafened.value)
    writeMicKeys()
    sendVoiceState()
  }

  async function toggleNoiseSuppression(): Promise<void> {
    noiseSuppression.value = !noiseSuppression.value
    writeBool(KEYS.noiseSuppression, noiseSuppression.value)
    await voiceModuleIfLoaded()?.setNoiseSuppression(noiseSuppression.value)
  }
  async function toggleGate(): Promise<void> {
    gateEnabled.value = !gateEnabled.value
    writeBool(KEYS.gate, gateEnabled.value)
    await voiceModuleIfLoaded()?.setGateSettings(gateSettings())
  }
  async function setGateThreshold(db: number): Promise<void> {
    gateThreshold.value = clampGateDb(db)
    writeString(KEYS.gateDb, String(gateThreshold.value))
    await voiceModuleIfLoaded()?.setGateSettings(gateSettings())
  }
  async function toggleBoostAuto(): Promise<void> {
    boostAuto.value = !boostAuto.value
    writeBool(KEYS.boostAuto, boostAuto.value)
    await voiceModuleIfLoaded()?.setBoostSettings(boostSettings())
  }
  async function setBoostDb(db: number): Promise<void> {
    boostDb.value = clampBoostDb(db)
    writeString(KEYS.boostDb, String(boostDb.value))
    await voiceModuleIfLoaded()?.setBoostSettings(boostSettings())
  }

  function watchMicLevel(): () => void {
    const m = voiceModuleIfLoaded()
    m?.onMicLevel((db, open) => {
      micLevel.value = db
      micOpen.value = open
    })
    m?.onMicGain((db) => (micGain.value = db))
    return () => {
      m?.onMicLevel(null)
      m?.onMicGain(null)
      micLevel.value = -100
      micOpen.value = false
      micGain.value = 0
    }
  }

  function setVolumeFor(userId: string, factor: number): void {
    const v = userVolumeMap.set(userId, factor)
    const next = { ...userVolumes.value }
    if (v === 1) delete next[userId]
    else next[userId] = v
    userVolumes.value = next
    voiceModuleIfLoaded()?.setParticipantVolume(userId)
  }

  async function unblockAudio(): Promise<void> {
    try {
      await voiceModuleIfLoaded()?.resumeAudio()
    } catch (e) {
      console.warn('[voice] звук не запустился:', e)
    }
    audioBlocked.value = false
  }

  async function setInputDevice(id: string | null): Promise<boolean> {
    const before = audioDevicePrefs()
    saveAudioDevicePrefs({ ...before, inputId: id })
    const m = voiceModuleIfLoaded()
    if (!m) return true
    const ok = await m.switchAudioInput(id)
    if (!ok) saveAudioDevicePrefs({ ...audioDevicePrefs(), inputId: before.inputId })
    return ok
  }

  async function setOutputDevice(id: string | null): Promise<boolean> {
    const before = audioDevicePrefs()
    saveAudioDevicePrefs({ ...before, outputId: id })
    setSoundOutputDevice(id)
    const m = voiceModuleIfLoaded()
    if (!m) return true
    const ok = await m.switchAudioOutput(id)
    if (!ok) {
      saveAudioDevicePrefs({ ...audioDevicePrefs(), outputId: before.outputId })
      setSoundOutputDevice(before.outputId)
    }
    return ok
  }

  async function reset(): Promise<void> {
    if (activeChannelId.value) await endVoiceSession(true)
    byChannel.value = new Map()
    error.value = null
    lastServerId = null
    joiningChannelId = null
    // the dialog belongs to this account's session
    screen.state.screenSettingsOpen.value = false
  }

  return {
    byChannel, activeChannelId, connecting, connected, error, micEnabled, deafened, pingMs,
    noiseSuppression, gateEnabled, gateThreshold, boostAuto, boostDb, micLevel, micOpen, micGain,
    GATE_MIN_DB, GATE_MAX_DB, BOOST_MIN_DB, BOOST_MAX_DB, userVolumes, reconnecting, audioBlocked,
    sharingScreen, screenShares, ...screen.state,
    membersOf, isSpeaking, speakLevelOf, volumeOf,
    bindListeners, fetchServerVoice, join, leave, toggleMic, setMicEnabled, toggleDeafen,
    toggleNoiseSuppression, toggleGate, setGateThreshold, toggleBoostAuto, setBoostDb, watchMicLevel,
    setVolumeFor, unblockAudio, setInputDevice, setOutputDevice, reset, ...screen.actions,
  }
})
