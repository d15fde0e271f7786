import { describe, expect, it, vi } from 'vitest'
import { BREATH_MS, breath, delayMs, easeInOut, refreshLamps, type GlowTarget } from '../../src/lib/glows'

const H = 800
function target(key: string, top: number, bottom: number, ava = ' 1 2 3 '): GlowTarget {
  return { key, rect: { left: 0, right: 200, top, bottom, width: 200 }, readAva: vi.fn(() => ava) }
}

describe('glow lamps', () => {
  it.each([
    ['bottom 91 px above the window', -131, -91, 0],
    ['bottom 89 px above the window', -129, -89, 1],
    ['top 91 px below the window', H + 91, H + 131, 0],
    ['top 89 px below the window', H + 89, H + 129, 1],
  ])('%s → %d lamps', (_, top, bottom, n) => {
    expect(refreshLamps([], [target('m:1', top, bottom)], H)).toHaveLength(n)
  })

  it('places the lamp at the right edge minus 3, vertical middle, with the trimmed colour', () => {
    const [l] = refreshLamps([], [target('v:1', 100, 140)], H)
    expect(l).toEqual({ key: 'v:1', x: 197, y: 120, ava: '1 2 3', delay: '-0.45s' })
  })

  it('two refreshes without change keep the same list and do not read colours again', () => {
    const t = target('m:1', 10, 50)
    const first = refreshLamps([], [t], H)
    const second = refreshLamps(first, [t], H)
    expect(second).toBe(first)
    expect(t.readAva).toHaveBeenCalledTimes(1)
  })

  it('zero-width targets are skipped and a shrinking list is replaced', () => {
    const a = target('m:1', 10, 50)
    const gone = { ...target('m:2', 60, 90), rect: { left: 0, right: 0, top: 60, bottom: 90, width: 0 } }
    const first = refreshLamps([], [a, target('m:2', 60, 90)], H)
    const second = refreshLamps(first, [a, gone], H)
    expect(second).not.toBe(first)
    expect(second.map((l) => l.key)).toEqual(['m:1'])
  })
})

describe('the lamps\' breathing curve', () => {
  it('ease in and out as the style sheets have it', () => {
    expect(easeInOut(0)).toBe(0)
    expect(easeInOut(1)).toBe(1)
    expect(easeInOut(0.5)).toBeCloseTo(0.5, 5)
    // cubic-bezier(0.42, 0, 0.58, 1): slow at both ends
    expect(easeInOut(0.25)).toBeCloseTo(0.1292, 3)
    expect(easeInOut(0.1)).toBeCloseTo(0.0197, 3)
  })

  it.each([
    // the ends of the cycle, its middle, a quarter in, a second cycle, and before the start (a negative delay)
    [0, 0.8, 0.97],
    [BREATH_MS / 2, 1, 1.05],
    [BREATH_MS, 0.8, 0.97],
    [BREATH_MS / 4, 0.8 + 0.2 * 0.5, 0.97 + 0.08 * 0.5],
    [BREATH_MS * 2 + BREATH_MS / 2, 1, 1.05],
    [-BREATH_MS / 2, 1, 1.05],
  ])('at %s ms: opacity %s, scale %s', (ms, opacity, scale) => {
    const b = breath(ms)
    expect(b.opacity).toBeCloseTo(opacity, 4)
    expect(b.scale).toBeCloseTo(scale, 4)
  })

  it('a lamp\'s delay text in milliseconds', () => {
    expect(delayMs('-0.45s')).toBeCloseTo(-450, 6)
    expect(delayMs('0s')).toBe(0)
    expect(delayMs('')).toBe(0)
  })
})
