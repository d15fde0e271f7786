// The chat server's modules import each other without a circle: a feature module that imported the
// server loading it would see half-initialised exports, depending on which file was loaded first.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))

test('the modules of the chat server import each other without a circle', () => {
  const files = readdirSync(here).filter((f) => f.endsWith('.ts') && !f.endsWith('.test.ts'))
  const imports = new Map(files.map((f) => [f, [...readFileSync(join(here, f), 'utf8').matchAll(/from '\.\/([\w-]+\.ts)'/g)].map((m) => m[1])]))
  assert.ok((imports.get('server.ts') ?? []).length > 5, 'the server\'s imports are read')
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
