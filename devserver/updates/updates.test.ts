import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { request } from 'node:https'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ensureTestCa, type TestCa } from './testca.ts'
import { PLATFORM, startUpdateServer, type UpdateServer } from './server.ts'

let dir: string
let ca: TestCa
let pkg: string
const payload = Buffer.alloc(300_000, 0).map((_, i) => (i * 31) & 0xff)

interface Got { status: number; headers: Record<string, string | string[] | undefined>; body: Buffer }

function get(url: string, opts: { ca?: string } = {}): Promise<Got> {
  return new Promise((resolve, reject) => {
    const req = request(url, { ca: opts.ca === undefined ? readFileSync(ca.caCert) : opts.ca }, (res) => {
      const parts: Buffer[] = []
      res.on('data', (d: Buffer) => parts.push(d))
      res.on('end', () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(parts) }))
    })
    req.on('error', reject)
    req.end()
  })
}

before(() => {
  dir = mkdtempSync(join(tmpdir(), 'qox-updates-test-'))
  ca = ensureTestCa(join(dir, 'tls'))
  pkg = join(dir, 'qox')
  writeFileSync(pkg, payload)
  // An empty password (-W), as the end-to-end test does.
  execFileSync('minisign', ['-G', '-W', '-p', join(dir, 'k.pub'), '-s', join(dir, 'k.key')], { stdio: 'ignore' })
  execFileSync('minisign', ['-S', '-s', join(dir, 'k.key'), '-m', pkg, '-t', 'qox 0.7.0'], { stdio: 'ignore' })
})
after(() => rmSync(dir, { recursive: true, force: true }))

async function withServer(extra: Partial<Parameters<typeof startUpdateServer>[0]>, fn: (s: UpdateServer) => Promise<void>) {
  const s = await startUpdateServer({ cert: ca.serverCert, key: ca.serverKey, version: '0.7.0', notes: 'Исправления', date: '2026-12-15T06:00:00.000Z', packagePath: pkg, ...extra })
  try { await fn(s) } finally { await s.close() }
}

test('the manifest names the version, the package URL and its minisign signature', async () => {
  await withServer({}, async (s) => {
    const r = await get(`${s.origin}/updates/latest.json`)
    assert.equal(r.status, 200)
    assert.equal(r.headers['cache-control'], 'no-store')
    const m = JSON.parse(r.body.toString('utf8'))
    assert.equal(m.version, '0.7.0')
    assert.equal(m.notes, 'Исправления')
    assert.equal(m.pub_date, '2026-12-15T06:00:00.000Z')
    const entry = m.platforms[PLATFORM]
    assert.equal(entry.url, `${s.origin}/updates/packages/qox`)
    const sig = Buffer.from(entry.signature, 'base64').toString('utf8')
    assert.equal(sig, readFileSync(`${pkg}.minisig`, 'utf8'))

    // What the server hands out verifies with the key pair's public half.
    const downloaded = await get(entry.url)
    assert.equal(downloaded.status, 200)
    assert.equal(downloaded.headers['content-length'], String(payload.length))
    assert.deepEqual(downloaded.body, payload)
    const got = join(dir, 'downloaded')
    writeFileSync(got, downloaded.body)
    writeFileSync(`${got}.minisig`, sig)
    execFileSync('minisign', ['-V', '-p', join(dir, 'k.pub'), '-m', got], { stdio: 'ignore' })
    assert.deepEqual(s.requests, ['GET /updates/latest.json', 'GET /updates/packages/qox'])
  })
})

test('without a length the package comes chunked; a paced download still delivers every byte', async () => {
  await withServer({ noLength: true, rate: 2_000_000 }, async (s) => {
    const t0 = Date.now()
    const r = await get(`${s.origin}/updates/packages/qox`)
    assert.equal(r.headers['content-length'], undefined)
    assert.equal(r.headers['transfer-encoding'], 'chunked')
    assert.deepEqual(r.body, payload)
    assert.ok(Date.now() - t0 >= 100, 'paced, not sent at once')
  })
})

test('unknown paths are 404 and only GET is served', async () => {
  await withServer({}, async (s) => {
    assert.equal((await get(`${s.origin}/updates/packages/other`)).status, 404)
    assert.equal((await get(`${s.origin}/updates/latest.json/../../etc/passwd`)).status, 404)
    const status = await new Promise<number>((resolve, reject) => {
      const req = request(`${s.origin}/updates/latest.json`, { method: 'POST', ca: readFileSync(ca.caCert) }, (res) => { res.resume(); resolve(res.statusCode ?? 0) })
      req.on('error', reject)
      req.end()
    })
    assert.equal(status, 405)
  })
})

test('a client that does not trust the test CA is refused by TLS', async () => {
  await withServer({}, async (s) => {
    await assert.rejects(get(`${s.origin}/updates/latest.json`, { ca: '' }), (e: NodeJS.ErrnoException) =>
      /UNABLE_TO_VERIFY|SELF_SIGNED/.test(String(e.code)))
  })
})

test('the command makes its CA, listens on the port it prints and stops on SIGTERM', async () => {
  const tls = join(dir, 'cli-tls')
  const child = spawn(process.execPath, ['--import', 'tsx', 'updates/main.ts', '--port', '0', '--tls-dir', tls, '--version', '0.7.0', '--package', pkg],
    { cwd: new URL('..', import.meta.url).pathname })
  let out = ''
  const origin = await new Promise<string>((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d
      const m = out.match(/listening on (https:\/\/\S+)/)
      if (m) resolve(m[1])
    })
    child.once('exit', () => reject(new Error(`exited early: ${out}`)))
  })
  const r = await get(`${origin}/updates/latest.json`, { ca: readFileSync(join(tls, 'ca.crt'), 'utf8') })
  assert.equal(JSON.parse(r.body.toString()).version, '0.7.0')
  const code = await new Promise<number | null>((resolve) => {
    child.once('exit', (c) => resolve(c))
    child.kill('SIGTERM')
  })
  assert.equal(code, 0)
  assert.match(out, /\[updates\] GET \/updates\/latest\.json/)
})
