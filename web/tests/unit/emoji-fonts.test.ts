import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

// Emoji show as boxes on a machine without an emoji font: the set-up installs one, and every text
// font stack of the client names the colour emoji font right after its bundled text font: a system
// font before it (DejaVu Sans behind system-ui) draws ❤️ and 😄 in monochrome. Colour as drawn is
// checked in the browser and desktop flows.
const read = (rel: string) => readFileSync(fileURLToPath(new URL(rel, import.meta.url)), 'utf8')

describe('emoji fonts', () => {
  const css = read('../../src/styles/global.css')
  const stack = (name: string) => {
    const m = new RegExp(`--${name}:\\s*([^;]+);`).exec(css)
    expect(m, name).not.toBeNull()
    return m![1]
  }
  it.each([['font-display', 'Unbounded'], ['font-body', 'Manrope']])('%s: its text font, then the colour emoji fonts, then the system fonts', (name, text) => {
    const families = stack(name).split(',').map((f) => f.trim())
    expect(families.slice(0, 2)).toEqual([`"${text}"`, 'var(--font-emoji)'])
    expect(families).toContain('system-ui')
    expect(stack('font-emoji')).toMatch(/^"Qox Emoji", "Noto Color Emoji", "Apple Color Emoji", "Segoe UI Emoji"/)
  })
  it('"Qox Emoji" is the system colour emoji font for emoji code points only: letters stay in the text fonts', () => {
    const face = /@font-face\s*{[^}]*font-family:\s*"Qox Emoji";[^}]*}/.exec(css)?.[0] ?? ''
    expect(face).toMatch(/src:\s*local\("Noto Color Emoji"\)/)
    const ranges = [...(/unicode-range:([^;]+);/.exec(face)?.[1] ?? '').matchAll(/U\+([0-9A-F]+)(?:-([0-9A-F]+))?/gi)].map((m) => [parseInt(m[1], 16), parseInt(m[2] ?? m[1], 16)])
    const covers = (cp: number) => ranges.some(([a, b]) => cp >= a && cp <= b)
    for (const e of ['❤️', '😄', '☀️', '✌️', '👨‍👩‍👧', '🏳️‍🌈', '1️⃣', '🇷🇺', '🫠', '🏴󠁧󠁢󠁳󠁣󠁴󠁿']) for (const ch of e) expect(covers(ch.codePointAt(0)!), `${e} U+${ch.codePointAt(0)!.toString(16)}`).toBe(true)
    for (const ch of 'AzЖя .,!?-—«»…•→') expect(covers(ch.codePointAt(0)!), ch).toBe(false)
  })
  it('the set-up installs a colour emoji font', () => {
    expect(read('../../../scripts/apt-packages.txt').split('\n')).toContain('fonts-noto-color-emoji')
  })
})
