import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createServer } from 'node:net'

async function freePort(): Promise<number> {
  const s = createServer()
  await new Promise<void>((r) => s.listen(0, '127.0.0.1', () => r()))
  const port = (s.address() as { port: number }).port
  await new Promise((r) => s.close(r))
  return port
}

test('the command starts with --port and --seed, signs the demo user in as soon as it answers, and stops cleanly on SIGTERM', async () => {
  const port = await freePort()
  const origin = `http://127.0.0.1:${port}`
  const child = spawn(process.execPath, ['--import', 'tsx', 'main.ts', '--port', String(port), '--seed'], { cwd: new URL('.', import.meta.url).pathname })
  let out = ''
  child.stdout.on('data', (d) => (out += d))
  let exited = false
  child.once('exit', () => (exited = true))
  // a failed check leaves no server behind to hold the test run open
  const ended = new Promise((r) => child.once('exit', r))
  try {
    // the first answer of the port, not the printed line: a client polling the port logs in at once
    const deadline = Date.now() + 60000
    let health: Response | null = null
    while (!health && !exited && Date.now() < deadline) {
      health = await fetch(`${origin}/health`).catch(() => null)
      if (!health) await new Promise((r) => setTimeout(r, 5))
    }
    assert.ok(health, `no answer: ${out}`)
    assert.equal(health.status, 200)
    const pw = process.env.QOX_SEED_PASSWORD || 'qox-demo-pass'
    const login = await fetch(`${origin}/auth/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ login: 'alice', password: pw }) })
    assert.equal(login.status, 200)
    const code = await new Promise<number | null>((resolve) => {
      child.once('exit', (c) => resolve(c))
      child.kill('SIGTERM')
    })
    assert.equal(code, 0)
    assert.match(out, /listening on http:\/\/127\.0\.0\.1:\d+/)
    assert.ok(!out.includes(pw), 'the password is never printed')
    // each setting is told once: the upload limits were printed twice, the second time with the server's total
    assert.equal(out.match(/files per user/g)?.length, 1, out)
  } finally {
    if (!exited) {
      child.kill('SIGKILL')
      await ended
    }
  }
})
