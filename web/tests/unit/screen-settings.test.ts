import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  defaultScreenSettings,
  estimateBitrateKbps,
  exceedsSurfaceFps,
  loadScreenSettings,
  restartNeededFields,
  sanitizeScreenSettings,
  saveScreenSettings,
  screenCaptureOptions,
  screenPublishOptions,
  screenSettingsWarnings,
  screenSize,
  screenVideoConstraints,
  surfaceFpsLimit,
  contentHintLabels,
  type ScreenSettings,
} from '../../src/lib/screen-settings'

const KEY = 'qox_screen_settings'
const with_ = (patch: Partial<ScreenSettings>): ScreenSettings => ({ ...defaultScreenSettings(), ...patch })

function stubScreen(width: number, height: number, ratio: unknown) {
  vi.stubGlobal('screen', { width, height })
  vi.stubGlobal('devicePixelRatio', ratio)
}

beforeEach(() => {
  localStorage.clear()
  stubScreen(1920, 1080, 1)
})
afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('sanitizeScreenSettings', () => {
  it.each<[string, unknown, Partial<ScreenSettings>]>([
    ['fps outside the choices', { fps: 25 }, { fps: 15 }],
    ['fps as text', { fps: '15' }, { fps: 15 }],
    ['fps choice kept', { fps: 120 }, { fps: 120 }],
    ['bitrate above the range', { maxBitrateKbps: 30000 }, { maxBitrateKbps: 25000 }],
    ['bitrate rounded then limited', { maxBitrateKbps: 499.6 }, { maxBitrateKbps: 500 }],
    ['bitrate rounded', { maxBitrateKbps: 7000.4 }, { maxBitrateKbps: 7000 }],
    ['bitrate below the range', { maxBitrateKbps: -5 }, { maxBitrateKbps: 500 }],
    ['bitrate as text', { maxBitrateKbps: '8000' }, { maxBitrateKbps: 6000 }],
    ['bitrate not finite', { maxBitrateKbps: Infinity }, { maxBitrateKbps: 6000 }],
    ['bitrate NaN', { maxBitrateKbps: NaN }, { maxBitrateKbps: 6000 }],
    ['av1 turns simulcast off', { codec: 'av1', simulcast: true }, { codec: 'av1', simulcast: false }],
    ['vp9 turns simulcast off', { codec: 'vp9', simulcast: true }, { codec: 'vp9', simulcast: false }],
    ['h264 keeps simulcast', { codec: 'h264', simulcast: true }, { codec: 'h264', simulcast: true }],
    ['codec in upper case', { codec: 'VP9' }, { codec: 'vp8' }],
    ['simulcast 1 is not true', { simulcast: 1 }, { simulcast: false }],
    ['audio 0 keeps sound', { audio: 0 }, { audio: true }],
    ['audio false', { audio: false }, { audio: false }],
    ['audio missing', {}, { audio: true }],
    ['unknown resolution', { resolution: '4k' }, { resolution: 'native' }],
    ['resolution kept', { resolution: '720p' }, { resolution: '720p' }],
    ['unknown hint', { contentHint: 'Motion' }, { contentHint: 'detail' }],
    ['hint kept', { contentHint: 'text' }, { contentHint: 'text' }],
    ['unknown degradation', { degradation: 'fast' }, { degradation: 'maintain-resolution' }],
    ['degradation kept', { degradation: 'balanced' }, { degradation: 'balanced' }],
  ])('%s', (_name, input, want) => {
    expect(sanitizeScreenSettings(input)).toEqual(with_(want))
  })

  it.each([null, undefined, 5, 'text', [], true])('%j gives the defaults', (v) => {
    expect(sanitizeScreenSettings(v)).toEqual(defaultScreenSettings())
  })

  it('drops foreign keys', () => {
    expect(Object.keys(sanitizeScreenSettings({ extra: 1, fps: 30 })).sort()).toEqual(
      Object.keys(defaultScreenSettings()).sort(),
    )
  })
})

describe('storage', () => {
  it.each<[string | null, Partial<ScreenSettings>]>([
    [null, {}],
    ['null', {}],
    ['[]', {}],
    ['{not json', {}],
    ['{"fps":60,"codec":"av1","simulcast":true,"audio":false}', { fps: 60, codec: 'av1', audio: false }],
  ])('stored %s loads', (stored, want) => {
    if (stored !== null) localStorage.setItem(KEY, stored)
    expect(loadScreenSettings()).toEqual(with_(want))
  })

  it('loads a fresh copy each time', () => {
    const a = loadScreenSettings()
    a.fps = 120
    expect(loadScreenSettings().fps).toBe(15)
  })

  it('saves the record as given and reads it back', () => {
    const s = with_({ fps: 30, codec: 'vp9', maxBitrateKbps: 4200 })
    saveScreenSettings(s)
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual(s)
    expect(loadScreenSettings()).toEqual(s)
    saveScreenSettings({ ...s, fps: 25 })
    expect(JSON.parse(localStorage.getItem(KEY)!).fps).toBe(25) // unsanitised on write
  })

  it('blocked storage loads defaults and swallows the write', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('blocked')
    })
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota')
    })
    expect(loadScreenSettings()).toEqual(defaultScreenSettings())
    expect(() => saveScreenSettings(with_({ fps: 60 }))).not.toThrow()
  })
})

describe('size and estimate', () => {
  it.each<[Partial<ScreenSettings>, [number, number, unknown], { width: number; height: number }]>([
    [{ resolution: '1080p' }, [2560, 1440, 2], { width: 1920, height: 1080 }],
    [{ resolution: '720p' }, [2560, 1440, 1], { width: 1280, height: 720 }],
    [{ resolution: 'native' }, [2560, 1440, 1.25], { width: 3200, height: 1800 }],
    [{ resolution: 'native' }, [2560, 1440, 2], { width: 3840, height: 2160 }],
    [{ resolution: 'native' }, [1366, 768, 0], { width: 1366, height: 768 }],
    [{ resolution: 'native' }, [1366, 768, 'x'], { width: 1366, height: 768 }],
    [{ resolution: 'native' }, [1281, 721, 1.5], { width: 1922, height: 1082 }],
  ])('%j on a screen %j is %j', (patch, [w, h, r], want) => {
    stubScreen(w, h, r)
    expect(screenSize(with_(patch))).toEqual(want)
  })

  it('native without a screen object is the cap', () => {
    vi.stubGlobal('screen', undefined)
    expect(screenSize(with_({}))).toEqual({ width: 3840, height: 2160 })
  })

  it.each<[Partial<ScreenSettings>, number]>([
    [{ resolution: '1080p', fps: 30, contentHint: 'motion' }, 6200],
    [{ resolution: '1080p', fps: 30, contentHint: 'text' }, 1000],
    [{ resolution: '1080p', fps: 30, contentHint: 'detail' }, 1500],
    [{ resolution: '1080p', fps: 5, contentHint: 'detail' }, 700],
    [{ resolution: '720p', fps: 120, contentHint: 'motion' }, 11100],
    [{ resolution: 'native', fps: 120, contentHint: 'motion' }, 24900],
  ])('%j estimates %i kbit/s', (patch, kbps) => {
    expect(estimateBitrateKbps(with_(patch))).toBe(kbps)
  })
})

describe('surface limits', () => {
  it.each<[string, number | null, number, boolean]>([
    ['monitor', 45, 60, true],
    ['window', 45, 45, false],
    ['window', 45, 46, true],
    ['browser', null, 120, false],
    ['other', null, 1000, false],
  ])('%s limit %s, %i fps above it: %s', (surface, limit, fps, above) => {
    expect(surfaceFpsLimit(surface)).toBe(limit)
    expect(exceedsSurfaceFps(surface, fps)).toBe(above)
  })
})

describe('screenSettingsWarnings', () => {
  const fields = (s: ScreenSettings, mode?: 'web' | 'native') => screenSettingsWarnings(s, mode).map((w) => w.field)

  it.each<[string, Partial<ScreenSettings>, 'web' | 'native' | undefined, string[]]>([
    ['defaults', {}, undefined, []],
    ['static hint at 30 keeping sharpness', { fps: 30, resolution: '720p' }, 'web', ['contentHint']],
    ['motion at 30', { fps: 30, contentHint: 'motion', resolution: '720p', maxBitrateKbps: 25000 }, 'web', []],
    ['static at 30 keeping smoothness', { fps: 30, degradation: 'maintain-framerate', resolution: '720p' }, 'web', []],
    ['bitrate 4900 against 6200', { resolution: '1080p', fps: 30, contentHint: 'motion', maxBitrateKbps: 4900 }, 'web', ['bitrate']],
    ['bitrate 5000 against 6200', { resolution: '1080p', fps: 30, contentHint: 'motion', maxBitrateKbps: 5000 }, 'web', []],
    ['120 fps in a browser', { fps: 120, contentHint: 'motion', resolution: '720p', maxBitrateKbps: 25000 }, 'web', ['fps']],
    ['120 fps by default mode', { fps: 120, contentHint: 'motion', resolution: '720p', maxBitrateKbps: 25000 }, undefined, ['fps']],
    ['120 fps in the desktop shell', { fps: 120, contentHint: 'motion', resolution: '720p', maxBitrateKbps: 25000 }, 'native', []],
    ['h264 on text', { codec: 'h264', contentHint: 'text' }, 'web', ['codec']],
    ['h264 on motion', { codec: 'h264', contentHint: 'motion', resolution: '720p' }, 'web', []],
    ['all four in order', { fps: 90, codec: 'h264', resolution: 'native', maxBitrateKbps: 500 }, 'web', ['contentHint', 'bitrate', 'fps', 'codec']],
  ])('%s', (_name, patch, mode, want) => {
    expect(fields(with_(patch), mode)).toEqual(want)
  })

  it('a codec the shell cannot send is said, with its reason, before the other codec hints', () => {
    const why = { av1: 'в GStreamer этой системы нет rtpav1pay' }
    expect(screenSettingsWarnings(with_({ codec: 'av1' }), 'native', why)).toEqual([
      { field: 'codec', text: 'AV1 отсюда не отправить: в GStreamer этой системы нет rtpav1pay. Показ с ним не запустится — выберите другой кодек.' },
    ])
    expect(fields(with_({ codec: 'vp9' }), 'native')).toEqual([])
    expect(screenSettingsWarnings(with_({ codec: 'vp9' }), 'native', why)).toEqual([])
  })

  it('texts carry the label, the size, the frame rate and the figure', () => {
    const hint = screenSettingsWarnings(with_({ fps: 60, contentHint: 'text', resolution: '720p', maxBitrateKbps: 25000 }))
    expect(hint[0].text).toBe(
      '«' + contentHintLabels.text + '» вместе с «беречь чёткость» — это просьба жертвовать кадрами: кодировщик ' +
        'перейдёт в режим скринкаста и 60 кадров не выдаст. Для игр и видео нужны «Движение» и «Беречь плавность».',
    )
    const low = screenSettingsWarnings(with_({ resolution: '1080p', fps: 30, contentHint: 'motion', maxBitrateKbps: 4900 }))
    expect(low).toEqual([
      { field: 'bitrate', text: 'Для 1920×1080 при 30 кадрах этого мало — рекомендую около 6.2 Мбит/с.' },
    ])
    stubScreen(3840, 2160, 1)
    const over = screenSettingsWarnings(with_({ fps: 60, contentHint: 'motion', maxBitrateKbps: 20000 }), 'native')
    expect(over).toEqual([
      {
        field: 'bitrate',
        text:
          'Для 3840×2160 при 60 кадрах нужно около 50 Мбит/с — больше, чем даёт ползунок. Снизьте частоту кадров ' +
          'или разрешение, иначе картинка будет рассыпаться.',
      },
    ])
    const codec = screenSettingsWarnings(with_({ codec: 'h264' }))
    expect(codec[0].text).toBe(
      'H.264 в браузере кодирует без инструментов для экранного содержимого — на мелком тексте VP9 заметно чище при том же битрейте.',
    )
    const fps = screenSettingsWarnings(with_({ fps: 90, contentHint: 'motion', resolution: '720p', maxBitrateKbps: 25000 }))
    expect(fps[0].text.startsWith('Выше 60 кадров доходит только с показа вкладки.')).toBe(true)
    expect(fps[0].text.endsWith('упёрлись мы в захват или дальше.')).toBe(true)
  })
})

describe('browser option builders', () => {
  it('capture options follow the settings, native without the screen reduction', () => {
    stubScreen(1280, 720, 1)
    expect(screenCaptureOptions(with_({ fps: 60, contentHint: 'motion' }))).toEqual({
      audio: {
        restrictOwnAudio: true,
        channelCount: 2,
        sampleRate: 48000,
        echoCancellation: false,
        noiseSuppression: false,
        autoGainControl: false,
      },
      resolution: { width: 3840, height: 2160, frameRate: 60 },
      contentHint: 'motion',
      surfaceSwitching: 'include',
      systemAudio: 'include',
    })
    expect(screenCaptureOptions(with_({ audio: false, resolution: '720p' }))).toMatchObject({
      audio: false,
      resolution: { width: 1280, height: 720, frameRate: 15 },
    })
  })

  it.each<[Partial<ScreenSettings>, boolean]>([
    [{ codec: 'vp8', simulcast: true }, true],
    [{ codec: 'h264', simulcast: false }, false],
    [{ codec: 'vp9', simulcast: true }, false],
    [{ codec: 'av1', simulcast: true }, false],
  ])('publish options for %j: simulcast %s', (patch, simulcast) => {
    const s = with_({ ...patch, fps: 30, maxBitrateKbps: 8000, degradation: 'balanced' })
    expect(screenPublishOptions(s)).toEqual({
      videoCodec: s.codec,
      screenShareEncoding: { maxBitrate: 8_000_000, maxFramerate: 30, priority: 'high' },
      simulcast,
      backupCodec: false,
      degradationPreference: 'balanced',
      audioPreset: { maxBitrate: 128000 },
      forceStereo: true,
      dtx: false,
      red: false,
    })
  })

  it.each<[ScreenSettings['resolution'], number, number]>([
    ['native', 3840, 2160],
    ['1440p', 2560, 1440],
    ['1080p', 1920, 1080],
    ['720p', 1280, 720],
  ])('constraints for %s', (resolution, w, h) => {
    expect(screenVideoConstraints(with_({ resolution, fps: 90 }))).toEqual({
      width: { ideal: w, max: w },
      height: { ideal: h, max: h },
      frameRate: { ideal: 90, max: 90 },
    })
  })
})

describe('restartNeededFields', () => {
  it.each<[Partial<ScreenSettings>, string[]]>([
    [{ codec: 'vp9', fps: 60 }, ['codec']],
    [{ fps: 60, maxBitrateKbps: 9000, resolution: '720p', contentHint: 'motion', degradation: 'balanced' }, []],
    [{ audio: false, simulcast: true, codec: 'h264' }, ['codec', 'simulcast', 'audio']],
    [{ simulcast: true }, ['simulcast']],
  ])('%j needs %j', (patch, want) => {
    expect(restartNeededFields(defaultScreenSettings(), with_(patch))).toEqual(want)
  })
})
