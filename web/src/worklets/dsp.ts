// The sound work of the microphone gate and boost, one render quantum at a time. Plain functions
// over plain state so the same code runs on the audio thread and in the unit tests. Nothing here
// allocates per quantum.

export const QUANTUM_FRAMES = 128
export const FLOOR_DB = -100
export const LEVEL_EVERY = 8
export const ATTACK_MS = 2
export const RELEASE_MS = 40
export const TARGET_DB = -20
export const ADAPT_FLOOR_DB = -45
export const GAIN_MIN_DB = -10
export const GAIN_MAX_DB = 30
export const RATE_UP_DB_S = 3
export const RATE_DOWN_DB_S = 20
export const RATE_FAST_DB_S = 12
export const FAST_ERROR_DB = 6
export const LEVEL_SMOOTH_MS = 300
export const CEILING_DB = -1
export const LIM_ATTACK_MS = 2
export const LIM_RELEASE_MS = 120
export const GAIN_SMOOTH_MS = 20
export const REPORT_EVERY = 8
// lasting broadband noise such as a steady hiss, which RNNoise passes nearly whole: the energy of
// the first difference against that of the signal is 2 for white noise (about 1.3 as a capture
// colours it, and down to 0.5 from frame to frame as RNNoise works on it) and under 0.1 for voiced
// sound or a tone
export const BROADBAND_RATIO = 0.4
export const VOICE_RATIO = 0.2
export const RATIO_SMOOTH_MS = 20
export const NOISE_LEVEL_SMOOTH_MS = 30
export const NOISE_AFTER_MS = 500
export const NOISE_SMOOTH_MS = 300
export const VOICE_UNDER_NOISE_DB = 10
export const NOISE_FALL_DB_S = 6
export const NOISE_CUT_DB = -40

/** RMS -> dB, never below FLOOR_DB (an RMS of 0 gives FLOOR_DB). */
export function toDb(rms: number): number {
  if (!(rms > 0)) return FLOOR_DB
  const db = 20 * Math.log10(rms)
  return db < FLOOR_DB ? FLOOR_DB : db
}

export function fromDb(db: number): number {
  return Math.pow(10, db / 20)
}

/** One-pole coefficient for a time constant in ms at `rate` steps per second. */
export function smoothing(ms: number, rate: number): number {
  return 1 - Math.exp(-1 / ((ms / 1000) * rate))
}

export function clampGainDb(db: number): number {
  return db < GAIN_MIN_DB ? GAIN_MIN_DB : db > GAIN_MAX_DB ? GAIN_MAX_DB : db
}

export function rms(x: Float32Array): number {
  const n = x.length
  if (n === 0) return 0
  let sum = 0
  for (let i = 0; i < n; i++) sum += x[i] * x[i]
  return Math.sqrt(sum / n)
}

// ---- gate ----

export interface GateParams {
  openThreshold: number
  closeThreshold: number
  holdMs: number
  enabled: number
}

export const GATE_PARAM_DESCRIPTORS = [
  { name: 'openThreshold', defaultValue: -50, minValue: -100, maxValue: 0, automationRate: 'k-rate' },
  { name: 'closeThreshold', defaultValue: -55, minValue: -100, maxValue: 0, automationRate: 'k-rate' },
  { name: 'holdMs', defaultValue: 200, minValue: 0, maxValue: 2000, automationRate: 'k-rate' },
  { name: 'enabled', defaultValue: 0, minValue: 0, maxValue: 1, automationRate: 'k-rate' },
] as const

export interface GateState {
  gain: number
  holdLeft: number
  open: boolean
  sinceReport: number
  attack: number
  release: number
  quantum: number
  /** level of the last quantum, for the report */
  db: number
}

export function createGateState(sampleRate: number): GateState {
  return {
    gain: 0,
    holdLeft: 0,
    open: false,
    sinceReport: 0,
    attack: smoothing(ATTACK_MS, sampleRate),
    release: smoothing(RELEASE_MS, sampleRate),
    quantum: QUANTUM_FRAMES / sampleRate,
    db: FLOOR_DB,
  }
}

/**
 * One quantum of the gate. `output` channels are written; returns true when a level report
 * ({db: s.db, open: s.open}) is due.
 */
export function gateQuantum(s: GateState, p: GateParams, input: Float32Array[] | undefined, output: Float32Array[]): boolean {
  const first = input?.[0]
  if (!input || !first) {
    for (const ch of output) ch.fill(0)
    return false
  }
  const db = toDb(rms(first))
  s.db = db
  if (p.enabled < 0.5) {
    // switching it on later starts from full level, not from a fade-in
    s.gain = 1
    s.open = true
    s.holdLeft = 0
  } else if (db > p.openThreshold) {
    s.open = true
    s.holdLeft = p.holdMs / 1000
  } else if (db < p.closeThreshold) {
    s.holdLeft -= s.quantum
    if (s.holdLeft <= 0) s.open = false
  }
  // between the thresholds nothing changes: a voice at the border does not chop syllables

  const target = s.open ? 1 : 0
  const coeff = target > s.gain ? s.attack : s.release
  let g = s.gain
  for (let c = 0; c < output.length; c++) {
    const out = output[c]
    const src = input[c] ?? first
    g = s.gain
    for (let i = 0; i < out.length; i++) {
      g += (target - g) * coeff
      out[i] = (src[i] ?? 0) * g
    }
  }
  s.gain = g

  s.sinceReport++
  if (s.sinceReport >= LEVEL_EVERY) {
    s.sinceReport = 0
    return true
  }
  return false
}

// ---- lasting broadband noise ----

export interface NoiseState {
  /** the last sample of the previous quantum, for the first difference across the border */
  prev: number
  ratio: number
  levelDb: number
  /** seconds of broadband sound in a row */
  since: number
  /** classed as noise */
  noise: boolean
  /** the level of the noise while it is broadband */
  noiseDb: number
  ratioCoeff: number
  levelCoeff: number
  noiseCoeff: number
  quantum: number
}

export function createNoiseState(sampleRate: number): NoiseState {
  const perSecond = sampleRate / QUANTUM_FRAMES
  return {
    prev: 0,
    ratio: 0,
    levelDb: FLOOR_DB,
    since: 0,
    noise: false,
    noiseDb: FLOOR_DB,
    ratioCoeff: smoothing(RATIO_SMOOTH_MS, perSecond),
    levelCoeff: smoothing(NOISE_LEVEL_SMOOTH_MS, perSecond),
    noiseCoeff: smoothing(NOISE_SMOOTH_MS, perSecond),
    quantum: QUANTUM_FRAMES / sampleRate,
  }
}

/**
 * Follows one quantum (`db` is its level) and tells whether it is noise: sound whose energy lies
 * mostly high up for NOISE_AFTER_MS in a row, which a voice never keeps up that long. A narrowband
 * sound about as loud as the noise (a voice over it) ends the noise at once. What the denoiser
 * leaves of the noise changes level and colour from frame to frame as it works on it, so a
 * narrowband rest far under the noise keeps it cut.
 */
export function lastingNoise(s: NoiseState, x: Float32Array, db: number): boolean {
  let energy = 0
  let diff = 0
  let prev = s.prev
  for (let i = 0; i < x.length; i++) {
    const v = x[i]
    energy += v * v
    diff += (v - prev) * (v - prev)
    prev = v
  }
  s.prev = prev
  s.levelDb += (db - s.levelDb) * s.levelCoeff
  // digital silence says nothing about the kind of sound
  if (energy > 0) s.ratio += (diff / energy - s.ratio) * s.ratioCoeff
  const wide = energy > 0 && s.ratio > BROADBAND_RATIO
  const narrow = !(energy > 0) || s.ratio < VOICE_RATIO
  if (s.noise) {
    if (wide) {
      // what the denoiser leaves pumps from frame to frame: the noise's level is a slow average
      s.noiseDb += (s.levelDb - s.noiseDb) * s.noiseCoeff
    } else if (narrow) {
      // narrowband about as loud as the noise: a voice over it. Far under it: what the denoiser
      // leaves, or the noise has stopped; the noise's level sinks, so a quiet voice gets through
      // after a while
      s.noiseDb -= NOISE_FALL_DB_S * s.quantum
      if (s.levelDb > s.noiseDb - VOICE_UNDER_NOISE_DB) {
        s.noise = false
        s.since = 0
      }
    }
    return s.noise
  }
  // a moment between broadband and narrowband neither counts nor starts the count again
  if (narrow) s.since = 0
  else if (wide) s.since += s.quantum
  if (s.since >= NOISE_AFTER_MS / 1000) {
    s.noise = true
    s.noiseDb = s.levelDb
  }
  return s.noise
}

/** True while the sound is broadband (noise or not yet known to be): nothing to learn a voice's level from. */
export function broadband(s: NoiseState): boolean {
  return s.noise || s.since > 0
}

// ---- boost ----

export interface BoostParams {
  auto: number
  manualDb: number
  /** 1 after the denoiser: steady broadband noise is cut and teaches the levelling nothing */
  noiseCut: number
}

export const BOOST_PARAM_DESCRIPTORS = [
  { name: 'auto', defaultValue: 1, minValue: 0, maxValue: 1, automationRate: 'k-rate' },
  { name: 'manualDb', defaultValue: 0, minValue: GAIN_MIN_DB, maxValue: GAIN_MAX_DB, automationRate: 'k-rate' },
  { name: 'noiseCut', defaultValue: 0, minValue: 0, maxValue: 1, automationRate: 'k-rate' },
] as const

export interface BoostState {
  autoDb: number
  levelDb: number
  hasLevel: boolean
  gain: number
  limitGain: number
  sinceReport: number
  gainCoeff: number
  limAttack: number
  limRelease: number
  levelCoeff: number
  quantum: number
  ceiling: number
  /** the gain decided for the last quantum, for the report */
  gainDb: number
  noise: NoiseState
}

export function createBoostState(sampleRate: number): BoostState {
  return {
    autoDb: 0,
    levelDb: FLOOR_DB,
    hasLevel: false,
    gain: 1,
    limitGain: 1,
    sinceReport: 0,
    gainCoeff: smoothing(GAIN_SMOOTH_MS, sampleRate),
    limAttack: smoothing(LIM_ATTACK_MS, sampleRate),
    limRelease: smoothing(LIM_RELEASE_MS, sampleRate),
    levelCoeff: smoothing(LEVEL_SMOOTH_MS, sampleRate / QUANTUM_FRAMES),
    quantum: QUANTUM_FRAMES / sampleRate,
    ceiling: fromDb(CEILING_DB),
    gainDb: 0,
    noise: createNoiseState(sampleRate),
  }
}

/**
 * The gain in dB wanted for a quantum whose input level is `levelDb`; moves the automatic levelling
 * unless `learn` is false.
 */
export function wantedGainDb(s: BoostState, p: BoostParams, levelDb: number, learn = true): number {
  if (p.auto < 0.5) return clampGainDb(p.manualDb)
  // pauses, the silence of a closed gate and noise teach nothing
  if (!learn || levelDb <= ADAPT_FLOOR_DB) return s.autoDb
  if (!s.hasLevel) {
    s.levelDb = levelDb
    s.hasLevel = true
  } else {
    s.levelDb += (levelDb - s.levelDb) * s.levelCoeff
  }
  const wanted = clampGainDb(TARGET_DB - s.levelDb)
  const error = wanted - s.autoDb
  const rate = Math.abs(error) > FAST_ERROR_DB ? RATE_FAST_DB_S : error > 0 ? RATE_UP_DB_S : RATE_DOWN_DB_S
  const step = rate * s.quantum
  s.autoDb = clampGainDb(s.autoDb + (error > step ? step : error < -step ? -step : error))
  return s.autoDb
}

/**
 * One quantum of the boost with its limiter. Returns true when a gain report ({gainDb: s.gainDb})
 * is due.
 */
export function boostQuantum(s: BoostState, p: BoostParams, input: Float32Array[] | undefined, output: Float32Array[]): boolean {
  const first = input?.[0]
  if (!input || !first) {
    for (const ch of output) ch.fill(0)
    return false
  }
  const db = toDb(rms(first))
  const cut = p.noiseCut >= 0.5
  const noise = cut && lastingNoise(s.noise, first, db)
  const gainDb = wantedGainDb(s, p, db, !(cut && broadband(s.noise)))
  s.gainDb = gainDb
  // the report keeps the voice's gain; steady noise is not lifted but cut
  const wanted = fromDb(noise ? NOISE_CUT_DB : gainDb)
  const ceiling = s.ceiling
  const channels = output.length
  const n = channels > 0 ? output[0].length : 0
  for (let i = 0; i < n; i++) {
    s.gain += (wanted - s.gain) * s.gainCoeff
    let peak = 0
    for (let c = 0; c < channels; c++) {
      const v = Math.abs(((input[c] ?? first)[i] ?? 0) * s.gain)
      if (v > peak) peak = v
    }
    // one reduction for all channels, taken on the loudest; kept apart from the gain so the
    // limiter never teaches the levelling
    const reduction = peak > ceiling ? ceiling / peak : 1
    s.limitGain += (reduction - s.limitGain) * (reduction < s.limitGain ? s.limAttack : s.limRelease)
    const k = s.gain * s.limitGain
    for (let c = 0; c < channels; c++) {
      // no look-ahead: the hard clip catches what the fastest transients leave over
      let v = ((input[c] ?? first)[i] ?? 0) * k
      if (v > ceiling) v = ceiling
      else if (v < -ceiling) v = -ceiling
      output[c][i] = v
    }
  }
  s.sinceReport++
  if (s.sinceReport >= REPORT_EVERY) {
    s.sinceReport = 0
    return true
  }
  return false
}
