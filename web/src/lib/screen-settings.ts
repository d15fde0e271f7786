// Screen-share settings: the record the user picks in the video tab, kept in local storage, handed
// to the native share and turned into capture and publish options for the browser's own share.
import { readString, writeJson } from './storage'

export const RESOLUTIONS = ['native', '1440p', '1080p', '720p'] as const
export const FPS_CHOICES = [5, 10, 15, 30, 60, 90, 120] as const
export const CODECS = ['vp8', 'vp9', 'h264', 'av1'] as const
export const CONTENT_HINTS = ['detail', 'text', 'motion'] as const
export const DEGRADATIONS = ['maintain-resolution', 'maintain-framerate', 'balanced'] as const
export const CAPTURE_SURFACES = ['monitor', 'window', 'browser'] as const

export type ScreenResolution = (typeof RESOLUTIONS)[number]
export type ScreenCodec = (typeof CODECS)[number]
export type ScreenContentHint = (typeof CONTENT_HINTS)[number]
export type ScreenDegradation = (typeof DEGRADATIONS)[number]
export type CaptureSurface = (typeof CAPTURE_SURFACES)[number]

export interface ScreenSettings {
  resolution: ScreenResolution
  fps: number
  maxBitrateKbps: number
  codec: ScreenCodec
  contentHint: ScreenContentHint
  degradation: ScreenDegradation
  simulcast: boolean
  audio: boolean
}

/** A browser capture of a monitor or a window does not go above this frame rate. */
export const BROWSER_CAPTURE_FPS_LIMIT = 45
export const MIN_BITRATE_KBPS = 500
export const MAX_BITRATE_KBPS = 25000
/** Bits per second of the share's sound. */
export const SCREEN_AUDIO_BITRATE = 128000
/** Frame rate the estimate assumes for still content. */
export const STATIC_FPS_CAP = 10
export const RESTART_FIELDS = ['codec', 'simulcast', 'audio'] as const
export type RestartField = (typeof RESTART_FIELDS)[number]

export const SCREEN_SETTINGS_KEY = 'qox_screen_settings'

/** Preset capture sizes; for "native" the cap. */
export const SCREEN_SIZES: Record<ScreenResolution, { width: number; height: number }> = {
  native: { width: 3840, height: 2160 },
  '1440p': { width: 2560, height: 1440 },
  '1080p': { width: 1920, height: 1080 },
  '720p': { width: 1280, height: 720 },
}

export const BITS_PER_PIXEL: Record<ScreenContentHint, number> = { motion: 0.1, detail: 0.07, text: 0.05 }

export const resolutionLabels: Record<ScreenResolution, string> = {
  native: 'Как на экране',
  '1440p': '1440p (2560×1440)',
  '1080p': '1080p (1920×1080)',
  '720p': '720p (1280×720)',
}

export const codecLabels: Record<ScreenCodec, string> = {
  vp8: 'VP8 — совместимый',
  vp9: 'VP9 — лучше сжимает текст',
  h264: 'H.264 — аппаратный',
  av1: 'AV1 — лучшее сжатие, тяжёлый',
}

export const contentHintLabels: Record<ScreenContentHint, string> = {
  detail: 'Детали — код, документы',
  text: 'Текст — максимум резкости',
  motion: 'Движение — видео, игры',
}

export const degradationLabels: Record<ScreenDegradation, string> = {
  'maintain-resolution': 'Беречь чёткость',
  'maintain-framerate': 'Беречь плавность',
  balanced: 'Поровну',
}

export function defaultScreenSettings(): ScreenSettings {
  return {
    resolution: 'native',
    fps: 15,
    maxBitrateKbps: 6000,
    codec: 'vp8',
    contentHint: 'detail',
    degradation: 'maintain-resolution',
    simulcast: false,
    audio: true,
  }
}

function choice<T extends string>(v: unknown, choices: readonly T[], fallback: T): T {
  return typeof v === 'string' && (choices as readonly string[]).includes(v) ? (v as T) : fallback
}

/** VP9 and AV1 are never sent with simulcast. */
export function noSimulcast(codec: string): boolean {
  return codec === 'vp9' || codec === 'av1'
}

/** Any value to a valid record: each field falls back to its default on its own. */
export function sanitizeScreenSettings(value: unknown): ScreenSettings {
  const d = defaultScreenSettings()
  const o = (value ?? {}) as Record<string, unknown>
  const codec = choice(o.codec, CODECS, d.codec)
  const fps = typeof o.fps === 'number' && (FPS_CHOICES as readonly number[]).includes(o.fps) ? o.fps : d.fps
  const bitrate =
    typeof o.maxBitrateKbps === 'number' && Number.isFinite(o.maxBitrateKbps)
      ? Math.min(MAX_BITRATE_KBPS, Math.max(MIN_BITRATE_KBPS, Math.round(o.maxBitrateKbps)))
      : d.maxBitrateKbps
  return {
    resolution: choice(o.resolution, RESOLUTIONS, d.resolution),
    fps,
    maxBitrateKbps: bitrate,
    codec,
    contentHint: choice(o.contentHint, CONTENT_HINTS, d.contentHint),
    degradation: choice(o.degradation, DEGRADATIONS, d.degradation),
    simulcast: noSimulcast(codec) ? false : o.simulcast === true,
    audio: o.audio !== false,
  }
}

export function loadScreenSettings(): ScreenSettings {
  try {
    const text = readString(SCREEN_SETTINGS_KEY)
    if (text === null) return defaultScreenSettings()
    return sanitizeScreenSettings(JSON.parse(text))
  } catch {
    return defaultScreenSettings()
  }
}

/** Stores the record as given; a refused write keeps the change for this page only. */
export function saveScreenSettings(settings: ScreenSettings): void {
  try {
    writeJson(SCREEN_SETTINGS_KEY, settings)
  } catch {
    // not kept
  }
}

/** The expected capture size; for "native" the screen in device pixels, within the 4K cap. */
export function screenSize(settings: ScreenSettings): { width: number; height: number } {
  const preset = SCREEN_SIZES[settings.resolution] ?? SCREEN_SIZES.native
  const scr = typeof screen !== 'undefined' ? screen : undefined
  if (settings.resolution !== 'native' || !scr) return { ...preset }
  const ratio = typeof devicePixelRatio === 'number' && devicePixelRatio > 0 ? devicePixelRatio : 1
  return {
    width: Math.min(preset.width, Math.round(scr.width * ratio)),
    height: Math.min(preset.height, Math.round(scr.height * ratio)),
  }
}

/** Recommended bitrate in kbit/s, to the nearest 100. */
export function estimateBitrateKbps(settings: ScreenSettings): number {
  const { width, height } = screenSize(settings)
  const fps = settings.contentHint === 'motion' ? settings.fps : Math.min(settings.fps, STATIC_FPS_CAP)
  const bps = width * height * fps * (BITS_PER_PIXEL[settings.contentHint] ?? BITS_PER_PIXEL.detail)
  return Math.round(bps / 1000 / 100) * 100
}

export function surfaceFpsLimit(surface: string): number | null {
  return surface === 'monitor' || surface === 'window' ? BROWSER_CAPTURE_FPS_LIMIT : null
}

export function exceedsSurfaceFps(surface: string, fps: number): boolean {
  const limit = surfaceFpsLimit(surface)
  return limit !== null && fps > limit
}

export interface ScreenSettingsWarning {
  field: 'contentHint' | 'bitrate' | 'fps' | 'codec'
  text: string
}

/**
 * Combinations that will not give what the user asks for. Mode "native" inside the desktop shell;
 * `unsendable`: codecs the shell cannot send, with the reason it gives.
 */
export function screenSettingsWarnings(
  settings: ScreenSettings,
  mode: 'web' | 'native' = 'web',
  unsendable: Partial<Record<string, string>> = {},
): ScreenSettingsWarning[] {
  const out: ScreenSettingsWarning[] = []
  const reason = unsendable[settings.codec]
  if (reason !== undefined) {
    out.push({
      field: 'codec',
      text: codecLabels[settings.codec].split(' — ')[0] + ' отсюда не отправить: ' + reason + '. Показ с ним не запустится — выберите другой кодек.',
    })
  }
  const still = settings.contentHint === 'detail' || settings.contentHint === 'text'
  if (settings.fps >= 30 && still && settings.degradation === 'maintain-resolution') {
    out.push({
      field: 'contentHint',
      text:
        '«' + contentHintLabels[settings.contentHint] + '» вместе с «беречь чёткость» — это просьба жертвовать ' +
        'кадрами: кодировщик перейдёт в режим скринкаста и ' + settings.fps + ' кадров не выдаст. Для игр и видео ' +
        'нужны «Движение» и «Беречь плавность».',
    })
  }
  const e = estimateBitrateKbps(settings)
  const { width, height } = screenSize(settings)
  const size = width + '×' + height
  if (settings.maxBitrateKbps < e * 0.8) {
    out.push({
      field: 'bitrate',
      text:
        e > MAX_BITRATE_KBPS
          ? 'Для ' + size + ' при ' + settings.fps + ' кадрах нужно около ' + (e / 1000).toFixed(0) +
            ' Мбит/с — больше, чем даёт ползунок. Снизьте частоту кадров или разрешение, иначе картинка будет рассыпаться.'
          : 'Для ' + size + ' при ' + settings.fps + ' кадрах этого мало — рекомендую около ' + (e / 1000).toFixed(1) +
            ' Мбит/с.',
    })
  }
  if (settings.fps > 60 && mode === 'web') {
    out.push({
      field: 'fps',
      text:
        'Выше 60 кадров доходит только с показа вкладки. Замеры на одной машине: вкладка отдаёт 112 кадров, а весь ' +
        'экран — 40, и это при одинаковом запросе. Виноват не кодек и не разрешение: у захвата рабочего стола в ' +
        'Chromium свой предел, и он не двигается ни от частоты в запросе, ни от разрешения. Диагностика потока ' +
        'покажет источник и три частоты — по ним видно, упёрлись мы в захват или дальше.',
    })
  }
  if (settings.codec === 'h264' && still) {
    out.push({
      field: 'codec',
      text:
        'H.264 в браузере кодирует без инструментов для экранного содержимого — на мелком тексте VP9 заметно чище ' +
        'при том же битрейте.',
    })
  }
  return out
}

export interface ScreenCaptureOptions {
  audio:
    | {
        restrictOwnAudio: true
        channelCount: 2
        sampleRate: 48000
        echoCancellation: false
        noiseSuppression: false
        autoGainControl: false
      }
    | false
  resolution: { width: number; height: number; frameRate: number }
  contentHint: ScreenContentHint
  surfaceSwitching: 'include'
  systemAudio: 'include'
}

/** Capture options of the browser's screen share. */
export function screenCaptureOptions(settings: ScreenSettings): ScreenCaptureOptions {
  const size = SCREEN_SIZES[settings.resolution] ?? SCREEN_SIZES.native
  return {
    audio: settings.audio
      ? {
          restrictOwnAudio: true,
          channelCount: 2,
          sampleRate: 48000,
          echoCancellation: false,
          noiseSuppression: false,
          autoGainControl: false,
        }
      : false,
    resolution: { width: size.width, height: size.height, frameRate: settings.fps },
    contentHint: settings.contentHint,
    surfaceSwitching: 'include',
    systemAudio: 'include',
  }
}

export interface ScreenPublishOptions {
  videoCodec: ScreenCodec
  screenShareEncoding: { maxBitrate: number; maxFramerate: number; priority: 'high' }
  simulcast: boolean
  backupCodec: false
  degradationPreference: ScreenDegradation
  audioPreset: { maxBitrate: number }
  forceStereo: true
  dtx: false
  red: false
}

/** Publish options of the browser's screen share. */
export function screenPublishOptions(settings: ScreenSettings): ScreenPublishOptions {
  return {
    videoCodec: settings.codec,
    screenShareEncoding: { maxBitrate: settings.maxBitrateKbps * 1000, maxFramerate: settings.fps, priority: 'high' },
    simulcast: noSimulcast(settings.codec) ? false : settings.simulcast,
    backupCodec: false,
    degradationPreference: settings.degradation,
    audioPreset: { maxBitrate: SCREEN_AUDIO_BITRATE },
    forceStereo: true,
    dtx: false,
    red: false,
  }
}

/** Constraints for a running capture track: the preset size and frame rate as ideal and maximum. */
export function screenVideoConstraints(settings: ScreenSettings): {
  width: { ideal: number; max: number }
  height: { ideal: number; max: number }
  frameRate: { ideal: number; max: number }
} {
  const { width, height } = SCREEN_SIZES[settings.resolution] ?? SCREEN_SIZES.native
  return {
    width: { ideal: width, max: width },
    height: { ideal: height, max: height },
    frameRate: { ideal: settings.fps, max: settings.fps },
  }
}

/** The fields whose change needs the share restarted, in RESTART_FIELDS order. */
export function restartNeededFields(current: ScreenSettings, next: ScreenSettings): RestartField[] {
  return RESTART_FIELDS.filter((f) => current[f] !== next[f])
}
