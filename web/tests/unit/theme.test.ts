import { beforeEach, describe, expect, it, vi } from 'vitest'

beforeEach(() => {
  vi.resetModules()
  localStorage.clear()
  document.head.innerHTML = '<meta name="theme-color" content="#ffffff">'
  document.documentElement.removeAttribute('data-theme')
})

describe('theme', () => {
  it.each([
    [null, 'room'],
    ['room', 'room'],
    ['black', 'black'],
    ['dark', 'room'],
    ['Black', 'room'],
  ])('stored %s reads as %s and is applied at load', async (stored, id) => {
    if (stored !== null) localStorage.setItem('qox_theme', stored)
    const m = await import('../../src/lib/theme')
    expect(m.getTheme()).toBe(id)
    expect(document.documentElement.getAttribute('data-theme')).toBe(id)
    expect(document.querySelector('meta[name="theme-color"]')!.getAttribute('content')).toBe(id === 'black' ? '#030303' : '#100e0d')
  })

  it('setTheme stores and applies', async () => {
    const m = await import('../../src/lib/theme')
    m.setTheme('black')
    expect(localStorage.getItem('qox_theme')).toBe('black')
    expect(document.documentElement.getAttribute('data-theme')).toBe('black')
    expect(m.getTheme()).toBe('black')
  })

  it('an unreadable storage falls back to room and a refused write is ignored', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => { throw new Error('blocked') })
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => { throw new Error('blocked') })
    const m = await import('../../src/lib/theme')
    expect(m.getTheme()).toBe('room')
    expect(() => m.setTheme('black')).not.toThrow()
    expect(document.documentElement.getAttribute('data-theme')).toBe('black')
    vi.restoreAllMocks()
  })
})
