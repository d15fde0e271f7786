// The chat server's modules import each other without a circle: a feature module that imported the
// server loading it would see half-initialised exports, depending on which file was loaded first.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))

/** Every module of the server (sub-folders too), by its path from here. */
function modules(dir = here): string[] {
  const out: string[] = []
  for (const f of readdirSync(dir)) {
    const p = join(dir, f)
    if (f === 'node_modules') continue
    if (statSync(p).isDirectory()) out.push(...modules(p))
    else if (f.endsWith('.ts') && !f.endsWith('.test.ts')) out.push(relative(here, p))
  }
  return out
}
const files = modules()
const imports = new Map(files.map((f) => [f, [...readFileSync(join(here, f), 'utf8').matchAll(/from '(\.{1,2}\/[\w./-]+\.ts)'/g)].map((m) => relative(here, resolve(here, dirname(f), m[1])))]))

test('the modules of the chat server import each other without a circle', () => {
  assert.ok((imports.get('server.ts') ?? []).length > 5, 'the server\'s imports are read')
  assert.ok((imports.get('store.ts') ?? []).includes('db/messages.ts'), 'imports from sub-folders are read')
  const circles: string[] = []
  const done = new Set<string>()
  const walk = (f: string, path: string[]) => {
    if (path.includes(f)) {
      circles.push([...path.slice(path.indexOf(f)), f].join(' → '))
      return
    }
    if (done.has(f)) return
    for (const next of imports.get(f) ?? []) walk(next, [...path, f])
    done.add(f)
  }
  for (const f of files) walk(f, [])
  assert.deepEqual(circles, [])
})

test('the store layer imports no handler: its queries know nothing of routes or events', () => {
  const storeLayer = files.filter((f) => f.startsWith('db/') || f === 'store.ts')
  const wrong = storeLayer.flatMap((f) => (imports.get(f) ?? []).filter((i) => !i.startsWith('db/') && i !== 'store.ts' && i !== 'search-text.ts').map((i) => `${f} → ${i}`))
  assert.deepEqual(wrong, [])
})

// Layers from the top: wiring, handlers, rules, services, the store, shared helpers; tests' helpers and
// benchmarks stand beside them.
const LAYERS = ['Wiring', 'Handlers', 'Rules', 'Services', 'Store layer', 'Shared', 'Test support', 'Test fixture', 'Benchmark']
const layerOf = (f: string) => LAYERS.find((l) => readFileSync(join(here, f), 'utf8').startsWith(`// ${l}`))

test('each module of the chat server opens with a comment naming its layer', () => {
  assert.deepEqual(files.filter((f) => !layerOf(f)), [])
})

test('the rules import no handler and no wiring: they decide on what they are given', () => {
  const below = new Set(['Rules', 'Services', 'Store layer', 'Shared'])
  // a type of the context (its settings' shapes) is no import of the handlers' code
  const code = (f: string) => readFileSync(join(here, f), 'utf8').replace(/^import type .*$/gm, '')
  const wrong = files.filter((f) => layerOf(f) === 'Rules').flatMap((f) =>
    [...code(f).matchAll(/from '(\.{1,2}\/[\w./-]+\.ts)'/g)].map((m) => relative(here, resolve(here, dirname(f), m[1]))).filter((i) => !below.has(layerOf(i) ?? '')).map((i) => `${f} → ${i} (${layerOf(i)})`))
  assert.deepEqual(wrong, [])
})

test('below the wiring, modules take of it only the context they register on', () => {
  const wrong = files.filter((f) => !['Wiring', 'Test support', 'Test fixture', 'Benchmark'].includes(layerOf(f) ?? '')).flatMap((f) =>
    (imports.get(f) ?? []).filter((i) => layerOf(i) === 'Wiring' && i !== 'context.ts').map((i) => `${f} → ${i}`))
  assert.deepEqual(wrong, [])
})
