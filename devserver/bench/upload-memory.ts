// The chat server's memory while files come in: RSS of the server process before and after 1 GB of
// attachments from ten people (eight uploads at a time), then 40 parallel 25 MiB uploads by one
// person (its quota of 500 MiB lets 20 through). Files go to the data folder on disk, so RSS should not grow with them.
import { spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const MIB = 1024 * 1024
const FILE = 25 * MIB
const PEOPLE = 10
const FILES_EACH = 4 // 10 × 4 × 25 MiB = 1000 MiB

const rssOf = (pid: number) => {
  const s = readFileSync(`/proc/${pid}/status`, 'utf8')
  const kb = (k: string) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(s)![1])
  return { rss: kb('VmRSS') / 1024, peak: kb('VmHWM') / 1024 }
}

async function freePort(): Promise<number> {
  const s = createServer()
  await new Promise<void>((r) => s.listen(0, '127.0.0.1', () => r()))
  const port = (s.address() as { port: number }).port
  await new Promise((r) => s.close(r))
  return port
}

const dir = mkdtempSync(join(tmpdir(), 'qox-upload-bench-'))
const port = await freePort()
const origin = `http://127.0.0.1:${port}`
const child = spawn(process.execPath, ['--import', 'tsx', 'main.ts', '--port', String(port), '--data-dir', dir], {
  cwd: new URL('../../chat-server/', import.meta.url).pathname,
  stdio: ['ignore', 'ignore', 'inherit'],
  // eleven people register from one address: more than the registration cap lets through
  env: { ...process.env, QOX_UPLOAD_STORED_MB: '500', QOX_UPLOAD_RATE_MB: '100000', QOX_FILES_TOTAL_MB: '100000', QOX_ABUSE_LIMITS: 'registerPerAddress=1000/1000' },
})
try {
  while (!(await fetch(`${origin}/health`).then((r) => r.ok, () => false))) await new Promise((r) => setTimeout(r, 50))
  const call = async (method: string, path: string, body: unknown, token?: string) => {
    const r = await fetch(origin + path, { method, headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) }, body: JSON.stringify(body) })
    return (await r.json()) as any
  }
  const tokens: string[] = []
  for (let i = 0; i < PEOPLE + 1; i++) {
    const r = await call('POST', '/auth/register', { username: `up${i}`, email: `up${i}@x.test`, password: 'password1', termsAccepted: true })
    if (!r.token) throw new Error(`POST /auth/register: ${JSON.stringify(r)}`)
    tokens.push(r.token)
  }
  const made = await call('POST', '/servers', { name: 'Файлы' }, tokens[0])
  for (const t of tokens.slice(1)) await call('POST', '/servers/join', { name: 'Файлы', key: made.joinKey }, t)
  const channelId = made.server.channels[0].id
  const blob = new Blob([Buffer.alloc(FILE, 0x61)])
  const upload = async (token: string) => {
    const form = new FormData()
    form.append('file', blob, 'big.bin')
    const r = await fetch(`${origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: form })
    await r.arrayBuffer()
    return r.status
  }
  await new Promise((r) => setTimeout(r, 500))
  const before = rssOf(child.pid!)
  const jobs = Array.from({ length: PEOPLE * FILES_EACH }, (_, k) => tokens[1 + (k % PEOPLE)])
  const t0 = performance.now()
  let ok = 0
  await Promise.all(Array.from({ length: 8 }, async () => {
    for (let t = jobs.shift(); t; t = jobs.shift()) if ((await upload(t)) === 200) ok++
  }))
  const seconds = (performance.now() - t0) / 1000
  // a refused upload would make the figure one of less data than it says
  if (ok !== PEOPLE * FILES_EACH) throw new Error(`only ${ok} of ${PEOPLE * FILES_EACH} uploads were taken`)
  const after = rssOf(child.pid!)
  console.log(`1 GB of uploads (${ok} × 25 MiB from ${PEOPLE} people, 8 at a time, ${((ok * FILE) / MIB / seconds).toFixed(0)} MiB/s): server RSS ${before.rss.toFixed(0)} MB before, ${after.rss.toFixed(0)} MB after, peak ${after.peak.toFixed(0)} MB`)
  // one person, 40 parallel full-size uploads, 500 MiB allowed: the quota counts those in flight
  const statuses = await Promise.all(Array.from({ length: 40 }, () => upload(tokens[0])))
  const again = rssOf(child.pid!)
  const count = (s: number) => statuses.filter((x) => x === s).length
  console.log(`40 parallel 25 MiB uploads by one person: ${count(200)} taken, ${count(413)} refused (413); server RSS ${after.rss.toFixed(0)} → ${again.rss.toFixed(0)} MB, peak ${again.peak.toFixed(0)} MB`)
} finally {
  child.kill('SIGTERM')
  await new Promise((r) => child.once('exit', r))
  rmSync(dir, { recursive: true, force: true })
}
