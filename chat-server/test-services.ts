// Test support: private PostgreSQL, Redis and HAProxy for the tests of several processes: each started on a port
// and in a folder of its own, waited for by probing, and stopped after. PostgreSQL will not run as
// root, so its cluster belongs to the `postgres` user when the tests run as root.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process'
import { chmodSync, chownSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createConnection } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { freeTcpPort } from '../media-server/start.mts'

const PG_BIN = '/usr/lib/postgresql/15/bin'

/** Why a service cannot start here (its program is not installed), or null. */
export function missing(service: 'postgres' | 'redis' | 'haproxy'): string | null {
  const need = { postgres: [join(PG_BIN, 'initdb'), join(PG_BIN, 'pg_ctl')], redis: ['redis-server'], haproxy: ['haproxy'] }[service]
  for (const p of need) {
    if (p.startsWith('/') ? !existsSync(p) : spawnSync('sh', ['-c', `command -v ${p}`]).status !== 0) return `${p} is not installed (scripts/setup.sh installs it)`
  }
  if (service === 'postgres' && process.getuid?.() === 0 && spawnSync('id', ['postgres']).status !== 0) return 'no postgres user to run PostgreSQL as'
  return null
}

/** A port free at the moment of asking (the media server's tests pick theirs the same way). */
export const freePort = freeTcpPort

/** Resolves once `probe` succeeds; fails when the process ended first or the deadline (only against a hang) passed. */
async function until(what: string, probe: () => Promise<boolean>, child?: ChildProcess, output?: () => string, ms = 60_000): Promise<void> {
  const end = Date.now() + ms
  for (;;) {
    if (child && child.exitCode !== null) throw new Error(`${what} ended (${child.exitCode}) before it was ready: ${output?.() ?? ''}`)
    if (await probe()) return
    if (Date.now() > end) throw new Error(`${what} not ready: ${output?.() ?? ''}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

/** One line over TCP; the first line of the answer, or null when nothing listens. */
function ask(port: number, line: string): Promise<string | null> {
  return new Promise((resolve) => {
    const c = createConnection({ host: '127.0.0.1', port })
    let got = ''
    c.setTimeout(2000, () => c.destroy())
    c.on('connect', () => c.write(line))
    c.on('data', (d) => {
      got += d.toString()
      if (got.includes('\n')) {
        c.destroy()
        resolve(got.split(/\r?\n/)[0])
      }
    })
    c.on('error', () => resolve(null))
    c.on('close', () => resolve(got || null))
  })
}

function collect(child: ChildProcess): () => string {
  let out = ''
  const add = (d: Buffer) => {
    out = (out + d.toString()).slice(-4000)
  }
  child.stdout?.on('data', add)
  child.stderr?.on('data', add)
  return () => out
}

function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((resolve) => {
    child.once('exit', () => resolve())
    child.kill('SIGTERM')
  })
}

export interface Service { url: string; port: number; stop(): Promise<void> }

// a test file that fails half-way still leaves no server running
const leftovers = new Set<() => void>()
process.once('exit', () => {
  for (const f of leftovers) f()
})
// a test run stopped from outside (a timeout, ^C) cleans up too
for (const sig of ['SIGTERM', 'SIGINT'] as const) {
  process.once(sig, () => {
    for (const f of leftovers) f()
    process.exit(128 + (sig === 'SIGTERM' ? 15 : 2))
  })
}
function onExit(f: () => void): () => void {
  leftovers.add(f)
  return () => leftovers.delete(f)
}

/** A Redis that keeps nothing on disk. */
export async function startRedis(): Promise<Service> {
  // a free port may be taken by another test's service before this one binds it: a PING there would
  // answer for another Redis, so ours counts as up only once its own log says it listens
  for (let attempt = 1; ; attempt++) {
    const port = await freePort()
    const child = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--protected-mode', 'no'], { stdio: ['ignore', 'pipe', 'pipe'] })
    const output = collect(child)
    const forget = onExit(() => child.kill('SIGKILL'))
    try {
      await until('redis-server', async () => /Ready to accept connections/.test(output()) && (await ask(port, 'PING\r\n')) === '+PONG', child, output)
      return { url: `redis://127.0.0.1:${port}`, port, stop: () => (forget(), stopChild(child)) }
    } catch (e) {
      forget()
      child.kill('SIGKILL')
      if (attempt === 3 || !/Address already in use/.test(output())) throw e
    }
  }
}

/** A PostgreSQL 15 cluster of its own with one database; `url` reaches it over TCP without a password. */
export async function startPostgres(database = 'qox'): Promise<Service> {
  let port = await freePort()
  const dir = mkdtempSync(join(tmpdir(), 'qox-pg-'))
  const data = join(dir, 'data')
  const asRoot = process.getuid?.() === 0
  const run = (cmd: string, args: string[]) => {
    const r = asRoot ? spawnSync('runuser', ['-u', 'postgres', '--', cmd, ...args], { encoding: 'utf8' }) : spawnSync(cmd, args, { encoding: 'utf8' })
    if (r.status !== 0) throw new Error(`${cmd} failed: ${r.stderr || r.stdout}`)
    return r
  }
  if (asRoot) {
    const pg = spawnSync('id', ['-u', 'postgres'], { encoding: 'utf8' })
    const uid = Number(pg.stdout.trim())
    const gid = Number(spawnSync('id', ['-g', 'postgres'], { encoding: 'utf8' }).stdout.trim())
    chownSync(dir, uid, gid)
  }
  chmodSync(dir, 0o700)
  run(join(PG_BIN, 'initdb'), ['-D', data, '-A', 'trust', '-U', 'postgres', '-E', 'UTF8', '--locale=C.UTF-8'])
  // quick: a test cluster need not survive a power cut
  const options = () => `-p ${port} -k ${dir} -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200`
  // a free port may be taken by another test's service before this one binds it: another port then;
  // a slow machine gets longer than pg_ctl's minute
  for (let attempt = 1; ; attempt++) {
    try {
      run(join(PG_BIN, 'pg_ctl'), ['-D', data, '-o', options(), '-l', join(dir, 'log'), '-t', '300', '-w', 'start'])
      break
    } catch (e) {
      const log = existsSync(join(dir, 'log')) ? readFileSync(join(dir, 'log'), 'utf8') : ''
      if (attempt === 3 || !/could not (bind|create any TCP\/IP sockets)|Address already in use/.test(log)) throw new Error(`${(e as Error).message}\n${log.slice(-2000)}`)
      port = await freePort()
    }
  }
  const forget = onExit(() => {
    spawnSync(asRoot ? 'runuser' : join(PG_BIN, 'pg_ctl'), [...(asRoot ? ['-u', 'postgres', '--', join(PG_BIN, 'pg_ctl')] : []), '-D', data, '-m', 'immediate', 'stop'])
    rmSync(dir, { recursive: true, force: true })
  })
  const stop = async () => {
    forget()
    try {
      run(join(PG_BIN, 'pg_ctl'), ['-D', data, '-m', 'fast', '-w', 'stop'])
    } catch {
      // already stopped
    }
    rmSync(dir, { recursive: true, force: true })
  }
  try {
    await until('postgres', async () => spawnSync(join(PG_BIN, 'pg_isready'), ['-h', '127.0.0.1', '-p', String(port), '-U', 'postgres']).status === 0)
    run(join(PG_BIN, 'createdb'), ['-h', '127.0.0.1', '-p', String(port), '-U', 'postgres', database])
  } catch (e) {
    await stop()
    throw e
  }
  return { url: `postgres://postgres@127.0.0.1:${port}/${database}`, port, stop }
}

/**
 * An HAProxy in front of the given origins, keeping each Socket.IO session on one of them the way
 * Socket.IO documents it: a cookie set by the balancer on the first answer (the client polls first).
 */
export async function startBalancer(backends: string[]): Promise<Service & { servers: string[] }> {
  const port = await freePort()
  const dir = mkdtempSync(join(tmpdir(), 'qox-lb-'))
  const cfg = join(dir, 'haproxy.cfg')
  const servers = backends.map((_, i) => `p${i}`)
  writeFileSync(cfg, [
    'global',
    '  maxconn 8000',
    'defaults',
    '  mode http',
    '  timeout connect 5s',
    '  timeout client 60s',
    '  timeout server 60s',
    '  timeout tunnel 1h',
    '  option redispatch',
    '  retries 2',
    'frontend chat',
    `  bind 127.0.0.1:${port}`,
    '  default_backend processes',
    'backend processes',
    '  balance roundrobin',
    '  cookie SERVERID insert indirect nocache',
    ...backends.map((b, i) => {
      const u = new URL(b)
      return `  server ${servers[i]} ${u.hostname}:${u.port} check inter 500 fall 1 rise 1 cookie ${servers[i]}`
    }),
    '',
  ].join('\n'))
  const child = spawn('haproxy', ['-db', '-f', cfg], { stdio: ['ignore', 'pipe', 'pipe'] })
  const output = collect(child)
  const forget = onExit(() => {
    child.kill('SIGKILL')
    rmSync(dir, { recursive: true, force: true })
  })
  await until('haproxy', async () => (await ask(port, 'GET /health HTTP/1.0\r\n\r\n')) !== null, child, output)
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    servers,
    stop: async () => {
      forget()
      await stopChild(child)
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

export interface ChatProcess { child: ChildProcess; origin: string; log: () => string }

/** A chat-server process as it is deployed: main.ts with the environment given (database, Redis) and the shared files. */
export async function startChatProcess(env: Record<string, string>, dataDir: string, port?: number, more: string[] = []): Promise<ChatProcess> {
  port ??= await freePort()
  const main = join(dirname(fileURLToPath(import.meta.url)), 'main.ts')
  const child = spawn(process.execPath, ['--import', 'tsx', main, '--port', String(port), '--data-dir', dataDir, ...more], {
    env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'], cwd: dirname(main),
  })
  const log = collect(child)
  const forget = onExit(() => child.kill('SIGKILL'))
  child.once('exit', forget)
  const origin = `http://127.0.0.1:${port}`
  await until('chat process', () => fetch(`${origin}/health`).then((r) => r.ok, () => false), child, log)
  return { child, origin, log }
}
