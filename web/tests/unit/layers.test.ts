// The web client's layers: components → stores → lib (and the frame's page modules under lib).
// Each layer imports only below it; an import upwards is found by reading the sources.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { describe, expect, it } from 'vitest'

const SRC = resolve(__dirname, '../../src')

function filesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name)
    if (statSync(p).isDirectory()) return filesUnder(p)
    return /\.(ts|vue)$/.test(name) ? [p] : []
  })
}

/** Every module a file names in a static or dynamic import, as a path under src/ (outside ones left out). */
export function importsOf(file: string, text: string): string[] {
  const specs = [...text.matchAll(/(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)['"]([^'"]+)['"]/g)].map((m) => m[1])
  return specs.flatMap((s) => {
    if (s.startsWith('@/')) return [s.slice(2)]
    if (s.startsWith('.')) return [relative(SRC, resolve(dirname(file), s))]
    return []
  })
}

const layerOf = (path: string): string =>
  path === 'App.vue' || path === 'main.ts' ? 'root' : path.split('/')[0]

// which layers each one may not reach
const FORBIDDEN: Record<string, string[]> = {
  lib: ['stores', 'components', 'root'],
  frame: ['stores', 'components', 'root'],
  stores: ['components', 'root'],
}

describe('layers of the web client', () => {
  it('reads static, dynamic, aliased and relative imports', () => {
    const text = `import a from './x'\nimport { b } from "@/stores/y"\nconst c = () => import('../components/Z.vue')\nimport 'vue'\n`
    expect(importsOf(join(SRC, 'lib/f.ts'), text)).toEqual(['lib/x', 'stores/y', 'components/Z.vue'])
  })

  it.each(Object.keys(FORBIDDEN))('%s imports nothing from a layer above it', (layer) => {
    const upward: string[] = []
    for (const file of filesUnder(join(SRC, layer))) {
      for (const target of importsOf(file, readFileSync(file, 'utf8'))) {
        if (FORBIDDEN[layer].includes(layerOf(target))) upward.push(`${relative(SRC, file)} → ${target}`)
      }
    }
    expect(upward).toEqual([])
  })
})
