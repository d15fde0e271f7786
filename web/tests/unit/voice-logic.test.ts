// Pure parts of voice: clamping, error texts, volume maps, identities, error kinds, speaking detection.
import { beforeEach, describe, expect, it } from 'vitest'
import { ConnectionError } from 'livekit-client'
import { ApiError } from '../../src/lib/api'
import { parseVolumes, screenVolumes, userVolumes, volumeStore } from '../../src/lib/volumes'
import { clampBoostDb, clampGateDb, desktopOs, voiceErrorText } from '../../src/stores/voice'
import { chainBehind, followQueue, inputBehind, outputQueued, renderedAhead, SOURCE_HOLDS_MS, readRtt, voicePlayed, samplesToDb, parseIdentity, setRemoteVolume, speakStep, toVoiceError, VoiceError, volumeFor } from '../../src/lib/livekit/index'

beforeEach(() => localStorage.clear())

describe('clamping the gate and boost levels', () => {
  it.each([
    [-50, -50, -10], [0, -20, 0], [-70.4, -70, -10], [-100, -70, -10], [-19, -20, -10], [-33.5, -33, -10], [25.5, -20, 26], [40, -20, 30], [12.6, -20, 13],
    [NaN, -50, 0], [Infinity, -50, 0], ['-40', -50, 0], [null, -50, 0], [undefined, -50, 0],
  ])('%s gives gate %s and boost %s', (x, gate, boost) => {
    expect(clampGateDb(x)).toBe(gate)
    expect(clampBoostDb(x)).toBe(boost)
  })
})

describe('voice error texts', () => {
  it.each([
    ['mic-missing', 'Микрофон не найден'],
    ['server-unreachable', 'Сервер голоса недоступен'],
    ['timeout', 'Не удалось установить соединение: медиа-порт недоступен'],
    ['rejected', 'Сервер голоса отклонил доступ'],
    ['screen-unsupported', 'Показ экрана здесь не поддерживается'],
    ['unknown', 'Не удалось подключиться к голосу'],
    ['something-new', 'Не удалось подключиться к голосу'],
  ])('kind %s reads %s', (kind, text) => {
    expect(voiceErrorText(new VoiceError(kind, 'x'))).toBe(text)
  })

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 QtWebEngine/6.4.2 Chrome/102.0.5005.177', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) QtWebEngine/6.4.2 Chrome/102.0.5005.177', 'linux'],
  ])('the shell\'s system is read from its user agent: %s', (ua, os) => {
    expect(desktopOs(ua)).toBe(os)
  })

  it('an ApiError gives its own message; a denied microphone points to the right settings', () => {
    expect(voiceErrorText(new ApiError('Голосовой канал не найден', 404))).toBe('Голосовой канал не найден')
    expect(voiceErrorText(new VoiceError('mic-denied', 'x'), false)).toMatch(/^Нет доступа к микрофону — разрешите его в настройках браузера/)
    expect(voiceErrorText(new VoiceError('mic-denied', 'x'), true, 'windows')).toMatch(/^Нет доступа к микрофону — разрешите его приложениям в Windows/)
    // the desktop shell on Linux has no Windows settings to point to
    const linux = voiceErrorText(new VoiceError('mic-denied', 'x'), true, 'linux')
    expect(linux).toMatch(/^Нет доступа к микрофону — проверьте, что микрофон подключён/)
    expect(linux).not.toMatch(/Windows|Параметры/)
    expect(voiceErrorText(new Error('boom'))).toBe('Не удалось подключиться к голосу')
  })
})

describe('volume maps', () => {
  it.each([
    ['{"a":0.5,"b":3,"c":-1,"d":"x","e":null}', { a: 0.5, b: 2, c: 0 }],
    ['[1,2]', {}],
    ['not json', {}],
    ['7', {}],
  ])('stored %s reads as %j', (raw, want) => {
    expect(Object.fromEntries(parseVolumes(raw))).toEqual(want)
  })

  it('1 is the default and never stored; values are limited to 0..2 and written back', () => {
    const vs = volumeStore('qox_test_volumes')
    expect(vs.get('u1')).toBe(1)
    expect(vs.set('u1', 2.5)).toBe(2)
    expect(vs.set('u2', 0)).toBe(0)
    expect(JSON.parse(localStorage.getItem('qox_test_volumes')!)).toEqual({ u1: 2, u2: 0 })
    expect(vs.set('u1', 1)).toBe(1)
    expect(JSON.parse(localStorage.getItem('qox_test_volumes')!)).toEqual({ u2: 0 })
    expect(vs.get('u2')).toBe(0)
    // a fresh reader sees what was stored
    expect(volumeStore('qox_test_volumes').get('u2')).toBe(0)
  })
})

describe('room identities', () => {
  it.each([
    ['u1', 'me', { key: 'u1', native: false, isLocal: false }],
    ['u1-screen', 'me', { key: 'u1', native: true, isLocal: false }],
    ['me-screen', 'me', { key: 'me', native: true, isLocal: true }],
    ['me', 'me', { key: 'me', native: false, isLocal: false }],
    ['-screen', 'me', { key: '-screen', native: false, isLocal: false }],
  ])('%s seen by %s', (identity, local, want) => {
    expect(parseIdentity(identity, local)).toEqual(want)
  })
})

describe('failures become voice errors', () => {
  const dom = (name: string) => Object.assign(new Error(name + ' happened'), { name })
  it.each([
    [dom('NotAllowedError'), 'mic-denied'],
    [dom('SecurityError'), 'mic-denied'],
    [dom('NotFoundError'), 'mic-missing'],
    [dom('OverconstrainedError'), 'mic-missing'],
    [ConnectionError.serverUnreachable('down'), 'server-unreachable'],
    [ConnectionError.websocket('ws'), 'server-unreachable'],
    [ConnectionError.serviceNotFound('none', 'v0path'), 'server-unreachable'],
    [ConnectionError.timeout('slow'), 'timeout'],
    [ConnectionError.notAllowed('no', 401), 'rejected'],
    [ConnectionError.internal('inner'), 'unknown'],
    [new Error('other'), 'unknown'],
    ['plain text', 'unknown'],
  ])('%s is %s', (e, kind) => {
    const v = toVoiceError(e)
    expect(v).toBeInstanceOf(VoiceError)
    expect(v.name).toBe('VoiceError')
    expect(v.kind).toBe(kind)
    expect(v.cause).toBe(e)
    expect(v.message).toBe(e instanceof Error ? e.message : String(e))
  })
})

describe('speaking detection', () => {
  it('levels of time-domain samples', () => {
    expect(samplesToDb(new Float32Array(512))).toBe(-100)
    expect(samplesToDb(Float32Array.from({ length: 512 }, (_, i) => (i % 2 ? 0.5 : -0.5)))).toBeCloseTo(20 * Math.log10(0.5), 5)
    expect(samplesToDb(Float32Array.from({ length: 512 }, (_, i) => (i % 2 ? 13 / 128 : -13 / 128)))).toBeCloseTo(20 * Math.log10(13 / 128), 5)
  })

  it('the faint noise of a decoded silence is no voice', () => {
    // what an opus decoder gives for a gated (zeroed) voice: a byte analyser rounds it to ±1/128
    const faint = Float32Array.from({ length: 512 }, (_, i) => (i % 3 ? -1e-5 : 1e-5))
    const db = samplesToDb(faint)
    expect(db).toBeLessThan(-90)
    expect(speakStep({ loudAt: 0, on: false }, db, 1000, -10)).toBeNull()
  })

  it('a steady -52 dB does not start speech but keeps it going (hysteresis)', () => {
    const quiet = { loudAt: 0, on: false }
    for (let t = 1000; t < 1200; t += 20) expect(speakStep(quiet, -52, t, -10)).toBeNull()
    const talking = { loudAt: 0, on: false }
    expect(speakStep(talking, -40, 1000, -10)).not.toBeNull()
    for (let t = 1020; t < 1400; t += 20) expect(speakStep(talking, -52, t, -10)).not.toBeNull()
  })

  it('speech ends at the third quiet tick (60 ms hang with a 20 ms tick)', () => {
    const st = { loudAt: 0, on: false }
    expect(speakStep(st, -30, 1000, -10)).toBe(((-30 + 55) / 45) * 100)
    expect(speakStep(st, -90, 1020, -10)).not.toBeNull()
    expect(speakStep(st, -90, 1040, -10)).not.toBeNull()
    expect(speakStep(st, -90, 1060, -10)).toBeNull()
  })

  it('the level is scaled to the top of its scale and limited to 0..100', () => {
    expect(speakStep({ loudAt: 0, on: false }, -30, 1000, -30)).toBe(100)
    expect(speakStep({ loudAt: 0, on: false }, -5, 1000, -10)).toBe(100)
    expect(speakStep({ loudAt: 0, on: false }, -42.5, 1000, -30)).toBe(50)
  })
})

describe('playback volumes', () => {
  it('a member\'s stored factor times the master; deafening silences voices and screens alike', () => {
    userVolumes.reload()
    screenVolumes.reload()
    userVolumes.set('loud', 2)
    screenVolumes.set('loud', 0.5)
    setRemoteVolume(1)
    expect([volumeFor('loud', false), volumeFor('loud', true), volumeFor('plain', false)]).toEqual([2, 0.5, 1])
    setRemoteVolume(0)
    expect([volumeFor('loud', false), volumeFor('loud', true), volumeFor('plain', false)]).toEqual([0, 0, 0])
    setRemoteVolume(1)
    userVolumes.set('loud', 1)
    screenVolumes.set('loud', 1)
  })
})

// The browser's statistics entries as plain objects (node has no WebRTC).
describe('the round trip shown: a figure nothing measured again is stale', () => {
  const pair = (rtt: number, responses?: number) => ({ type: 'candidate-pair', id: 'p1', state: 'succeeded', nominated: true, currentRoundTripTime: rtt, responsesReceived: responses })
  const rr = (rtt: number, n?: number) => ({ type: 'remote-inbound-rtp', id: 'r1', roundTripTime: rtt, roundTripTimeMeasurements: n })
  it.each([
    ['a first reading', [pair(0.003, 10)], [], 3],
    ['the pair answered checks since', [pair(0.004, 12)], [{ id: 'pair:p1', count: 10 }], 4],
    ['the pair answered none since (server frozen)', [pair(0.003, 10)], [{ id: 'pair:p1', count: 10 }], null],
    ['no check answered, but a receiver report came', [pair(0.003, 10), rr(0.005, 8)], [{ id: 'pair:p1', count: 10 }, { id: 'rr:r1', count: 7 }], 3],
    ['neither moved', [pair(0.003, 10), rr(0.005, 8)], [{ id: 'pair:p1', count: 10 }, { id: 'rr:r1', count: 8 }], null],
    ['only receiver reports, moved', [rr(0.021, 9)], [{ id: 'rr:r1', count: 8 }], 21],
    ['a browser that counts nothing', [pair(0.003)], [{ id: 'pair:p1', count: 10 }], 3],
    ['no figure at all', [{ type: 'candidate-pair', id: 'p1', state: 'in-progress' }], [], null],
  ])('%s', (_what, stats, before, ms) => {
    const got = readRtt(stats, before as { id: string; count: number }[])
    expect(got.ms).toBe(ms)
    // the marks of this reading are what the next one compares with
    expect(readRtt(stats, got.marks).ms).toBe(got.marks.length ? null : ms)
  })
})

describe('a room context fallen behind real time: when the microphone chain is built anew', () => {
  // lags (ms of context time lost against the page clock) at checks a second apart
  it.each([
    ['idle: the lag stays', [5, 6, 5, 6, 7], []],
    ['a stall, then the context keeps up again: once, at the first steady check', [5, 5, 400, 550, 551, 551], [4]],
    ['still falling behind: not yet', [5, 300, 550, 800], []],
    ['falling far behind: at once', [5, 900, 1800, 2700], [2]],
    ['a slow drift below the limit', [5, 40, 80, 120, 150], []],
  ])('%s', (_what, lags, rebuilt) => {
    const w = { base: null as number | null, last: null as number | null, rebuiltAt: -Infinity }
    const got: number[] = []
    lags.forEach((lag, i) => {
      if (chainBehind(w, lag, i * 1000)) {
        got.push(i)
        w.rebuiltAt = i * 1000
        w.base = lag
      }
    })
    expect(got).toEqual(rebuilt)
  })

  it('not again within a few seconds, however far behind; a context that cannot say is left alone', () => {
    const w = { base: 0 as number | null, last: 3000 as number | null, rebuiltAt: 0 }
    expect(chainBehind(w, 3000, 1000)).toBe(false)
    expect(chainBehind(w, 3000, 5000)).toBe(true)
    expect(chainBehind({ base: 0, last: 0, rebuiltAt: -Infinity }, null, 9000)).toBe(false)
  })
})

describe('a room output that keeps a backlog queued', () => {
  it.each([
    ['steady at its start', [21, 22, 21, 23, 21], []],
    ['a starved spell leaves 120 ms queued: told once it holds steady (and on, until rebuilt)', [21, 22, 400, 900, 142, 141, 140], [5, 6]],
    ['a starting context whose queue only shrinks', [80, 40, 21, 22], []],
    ['far over while still moving', [21, 1500, 2600], [1, 2]],
    ['under the margin', [21, 70, 75, 76], []],
    ['a context that cannot say', [21, null, 400, 400], [3]],
  ] as [string, (number | null)[], number[]][])('%s', (_what, queued, told) => {
    const w = { least: null as number | null, last: null as number | null }
    const got: number[] = []
    queued.forEach((q, i) => { if (outputQueued(w, q)) got.push(i) })
    expect(got).toEqual(told)
  })

  it('the queue is what the context rendered past what its device played', () => {
    expect(renderedAhead({ currentTime: 10.5, getOutputTimestamp: () => ({ contextTime: 10.38, performanceTime: 9000 }) })).toBeCloseTo(120)
    expect(renderedAhead({ currentTime: 0, getOutputTimestamp: () => ({ contextTime: 0, performanceTime: 0 }) })).toBeNull()
    expect(renderedAhead({ currentTime: 1, getOutputTimestamp: undefined as never })).toBeNull()
  })
})

describe('a voice queued in front of the room context', () => {
  it.each([
    ['both clocks keep time', 0, 3000, 3000, 0],
    ['the context rendered 70 ms less than the receiver handed over', 0, 3000, 2930, 60],
    ['it stays queued while both keep time again', 60, 3000, 3000, 60],
    ['the source holds no more than it can', 80, 3000, 2900, SOURCE_HOLDS_MS],
    ['a context catching up plays the queue out, then silence', 70, 3000, 3500, 0],
    ['readings a little apart move nothing, either way', 30, 3008, 3000, 30],
    ['nor from empty', 0, 2992, 3000, 0],
  ])('%s', (_what, level, handed, rendered, queued) => {
    expect(followQueue({ level, pending: 0 }, handed, rendered)).toBe(queued)
  })

  // checks a second apart: what the receiver handed over and what the context rendered in between (ms)
  const behind = (n: number, by: number) => Array.from({ length: n }, () => [1000, 1000 - by] as const)
  it.each([
    ['a context a few ms behind at every check fills its source all the same', 0, behind(10, 8), 70],
    ['until the source is full', 0, behind(30, 8), SOURCE_HOLDS_MS],
    ['readings spread either way add up to nothing', 0, Array.from({ length: 10 }, (_, i) => [1000, i % 2 ? 1008 : 992] as const), 0],
    ['a context a few ms ahead at every check plays it out', 60, behind(10, -8), 0],
    ['one large move counts at once', 0, behind(1, 70), 60],
  ] as [string, number, (readonly [number, number])[], number][])('%s', (_what, level, checks, queued) => {
    const q = { level, pending: 0 }
    for (const [handed, rendered] of checks) followQueue(q, handed, rendered)
    expect(q.level).toBe(queued)
  })
})

describe('a remote voice played to nobody', () => {
  it.each([
    ['its output takes samples', { packets: 100, samples: 48000 }, { packets: 400, samples: 192000 }, true],
    ['packets arrive, no sample taken', { packets: 100, samples: 0 }, { packets: 400, samples: 0 }, false],
    ['nothing arrives (a pause of the sender), still played', { packets: 100, samples: 0 }, { packets: 100, samples: 9600 }, true],
    ['nothing arrives and nothing is taken', { packets: 100, samples: 0 }, { packets: 100, samples: 0 }, null],
    ['a first look', undefined, { packets: 100, samples: 0 }, null],
    ['a browser that does not count', { packets: 100, samples: 0 }, null, null],
  ])('%s', (_what, before, now, verdict) => {
    expect(voicePlayed(before, now)).toBe(verdict)
  })
})

describe('which microphone a capture takes its sound from', () => {
  const devices = [
    { deviceId: 'default', groupId: 'g-usb', label: 'Default' },
    { deviceId: 'usb', groupId: 'g-usb', label: 'USB Mic' },
    { deviceId: 'built-in', groupId: 'g-in', label: 'Built-in Audio' },
  ]
  it.each([
    ['a chosen device', 'usb', 'USB Mic'],
    ['the system default: the device behind it', 'default', 'USB Mic'],
    ['no device in the settings: the default', undefined, 'USB Mic'],
    ['a device that is gone', 'headset', null],
  ])('%s', (_what, id, label) => {
    expect(inputBehind(devices, id)?.label ?? null).toBe(label)
  })
  it.each([
    ['no group, one other device: that one', [{ deviceId: 'default', groupId: 'g0', label: 'Default' }, { deviceId: 'desk', groupId: 'g1', label: 'desk_mic' }], 'desk_mic'],
    ['no group, the label names it', [{ deviceId: 'default', groupId: 'g0', label: 'Default - desk_mic' }, { deviceId: 'usb', groupId: 'g2', label: 'usb_mic' }, { deviceId: 'desk', groupId: 'g1', label: 'desk_mic' }], 'desk_mic'],
    ['nothing tells: the default itself', [{ deviceId: 'default', groupId: 'g0', label: 'Default' }, { deviceId: 'usb', groupId: 'g2', label: 'usb_mic' }, { deviceId: 'desk', groupId: 'g1', label: 'desk_mic' }], 'Default'],
  ])('the system default, %s', (_what, list, label) => {
    expect(inputBehind(list, 'default')?.label).toBe(label)
  })
})
