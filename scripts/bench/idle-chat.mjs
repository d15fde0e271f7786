// Idle figures of the chat server in a process of its own: its share of a core and its wake-ups a second
// (voluntary context switches over all its threads) with no one connected, then with MEMBERS members
// connected and doing nothing. Env: IDLE_SECONDS (each window, default 20), IDLE_MEMBERS (default 50).
import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '../..')
const { io } = createRequire(path.join(root, 'devserver/package.json'))('socket.io-client')
const seconds = Number(process.env.IDLE_SECONDS ?? 20)
const members = Number(process.env.IDLE_MEMBERS ?? 50)
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const port = await new Promise((resolve) => {
  const s = createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)) })
})
const api = `http://127.0.0.1:${port}`
const data = mkdtempSync(path.join(tmpdir(), 'qox-idle-chat-'))
// the members register from one address: that cap is not what this bench is about
const server = spawn(process.execPath, ['--import', 'tsx', 'main.ts', '--port', String(port), '--data-dir', data], {
  cwd: path.join(root, 'chat-server'),
  env: { ...process.env, QOX_ABUSE_LIMITS: 'registerPerAddress=100000/100000' },
  stdio: ['ignore', 'ignore', 'inherit'],
})
const sockets = []
const fail = (why) => { console.log(`idle chat server: ${why}`); process.exitCode = 1 }
try {
  for (const end = Date.now() + 60000; ; await sleep(100)) {
    if (server.exitCode !== null) throw new Error(`the server ended (exit ${server.exitCode})`)
    if (Date.now() > end) throw new Error('the server did not answer /health in 60 s')
    if (await fetch(`${api}/health`).then((r) => r.ok, () => false)) break
  }
  // clock ticks and context switches of all the server's threads
  const activity = () => {
    let ticks = 0, voluntary = 0
    for (const t of readdirSync(`/proc/${server.pid}/task`)) {
      try {
        const stat = readFileSync(`/proc/${server.pid}/task/${t}/stat`, 'utf8')
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
        ticks += Number(f[11]) + Number(f[12])
        voluntary += Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(readFileSync(`/proc/${server.pid}/task/${t}/status`, 'utf8'))?.[1] ?? 0)
      } catch {}
    }
    return { ticks, voluntary }
  }
  const window = async (what) => {
    await sleep(2000) // what the set-up started has settled
    const a = activity()
    await sleep(seconds * 1000)
    const b = activity()
    const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')
    console.log(`idle chat server, ${what}, over ${seconds} s: ${((b.ticks - a.ticks) / seconds).toFixed(2)} % of a core, ` +
      `${((b.voluntary - a.voluntary) / seconds).toFixed(1)} wake-ups/s (load average ${load})`)
  }
  await window('no one connected')
  for (let i = 0; i < members; i++) {
    const name = `idle_${String(i).padStart(3, '0')}`
    const r = await fetch(`${api}/auth/register`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ username: name, email: `${name}@example.test`, password: 'secret-pass-1', termsAccepted: true }),
    })
    const body = await r.json()
    if (!r.ok) throw new Error(`POST /auth/register: ${r.status} ${body.error ?? ''}`)
    const s = io(api, { auth: { token: body.token }, transports: ['websocket'] })
    await new Promise((resolve, reject) => { s.once('connect', resolve); s.once('connect_error', reject) })
    sockets.push(s)
  }
  await window(`${members} members connected and doing nothing`)
} catch (e) {
  fail(e.message)
} finally {
  for (const s of sockets) s.disconnect()
  server.kill()
  await new Promise((r) => (server.exitCode !== null ? r() : server.once('exit', r)))
  rmSync(data, { recursive: true, force: true })
}
