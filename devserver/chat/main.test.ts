import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'

test('the command starts with --port and --seed and stops cleanly on SIGTERM', async () => {
  const child = spawn(process.execPath, ['--import', 'tsx', 'chat/main.ts', '--port', '0', '--seed'], { cwd: new URL('..', import.meta.url).pathname })
  let out = ''
  const origin = await new Promise<string>((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d
      const m = out.match(/listening on (http:\/\/\S+)/)
      if (m) resolve(m[1])
    })
    child.once('exit', () => reject(new Error(`exited early: ${out}`)))
  })
  await new Promise((r) => setTimeout(r, 300))
  const health = await fetch(`${origin}/health`)
  assert.equal(health.status, 200)
  const pw = process.env.QOX_SEED_PASSWORD || 'qox-demo-pass'
  const login = await fetch(`${origin}/auth/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ login: 'alice', password: pw }) })
  assert.equal(login.status, 200)
  assert.ok(!out.includes(pw), 'the password is never printed')
  const code = await new Promise<number | null>((resolve) => {
    child.once('exit', (c) => resolve(c))
    child.kill('SIGTERM')
  })
  assert.equal(code, 0)
})
