// What the audio worklet scope offers that the page's type library does not describe.
export interface WorkletProcessorBase {
  readonly port: MessagePort
}

type Ctor = new (options?: unknown) => WorkletProcessorBase

const scope = globalThis as unknown as {
  AudioWorkletProcessor: Ctor
  registerProcessor: (name: string, ctor: Ctor) => void
  sampleRate: number
}

export const AudioWorkletProcessorBase: Ctor = scope.AudioWorkletProcessor
export const registerProcessor = (name: string, ctor: Ctor): void => scope.registerProcessor(name, ctor)
export const contextSampleRate = (): number => scope.sampleRate

export type ParamValues = Record<string, Float32Array>
