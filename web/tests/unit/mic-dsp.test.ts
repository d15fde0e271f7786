import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  boostQuantum, clampGainDb, createBoostState, createGateState, fromDb, gateQuantum, rms, smoothing, toDb,
  CEILING_DB, FLOOR_DB, TARGET_DB, type BoostParams, type BoostState, type GateParams, type GateState,
} from '../../src/worklets/dsp'

const RATE = 48000
const N = 128
const QUANTUM_S = N / RATE
// 375 Hz at 48 kHz is exactly one period per quantum, so every quantum has the exact RMS asked for
const FREQ = RATE / N

/** One quantum of a sine whose RMS is `db` dBFS (silence for null). */
function tone(db: number | null): Float32Array {
  const x = new Float32Array(N)
  if (db === null) return x
  const amp = fromDb(db) * Math.SQRT2
  for (let i = 0; i < N; i++) x[i] = amp * Math.sin((2 * Math.PI * FREQ * i) / RATE)
  return x
}

const quanta = (seconds: number) => Math.round(seconds / QUANTUM_S)

describe('shared functions', () => {
  it.each([
    [1, 0], [0.1, -20], [0.01, -40], [0, FLOOR_DB], [1e-9, FLOOR_DB], [-1, FLOOR_DB], [NaN, FLOOR_DB],
  ])('toDb(%s) = %s', (x, db) => {
    expect(toDb(x)).toBeCloseTo(db, 6)
  })

  it.each([[0, 1], [-20, 0.1], [20, 10], [-6, 0.501187]])('fromDb(%s) = %s', (db, x) => {
    expect(fromDb(db)).toBeCloseTo(x, 5)
  })

  it.each([[-50, -10], [-10, -10], [0, 0], [12.5, 12.5], [30, 30], [31, 30]])('clampGainDb(%s) = %s', (db, v) => {
    expect(clampGainDb(db)).toBe(v)
  })

  it('smoothing is the one-pole coefficient of the time constant', () => {
    expect(smoothing(2, 48000)).toBeCloseTo(1 - Math.exp(-1 / 96), 12)
    expect(smoothing(300, 375)).toBeCloseTo(1 - Math.exp(-1 / 112.5), 12)
  })

  it('rms of the test tone is the level asked for', () => {
    expect(toDb(rms(tone(-35)))).toBeCloseTo(-35, 4)
  })
})

describe('gate', () => {
  const params = (p: Partial<GateParams> = {}): GateParams => ({ openThreshold: -50, closeThreshold: -55, holdMs: 200, enabled: 1, ...p })
  function run(s: GateState, p: GateParams, input: Float32Array[], out: Float32Array[] = input.map(() => new Float32Array(N))) {
    const report = gateQuantum(s, p, input, out)
    return { out, report }
  }

  it('disabled: output equals input and level reports still come every 8 quanta', () => {
    const s = createGateState(RATE)
    const reports: { db: number; open: boolean }[] = []
    for (let q = 0; q < 24; q++) {
      const x = tone(-70)
      const { out, report } = run(s, params({ enabled: 0 }), [x])
      expect(Array.from(out[0])).toEqual(Array.from(x))
      if (report) reports.push({ db: s.db, open: s.open })
    }
    expect(reports.length).toBe(3)
    for (const r of reports) {
      expect(r.open).toBe(true)
      expect(r.db).toBeCloseTo(-70, 3)
    }
  })

  it('open, hold and close follow the thresholds (threshold -50, close -55, hold 200 ms)', () => {
    const s = createGateState(RATE)
    const p = params()
    const step = (db: number | null, n: number) => { for (let i = 0; i < n; i++) run(s, p, [tone(db)]) }

    step(null, 20)
    expect(s.open).toBe(false)
    // a tone between the thresholds after silence never opens it
    step(-52, quanta(1))
    expect(s.open).toBe(false)
    expect(s.gain).toBeLessThan(1e-6)
    // a louder word opens it
    step(-30, 10)
    expect(s.open).toBe(true)
    // between the thresholds the hold never starts counting
    step(-52, quanta(1))
    expect(s.open).toBe(true)
    expect(s.holdLeft).toBeCloseTo(0.2, 9)
    // below the close threshold it closes 200 ms later
    const hold = quanta(0.2) // 75 quanta
    step(-60, hold - 2)
    expect(s.open).toBe(true)
    step(-60, 3)
    expect(s.open).toBe(false)
  })

  it('a pause shorter than the hold is not cut', () => {
    const s = createGateState(RATE)
    const p = params()
    for (let i = 0; i < 10; i++) run(s, p, [tone(-30)])
    for (let i = 0; i < quanta(0.15); i++) run(s, p, [tone(null)])
    expect(s.open).toBe(true)
    for (let i = 0; i < 5; i++) run(s, p, [tone(-30)])
    expect(s.holdLeft).toBeCloseTo(0.2, 9)
  })

  it('opens fast (2 ms) and closes smoothly (40 ms) without a hard step', () => {
    const s = createGateState(RATE)
    const p = params({ holdMs: 0 })
    // a constant input shows the gain itself
    const dc = () => new Float32Array(N).fill(0.5)
    const gains: number[] = []
    const runDc = (n: number, loud: boolean) => {
      for (let q = 0; q < n; q++) {
        const x = loud ? dc() : new Float32Array(N).fill(0.5 * fromDb(-80))
        const { out } = run(s, p, [x])
        for (let i = 0; i < N; i++) gains.push(out[0][i] / x[i])
      }
    }
    runDc(3, true) // 8 ms of loud input
    const afterOpen = gains.slice()
    // 6 ms = three time constants
    expect(afterOpen[Math.round(0.006 * RATE)]).toBeGreaterThan(0.94)
    expect(afterOpen[Math.round(0.006 * RATE)]).toBeLessThan(0.96)
    gains.length = 0
    runDc(quanta(0.2), false)
    // one time constant after closing: about 1/e left
    expect(gains[Math.round(0.04 * RATE)]).toBeGreaterThan(0.3)
    expect(gains[Math.round(0.04 * RATE)]).toBeLessThan(0.42)
    expect(gains[gains.length - 1]).toBeLessThan(0.01)
    const all = [...afterOpen, ...gains]
    let maxStep = 0
    for (let i = 1; i < all.length; i++) maxStep = Math.max(maxStep, Math.abs(all[i] - all[i - 1]))
    expect(maxStep).toBeLessThanOrEqual(smoothing(2, RATE) + 1e-6)
  })

  it('every channel gets the same envelope; a missing input channel uses the first', () => {
    const s = createGateState(RATE)
    const x = tone(-30)
    const out = [new Float32Array(N), new Float32Array(N)]
    run(s, params(), [x], out)
    expect(Array.from(out[1])).toEqual(Array.from(out[0]))
    expect(Math.abs(out[0][N - 1])).toBeGreaterThan(0)
  })

  it('no input: silent output and no report', () => {
    const s = createGateState(RATE)
    const out = [new Float32Array(N).fill(1)]
    for (let q = 0; q < 16; q++) expect(gateQuantum(s, params(), undefined, out)).toBe(false)
    expect(gateQuantum(s, params(), [], out)).toBe(false)
    expect(out[0].every((v) => v === 0)).toBe(true)
  })
})

describe('boost', () => {
  const ceiling = fromDb(CEILING_DB)
  const manual = (db: number): BoostParams => ({ auto: 0, manualDb: db, noiseCut: 0 })
  const AUTO: BoostParams = { auto: 1, manualDb: 0, noiseCut: 0 }
  function feed(s: BoostState, p: BoostParams, make: () => Float32Array, n: number, each?: (out: Float32Array, x: Float32Array, report: boolean) => void) {
    for (let q = 0; q < n; q++) {
      const x = make()
      const out = [new Float32Array(N)]
      const report = boostQuantum(s, p, [x], out)
      each?.(out[0], x, report)
    }
  }

  it('manual +12 dB is reached within a few tens of milliseconds', () => {
    const s = createBoostState(RATE)
    const gainAt: number[] = []
    feed(s, manual(12), () => tone(-40), quanta(0.12), (out, x) => gainAt.push(toDb(rms(out)) - toDb(rms(x))))
    expect(gainAt[quanta(0.06)]).toBeGreaterThan(11.5)
    expect(gainAt[gainAt.length - 1]).toBeCloseTo(12, 1)
  })

  it('the limiter keeps every sample under -1 dBFS and still lets the level through', () => {
    const s = createBoostState(RATE)
    let peak = 0
    let lastPeak = 0
    // a -6 dBFS-peak tone with +12 dB would reach +6 dBFS
    feed(s, manual(12), () => tone(-9), quanta(1), (out) => {
      lastPeak = 0
      for (const v of out) {
        peak = Math.max(peak, Math.abs(v))
        lastPeak = Math.max(lastPeak, Math.abs(v))
      }
    })
    expect(peak).toBeLessThanOrEqual(ceiling)
    expect(lastPeak).toBeGreaterThan(0.8)
    // the decided gain stays +12: the limiter does not teach it
    expect(s.gainDb).toBe(12)
    expect(s.limitGain).toBeLessThan(0.5)
  })

  it('a sudden loud transient is caught by the hard clip', () => {
    const s = createBoostState(RATE)
    feed(s, manual(0), () => tone(-60), 50)
    let peak = 0
    feed(s, manual(0), () => new Float32Array(N).fill(1), 1, (out) => { for (const v of out) peak = Math.max(peak, Math.abs(v)) })
    expect(peak).toBeLessThanOrEqual(ceiling)
  })

  it('automatic on a steady -35 dB input climbs at 12 dB/s to within 6 dB of +15, then at 3 dB/s', () => {
    const s = createBoostState(RATE)
    const at: number[] = []
    feed(s, AUTO, () => tone(-35), quanta(4), () => at.push(s.autoDb))
    const t = (sec: number) => at[quanta(sec) - 1]
    expect(t(0.5)).toBeCloseTo(6, 1)
    expect(t(0.75)).toBeCloseTo(9, 1)
    expect(t(1.75)).toBeCloseTo(12, 1)
    expect(t(2.5)).toBeCloseTo(14.25, 1)
    expect(t(4)).toBeCloseTo(15, 6)
    expect(s.levelDb).toBeCloseTo(-35, 3)
  })

  it('automatic during silence below -45 dB keeps the gain and the average', () => {
    const s = createBoostState(RATE)
    feed(s, AUTO, () => tone(-35), quanta(1))
    const gain = s.autoDb
    const level = s.levelDb
    let reports = 0
    feed(s, AUTO, () => tone(-50), quanta(1), (_o, _x, r) => { if (r) reports++ })
    feed(s, AUTO, () => tone(null), quanta(1))
    expect(s.autoDb).toBe(gain)
    expect(s.levelDb).toBe(level)
    // the count runs on from the first second
    expect(reports).toBe(Math.floor((2 * quanta(1)) / 8) - Math.floor(quanta(1) / 8))
  })

  it('the first measurement is taken unchanged, later ones are averaged over 300 ms', () => {
    const s = createBoostState(RATE)
    feed(s, AUTO, () => tone(-30), 1)
    expect(s.hasLevel).toBe(true)
    expect(s.levelDb).toBeCloseTo(-30, 4)
    feed(s, AUTO, () => tone(-40), quanta(0.3))
    // one time constant: about 63 % of the way
    expect(s.levelDb).toBeGreaterThan(-37)
    expect(s.levelDb).toBeLessThan(-35.8)
  })

  it('switching to manual and back keeps what the levelling learnt', () => {
    const s = createBoostState(RATE)
    feed(s, AUTO, () => tone(-35), quanta(1))
    const learnt = s.autoDb
    feed(s, manual(3), () => tone(-35), quanta(0.5))
    expect(s.gainDb).toBe(3)
    expect(s.autoDb).toBe(learnt)
    feed(s, AUTO, () => tone(-35), 1)
    expect(s.gainDb).toBeGreaterThan(learnt)
  })

  it('manual gain is limited to -10..30 dB', () => {
    const s = createBoostState(RATE)
    feed(s, manual(45), () => tone(-60), 1)
    expect(s.gainDb).toBe(30)
    feed(s, manual(-40), () => tone(-60), 1)
    expect(s.gainDb).toBe(-10)
  })

  it('levels a syllable-like signal close to the -20 dB target', () => {
    const s = createBoostState(RATE)
    const outDb: number[] = []
    let q = 0
    // 4 syllables a second swinging between -45 and -28 dB, with short pauses
    const make = () => {
      const t = q++ * QUANTUM_S
      const phase = (t * 4) % 1
      if (phase > 0.8) return tone(null)
      return tone(-45 + 17 * Math.sin(Math.PI * (phase / 0.8)))
    }
    feed(s, AUTO, make, quanta(30), (out, x) => {
      if (q > quanta(20) && toDb(rms(x)) > -45) outDb.push(toDb(rms(out)))
    })
    const mean = outDb.reduce((a, b) => a + b, 0) / outDb.length
    console.log(`[test] syllables levelled to ${mean.toFixed(2)} dB on average (gain ${s.autoDb.toFixed(2)} dB)`)
    expect(Math.abs(s.levelDb + s.autoDb - -20)).toBeLessThan(1)
    expect(Math.abs(mean - -20)).toBeLessThan(1.5)
  })

  it('reports every 8 quanta; no input gives silence and no report', () => {
    const s = createBoostState(RATE)
    let reports = 0
    feed(s, manual(6), () => tone(-30), 64, (_o, _x, r) => { if (r) reports++ })
    expect(reports).toBe(8)
    const out = [new Float32Array(N).fill(1)]
    expect(boostQuantum(s, manual(6), undefined, out)).toBe(false)
    expect(out[0].every((v) => v === 0)).toBe(true)
  })

  it('one reduction for all channels, taken on the loudest', () => {
    const s = createBoostState(RATE)
    const loud = tone(-3)
    const quiet = tone(-30)
    let out = [new Float32Array(N), new Float32Array(N)]
    for (let i = 0; i < 200; i++) {
      out = [new Float32Array(N), new Float32Array(N)]
      boostQuantum(s, manual(12), [loud, quiet], out)
    }
    const ratio = rms(out[1]) / rms(quiet)
    const expected = fromDb(12) * s.limitGain
    expect(ratio).toBeCloseTo(expected, 1)
    expect(ratio).toBeLessThan(fromDb(12) * 0.6)
  })
})

describe('boost after the denoiser: steady noise', () => {
  // Signals as endless quanta with a running phase. The white noise is seeded: the same every run.
  type Signal = () => Float32Array
  function white(db: number, seed = 1): Signal {
    let a = seed >>> 0
    const next = () => {
      a = (a + 0x6d2b79f5) >>> 0
      let t = Math.imul(a ^ (a >>> 15), 1 | a)
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296
    }
    // uniform in ±amp has an RMS of amp/√3
    const amp = fromDb(db) * Math.sqrt(3)
    return () => Float32Array.from({ length: N }, () => (next() * 2 - 1) * amp)
  }
  /** White noise through a one-pole low-pass, as a capture colours it (energy ratio 2·(1 − k)). */
  function hiss(db: number, seed: number, k = 0.4): Signal {
    const src = white(0, seed)
    let y = 0
    // the pole keeps 1/(1 - k²) of the power
    const g = fromDb(db) * Math.sqrt(1 - k * k)
    return () => src().map((v) => (y = v * g + k * y))
  }
  /** A buzz at a voice's pitch opening and closing 3.5 times a second; `db` is its RMS over time. */
  function speech(db: number): Signal {
    let n = 0
    // a 140 Hz sawtooth has an RMS of 1/√3; the (1 - cos)/2 envelope keeps √(3/8) of it
    const amp = fromDb(db) * Math.sqrt(3) / Math.sqrt(3 / 8)
    return () => Float32Array.from({ length: N }, () => {
      const t = n++ / RATE
      const saw = 2 * ((t * 140) % 1) - 1
      return amp * saw * (1 - Math.cos(2 * Math.PI * 3.5 * t)) / 2
    })
  }
  function sine(db: number, hz: number): Signal {
    let n = 0
    const amp = fromDb(db) * Math.SQRT2
    return () => Float32Array.from({ length: N }, () => amp * Math.sin((2 * Math.PI * hz * n++) / RATE))
  }
  const sum = (...xs: Signal[]): Signal => () => {
    const parts = xs.map((x) => x())
    return parts[0].map((_, i) => parts.reduce((a, p) => a + p[i], 0))
  }
  const DENOISED: BoostParams = { auto: 1, manualDb: 0, noiseCut: 1 }
  /** Input and output level (energy over the last 4 of 8 seconds) and the levelling's gain. */
  function measure(p: BoostParams, signal: Signal) {
    const s = createBoostState(RATE)
    let inE = 0
    let outE = 0
    const total = quanta(8)
    for (let q = 0; q < total; q++) {
      const x = signal()
      const out = [new Float32Array(N)]
      boostQuantum(s, p, [x], out)
      if (q >= total - quanta(4)) {
        inE += rms(x) ** 2
        outE += rms(out[0]) ** 2
      }
    }
    return { inDb: 10 * Math.log10(inE / quanta(4)), outDb: 10 * Math.log10(outE / quanta(4)), autoDb: s.autoDb }
  }

  it.each([
    // what: the signal, the boost's settings, and what must come out
    ['steady white noise -36 dB', white(-36), DENOISED, 'cut'],
    ['steady white noise -50 dB', white(-50, 7), DENOISED, 'cut'],
    ['steady white noise -36 dB, manual +12 dB', white(-36, 3), { auto: 0, manualDb: 12, noiseCut: 1 }, 'cut'],
    ['steady coloured hiss -36 dB', hiss(-36, 11), DENOISED, 'cut'],
    ['steady darker hiss -36 dB', hiss(-36, 12, 0.7), DENOISED, 'cut'],
    ['speech-like buzz -32 dB', speech(-32), DENOISED, 'levelled'],
    ['speech-like buzz -32 dB over white noise -42 dB', sum(speech(-32), white(-42, 5)), DENOISED, 'levelled'],
    ['steady 440 Hz tone -33 dB', sine(-33, 440), DENOISED, 'levelled'],
    ['steady white noise -36 dB without the denoiser (manual 0 dB)', white(-36), { auto: 0, manualDb: 0, noiseCut: 0 }, 'kept'],
  ] as [string, Signal, BoostParams, 'cut' | 'levelled' | 'kept'][])('%s', (_what, signal, p, want) => {
    const m = measure(p, signal)
    if (want === 'cut') {
      // not lifted by the gain either: 30 dB under what came in
      expect(m.outDb).toBeLessThan(m.inDb - 30)
      // and the levelling learnt nothing from it
      expect(Math.abs(m.autoDb)).toBeLessThan(1)
    } else if (want === 'levelled') {
      expect(Math.abs(m.outDb - TARGET_DB)).toBeLessThan(2)
    } else {
      expect(Math.abs(m.outDb - m.inDb)).toBeLessThan(0.5)
    }
  })

  it('what the denoiser leaves of the noise between bursts keeps it cut; a quiet voice after it gets through', () => {
    const s = createBoostState(RATE)
    const noise = white(-36, 13)
    const rest = sine(-80, 300)
    const quiet = speech(-50)
    const outDb = (signal: Signal, seconds: number) => {
      let e = 0
      for (let q = 0; q < quanta(seconds); q++) {
        const out = [new Float32Array(N)]
        boostQuantum(s, DENOISED, [signal()], out)
        e += rms(out[0]) ** 2
      }
      return 10 * Math.log10(e / quanta(seconds))
    }
    outDb(noise, 1)
    expect(outDb(noise, 1)).toBeLessThan(-36 - 30)
    outDb(rest, 1)
    // the noise back at once: no half second of it let through
    expect(outDb(noise, 0.5)).toBeLessThan(-36 - 30)
    outDb(rest, 0.3)
    expect(outDb(quiet, 2)).toBeGreaterThan(-50 - 3)
  })

  it('a voice starting over the noise comes through within 100 ms, at the gain learnt before', () => {
    const s = createBoostState(RATE)
    const voice = speech(-32)
    const noise = white(-45, 9)
    // learn the voice, then 3 s of noise alone, then the voice again over it
    for (let q = 0; q < quanta(6); q++) boostQuantum(s, DENOISED, [voice()], [new Float32Array(N)])
    const learnt = s.autoDb
    for (let q = 0; q < quanta(3); q++) boostQuantum(s, DENOISED, [noise()], [new Float32Array(N)])
    expect(s.noise.noise).toBe(true)
    expect(s.autoDb).toBeCloseTo(learnt, 1)
    // the buzz starts at the top of its envelope
    let n = Math.round(RATE / 7)
    const loud = () => Float32Array.from({ length: N }, () => {
      const t = n++ / RATE
      return 0.1 * (2 * ((t * 140) % 1) - 1) * (1 - Math.cos(2 * Math.PI * 3.5 * t)) / 2
    })
    const mix = sum(loud, noise)
    const gains: number[] = []
    for (let q = 0; q < quanta(0.15); q++) {
      const x = mix()
      const out = [new Float32Array(N)]
      boostQuantum(s, DENOISED, [x], out)
      gains.push(toDb(rms(out[0])) - toDb(rms(x)))
    }
    expect(gains[0]).toBeLessThan(-20)
    expect(gains[quanta(0.1) - 1]).toBeGreaterThan(learnt - 3)
  })
})

describe('worklet processors in a stand-in worklet scope', () => {
  // The audio rendering thread's globals do not exist in the test runner: a minimal stand-in.
  const registered = new Map<string, any>()
  const posted: unknown[] = []
  function standInScope() {
    registered.clear()
    posted.length = 0
    vi.stubGlobal('sampleRate', RATE)
    vi.stubGlobal('registerProcessor', (name: string, ctor: unknown) => registered.set(name, ctor))
    vi.stubGlobal('AudioWorkletProcessor', class {
      port = { postMessage: (m: unknown) => posted.push(m) }
    })
  }
  afterEach(() => vi.unstubAllGlobals())

  it('registers "qox/gate" as GateProcessor with k-rate parameters and posts {db, open}', async () => {
    standInScope()
    vi.resetModules()
    await import('../../src/worklets/gate')
    const Gate = registered.get('qox/gate')
    expect(Gate.name).toBe('GateProcessor')
    expect(Gate.parameterDescriptors.map((d: any) => [d.name, d.defaultValue, d.automationRate])).toEqual([
      ['openThreshold', -50, 'k-rate'], ['closeThreshold', -55, 'k-rate'], ['holdMs', 200, 'k-rate'], ['enabled', 0, 'k-rate'],
    ])
    const g = new Gate()
    const params = { openThreshold: new Float32Array([-50]), closeThreshold: new Float32Array([-55]), holdMs: new Float32Array([200]), enabled: new Float32Array([1]) }
    for (let q = 0; q < 8; q++) expect(g.process([[tone(-30)]], [[new Float32Array(N)]], params)).toBe(true)
    expect(posted).toHaveLength(1)
    expect(posted[0]).toEqual({ db: expect.closeTo(-30, 3), open: true })
  })

  it('registers "qox/boost" as BoostProcessor and posts {gainDb}', async () => {
    standInScope()
    vi.resetModules()
    await import('../../src/worklets/boost')
    const Boost = registered.get('qox/boost')
    expect(Boost.name).toBe('BoostProcessor')
    expect(Boost.parameterDescriptors.map((d: any) => [d.name, d.defaultValue, d.minValue, d.maxValue])).toEqual([
      ['auto', 1, 0, 1], ['manualDb', 0, -10, 30], ['noiseCut', 0, 0, 1],
    ])
    const b = new Boost()
    const params = { auto: new Float32Array([0]), manualDb: new Float32Array([9]), noiseCut: new Float32Array([1]) }
    for (let q = 0; q < 16; q++) expect(b.process([[tone(-30)]], [[new Float32Array(N)]], params)).toBe(true)
    expect(posted).toEqual([{ gainDb: 9 }, { gainDb: 9 }])
  })
})
