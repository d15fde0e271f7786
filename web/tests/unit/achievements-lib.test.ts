import { describe, expect, it } from 'vitest'
import { durationText, parseUnlock, progressFraction, progressLabel, progressValueText, toastStars, unlockDate, type Achievement } from '../../src/lib/achievements'

const tiered = (over: Partial<Achievement>): Achievement => ({
  id: 'messages', kind: 'tiered', title: 'Т', description: 'О', tier: 0, tiers: [10, 100], progress: 0, unlockedAt: null, ...over,
})
const NBSP = '\u00a0'

describe('progress texts', () => {
  it.each([
    [0, '0 с'], [59, '59 с'], [60, '1 м'], [3599, '59 м'], [3600, '1 ч'], [5400, '1 ч 30 м'], [7200, '2 ч'], [36000, '10 ч'], [36059, '10 ч'], [90061, '25 ч 1 м'],
  ])('duration %d s reads %j', (s, want) => {
    expect(durationText(s)).toBe(want)
  })

  it('durations only for the two duration ids; other counters in Russian digit grouping', () => {
    expect(progressValueText(7200, 'voice-hours')).toBe('2 ч')
    expect(progressValueText(7200, 'stream-hours')).toBe('2 ч')
    expect(progressValueText(12345, 'messages')).toMatch(/^12[\s\u00a0\u202f]345$/)
    expect(progressValueText(7, 'messages')).toBe('7')
  })

  it.each<[string, Partial<Achievement>, boolean, string | null, number | null]>([
    ['voice at 2 h of 10 h', { id: 'voice-hours', progress: 7200, tiers: [3600, 36000], tier: 1 }, true, '2 ч из 10 ч', 0.2],
    ['voice at 1 h 30 m', { id: 'voice-hours', progress: 5400, tiers: [3600, 36000], tier: 1 }, true, '1 ч 30 м из 10 ч', 0.15],
    ['at the last threshold', { id: 'voice-hours', progress: 36000, tiers: [3600, 36000], tier: 2 }, true, 'максимум', 1],
    ['beyond the last threshold', { progress: 500, tier: 2 }, true, 'максимум', 1],
    ['below the first', { progress: 4 }, true, '4 из 10', 0.4],
    ['exactly on a threshold counts towards the next', { progress: 10, tier: 1 }, true, '10 из 100', 0.1],
    ['someone else’s card', { progress: 4 }, false, null, null],
    ['a single achievement', { kind: 'single', tiers: null, progress: null }, true, null, null],
    ['no progress sent', { progress: null }, true, null, null],
    ['no thresholds', { tiers: null }, true, null, null],
  ])('%s', (_name, over, self, label, fraction) => {
    const a = tiered(over)
    const l = progressLabel(a, self)
    expect(l === null ? null : l.replace(new RegExp(NBSP, 'g'), ' ')).toBe(label)
    if (fraction === null) expect(progressFraction(a, self)).toBeNull()
    else expect(progressFraction(a, self)).toBeCloseTo(fraction, 6)
  })

  it('unlock date is day, short month and year in Russian', () => {
    expect(unlockDate(new Date(2026, 2, 5, 12).toISOString())).toBe('5 мар. 2026 г.')
  })
})

describe('unlock payloads', () => {
  const good = { achievementId: 'messages', title: 'Собеседник', tier: 2, kind: 'tiered' }
  it.each<[string, unknown]>([
    ['null', null],
    ['a text', 'messages'],
    ['without id', { ...good, achievementId: undefined }],
    ['without title', { ...good, title: undefined }],
    ['tier as text', { ...good, tier: '2' }],
    ['tier not finite', { ...good, tier: Number.NaN }],
    ['another kind', { ...good, kind: 'secret' }],
    ['without kind', { ...good, kind: undefined }],
  ])('%s is ignored', (_name, p) => {
    expect(parseUnlock(p)).toBeNull()
  })

  it('keeps the optional fields when they are present and well formed', () => {
    expect(parseUnlock(good)).toEqual(good)
    expect(parseUnlock({ ...good, description: 'Д', tiers: [10, 100, 1000], unlockedAt: '2026-01-01T00:00:00.000Z', extra: 1 }))
      .toEqual({ ...good, description: 'Д', tiers: [10, 100, 1000], unlockedAt: '2026-01-01T00:00:00.000Z' })
    expect(parseUnlock({ ...good, tiers: ['x'] })).toEqual(good)
  })
})

describe('toast stars', () => {
  it('tier 1 to 3 of three thresholds: the first is there, the second and third fly in 0 and 240 ms after', () => {
    expect(toastStars([10, 50, 100], 3, 1)).toEqual([
      { filled: true, delayMs: null },
      { filled: true, delayMs: 0 },
      { filled: true, delayMs: 240 },
    ])
  })
  it('a first tier of three: one star flies at once, two stay empty; an older tier shown again flies nothing', () => {
    expect(toastStars([10, 50, 100], 1, 0)).toEqual([{ filled: true, delayMs: 0 }, { filled: false, delayMs: null }, { filled: false, delayMs: null }])
    expect(toastStars([10, 50], 1, 2).map((s) => s.delayMs)).toEqual([null, null])
  })
})
