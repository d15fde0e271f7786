import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

// Emoji show as boxes on a machine without an emoji font: the set-up installs one and every text
// font stack of the client names the emoji fonts after its text fonts.
const read = (rel: string) => readFileSync(fileURLToPath(new URL(rel, import.meta.url)), 'utf8')

describe('emoji fonts', () => {
  const css = read('../../src/styles/global.css')
  const stack = (name: string) => {
    const m = new RegExp(`--${name}:\\s*([^;]+);`).exec(css)
    expect(m, name).not.toBeNull()
    return m![1]
  }
  it.each(['font-display', 'font-body'])('%s falls back to the colour emoji fonts after its text fonts', (name) => {
    const s = stack(name)
    expect(s).toContain('var(--font-emoji)')
    expect(s.indexOf('var(--font-emoji)')).toBeGreaterThan(s.indexOf('system-ui'))
    expect(stack('font-emoji')).toMatch(/^"Noto Color Emoji", "Apple Color Emoji", "Segoe UI Emoji"/)
  })
  it('the set-up installs a colour emoji font', () => {
    expect(read('../../../scripts/apt-packages.txt').split('\n')).toContain('fonts-noto-color-emoji')
  })
})
