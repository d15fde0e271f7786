// The only place the web client talks to the desktop frame. Every export has a browser fallback;
// the frame's page-side modules are imported on first use so a browser never loads them.

// Kept in step with frame/internals.ts (not imported, to keep the frame out of the main chunk).
const INTERNALS_KEY = '__QOX_INTERNALS__'
export const DRAG_REGION_ATTR = 'data-qox-drag-region'

export const isDesktop: boolean = typeof window !== 'undefined' && INTERNALS_KEY in window

export type DesktopOs = 'windows' | 'linux'
/** The system the desktop shell runs on, as far as the page can tell. */
export function desktopOs(ua = typeof navigator === 'undefined' ? '' : navigator.userAgent): DesktopOs {
  return /Windows/i.test(ua) ? 'windows' : 'linux'
}

// Spread on elements that move the window: `<header v-bind="dragRegion">`.
export const dragRegion: Record<string, string> = isDesktop ? { [DRAG_REGION_ATTR]: 'true' } : {}

export const DESKTOP_ONLY = 'Только в desktop-приложении'

export interface MonitorEntry {
  id: string
  name: string
  width: number
  height: number
  primary: boolean
  preview: string
}

/** The native publisher's figures: the sent picture (width, height, fps) beside the captured one (source*). */
export interface ScreenShareStats {
  codec: string
  encoder: string | null
  width: number | null
  height: number | null
  fps: number | null
  sourceWidth: number | null
  sourceHeight: number | null
  sourceFps: number
  requestedFps: number
  surface: 'monitor'
  degradation: string | null
  bitrateKbps: number | null
  targetKbps: number | null
  rttMs: number | null
  packetsLost: number | null
  nack: number | null
  pli: number | null
  audio: { bitrateKbps: number | null; channels: number | null } | null
}

export interface ScreenStartError {
  code: string
  message?: string
}

export interface ScreenStartArgs {
  url: string
  token: string
  monitorId: string
  settings: object
}

// Shape owned by the Steam probe; kept open here.
export type SteamGame = Record<string, unknown>

export interface HotkeyCombo {
  code: string
  ctrl: boolean
  alt: boolean
  shift: boolean
  meta: boolean
}

export interface GlobalHotkeys {
  mic: HotkeyCombo | null
  deafen: HotkeyCombo | null
  ptt: HotkeyCombo | null
}

export interface GlobalHotkeyHandlers {
  onMicToggle: () => void
  onDeafenToggle: () => void
  onPttDown: () => void
  onPttUp: () => void
}

const core = () => import('../frame/core')
const event = () => import('../frame/event')
const win = async () => (await import('../frame/window')).getCurrentWindow()

async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await core()).invoke<T>(cmd, args)
}

function desktopOnly(): Promise<never> {
  return Promise.reject(new Error(DESKTOP_ONLY))
}

// ---- commands ----

export async function allowMicPermission(): Promise<boolean> {
  if (!isDesktop) return false
  try {
    await invoke('allow_mic_permission', { origin: window.location.origin })
    return true
  } catch (e) {
    console.warn('[desktop] разрешение микрофона не выставлено:', e)
    return false
  }
}

export async function screenMonitors(): Promise<MonitorEntry[]> {
  if (!isDesktop) return []
  return invoke<MonitorEntry[]>('screen_monitors')
}

export async function screenStart(args: ScreenStartArgs): Promise<string | ScreenStartError> {
  if (!isDesktop) return { code: 'screen-unsupported' }
  return invoke<string>('screen_start', args as unknown as Record<string, unknown>)
}

export async function screenStop(): Promise<void> {
  if (!isDesktop) return
  await invoke('screen_stop')
}

export async function screenApply(settings: object): Promise<boolean> {
  if (!isDesktop) return false
  return invoke<boolean>('screen_apply', { settings })
}

export async function screenStats(): Promise<ScreenShareStats | null> {
  if (!isDesktop) return null
  return invoke<ScreenShareStats | null>('screen_stats')
}

export interface ScreenCodecSupport {
  codec: string
  available: boolean
  reason?: string
}

/** The codecs the shell can send; outside it, null (the browser decides). */
export async function screenCodecs(): Promise<ScreenCodecSupport[] | null> {
  if (!isDesktop) return null
  return invoke<ScreenCodecSupport[]>('screen_codecs')
}

export async function screenHighlightShow(monitorId: string): Promise<void> {
  if (!isDesktop) return
  await invoke('screen_highlight_show', { monitorId })
}

export async function screenHighlightHide(): Promise<void> {
  if (!isDesktop) return
  await invoke('screen_highlight_hide')
}

export async function beginSpotifyAuth(): Promise<number> {
  if (!isDesktop) return desktopOnly()
  return invoke<number>('spotify_begin_auth')
}

export async function steamGame(): Promise<SteamGame | null> {
  if (!isDesktop) return desktopOnly()
  return invoke<SteamGame | null>('steam_game')
}

export async function gsiSetup(): Promise<void> {
  if (!isDesktop) return desktopOnly()
  await invoke('gsi_setup')
}

// ---- native events ----

function subscribe<T>(name: string, cb: (payload: T) => void): () => void {
  if (!isDesktop) return () => {}
  let stop: (() => void) | null = null
  let stopped = false
  void event()
    .then((m) => m.listen<T>(name, (e) => cb(e.payload)))
    .then((un) => {
      if (stopped) un()
      else stop = un
    })
    .catch((e) => console.warn('[desktop] событие ' + name + ' недоступно:', e))
  return () => {
    stopped = true
    stop?.()
  }
}

export function onScreenEnded(cb: (reason: string) => void): () => void {
  return subscribe<{ reason: string }>('screen://ended', (p) => cb(p?.reason))
}

export interface SavedDownload {
  path: string
  name: string
  folder: string
}

/** The shell saved a download and had no desktop notification or tray to say so: the page says it. */
export function onDownloadSaved(cb: (saved: SavedDownload) => void): () => void {
  return subscribe<Partial<SavedDownload>>('download://saved', (p) =>
    cb({ path: String(p?.path ?? ''), name: String(p?.name ?? ''), folder: String(p?.folder ?? '') }),
  )
}

/** The shell could not save a file the page handed to its download handling (name as suggested). */
export function onDownloadFailed(cb: (name: string, error: string) => void): () => void {
  return subscribe<{ name: string; error: string }>('download://failed', (p) => cb(String(p?.name ?? ''), String(p?.error ?? '')))
}

export function onSpotifyAuth(cb: (payload: string) => void): () => void {
  return subscribe<string>('spotify://auth', cb)
}

// ---- window ----

let wasMaximizedBeforeFullscreen = false

export async function minimizeWindow(): Promise<void> {
  if (!isDesktop) return
  await (await win()).minimize()
}

export async function toggleMaximizeWindow(): Promise<void> {
  if (!isDesktop) return
  await (await win()).toggleMaximize()
}

export async function hideWindow(): Promise<void> {
  if (!isDesktop) return
  await (await win()).hide()
}

export async function isWindowMaximized(): Promise<boolean> {
  if (!isDesktop) return false
  return (await win()).isMaximized()
}

/**
 * Whether the shell's icon sits in a tray host, now and on every change. Without one the window could
 * not come back from hiding, so the shell ends the program on close instead.
 */
export function onTrayState(cb: (shown: boolean) => void): () => void {
  return subscribe<{ shown?: unknown }>('qox://state/tray', (p) => cb(p?.shown !== false))
}

/** Per-user folders the shell cannot write (nothing it keeps survives a restart); empty when all is well. */
export function onStorageState(cb: (unwritable: string[]) => void): () => void {
  return subscribe<{ unwritable?: unknown }>('qox://state/storage', (p) =>
    cb(Array.isArray(p?.unwritable) ? p.unwritable.map(String) : []),
  )
}

export function onWindowResized(cb: () => void): () => void {
  return subscribe<unknown>('qox://window-resized', () => cb())
}

export async function setFullscreen(on: boolean): Promise<void> {
  if (!isDesktop) return
  const w = await win()
  if (on) {
    wasMaximizedBeforeFullscreen = await w.isMaximized()
    if (wasMaximizedBeforeFullscreen) await w.unmaximize()
    await w.setFullscreen(true)
  } else {
    await w.setFullscreen(false)
    if (wasMaximizedBeforeFullscreen) await w.maximize()
    wasMaximizedBeforeFullscreen = false
  }
}

export async function isFullscreen(): Promise<boolean> {
  if (!isDesktop) return false
  return (await win()).isFullscreen()
}

// ---- others ----

export async function openExternal(url: string): Promise<void> {
  if (!isDesktop) return
  try {
    await (await import('../frame/opener')).openUrl(url)
  } catch (e) {
    console.warn('[desktop] ссылка не открылась:', e)
  }
}

/** Shows a file the shell saved in the file manager (outside the shell: nothing). */
export async function revealSavedFile(path: string): Promise<void> {
  if (!isDesktop) return
  try {
    await (await import('../frame/opener')).revealItemInDir(path)
  } catch (e) {
    console.warn('[desktop] файл не показан:', e)
  }
}

export async function appVersion(): Promise<string | null> {
  if (!isDesktop) return null
  return (await import('../frame/app')).getVersion()
}

export function acceleratorOf(c: HotkeyCombo): string {
  const parts: string[] = []
  if (c.ctrl) parts.push('CTRL')
  if (c.alt) parts.push('ALT')
  if (c.shift) parts.push('SHIFT')
  if (c.meta) parts.push('SUPER')
  parts.push(c.code)
  return parts.join('+')
}

let registeredShortcuts: string[] = []

// Calls are queued: each one unregisters what the previous one registered, so they must not overlap.
let hotkeyQueue: Promise<unknown> = Promise.resolve()

export function applyGlobalHotkeys(hotkeys: GlobalHotkeys, handlers: GlobalHotkeyHandlers): Promise<boolean> {
  return applyGlobalHotkeysReport(hotkeys, handlers).then((taken) => taken.length === 0)
}

/** As applyGlobalHotkeys; resolves to the actions whose combination another program holds. */
export function applyGlobalHotkeysReport(hotkeys: GlobalHotkeys, handlers: GlobalHotkeyHandlers): Promise<HotkeyName[]> {
  if (!isDesktop) return Promise.resolve([])
  const run = hotkeyQueue.then(() => applyNow(hotkeys, handlers))
  hotkeyQueue = run.catch(() => undefined)
  return run
}

/** Tries again the combinations that were taken at the last apply; resolves to those still taken. */
export function retryTakenGlobalHotkeys(): Promise<HotkeyName[]> {
  if (!isDesktop) return Promise.resolve([])
  const run = hotkeyQueue.then(() => registerWanted(takenShortcuts.splice(0), false))
  hotkeyQueue = run.catch(() => undefined)
  return run
}

export type CapturedKey = { code: string; ctrl: boolean; shift: boolean; alt: boolean; meta: boolean }

/** In the shell, while a combination is recorded, the whole keyboard is taken: a press that another
 * program's shortcut (or one of ours) would take still reaches the recording, as `onKey`. `onEnd` runs
 * when the shell let the keyboard go by itself. Resolves to the function that ends the capture, or null
 * in a browser and when another program holds the keyboard (the page's own key events then record). */
export async function captureKeys(onKey: (k: CapturedKey) => void, onEnd: () => void): Promise<(() => void) | null> {
  if (!isDesktop) return null
  const gs = await import('../frame/global-shortcut')
  let ended = false
  const taken = await gs.recordStart((m) => {
    if (ended) return
    if ('ended' in m) {
      ended = true
      onEnd()
    } else onKey(m)
  }).catch((e) => {
    console.warn('[desktop] record_start', e)
    return false
  })
  if (!taken) return null
  return () => {
    if (ended) return
    ended = true
    void gs.recordStop().catch((e) => console.warn('[desktop] record_stop', e))
  }
}

type HotkeyName = keyof GlobalHotkeys
type Wanted = { action: HotkeyName; accel: string; handle: (state: string) => void }
// what the last apply wanted but another program held
let takenShortcuts: Wanted[] = []

async function registerWanted(wanted: Wanted[], loud: boolean): Promise<HotkeyName[]> {
  const gs = await import('../frame/global-shortcut')
  for (const w of wanted) {
    try {
      await gs.register(w.accel, (e) => w.handle(e.state))
      registeredShortcuts.push(w.accel)
    } catch (e) {
      if (loud) console.error('[desktop] глобальная клавиша ' + w.accel + ' не зарегистрирована:', e)
      takenShortcuts.push(w)
    }
  }
  return takenShortcuts.map((w) => w.action)
}

async function applyNow(hotkeys: GlobalHotkeys, handlers: GlobalHotkeyHandlers): Promise<HotkeyName[]> {
  const gs = await import('../frame/global-shortcut')
  takenShortcuts = []
  if (registeredShortcuts.length > 0) {
    const old = registeredShortcuts
    registeredShortcuts = []
    try {
      await gs.unregister(old)
    } catch {
      // a failed unregister leaves nothing for us to do
    }
  }
  const wanted: Wanted[] = []
  if (hotkeys.mic) wanted.push({ action: 'mic', accel: acceleratorOf(hotkeys.mic), handle: (s) => s === 'Pressed' && handlers.onMicToggle() })
  if (hotkeys.deafen) wanted.push({ action: 'deafen', accel: acceleratorOf(hotkeys.deafen), handle: (s) => s === 'Pressed' && handlers.onDeafenToggle() })
  if (hotkeys.ptt) {
    wanted.push({
      action: 'ptt',
      accel: acceleratorOf(hotkeys.ptt),
      handle: (s) => (s === 'Pressed' ? handlers.onPttDown() : s === 'Released' ? handlers.onPttUp() : undefined),
    })
  }
  return registerWanted(wanted, true)
}

// The whole module as one object, for callers that prefer it.
export const desktopBridge = {
  isDesktop,
  allowMicPermission,
  screenMonitors,
  screenStart,
  screenStop,
  screenApply,
  screenStats,
  screenCodecs,
  screenHighlightShow,
  screenHighlightHide,
  beginSpotifyAuth,
  steamGame,
  gsiSetup,
  onScreenEnded,
  onSpotifyAuth,
  minimizeWindow,
  toggleMaximizeWindow,
  hideWindow,
  isWindowMaximized,
  onWindowResized,
  onTrayState,
  onStorageState,
  setFullscreen,
  isFullscreen,
  openExternal,
  revealSavedFile,
  onDownloadSaved,
  appVersion,
  applyGlobalHotkeys,
  applyGlobalHotkeysReport,
  retryTakenGlobalHotkeys,
  captureKeys,
}
