import { beforeEach, describe, expect, it, vi } from 'vitest'
import { _setSoundBackendForTests, buildSoundTable, parseSoundPrefs, playSound, preloadSounds, setSoundPrefs, soundNames, soundPrefs } from '../../src/lib/sounds'
import { parseAudioDevicePrefs, probeMicrophone } from '../../src/lib/devices'
import { readdirSync } from 'node:fs'
import { join } from 'node:path'

// The audio context is the boundary here (happy-dom has none): a recording fake stands in.
function fakeAudio() {
  const started: string[] = []
  let now = 0
  const fetched: string[] = []
  const ctx = {
    state: 'running',
    destination: {},
    resume: vi.fn(async () => {}),
    decodeAudioData: vi.fn(async (b: ArrayBuffer) => ({ name: new TextDecoder().decode(b) })),
    createGain: () => ({ gain: { value: 0 }, connect() {}, disconnect() {} }),
    createBufferSource() {
      const src: any = { connect() {}, disconnect() {}, start: () => started.push(src.buffer.name) }
      return src
    },
  }
  let gate: Promise<void> = Promise.resolve()
  return {
    started, fetched, ctx,
    setNow: (t: number) => { now = t },
    hold: (p: Promise<void>) => { gate = p },
    backend: {
      now: () => now,
      createContext: () => ctx as unknown as AudioContext,
      fetchBytes: async (url: string) => {
        fetched.push(url)
        await gate
        return new TextEncoder().encode(url.replace(/^\/s\//, '').replace('.wav', '')).buffer as ArrayBuffer
      },
    },
  }
}

const files = Object.fromEntries(soundNames.map((n) => [`../assets/sounds/${n}.wav`, `/s/${n}.wav`]))

beforeEach(() => localStorage.clear())

describe('sound preferences', () => {
  it.each([
    [null, { enabled: true, volume: 0.5 }],
    ['not json', { enabled: true, volume: 0.5 }],
    ['[1]', { enabled: true, volume: 0.5 }],
    ['{"enabled":false,"volume":1.7}', { enabled: false, volume: 1 }],
    ['{"enabled":"no","volume":"loud"}', { enabled: true, volume: 0.5 }],
    ['{"volume":-3}', { enabled: true, volume: 0 }],
  ])('%s reads as %o', (raw, want) => {
    expect(parseSoundPrefs(raw)).toEqual(want)
  })

  it('setSoundPrefs clamps, keeps absent fields and stores', () => {
    _setSoundBackendForTests(null)
    setSoundPrefs({ enabled: false })
    const p = setSoundPrefs({ volume: -0.2 })
    expect(p).toEqual({ enabled: false, volume: 0 })
    expect(JSON.parse(localStorage.getItem('qox_sounds')!)).toEqual({ enabled: false, volume: 0 })
    expect(soundPrefs()).toEqual(p)
  })

  it.each([
    [null, { inputId: null, outputId: null }],
    ['{"inputId":"","outputId":"spk"}', { inputId: null, outputId: 'spk' }],
    ['{"inputId":5,"outputId":null}', { inputId: null, outputId: null }],
    ['"x"', { inputId: null, outputId: null }],
    // an earlier choice of the browser's alias of the system's device is the system's device
    ['{"inputId":"default","outputId":"communications"}', { inputId: null, outputId: null }],
  ])('device prefs %s read as %o', (raw, want) => {
    expect(parseAudioDevicePrefs(raw)).toEqual(want)
  })
})

describe('sound table', () => {
  it('holds one committed file per name', () => {
    const dir = join(__dirname, '../../src/assets/sounds')
    const names = readdirSync(dir).filter((f) => f.endsWith('.wav')).map((f) => f.replace('.wav', '')).sort()
    expect(names).toEqual([...soundNames].sort())
  })
  it('keeps the first of two files with one name and warns', () => {
    const warn = vi.fn()
    const t = buildSoundTable({ 'a/join.wav': '/1', 'a/join.ogg': '/2' }, warn)
    expect(t.get('join')).toBe('/1')
    expect(warn).toHaveBeenCalledWith('[sounds] для «join» найдено больше одного файла; играет join.wav, лишний — join.ogg. Оставьте один.')
  })
})

describe('playSound', () => {
  it('throttles one name within 90 ms but not different names', async () => {
    const a = fakeAudio()
    _setSoundBackendForTests(a.backend, files)
    a.setNow(1000)
    const p1 = playSound('message')
    a.setNow(1050)
    const p2 = playSound('message')
    const p3 = playSound('mention')
    a.setNow(1090)
    const p4 = playSound('message')
    await Promise.all([p1, p2, p3, p4])
    expect(a.started.sort()).toEqual(['mention', 'message', 'message'])
  })

  it('volume 0 plays nothing and loads nothing', async () => {
    const a = fakeAudio()
    localStorage.setItem('qox_sounds', '{"enabled":true,"volume":0}')
    _setSoundBackendForTests(a.backend, files)
    await playSound('join')
    expect(a.fetched).toEqual([])
  })

  it('switched off while loading: the cue does not play', async () => {
    const a = fakeAudio()
    _setSoundBackendForTests(a.backend, files)
    let release!: () => void
    a.hold(new Promise<void>((r) => { release = r }))
    const p = playSound('join')
    setSoundPrefs({ enabled: false })
    release()
    await p
    expect(a.started).toEqual([])
  })

  it('concurrent loads of one name share one fetch', async () => {
    const a = fakeAudio()
    _setSoundBackendForTests(a.backend, files)
    preloadSounds(['leave'])
    await playSound('leave')
    expect(a.fetched).toEqual(['/s/leave.wav'])
    expect(a.started).toEqual(['leave'])
  })

  it('a name without a file warns and stays silent', async () => {
    const a = fakeAudio()
    _setSoundBackendForTests(a.backend, files)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await playSound('nope')
    expect(warn).toHaveBeenCalledWith('[sounds] нет файла для «nope»')
    expect(a.started).toEqual([])
    warn.mockRestore()
  })

  it('a failed read warns and a later play tries again', async () => {
    const a = fakeAudio()
    let fail = true
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    _setSoundBackendForTests({ ...a.backend, fetchBytes: async (u) => { if (fail) throw new Error('x'); return a.backend.fetchBytes(u) } }, files)
    a.setNow(0)
    await playSound('join')
    expect(warn.mock.calls[0][0]).toBe('[sounds] не удалось прочитать «join» (join.wav):')
    fail = false
    a.setNow(500)
    await playSound('join')
    expect(a.started).toEqual(['join'])
    warn.mockRestore()
  })
})

describe('probeMicrophone', () => {
  it.each([
    ['NotFoundError', 'missing'],
    ['OverconstrainedError', 'missing'],
    ['NotAllowedError', 'denied'],
  ])('a refusal named %s is %s', async (name, want) => {
    const md = { getUserMedia: vi.fn(async () => { throw Object.assign(new Error(name), { name }) }) }
    vi.stubGlobal('navigator', { ...navigator, mediaDevices: md })
    expect(await probeMicrophone()).toBe(want)
    vi.unstubAllGlobals()
  })
})
