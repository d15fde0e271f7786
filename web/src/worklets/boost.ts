// "qox/boost": automatic or fixed gain with a limiter at the end of the microphone chain.
import { boostQuantum, createBoostState, BOOST_PARAM_DESCRIPTORS, type BoostParams, type BoostState } from './dsp'
import { AudioWorkletProcessorBase, contextSampleRate, registerProcessor, type ParamValues } from './worklet-scope'

export class BoostProcessor extends AudioWorkletProcessorBase {
  static get parameterDescriptors() {
    return BOOST_PARAM_DESCRIPTORS
  }

  private readonly state: BoostState = createBoostState(contextSampleRate())
  private readonly params: BoostParams = { auto: 1, manualDb: 0, noiseCut: 0 }

  process(inputs: Float32Array[][], outputs: Float32Array[][], parameters: ParamValues): boolean {
    this.params.auto = parameters.auto[0]
    this.params.manualDb = parameters.manualDb[0]
    this.params.noiseCut = parameters.noiseCut?.[0] ?? 0
    // the decided gain, without the limiter's momentary reduction, which would only make it jitter
    if (boostQuantum(this.state, this.params, inputs[0], outputs[0] ?? [])) {
      this.port.postMessage({ gainDb: this.state.gainDb })
    }
    return true
  }
}

registerProcessor('qox/boost', BoostProcessor)
