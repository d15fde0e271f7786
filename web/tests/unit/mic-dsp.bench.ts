// Cost of one render quantum of the gate and the boost (a quantum lasts 2.67 ms at 48 kHz).
// Run: cd web && npx vitest bench --run tests/unit/mic-dsp.bench.ts
import { bench, describe } from 'vitest'
import { boostQuantum, createBoostState, createGateState, gateQuantum } from '../../src/worklets/dsp'

const N = 128
const mono = [Float32Array.from({ length: N }, (_, i) => 0.1 * Math.sin((2 * Math.PI * i) / N))]
const stereo = [mono[0], mono[0].slice()]
const outMono = [new Float32Array(N)]
const outStereo = [new Float32Array(N), new Float32Array(N)]
const gate = createGateState(48000)
const boost = createBoostState(48000)
const gp = { openThreshold: -50, closeThreshold: -55, holdMs: 200, enabled: 1 }
const bp = { auto: 1, manualDb: 0 }

describe('one quantum', () => {
  bench('gate, mono', () => { gateQuantum(gate, gp, mono, outMono) })
  bench('gate, stereo', () => { gateQuantum(gate, gp, stereo, outStereo) })
  bench('boost with limiter, mono', () => { boostQuantum(boost, bp, mono, outMono) })
  bench('boost with limiter, stereo', () => { boostQuantum(boost, bp, stereo, outStereo) })
})
