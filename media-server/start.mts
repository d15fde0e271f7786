// Starts livekit-server (installed by `make setup` into build/tools) on loopback ports of its own, with
// the project's config file. Tests, benches and `make run` go through here or through run.sh.
import { spawn, type ChildProcess } from 'node:child_process'
import { createServer } from 'node:net'
import { createSocket } from 'node:dgram'
import { get } from 'node:http'
import { existsSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
export const livekitBinary = process.env.QOX_LIVEKIT_SERVER || join(here, '..', 'build', 'tools', 'livekit-server')
export const livekitConfig = join(here, 'livekit.yaml')

export interface MediaServerOptions {
  apiKey: string
  apiSecret: string
  /** HTTP/WebSocket port; 0 or absent: a free one. */
  port?: number
  /** The one UDP port of the media; 0 or absent: a free one. */
  udpPort?: number
  /** Where the server posts its webhooks (signed with apiKey). */
  webhookUrls?: string[]
  /** Each line the server writes (its log). */
  log?: (line: string) => void
}

export interface MediaServer {
  /** ws://127.0.0.1:port, the URL the clients are given */
  url: string
  port: number
  udpPort: number
  process: ChildProcess
  /** Resolves with the exit code (or the signal's name) once the process is gone. */
  exited: Promise<number | string>
  /** SIGTERM; SIGQUIT (its forced stop) if it lingers; resolves once it is gone. */
  close(): Promise<void>
  /** Sends a signal (SIGKILL for a crash, SIGSTOP/SIGCONT for a frozen server). */
  kill(signal: NodeJS.Signals): void
}

export async function freeTcpPort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port
      s.close(() => resolve(port))
    })
  })
}

export async function freeUdpPort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createSocket('udp4')
    s.once('error', reject)
    s.bind(0, '127.0.0.1', () => {
      const port = s.address().port
      s.close(() => resolve(port))
    })
  })
}

// A plain request with no kept-alive connection: the server's graceful stop waits for open ones.
function answers(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const req = get({ host: '127.0.0.1', port, path: '/', agent: false }, (res) => {
      res.resume()
      resolve(res.statusCode === 200)
    })
    req.on('error', () => resolve(false))
  })
}

export async function startMediaServer(o: MediaServerOptions): Promise<MediaServer> {
  if (!existsSync(livekitBinary)) throw new Error(`${livekitBinary} is missing: run make setup`)
  if (o.apiSecret.length < 32) throw new Error('the media API secret must have at least 32 characters')
  const port = o.port || (await freeTcpPort())
  const udpPort = o.udpPort || (await freeUdpPort())
  // the webhook list has no flag of its own: it is added to our config's text (JSON strings are YAML)
  let body = readFileSync(livekitConfig, 'utf8')
  if (o.webhookUrls?.length) body += `\nwebhook:\n  api_key: ${JSON.stringify(o.apiKey)}\n  urls:\n${o.webhookUrls.map((u) => `    - ${JSON.stringify(u)}\n`).join('')}`
  const args = ['--config-body', body, '--port', String(port), '--udp-port', String(udpPort)]
  const env = { ...process.env, LIVEKIT_KEYS: `${o.apiKey}: ${o.apiSecret}` }
  delete env.LIVEKIT_CONFIG
  const child = spawn(livekitBinary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
  const exited = new Promise<number | string>((resolve) => child.once('exit', (code, sig) => resolve(code ?? sig ?? -1)))
  let tail = ''
  const onData = (chunk: Buffer) => {
    const text = chunk.toString()
    tail = (tail + text).slice(-4000)
    if (o.log) for (const line of text.split('\n')) if (line) o.log(line)
  }
  child.stdout!.on('data', onData)
  child.stderr!.on('data', onData)
  let gone = false
  exited.then(() => { gone = true })
  // ready once its HTTP side answers; a server that exits first says why
  for (;;) {
    if (gone) throw new Error(`livekit-server exited at start: ${tail}`)
    if (await answers(port)) break
    await new Promise((r) => setTimeout(r, 50))
  }
  return {
    url: `ws://127.0.0.1:${port}`,
    port,
    udpPort,
    process: child,
    exited,
    kill: (signal) => { if (!gone) child.kill(signal) },
    async close() {
      if (gone) return
      child.kill('SIGCONT')
      child.kill('SIGTERM')
      // a stop asked for right after the start can wait on the start forever: force it then
      const force = setTimeout(() => { if (!gone) child.kill('SIGQUIT') }, 2000)
      const kill = setTimeout(() => { if (!gone) child.kill('SIGKILL') }, 10_000)
      await exited
      clearTimeout(force)
      clearTimeout(kill)
    },
  }
}
