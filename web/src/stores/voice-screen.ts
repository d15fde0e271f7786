// Screen sharing inside the voice store: starting and stopping a share (native in the desktop shell,
// the browser's own elsewhere), watching, layouts, focus, full screen, screen volumes, statistics.
import { computed, ref, watch, type Ref } from 'vue'
import { ApiError, apiFetch } from '../lib/api'
import * as desktop from '../lib/desktop'
import type { MonitorEntry } from '../lib/desktop'
import { loadVoiceModule, voiceModuleIfLoaded } from '../lib/livekit/load'
import type { RoomScreenShare, ScreenStatsReport } from '../lib/livekit/index'
import { loadScreenSettings, RESTART_FIELDS, saveScreenSettings, type ScreenSettings } from '../lib/screen-settings'
import { playSound } from '../lib/sounds'
import { readNumber, readString, writeString } from '../lib/storage'
import { screenVolumes as screenVolumeMap } from '../lib/volumes'
import type { ScreenShareEntry, VoiceMemberState, VoiceToken } from './voice-types'

export type ScreensLayout = 'collapsed' | 'docked' | 'theater'

export const SCREEN_KEYS = { layout: 'qox_screens_layout', height: 'qox_screens_height' } as const
export const STATS_POLL_MS = 1000
export const WATCH_SOUND_GAP_MS = 30000
const NO_SCREEN = 'Не нашлось ни одного экрана для показа'
const SHARE_FAILED = 'Показ экрана не удался'
const UNSUPPORTED_BUILD = 'Захват экрана не поддерживается в этой сборке'
const PICKED_MONITOR_GONE = 'Выбранный монитор отключён — выберите другой'
/** How often the open monitor picker asks for the monitors again (X11 tells no change of them). */
export const MONITORS_POLL_MS = 2000
const MONITOR_GONE = 'Показ экрана остановлен: монитор, который вы показывали, отключён'
const MONITOR_OFF_SCREEN = 'Показ экрана остановлен: монитор, который вы показывали, ушёл за край экрана'
const SHARE_CUT = 'Показ экрана прервался: соединение с медиасервером потеряно'

/** What the user reads when the native share ends by itself; a removal by the server is told elsewhere. */
export function screenEndedText(reason: string): string | null {
  if (reason === 'MonitorGone') return MONITOR_GONE
  if (reason === 'MonitorOffScreen') return MONITOR_OFF_SCREEN
  if (reason === 'ParticipantRemoved') return null
  return SHARE_CUT
}

/** What the user reads when a native start fails: the general line and, when the native side gave one, its reason. */
export function screenStartErrorText(e: unknown): string {
  const err = e as { code?: unknown; message?: unknown } | null
  if (err?.code === 'screen-unsupported') return UNSUPPORTED_BUILD
  if (err?.code === 'screen-monitor-gone') return PICKED_MONITOR_GONE
  const reason = typeof err?.message === 'string' ? err.message.trim() : ''
  return reason ? `${SHARE_FAILED}: ${reason}` : SHARE_FAILED
}

/** A start failure as one readable line for the log (the shell's log shows an object as "[object Object]"). */
export function screenStartErrorLine(e: unknown): string {
  if (e instanceof Error) return `${e.name}: ${e.message}`
  if (e && typeof e === 'object') {
    const { code, message } = e as { code?: unknown; message?: unknown }
    if (code !== undefined || message !== undefined) return [code, message].filter((v) => v !== undefined).map(String).join(': ')
    try {
      return JSON.stringify(e)
    } catch {
      return String(e)
    }
  }
  return String(e)
}

export function loadDockedHeight(): number {
  const v = readNumber(SCREEN_KEYS.height, NaN)
  if (!Number.isFinite(v) || v <= 0) return 55
  return Math.min(75, Math.max(20, v))
}

export function clampDockedHeight(pct: number): number {
  return Math.min(75, Math.max(20, Math.round(Number.isFinite(pct) ? pct : 55)))
}

/** What the screen part needs of the rest of the voice store. */
export interface ScreenHost {
  activeChannelId: Ref<string | null>
  error: Ref<string | null>
  /** The media room is lost for now and being got back. */
  reconnecting: Ref<boolean>
  sharingScreen: Ref<boolean>
  screenShares: Ref<ScreenShareEntry[]>
  deafened: Ref<boolean>
  membersOf(channelId: string): VoiceMemberState[]
  /** The name the user lists show for someone, when it is known. */
  displayNameOf(userId: string): string | null
  myId(): string | undefined
  token(): string | null
  joining(): boolean
  sendVoiceState(): void
  errorText(e: unknown): string
  desktop: boolean
}

export function screenMembers(h: ScreenHost) {
  const { activeChannelId, error, sharingScreen, screenShares } = h
  const focusedUserId = ref<string | null>(null)
  const screensLayout = ref<ScreensLayout>(readString(SCREEN_KEYS.layout) === 'collapsed' ? 'collapsed' : 'docked')
  const dockedHeight = ref(loadDockedHeight())
  const screenFullscreen = ref(false)
  const screenSettings = ref<ScreenSettings>(loadScreenSettings())
  const cpuConstrained = ref(false)
  const screenRestartPending = ref(false)
  const screenSettingsOpen = ref(false)
  const screenShareUnsupported = ref(
    !h.desktop && !(typeof navigator !== 'undefined' && typeof navigator.mediaDevices?.getDisplayMedia === 'function'),
  )
  const screenStats = ref<ScreenStatsReport | null>(null)
  const screenStatsOpen = ref(false)
  const monitorPickerOpen = ref(false)
  const monitors = ref<MonitorEntry[]>([])
  const screenVolumes = ref<Record<string, number>>(screenVolumeMap.all())

  const screensVisible = ref(false)
  let watchReport: { watching: boolean; target: string | null } = { watching: false, target: null }
  const watchSoundAt = new Map<string, number>()
  let pendingMonitorChannelId: string | null = null
  let statsTimer: ReturnType<typeof setInterval> | null = null

  // A start that failed because the connection broke under it: its line goes once the room is back.
  let breaks = 0
  let breakError: string | null = null
  watch(h.reconnecting, (on) => {
    if (on) {
      breaks++
      return
    }
    if (breakError !== null && error.value === breakError) error.value = null
    breakError = null
  })
  function startFailed(text: string, since: number) {
    error.value = text
    if (h.reconnecting.value || breaks !== since) breakError = text
  }

  const mine = (s: ScreenShareEntry) => s.isLocal || s.userId === h.myId()
  // The room's last list. The user's own desktop publisher is shown only while the share is on: a
  // room that is only reconnecting (its server gone) still lists it after the share has ended.
  let roomShares: RoomScreenShare[] = []

  // ---- visibility and watching ----
  const visibleScreenIds = computed<string[] | null>(() => {
    if (!screensVisible.value || screensLayout.value === 'collapsed') return null
    if (screensLayout.value === 'theater') return focusedUserId.value ? [focusedUserId.value] : []
    return screenShares.value.map((s) => s.userId)
  })
  const isWatching = () => screensVisible.value && screensLayout.value !== 'collapsed' && screenShares.value.some((s) => !mine(s))
  function watchTargetId(): string | null {
    if (!screensVisible.value || screensLayout.value === 'collapsed') return null
    if (screensLayout.value === 'theater') return focusedUserId.value
    return screenShares.value.find((s) => !mine(s))?.userId ?? null
  }

  function updateWatchState(sound: boolean) {
    const watching = isWatching()
    const target = watchTargetId()
    if (watching === watchReport.watching && target === watchReport.target) return
    const began = watching && !watchReport.watching
    watchReport = { watching, target }
    if (began && sound) void playSound('screen-watch')
    h.sendVoiceState()
  }

  function applyScreenVisibility(sound = false) {
    voiceModuleIfLoaded()?.setVisibleScreens(visibleScreenIds.value)
    updateWatchState(sound)
  }

  function isScreenPaused(userId: string): boolean {
    const s = screenShares.value.find((x) => x.userId === userId)
    if (!s || mine(s)) return false
    const ids = visibleScreenIds.value
    return ids === null || !ids.includes(userId)
  }

  function setScreenShares(list: RoomScreenShare[]) {
    roomShares = list
    showScreenShares()
  }

  function showScreenShares() {
    const members = activeChannelId.value ? h.membersOf(activeChannelId.value) : []
    // only members of the channel: someone whose program died stays in the media room until it times
    // them out, with a frozen picture
    const list = roomShares.filter((s) =>
      s.isLocal ? sharingScreen.value || !s.native : members.some((m) => m.userId === s.identity))
    screenShares.value = list.map((s) => ({
      userId: s.identity,
      // the name every list shows; else the room's name for them (a real name, not the bare id), else the login
      username: h.displayNameOf(s.identity) ||
        (s.name && s.name !== s.identity ? s.name : members.find((m) => m.userId === s.identity)?.username ?? s.name),
      isLocal: s.isLocal,
      hasAudio: s.hasAudio,
      native: s.native,
    }))
    if (focusedUserId.value !== null && !screenShares.value.some((s) => s.userId === focusedUserId.value)) {
      if (screensLayout.value === 'theater') setLayout('docked')
      else focusedUserId.value = null
    }
    applyScreenVisibility()
  }

  // the own tile comes and goes with the share, however the share ends; the others' with their place
  watch(sharingScreen, () => showScreenShares(), { flush: 'sync' })
  watch(() => (activeChannelId.value ? h.membersOf(activeChannelId.value).map((m) => m.userId).join() : ''), () => {
    if (roomShares.length) showScreenShares()
  }, { flush: 'sync' })

  // ---- statistics ----
  function stopScreenStats() {
    if (statsTimer !== null) clearInterval(statsTimer)
    statsTimer = null
    screenStats.value = null
    voiceModuleIfLoaded()?.resetScreenStats()
  }

  async function pollScreenStats(): Promise<void> {
    if (!activeChannelId.value) return
    try {
      const m = voiceModuleIfLoaded()
      if (h.desktop && sharingScreen.value) {
        const [report, native] = await Promise.all([m ? m.screenStats() : Promise.resolve(null), desktop.screenStats()])
        if (native) screenStats.value = { ...(report ?? { send: null, recv: [] }), send: native }
        else if (report) screenStats.value = report
      } else if (m) {
        screenStats.value = await m.screenStats()
      }
    } catch (e) {
      console.warn('[voice] диагностика потока не собралась:', e)
    }
  }

  async function setScreenStatsOpen(open: boolean): Promise<void> {
    screenStatsOpen.value = open
    if (!open) return stopScreenStats()
    const m = await loadVoiceModule()
    if (!screenStatsOpen.value) return
    m.resetScreenStats()
    screenStats.value = null
    if (statsTimer !== null) clearInterval(statsTimer)
    statsTimer = null
    await pollScreenStats()
    if (!screenStatsOpen.value) return
    if (statsTimer !== null) clearInterval(statsTimer)
    statsTimer = setInterval(() => void pollScreenStats(), STATS_POLL_MS)
  }

  function closeStats() {
    if (screenStatsOpen.value) {
      screenStatsOpen.value = false
      stopScreenStats()
    }
  }

  // ---- layouts, focus, full screen ----
  function setLayout(layout: ScreensLayout) {
    const before = screensLayout.value
    screensLayout.value = layout
    writeString(SCREEN_KEYS.layout, layout === 'collapsed' ? 'collapsed' : 'docked')
    if (before === 'theater' && layout !== 'theater') {
      focusedUserId.value = null
      if (screenFullscreen.value) void setScreenFullscreen(false)
    }
    if (layout === 'collapsed') closeStats()
    applyScreenVisibility(true)
  }

  function setScreensVisible(on: boolean) {
    screensVisible.value = on
    if (!on) closeStats()
    applyScreenVisibility()
  }

  function setDockedHeight(pct: number) {
    dockedHeight.value = clampDockedHeight(pct)
    writeString(SCREEN_KEYS.height, String(dockedHeight.value))
  }

  function focusScreen(userId: string) {
    if (!screenShares.value.some((s) => s.userId === userId)) return
    focusedUserId.value = userId
    setLayout('theater')
  }

  function toggleTheater(userId: string | null) {
    if (userId === null || (screensLayout.value === 'theater' && focusedUserId.value === userId)) setLayout('docked')
    else focusScreen(userId)
  }

  async function setScreenFullscreen(on: boolean): Promise<void> {
    try {
      if (h.desktop) await desktop.setFullscreen(on)
      else if (on) await document.documentElement.requestFullscreen()
      else if (document.fullscreenElement) await document.exitFullscreen()
    } catch (e) {
      console.warn('[voice] полный экран не удался:', e)
      return
    }
    screenFullscreen.value = on
    if (on && screensLayout.value !== 'theater') {
      const id = focusedUserId.value ?? screenShares.value[0]?.userId
      if (id) focusScreen(id)
    }
  }

  async function syncScreenFullscreen(): Promise<void> {
    if (!screenFullscreen.value) return
    const still = h.desktop ? await desktop.isFullscreen().catch(() => false) : !!document.fullscreenElement
    if (!still) screenFullscreen.value = false
  }

  // ---- volumes ----
  function screenVolumeOf(userId: string): number {
    return screenVolumes.value[userId] ?? 1
  }
  function setScreenVolumeFor(userId: string, factor: number) {
    screenVolumeMap.set(userId, factor)
    screenVolumes.value = screenVolumeMap.all()
    voiceModuleIfLoaded()?.setScreenAudioVolume(userId)
  }

  // ---- what the running share has ----
  // The restart notice compares the saved settings with what the running share really has, never with
  // the previous save: a frame-rate change after a sound change must not hide the sound change.
  // `running`: the settings the share was published with, its live fields replaced by each change that
  // took; `nativeCopy`: the record the native session holds (its answer compares against that one);
  // `liveUnsure`: a browser tuning that did not fully take, until one does.
  let running: ScreenSettings | null = null
  let nativeCopy: ScreenSettings | null = null
  let liveUnsure = false
  // Natively the bitrate too acts only at publication.
  const publishOnly = (): readonly (keyof ScreenSettings)[] => (h.desktop ? [...RESTART_FIELDS, 'maxBitrateKbps'] : RESTART_FIELDS)
  const differ = (a: ScreenSettings, b: ScreenSettings, keys: readonly (keyof ScreenSettings)[]) => keys.some((k) => a[k] !== b[k])
  function tookLive(next: ScreenSettings) {
    if (!running) return
    const kept = Object.fromEntries(publishOnly().map((k) => [k, running![k]]))
    running = { ...next, ...kept }
  }
  function restartPending(): boolean {
    // a share this store did not start: what it has is unknown
    if (!running) return true
    return liveUnsure || differ(running, screenSettings.value, Object.keys(screenSettings.value) as (keyof ScreenSettings)[])
  }

  // ---- starting and stopping ----
  function shareStarted(settings: ScreenSettings) {
    sharingScreen.value = true
    running = { ...settings }
    nativeCopy = { ...settings }
    liveUnsure = false
    // saved while the start was under way: not in the share
    screenRestartPending.value = restartPending()
    cpuConstrained.value = false
    void playSound('screen-on')
    if (screensLayout.value === 'collapsed') setLayout('docked')
    h.sendVoiceState()
  }

  function shareEnded() {
    sharingScreen.value = false
    running = null
    nativeCopy = null
    screenRestartPending.value = false
    cpuConstrained.value = false
  }

  const stale = (channelId: string) => activeChannelId.value !== channelId || h.joining()

  async function publishNativeShare(channelId: string, monitorId: string, picked = false): Promise<void> {
    const since = breaks
    try {
      const t = await apiFetch<VoiceToken>('/voice/token', { method: 'POST', body: { channelId, publisher: true }, token: h.token() })
      if (!t || typeof t.token !== 'string' || typeof t.url !== 'string') throw new ApiError('Сервер вернул нечитаемый ответ', 200)
      const settings = screenSettings.value
      try {
        const r = await desktop.screenStart({ url: t.url, token: t.token, monitorId, settings })
        // outside the shell the bridge answers the error object instead of throwing
        if (typeof r === 'object' && r !== null) throw r
      } catch (e) {
        console.error('[voice] нативный показ не удался:', screenStartErrorLine(e))
        if (picked && (e as { code?: unknown } | null)?.code === 'screen-monitor-gone' && !stale(channelId)) return pickAgain(channelId, since)
        startFailed(screenStartErrorText(e), since)
        return
      }
      if (stale(channelId)) {
        await desktop.screenStop().catch((e) => console.warn('[voice] поднявшаяся трансляция не погасилась:', e))
        return
      }
      shareStarted(settings)
    } catch (e) {
      startFailed(e instanceof ApiError ? e.message : SHARE_FAILED, since)
      console.error('[voice] нативный показ не удался:', screenStartErrorLine(e))
    }
  }

  async function listMonitors(): Promise<MonitorEntry[]> {
    try {
      const got = await desktop.screenMonitors()
      return Array.isArray(got) ? got : []
    } catch (e) {
      console.warn('[voice] список мониторов не собрался:', e)
      return []
    }
  }

  function openMonitorPicker(channelId: string) {
    pendingMonitorChannelId = channelId
    monitorPickerOpen.value = true
    pollMonitors()
  }

  async function startNativeShare(channelId: string): Promise<void> {
    const list = await listMonitors()
    monitors.value = list
    if (list.length === 0) {
      error.value = NO_SCREEN
      return
    }
    if (list.length === 1) return publishNativeShare(channelId, list[0].id)
    openMonitorPicker(channelId)
  }

  // The picked monitor went before its start: the picker comes back with the monitors there are now.
  async function pickAgain(channelId: string, since: number): Promise<void> {
    const list = await listMonitors()
    if (stale(channelId)) return
    if (list.length === 0) {
      startFailed(NO_SCREEN, since)
      return
    }
    monitors.value = list
    startFailed(PICKED_MONITOR_GONE, since)
    openMonitorPicker(channelId)
  }

  // While the picker is open its list follows the monitors: one unplugged goes, one plugged in comes.
  let monitorPoll: ReturnType<typeof setTimeout> | null = null
  function pollMonitors() {
    if (monitorPoll !== null) clearTimeout(monitorPoll)
    monitorPoll = setTimeout(async () => {
      monitorPoll = null
      if (!monitorPickerOpen.value) return
      try {
        const got = await desktop.screenMonitors()
        if (monitorPickerOpen.value && Array.isArray(got)) monitors.value = got
      } catch (e) {
        console.warn('[voice] список мониторов не собрался:', e)
      }
      if (monitorPickerOpen.value) pollMonitors()
    }, MONITORS_POLL_MS)
  }

  async function startBrowserShare(channelId: string): Promise<void> {
    const m = await loadVoiceModule()
    const since = breaks
    const settings = screenSettings.value
    try {
      await m.startScreenShare(settings)
    } catch (e) {
      const kind = (e as { kind?: unknown } | null)?.kind
      if (kind === 'screen-denied') return
      startFailed(h.errorText(e), since)
      console.error('[voice] показ экрана не удался:', e)
      if (kind === 'screen-unsupported') screenShareUnsupported.value = true
      return
    }
    if (stale(channelId)) {
      await m.stopScreenShare()
      return
    }
    shareStarted(settings)
  }

  function beginScreenShare(channelId: string): Promise<void> {
    return h.desktop ? startNativeShare(channelId) : startBrowserShare(channelId)
  }

  async function stopShare(): Promise<void> {
    if (h.desktop) await desktop.screenStop()
    else await voiceModuleIfLoaded()?.stopScreenShare()
  }

  async function toggleScreenShare(): Promise<void> {
    error.value = null
    if (sharingScreen.value) {
      try {
        await stopShare()
      } catch (e) {
        console.warn('[voice] трансляция не погасилась:', e)
      }
      shareEnded()
      h.sendVoiceState()
      return
    }
    const channelId = activeChannelId.value
    // no room to publish into while it is being got back (the button says so too)
    if (!channelId || h.reconnecting.value) return
    await beginScreenShare(channelId)
  }

  async function restartScreenShare(): Promise<void> {
    if (!sharingScreen.value) return
    const channelId = activeChannelId.value
    try {
      await stopShare()
    } catch (e) {
      console.warn('[voice] трансляция не погасилась:', e)
    }
    // the browser share reports its own end; the native one ends here, and the others are told: the
    // new start may be cancelled at the picker or fail
    if (h.desktop) {
      shareEnded()
      h.sendVoiceState()
    }
    if (channelId) await beginScreenShare(channelId)
  }

  function chooseMonitor(monitorId: string): Promise<void> {
    monitorPickerOpen.value = false
    if (error.value === PICKED_MONITOR_GONE) error.value = null
    const channelId = pendingMonitorChannelId
    pendingMonitorChannelId = null
    return channelId ? publishNativeShare(channelId, monitorId, true) : Promise.resolve()
  }

  function cancelMonitorPicker() {
    monitorPickerOpen.value = false
    if (error.value === PICKED_MONITOR_GONE) error.value = null
    pendingMonitorChannelId = null
  }

  async function updateScreenSettings(next: ScreenSettings): Promise<void> {
    screenSettings.value = next
    saveScreenSettings(next)
    if (!sharingScreen.value) {
      screenRestartPending.value = false
      return
    }
    if (h.desktop) {
      try {
        const answer = (await desktop.screenApply(next)) === true
        // false is also the session's word for a publish-only field that differs from its previous
        // record; false with none differing means no session took it
        if (nativeCopy && (answer || differ(nativeCopy, next, publishOnly()))) {
          nativeCopy = { ...next }
          tookLive(next)
        }
      } catch (e) {
        console.warn('[voice] настройки показа не применены:', e)
      }
      screenRestartPending.value = restartPending()
      return
    }
    const m = voiceModuleIfLoaded()
    const ok = m ? await m.applyScreenSettings(next) : false
    if (ok) tookLive(next)
    liveUnsure = !ok
    screenRestartPending.value = restartPending()
    if (ok) cpuConstrained.value = false
  }

  // ---- hooks for the rest of the store ----

  /** Native share end ("screen://ended"); registered once by bindListeners. */
  function bindScreenListeners() {
    if (!h.desktop) return
    desktop.onScreenEnded((reason) => {
      if (!sharingScreen.value) return
      console.warn('[voice] нативная трансляция закончилась:', reason)
      shareEnded()
      error.value = screenEndedText(reason)
      // the share's record and its room go too (a room that dropped is already gone: a no-op)
      void desktop.screenStop().catch((e) => console.warn('[voice] трансляция не погасилась:', e))
      h.sendVoiceState()
    })
  }

  const roomCallbacks = {
    onScreenSharesChanged: setScreenShares,
    onLocalScreenShareEnded: () => {
      if (!sharingScreen.value) return
      shareEnded()
      h.sendVoiceState()
    },
    onScreenCpuConstrained: () => void (cpuConstrained.value = true),
  }

  /** Before a join: a running native share is ended and an open picker cancelled. */
  async function beforeJoin(): Promise<void> {
    if (monitorPickerOpen.value) cancelMonitorPicker()
    if (!h.desktop || !sharingScreen.value) return
    shareEnded()
    try {
      await desktop.screenStop()
    } catch (e) {
      console.warn('[voice] трансляция не погасилась при переходе:', e)
    }
  }

  function afterJoin() {
    sharingScreen.value = false
    screensVisible.value = false
    voiceModuleIfLoaded()?.setVisibleScreens(null)
  }

  /** End of the voice connection (everything but the kept preferences back to the start). */
  function endOfVoice() {
    if (h.desktop && sharingScreen.value) void desktop.screenStop().catch((e) => console.warn('[voice] трансляция не погасилась:', e))
    sharingScreen.value = false
    roomShares = []
    screenShares.value = []
    resetScreenState()
  }

  function resetScreenState() {
    focusedUserId.value = null
    if (screensLayout.value === 'theater') screensLayout.value = 'docked'
    if (screenFullscreen.value) void setScreenFullscreen(false)
    cpuConstrained.value = false
    screenRestartPending.value = false
    closeStats()
    watchReport = { watching: false, target: null }
    watchSoundAt.clear()
    if (monitorPickerOpen.value) cancelMonitorPicker()
  }

  /** Sounds for another member's state change in the active channel. */
  function playScreenSounds(channelId: string, userId: string, before: VoiceMemberState, after: VoiceMemberState) {
    if (userId === h.myId() || channelId !== activeChannelId.value || h.deafened.value) return
    if (after.sharingScreen === true && before.sharingScreen !== true) {
      void playSound('screen-on')
      return
    }
    if (after.watching === true && before.watching !== true && sharingScreen.value) {
      const now = Date.now()
      const last = watchSoundAt.get(userId)
      if (last !== undefined && now - last < WATCH_SOUND_GAP_MS) return
      watchSoundAt.set(userId, now)
      void playSound('screen-watch')
    }
  }

  return {
    state: {
      focusedUserId, screensLayout, dockedHeight, screenFullscreen, screenSettings, cpuConstrained,
      screenRestartPending, screenSettingsOpen, screenShareUnsupported, screenStats, screenStatsOpen,
      monitorPickerOpen, monitors, screenVolumes,
    },
    actions: {
      isScreenPaused, screenVolumeOf, setScreenVolumeFor, toggleScreenShare, restartScreenShare,
      updateScreenSettings, setScreenStatsOpen, setLayout, setDockedHeight, setScreensVisible, focusScreen,
      toggleTheater, setScreenFullscreen, syncScreenFullscreen, chooseMonitor, cancelMonitorPicker,
    },
    hooks: {
      watchReport: () => watchReport,
      roomCallbacks, bindScreenListeners, beforeJoin, afterJoin, endOfVoice, playScreenSounds, setScreenShares,
    },
  }
}
