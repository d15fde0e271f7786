// "qox/gate": the noise gate, which is also the microphone's level meter (it reports the input
// level even while disabled or closed).
import { createGateState, gateQuantum, GATE_PARAM_DESCRIPTORS, type GateParams, type GateState } from './dsp'
import { AudioWorkletProcessorBase, contextSampleRate, registerProcessor, type ParamValues } from './worklet-scope'

export class GateProcessor extends AudioWorkletProcessorBase {
  static get parameterDescriptors() {
    return GATE_PARAM_DESCRIPTORS
  }

  private readonly state: GateState = createGateState(contextSampleRate())
  private readonly params: GateParams = { openThreshold: -50, closeThreshold: -55, holdMs: 200, enabled: 0 }

  process(inputs: Float32Array[][], outputs: Float32Array[][], parameters: ParamValues): boolean {
    const p = this.params
    p.openThreshold = parameters.openThreshold[0]
    p.closeThreshold = parameters.closeThreshold[0]
    p.holdMs = parameters.holdMs[0]
    p.enabled = parameters.enabled[0]
    if (gateQuantum(this.state, p, inputs[0], outputs[0] ?? [])) {
      this.port.postMessage({ db: this.state.db, open: this.state.open })
    }
    return true
  }
}

registerProcessor('qox/gate', GateProcessor)
