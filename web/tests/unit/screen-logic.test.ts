// Pure parts of the room module's screen sharing: the rate of a byte counter and the share's error kinds.
import { beforeEach, describe, expect, it } from 'vitest'
import { rateKbps, resetScreenStats, toScreenError, VoiceError } from '../../src/lib/livekit/index'

beforeEach(() => resetScreenStats())

describe('rateKbps', () => {
  it('is null on the first sample and kbit/s from the second on, per key', () => {
    expect(rateKbps('send', 1000, 1000)).toBeNull()
    expect(rateKbps('send', 126000, 2000)).toBe(1000)
    expect(rateKbps('other', 5000, 2000)).toBeNull()
    expect(rateKbps('send', 126000, 2000)).toBeNull() // time did not move
    expect(rateKbps('send', 251000, 3000)).toBe(1000)
  })
  it.each([[undefined], [null], ['12'], [NaN]])('no counter (%s) gives null and keeps the baseline', (v) => {
    rateKbps('k', 0, 0)
    expect(rateKbps('k', v, 1000)).toBeNull()
    expect(rateKbps('k', 1000, 1000)).toBe(8)
  })
  it('a reset forgets the baselines', () => {
    rateKbps('send', 0, 0)
    resetScreenStats()
    expect(rateKbps('send', 1000, 1000)).toBeNull()
  })
})

describe('toScreenError', () => {
  const dom = (name: string) => Object.assign(new Error(name), { name })
  it.each([
    [dom('NotAllowedError'), 'screen-denied'],
    [dom('NotSupportedError'), 'screen-unsupported'],
    [dom('NotFoundError'), 'screen-unsupported'],
    [new TypeError('getDisplayMedia is not a function'), 'screen-unsupported'],
    [dom('AbortError'), 'unknown'],
    ['text', 'unknown'],
  ])('%s -> %s', (e, kind) => {
    const v = toScreenError(e)
    expect(v).toBeInstanceOf(VoiceError)
    expect(v.kind).toBe(kind)
  })
  it('a VoiceError passes through', () => {
    const e = new VoiceError('unknown', 'Нет подключения к комнате')
    expect(toScreenError(e)).toBe(e)
  })
})
