import { describe, expect, it } from 'vitest'
import { ACCENT_PALETTE, AVATAR_PALETTE, avatarColor, colorFor, contrastText, glowDelay, initial, isHexColor, nameHash } from '../../src/lib/palette'

describe('palette', () => {
  it.each([
    ['', 0],
    ['a', 97],
    ['ab', 97 * 31 + 98],
    // wraps through the signed 32-bit range and reads back unsigned
    ['zzzzzzzzzzzz', (() => { let h = 0; for (const c of 'zzzzzzzzzzzz') h = (h * 31 + c.charCodeAt(0)) | 0; return h >>> 0 })()],
  ])('nameHash(%j) = %d', (s, h) => {
    expect(nameHash(s)).toBe(h)
  })

  it.each([
    ['a', '#8c6f3f'],
    ['bob', '#7a5a8c'],
    ['', '#ac5a38'],
  ])('avatar colour of %j is %s', (name, color) => {
    expect(avatarColor(name)).toBe(color)
  })

  it('every avatar colour takes white text; the amber accent takes dark text', () => {
    for (const c of AVATAR_PALETTE) expect(contrastText(c)).toBe('#fff')
    expect(contrastText(ACCENT_PALETTE[0])).toBe('#1d1408')
    expect(contrastText('232 163 61')).toBe('#1d1408')
  })

  it.each([
    ['#e8a33d', true], ['#E8A33D', true], ['#e8a33', false], ['red', false],
    ['#e8a33d;background:url(x)', false], ['rgb(1,2,3)', false], [null, false],
  ])('isHexColor(%j) = %s', (v, ok) => {
    expect(isHexColor(v)).toBe(ok)
  })

  it('colorFor takes only #rrggbb accents, else the name colour', () => {
    expect(colorFor('a', '#ac5a38')).toBe('172 90 56')
    expect(colorFor('a', 'url(javascript:1)')).toBe('140 111 63')
    expect(colorFor('a', null)).toBe('140 111 63')
  })

  it.each([['alice', 'A'], ['ёж', 'Ё'], ['😀x', '😀'], ['', '']])('initial(%j) = %j', (n, i) => {
    expect(initial(n)).toBe(i)
  })

  it('glow delay of v:1 is -0.45s', () => {
    expect(glowDelay('v:1')).toBe(`-${(nameHash('v:1') % 360) / 100}s`)
    expect(nameHash('v:1') % 360).toBe(45)
  })
})
