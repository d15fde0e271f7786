// Shared parts of the media end-to-end drivers: livekit-server on free ports, the probe page served
// beside livekit-client, headless Chromium, a check counter and a bounded poll.
import http from 'node:http'
import fs from 'node:fs'
import path from 'node:path'
import { createRequire } from 'node:module'
import net from 'node:net'
import { spawn, type ChildProcess } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import type { Browser, Page } from 'playwright-core'
import { startMediaServer, type MediaServer } from '../../../../media-server/start.mts'
import { mintToken } from '../../../../chat-server/media-tokens.ts'

const here = path.dirname(new URL(import.meta.url).pathname)
export const root = path.resolve(here, '../../../..')
export const webModules = path.join(root, 'web/node_modules')
/** The devserver's packages (@livekit/rtc-node): these drivers live outside its folder. */
export const devModules = createRequire(path.join(root, 'devserver/node_modules/x.js'))
const require = createRequire(path.join(webModules, 'x.js'))
const { chromium } = require('playwright-core') as typeof import('playwright-core')

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
/** How long a wait for a state, or a browser's or engine's start, may take before it counts as a hang. */
// Every whole line a child process writes, on either stream.
export function onLines(child: ChildProcess, f: (line: string) => void) {
  for (const s of [child.stdout, child.stderr]) {
    let tail = ''
    s?.on('data', (d: Buffer) => {
      tail += d.toString()
      const lines = tail.split('\n')
      tail = lines.pop()!
      for (const l of lines) f(l)
    })
  }
}

export const HANG_MS = 180_000
/** How long a native publisher runs unless the driver ends it first (it does): longer than any slow run. */
export const LIFETIME_S = 1800

/** Polls f until ok holds; `ms` is raised to HANG_MS: a busy machine is only slower, and a limit ends a hang. */
export async function until<T>(f: () => Promise<T> | T, ok: (v: T) => boolean, ms: number): Promise<T> {
  const end = Date.now() + Math.max(ms, HANG_MS)
  let v = await f()
  while (!ok(v) && Date.now() < end) { await sleep(200); v = await f() }
  return v
}

export class Checks {
  failures = 0
  check(ok: boolean, what: string): void {
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`)
    if (!ok) this.failures++
  }
}

export interface Probe {
  browser: Browser
  pageUrl: string
  /** A new probe page; its console errors are printed with the given label. */
  page(label: string): Promise<Page>
  /** The probe page inside the desktop shell's engine (Qt WebEngine, engine-page.cpp built at `exe`). */
  enginePage(label: string, exe: string): Promise<Page>
  close(): Promise<void>
}

export async function openProbe(): Promise<Probe> {
  const lkFile = path.join(webModules, 'livekit-client/dist/livekit-client.umd.js')
  const pageFile = path.join(here, 'page.html')
  const statics = http.createServer((req, res) => {
    const f = req.url === '/livekit-client.umd.js' ? lkFile : req.url === '/' ? pageFile : null
    if (!f) { res.writeHead(404); res.end(); return }
    res.writeHead(200, { 'Content-Type': f.endsWith('.js') ? 'text/javascript' : 'text/html' })
    res.end(fs.readFileSync(f))
  })
  await new Promise<void>((r) => statics.listen(0, '127.0.0.1', () => r()))
  const pageUrl = `http://127.0.0.1:${(statics.address() as { port: number }).port}/`
  // a launch or an engine that is only slow on a starved machine is waited for; these limits end hangs
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', timeout: HANG_MS, args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    // no name is looked up: nothing but 127.0.0.1 is reached
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', '--dns-prefetch-disable', '--no-pings',
    '--disable-component-update', '--disable-sync', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
  ] })
  const ctx = await browser.newContext({ permissions: ['microphone'] })
  // Playwright's own 30 s per page load or action would end a step that is only slow
  ctx.setDefaultTimeout(HANG_MS)
  const engines: ChildProcess[] = []
  const watch = (p: Page, label: string) =>
    p.on('console', (m) => { if (m.type() === 'error' && !m.text().includes('access_token')) console.log(`  [${label}] ${m.text()}`) })
  return {
    browser, pageUrl,
    async page(label) {
      const p = await ctx.newPage()
      watch(p, label)
      await p.goto(pageUrl)
      return p
    },
    async enginePage(label, exe) {
      const port = await freePort()
      const child = spawn(exe, [pageUrl], { stdio: 'ignore', env: { ...process.env, QT_QPA_PLATFORM: 'offscreen',
        QTWEBENGINE_REMOTE_DEBUGGING: String(port), QTWEBENGINE_DISABLE_SANDBOX: '1',
        QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream --allow-loopback-in-peer-connection ' +
          '--disable-features=WebRtcHideLocalIpsWithMdns --autoplay-policy=no-user-gesture-required --disable-gpu' } })
      engines.push(child)
      const end = Date.now() + HANG_MS
      for (;;) {
        try {
          const list = await (await fetch(`http://127.0.0.1:${port}/json`)).json() as { url: string }[]
          if (list.some((x) => x.url === pageUrl)) break
        } catch { /* not listening yet */ }
        if (Date.now() > end || child.exitCode !== null) throw new Error(`${exe} did not open the page`)
        await sleep(200)
      }
      const shell = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true, timeout: HANG_MS } as never)
      const p = shell.contexts()[0].pages().find((x) => x.url() === pageUrl)!
      p.setDefaultTimeout(HANG_MS)
      watch(p, label)
      await p.waitForFunction(() => !!(window as any).probe)
      return p
    },
    async close() {
      for (const e of engines) if (e.exitCode === null) e.kill('SIGTERM')
      await browser.close().catch(() => {})
      statics.close()
    },
  }
}

function freePort(): Promise<number> {
  return new Promise((resolve) => {
    const s = net.createServer()
    s.listen(0, '127.0.0.1', () => { const { port } = s.address() as net.AddressInfo; s.close(() => resolve(port)) })
  })
}

export interface Server extends MediaServer {
  apiKey: string
  apiSecret: string
  /** A token of the room for `identity` (every right unless `grant` says otherwise). */
  token(identity: string, room: string, grant?: Parameters<typeof mintToken>[0]['grant']): Promise<string>
  /** The room service's RemoveParticipant; true when the server did it. */
  removeParticipant(room: string, identity: string): Promise<boolean>
  /** The identities in the room, as the room service lists them. */
  participants(room: string): Promise<string[]>
}

/** livekit-server with fresh keys on free ports (or on the given ones, to start it again). */
export async function startServer(o: { port?: number; udpPort?: number; keys?: { apiKey: string; apiSecret: string }; quiet?: boolean
  /** Each line of the server's log, for a driver that checks what the server says. */
  onLog?: (line: string) => void } = {}): Promise<Server> {
  const apiKey = o.keys?.apiKey ?? 'e2e-' + randomBytes(4).toString('hex')
  const apiSecret = o.keys?.apiSecret ?? randomBytes(24).toString('hex')
  const s = await startMediaServer({ apiKey, apiSecret, port: o.port, udpPort: o.udpPort,
    log: (l) => {
      o.onLog?.(l)
      if (!o.quiet && process.env.MEDIA_LOG) console.log('  [livekit] ' + l)
    } })
  const service = async (method: string, room: string, body: object) => {
    const admin = await mintToken({ apiKey, apiSecret, identity: 'e2e-admin', grant: { roomAdmin: true, room } })
    return fetch(`http://127.0.0.1:${s.port}/twirp/livekit.RoomService/${method}`, {
      method: 'POST', headers: { Authorization: `Bearer ${admin}`, 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  }
  return Object.assign(s, {
    apiKey, apiSecret,
    token: (identity: string, room: string, grant?: Parameters<typeof mintToken>[0]['grant']) => mintToken({ apiKey, apiSecret, identity, room, grant }),
    async removeParticipant(room: string, identity: string) { return (await service('RemoveParticipant', room, { room, identity })).ok },
    async participants(room: string) {
      const r = await service('ListParticipants', room, { room })
      if (!r.ok) return []
      return ((await r.json()) as { participants?: { identity: string }[] }).participants?.map((p) => p.identity) ?? []
    },
  })
}

/** The probe's strip colours, as RGB, and whether a sampled picture shows them (lossy codecs blur a little). */
export const stripColours = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]]
export function showsStrip(blocks: number[][] | undefined): boolean {
  return !!blocks && blocks.length === 4 && blocks.every((b, i) => b.every((v, k) => Math.abs(v - stripColours[i][k]) <= 60))
}

export interface NodeViewer {
  /** The share's codec as the subscription says ("video/VP8"), once subscribed. */
  codec(): string | undefined
  frames(): number
  /** The last decoded frame's size and strip colours. */
  picture(): { width: number; height: number; blocks: number[][] } | undefined
  close(): Promise<void>
}

/** A second, independent viewer: LiveKit's own SDK for Node (its Rust core) subscribing to the share. */
export async function nodeViewer(url: string, token: string): Promise<NodeViewer> {
  const lk = devModules('@livekit/rtc-node') as typeof import('@livekit/rtc-node')
  const room = new lk.Room()
  let codec: string | undefined
  let frames = 0
  let picture: ReturnType<NodeViewer['picture']>
  let stop = false
  room.on(lk.RoomEvent.TrackSubscribed, (track, pub) => {
    if (track.kind !== lk.TrackKind.KIND_VIDEO) return
    codec = pub.mimeType
    void (async () => {
      for await (const ev of new lk.VideoStream(track)) {
        if (stop) break
        frames++
        // every 15th frame is converted and sampled: enough to check, cheap enough to keep up
        if (frames % 15 !== 1) continue
        const f = ev.frame.convert(lk.VideoBufferType.RGBA)
        const y = Math.floor(f.height - f.height / 12)
        const blocks = [0, 1, 2, 3].map((i) => {
          const at = (y * f.width + Math.floor((i + 0.5) * f.width / 4)) * 4
          return [f.data[at], f.data[at + 1], f.data[at + 2]]
        })
        picture = { width: f.width, height: f.height, blocks }
      }
    })()
  })
  // no ICE servers: nothing is asked of any address but the server's loopback one
  await room.connect(url, token, { autoSubscribe: true, dynacast: false, rtcConfig: { iceServers: [], iceTransportType: lk.IceTransportType.TRANSPORT_ALL, continualGatheringPolicy: lk.ContinualGatheringPolicy.GATHER_ONCE } })
  return {
    codec: () => codec, frames: () => frames, picture: () => picture,
    async close() { stop = true; await room.disconnect() },
  }
}
