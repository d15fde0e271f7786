// Stand-in for the microphone chain: passes the raw track through unchanged until the real chain lands.
import type { AudioProcessorOptions, Track, TrackProcessor } from 'livekit-client'

export interface GateSettings {
  enabled: boolean
  threshold: number
  holdMs: number
}
export interface BoostSettings {
  auto: boolean
  manualDb: number
}

export const GATE_DEFAULTS: GateSettings = { enabled: false, threshold: -50, holdMs: 200 }
export const BOOST_DEFAULTS: BoostSettings = { auto: true, manualDb: 0 }

export class MicProcessor implements TrackProcessor<Track.Kind.Audio, AudioProcessorOptions> {
  readonly name = 'mic-chain'
  processedTrack?: MediaStreamTrack
  gateSettings: GateSettings
  boostSettings: BoostSettings

  constructor(readonly denoiseEnabled: boolean, gate: GateSettings = GATE_DEFAULTS, boost: BoostSettings = BOOST_DEFAULTS) {
    this.gateSettings = { ...gate }
    this.boostSettings = { ...boost }
  }

  async init(opts: AudioProcessorOptions): Promise<void> {
    this.processedTrack = opts.track
  }
  async restart(opts: AudioProcessorOptions): Promise<void> {
    this.processedTrack = opts.track
  }
  async destroy(): Promise<void> {
    this.processedTrack = undefined
  }
  setGate(g: GateSettings): void {
    this.gateSettings = { ...g }
  }
  setBoost(b: BoostSettings): void {
    this.boostSettings = { ...b }
  }
  onLevel(_listener: ((db: number, open: boolean) => void) | null): void {}
  onGain(_listener: ((db: number) => void) | null): void {}
}
