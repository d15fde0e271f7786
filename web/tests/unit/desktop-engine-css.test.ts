// The desktop shell renders with Chromium 102: styles it lacks make whole panels transparent there.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'

const root = join(__dirname, '../../src')
function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n)
    return statSync(p).isDirectory() ? files(p) : /\.(vue|css)$/.test(n) ? [p] : []
  })
}

describe('styles the desktop engine lacks', () => {
  // color-mix() arrived in Chromium 111; rgb(var(--x-rgb) / N%) does the same there.
  it.each([['color-mix()', /color-mix\(/]])('no %s in the client styles', (_name, pattern) => {
    const hits = files(root).filter((f) => pattern.test(readFileSync(f, 'utf8'))).map((f) => f.slice(root.length + 1))
    expect(hits).toEqual([])
  })
})
