// The start-up trace lets one held renderer go with SIGUSR1, which ends any renderer not held: it must
// find that qox's renderer only, never another qox's on the same machine. Real process trees stand in
// for two engines (bash under the engine's process names), and a real listening socket for the port.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { listenerOf, renderersOf } from '../../scripts/bench/engine-processes.mjs'

const children = (pid: number) => readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number).filter((p) => {
  try {
    const st = readFileSync(`/proc/${p}/stat`, 'utf8')
    return Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]) === pid
  } catch { return false }
})

async function until<T>(get: () => T | null | undefined): Promise<T> {
  for (;;) {
    const v = get()
    if (v) return v
    await new Promise((r) => setTimeout(r, 20))
  }
}

test('only the renderers of the engine that listens on the port are found', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'engine-processes-'))
  // process names come from the file run: node stands in for qox (it listens, as qox's browser process
  // does on its debugging port), bash for its zygote and renderer
  symlinkSync(process.execPath, join(dir, 'qox'))
  symlinkSync('/bin/bash', join(dir, 'QtWebEngineProcess'))
  const engine = join(dir, 'QtWebEngineProcess')
  const zygote = [engine, '-c', `"${engine}" -c 'sleep 600 & wait' & wait`]
  const trees: ChildProcess[] = []
  t.after(() => {
    for (const c of trees) try { process.kill(-c.pid!, 'SIGKILL') } catch {}
    rmSync(dir, { recursive: true, force: true })
  })
  const start = () => {
    const main = `require('child_process').spawn(${JSON.stringify(zygote[0])}, ${JSON.stringify(zygote.slice(1))}, { stdio: 'ignore' });
      require('net').createServer().listen(0, '127.0.0.1', function () { console.log(this.address().port) })`
    const c = spawn(join(dir, 'qox'), ['-e', main], { detached: true, stdio: ['ignore', 'pipe', 'inherit'] })
    trees.push(c)
    return c
  }
  const ours = start()
  const other = start()
  const portOf = (c: ChildProcess) => new Promise<number>((r) => c.stdout!.once('data', (d) => r(Number(String(d).trim()))))
  const [port] = await Promise.all([portOf(ours), portOf(other)])
  const engineChild = (pid: number) => children(pid).find((p) => readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('QtWebEngine'))
  // each tree: qox → zygote → renderer (→ sleep)
  const rendererOf = (c: ChildProcess) => until(() => {
    const z = engineChild(c.pid!)
    return z ? engineChild(z) : null
  })
  const mine = await rendererOf(ours)
  const theirs = await rendererOf(other)
  assert.notEqual(mine, theirs)

  const owner = listenerOf(port)
  assert.equal(owner, ours.pid, 'the engine is the process that listens on the port')
  assert.deepEqual(renderersOf(owner!), [mine], 'our renderer only, not the other engine\'s')
  assert.equal(listenerOf(1), null, 'nobody listens on port 1')
})
