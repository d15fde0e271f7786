// The microphone chain as a LiveKit track processor: optional RNNoise, then the gate (which is also
// the level meter), then the boost with its limiter. Loaded in its own chunk on first need; the
// worklets and the WebAssembly file are separate files of the bundle, loaded by URL.
import type { AudioProcessorOptions, Track, TrackProcessor } from 'livekit-client'
import gateWorkletUrl from '../../worklets/gate.ts?worker&url'
import boostWorkletUrl from '../../worklets/boost.ts?worker&url'
import rnnoiseWorkletUrl from '@sapphi-red/web-noise-suppressor/rnnoiseWorklet.js?url'
import rnnoiseWasmUrl from '@sapphi-red/web-noise-suppressor/rnnoise.wasm?url'
import rnnoiseSimdWasmUrl from '@sapphi-red/web-noise-suppressor/rnnoise_simd.wasm?url'

export interface GateSettings {
  enabled: boolean
  threshold: number
  holdMs: number
}

export interface BoostSettings {
  auto: boolean
  manualDb: number
}

export const GATE_DEFAULTS: Readonly<GateSettings> = Object.freeze({ enabled: false, threshold: -50, holdMs: 200 })
export const BOOST_DEFAULTS: Readonly<BoostSettings> = Object.freeze({ auto: true, manualDb: 0 })

export const NO_CONTEXT_TEXT = 'нет AudioContext: обработку микрофона не к чему подключить'

export type LevelListener = (db: number, open: boolean) => void
export type GainListener = (db: number) => void

type ChainOptions = Pick<AudioProcessorOptions, 'track'> & { audioContext?: AudioContext }

// ---- loading ----

const addedModules = new WeakMap<BaseAudioContext, Map<string, Promise<void>>>()

/** Adds a worklet module to a context once; concurrent callers share the one load. */
export function addWorkletOnce(ctx: BaseAudioContext, url: string): Promise<void> {
  let mods = addedModules.get(ctx)
  if (!mods) {
    mods = new Map()
    addedModules.set(ctx, mods)
  }
  let p = mods.get(url)
  if (!p) {
    p = ctx.audioWorklet.addModule(url)
    const m = mods
    p.catch(() => m.delete(url)) // a failed load may be tried again
    mods.set(url, p)
  }
  return p
}

let rnnoiseBytes: Promise<ArrayBuffer> | null = null

/** The RNNoise WebAssembly file, fetched once per page: the SIMD build where the browser has SIMD. */
export function loadRnnoiseBinary(): Promise<ArrayBuffer> {
  if (!rnnoiseBytes) {
    rnnoiseBytes = import('@sapphi-red/web-noise-suppressor')
      .then((m) => m.loadRnnoise({ url: rnnoiseWasmUrl, simdUrl: rnnoiseSimdWasmUrl }))
      .then((bytes) => {
        if (!(bytes instanceof ArrayBuffer) || bytes.byteLength === 0) throw new Error('пустой файл RNNoise')
        return bytes
      })
    rnnoiseBytes.catch(() => {
      rnnoiseBytes = null
    })
  }
  return rnnoiseBytes
}

// magic and version: the smallest valid module
const EMPTY_WASM = new Uint8Array([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00])

/** Throws a readable error when the page may not compile WebAssembly, naming the CSP directive if one was hit. */
export async function checkWasmCompiles(): Promise<void> {
  let seen: { directive: string; policy: string } | null = null
  const onViolation = (e: SecurityPolicyViolationEvent) => {
    seen = { directive: e.violatedDirective || e.effectiveDirective, policy: e.originalPolicy }
  }
  document.addEventListener('securitypolicyviolation', onViolation)
  try {
    await WebAssembly.compile(EMPTY_WASM)
  } catch (err) {
    // the violation event is queued as a task: let it arrive
    await new Promise((r) => setTimeout(r, 0))
    const v = seen as { directive: string; policy: string } | null
    const why = v
      ? ` Нарушена директива ${v.directive}, действующая политика: ${v.policy}`
      : ' Нарушения CSP браузер не зарегистрировал — причина вне политики.'
    // the browser's own text usually ends with a full stop already
    const text = (err instanceof Error ? err.message : String(err)).replace(/\.+$/, '')
    const e = new Error('WebAssembly не компилируется: ' + text + '.' + why)
    ;(e as Error & { cause?: unknown }).cause = err
    throw e
  } finally {
    document.removeEventListener('securitypolicyviolation', onViolation)
  }
}

// ---- the processor ----

interface DenoiseNode extends AudioWorkletNode {
  destroy(): void
}

export class MicProcessor implements TrackProcessor<Track.Kind.Audio, AudioProcessorOptions> {
  readonly name = 'mic-chain'
  processedTrack?: MediaStreamTrack
  source: MediaStreamAudioSourceNode | null = null
  node: DenoiseNode | null = null
  gate: AudioWorkletNode | null = null
  boost: AudioWorkletNode | null = null
  destination: MediaStreamAudioDestinationNode | null = null
  readonly denoise: boolean
  gateSettings: GateSettings
  boostSettings: BoostSettings
  levelListener: LevelListener | null = null
  gainListener: GainListener | null = null
  ctx: AudioContext | null = null

  constructor(denoise: boolean, gate: GateSettings = GATE_DEFAULTS, boost: BoostSettings = BOOST_DEFAULTS) {
    this.denoise = denoise
    this.gateSettings = { ...gate }
    this.boostSettings = { ...boost }
  }

  /** A change of this flag needs a new processor; gate and boost changes do not. */
  get denoiseEnabled(): boolean {
    return this.denoise
  }

  async init(opts: ChainOptions): Promise<void> {
    const ctx = opts.audioContext ?? this.ctx
    if (!ctx) throw new Error(NO_CONTEXT_TEXT)
    this.ctx = ctx
    // not awaited: without a user gesture the promise can stay pending for good
    if (ctx.state === 'suspended') ctx.resume().catch(() => {})
    // a second init without destroy must not leave the first chain running beside the new one
    if (this.source) this.teardownNodes()
    try {
      await this.build(ctx, opts.track)
    } catch (e) {
      // a half-built chain would hold the microphone and the nodes
      this.teardownNodes()
      throw e
    }
  }

  async restart(opts: ChainOptions): Promise<void> {
    await this.destroy()
    await this.init(opts)
  }

  async destroy(): Promise<void> {
    this.teardownNodes()
    this.levelListener = null
    this.gainListener = null
  }

  setGate(s: GateSettings): void {
    this.gateSettings = { ...s }
    this.applyGateParams()
  }

  setBoost(s: BoostSettings): void {
    this.boostSettings = { ...s }
    this.applyBoostParams()
  }

  onLevel(listener: LevelListener | null): void {
    this.levelListener = listener
  }

  onGain(listener: GainListener | null): void {
    this.gainListener = listener
  }

  private async build(ctx: AudioContext, track: MediaStreamTrack): Promise<void> {
    const source = ctx.createMediaStreamSource(new MediaStream([track]))
    this.source = source
    this.destination = ctx.createMediaStreamDestination()
    let end: AudioNode = source

    if (this.denoise) {
      if (ctx.sampleRate !== 48000) {
        console.warn('[voice] RNNoise рассчитан на 48 кГц, у контекста ' + ctx.sampleRate + ' Гц — качество будет ниже')
      }
      const [bytes, lib] = await Promise.all([
        loadRnnoiseBinary(),
        import('@sapphi-red/web-noise-suppressor'),
        addWorkletOnce(ctx, rnnoiseWorkletUrl),
        checkWasmCompiles(),
      ])
      const node = new lib.RnnoiseWorkletNode(ctx, { maxChannels: 2, wasmBinary: bytes }) as DenoiseNode
      // a microphone opened as two equal channels would run the model twice; the voice is sent as mono anyway
      node.channelCount = 1
      node.channelCountMode = 'explicit'
      this.node = node
      node.onprocessorerror = () => {
        console.error('[voice] шумодав остановлен: сбой в AudioWorklet, звук идёт без обработки')
        this.bypass(node)
      }
      end.connect(node)
      end = node
    }

    await addWorkletOnce(ctx, gateWorkletUrl)
    const gate = new AudioWorkletNode(ctx, 'qox/gate')
    this.gate = gate
    this.applyGateParams()
    gate.port.onmessage = (e: MessageEvent<{ db: number; open: boolean }>) => this.levelListener?.(e.data.db, e.data.open)
    gate.onprocessorerror = () => {
      console.error('[voice] порог микрофона остановлен: сбой в AudioWorklet')
      this.bypass(gate)
    }
    end.connect(gate)

    await addWorkletOnce(ctx, boostWorkletUrl)
    const boost = new AudioWorkletNode(ctx, 'qox/boost')
    this.boost = boost
    this.applyBoostParams()
    boost.port.onmessage = (e: MessageEvent<{ gainDb: number }>) => this.gainListener?.(e.data.gainDb)
    boost.onprocessorerror = () => {
      console.error('[voice] громкость микрофона остановлена: сбой в AudioWorklet')
      this.bypass(boost)
    }
    gate.connect(boost)
    boost.connect(this.destination)

    this.processedTrack = this.destination.stream.getAudioTracks()[0]
  }

  // A failed worklet outputs silence: route around it so the sound keeps flowing without that stage.
  private bypass(failed: AudioNode): void {
    const chain: (AudioNode | null)[] = [this.source, this.node, this.gate, this.boost, this.destination]
    const i = chain.indexOf(failed)
    if (i < 0) return
    const before = chain.slice(0, i).reverse().find((n) => n) ?? null
    const after = chain.slice(i + 1).find((n) => n) ?? null
    safe(() => failed.disconnect())
    if (before) {
      safe(() => before.disconnect(failed))
      if (after) before.connect(after)
    }
    if (failed instanceof AudioWorkletNode) {
      failed.port.onmessage = null
      safe(() => failed.port.close())
    }
    if (failed === this.node) {
      const n = this.node
      safe(() => n.destroy())
      this.node = null
    } else if (failed === this.gate) this.gate = null
    else if (failed === this.boost) this.boost = null
  }

  private applyGateParams(): void {
    const g = this.gate
    if (!g) return
    const s = this.gateSettings
    setParam(g, 'enabled', s.enabled ? 1 : 0)
    setParam(g, 'openThreshold', s.threshold)
    setParam(g, 'closeThreshold', s.threshold - 5)
    setParam(g, 'holdMs', s.holdMs)
  }

  private applyBoostParams(): void {
    const b = this.boost
    if (!b) return
    // without noise suppression the browser's own automatic gain runs and this stage only adds the manual gain
    setParam(b, 'auto', this.boostSettings.auto && this.denoise ? 1 : 0)
    setParam(b, 'manualDb', this.boostSettings.manualDb)
    // RNNoise passes steady broadband noise nearly whole: the boost cuts it and does not level it up
    setParam(b, 'noiseCut', this.denoise ? 1 : 0)
  }

  private teardownNodes(): void {
    safe(() => this.source?.disconnect())
    if (this.node) {
      const n = this.node
      safe(() => n.disconnect())
      safe(() => n.destroy())
    }
    for (const w of [this.gate, this.boost]) {
      if (!w) continue
      w.port.onmessage = null
      w.onprocessorerror = null
      safe(() => w.port.close())
      safe(() => w.disconnect())
    }
    safe(() => this.destination?.disconnect())
    safe(() => this.processedTrack?.stop())
    this.source = null
    this.node = null
    this.gate = null
    this.boost = null
    this.destination = null
    this.processedTrack = undefined
    // ctx stays: a restart without a context rebuilds on the one of the last init
  }
}

function setParam(node: AudioWorkletNode, name: string, value: number): void {
  const p = node.parameters.get(name)
  if (p) p.value = value
}

function safe(f: () => void): void {
  try {
    f()
  } catch {
    /* tearing down: nothing left to do */
  }
}
