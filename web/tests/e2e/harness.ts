// Shared pieces of the browser flows: the real chat server in-process, a static server for the
// built client (with the start page for client paths), and the system Chromium.
import { createServer, type Server } from 'node:http'
import { readFile, stat } from 'node:fs/promises'
import { extname, join, normalize } from 'node:path'
import { mkdirSync, openSync } from 'node:fs'
import { spawn, type ChildProcess } from 'node:child_process'
import { connect, createServer as createNetServer, type Server as NetServer, type Socket as NetSocket } from 'node:net'
import { chromium, type Browser, type Locator, type Page } from 'playwright-core'
import { io, type Socket } from 'socket.io-client'
import { startChatServer, type ChatOptions, type ChatServer } from '../../../chat-server/server.ts'
import { seedPassword } from '../../../chat-server/seed.ts'
import { pngPixels, rgbPng } from '../../build-tools/png.ts'

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
  '.png': 'image/png', '.wav': 'audio/wav', '.woff2': 'font/woff2', '.woff': 'font/woff', '.json': 'application/json',
  '.webmanifest': 'application/manifest+json', '.wasm': 'application/wasm',
}

export function env(name: string): string {
  const v = process.env[name]
  if (!v) throw new Error(`${name} is not set`)
  return v
}

// the flows on this server register, send and react much from one address; the caps have their own flow (chat-rules)
export const ROOMY = { burst: 1e6, perMinute: 1e6 }
export const FLOW_LIMITS = { sendPerSocket: ROOMY, sendPerAccount: ROOMY, registerPerAddress: ROOMY, changesPerSocket: ROOMY, changesPerAccount: ROOMY }
// the benches' seeding and switching ask faster than a person may, beside what they measure
export const BENCH_LIMITS = { ...FLOW_LIMITS, eventsPerSocket: ROOMY, eventsPerAccount: ROOMY }
export async function startChat(port: number, webOrigin: string, more: ChatOptions = {}): Promise<ChatServer> {
  return startChatServer({
    port, host: '127.0.0.1', extraOrigins: [webOrigin],
    abuseLimits: FLOW_LIMITS,
    ...more,
  })
}

export function serveDist(dir: string, port: number): Promise<Server> {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
    let file = normalize(join(dir, path))
    if (!file.startsWith(dir)) {
      res.writeHead(400).end()
      return
    }
    try {
      if (!(await stat(file)).isFile()) throw new Error('dir')
    } catch {
      if (extname(path)) {
        res.writeHead(404, { 'content-type': 'text/plain' }).end('not found')
        return
      }
      file = join(dir, 'index.html')
    }
    const body = await readFile(file)
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body)
  })
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)))
}

export function closeServer(s: Server): Promise<void> {
  return new Promise((resolve) => {
    s.closeAllConnections?.()
    s.close(() => resolve())
  })
}

const REDUCED_MOTION = '--force-prefers-reduced-motion'

/** Chromium flags of a browser in a call: fake microphone and camera without a prompt; only loopback
 * exists here, and nobody clicks before the remote audio plays. Reduced motion: the never-ending
 * decorative animations would have each page draw 60 frames a second, a tenth of a core per page that
 * a call flow does not test and a two-core machine does not have. */
export const CALL_BROWSER_FLAGS = [
  '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required', REDUCED_MOTION,
]

// Features whose traffic would leave the machine (form data sent for autofill, update checks).
const OFFLINE_FEATURES = ['AutofillServerCommunication', 'OptimizationHints', 'MediaRouter', 'DialMediaRouteProvider']

export async function launch(extraArgs: string[] = [], env?: Record<string, string>): Promise<Browser> {
  const browser = await launchChromium(extraArgs, env)
  const newContext = browser.newContext.bind(browser)
  browser.newContext = async (options = {}) => {
    // Playwright's contexts emulate "no preference" over the switch unless told
    const ctx = await newContext(extraArgs.includes(REDUCED_MOTION) ? { reducedMotion: 'reduce', ...options } : options)
    // Playwright's own 30 s for a page load or an action ends steps that are only slow on two busy
    // cores (a sign-up page took longer to load there): its limits, like the flows', end hangs only
    // (browser.newPage comes through here too)
    ctx.setDefaultTimeout(HANG_MS)
    return ctx
  }
  return browser
}

function launchChromium(extraArgs: string[], env?: Record<string, string>): Promise<Browser> {
  // Chromium reads one --disable-features: the lists are merged
  const off = [...OFFLINE_FEATURES]
  const rest = extraArgs.filter((a) => !(a.startsWith('--disable-features=') && off.push(...a.slice(19).split(','))))
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Playwright's own 30 s ends a launch that is only slow: two starved cores took longer
    timeout: HANG_MS,
    ...(env ? { env } : {}),
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-domain-reliability', '--no-pings', '--dns-prefetch-disable',
      '--disable-client-side-phishing-detection', '--disable-extensions', '--disable-component-extensions-with-background-pages',
      '--disable-default-apps', '--safebrowsing-disable-auto-update',
      // no name is looked up: the flows only use 127.0.0.1, and whatever else asks for a name goes nowhere
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', `--disable-features=${off.join(',')}`, ...rest],
  })
}

/** A port free on 127.0.0.1 right now (the system picks it). */
export function freePort(): Promise<number> {
  return new Promise((resolve) => {
    const s = createNetServer()
    s.listen(0, '127.0.0.1', () => {
      const p = (s.address() as { port: number }).port
      s.close(() => resolve(p))
    })
  })
}

export function check(cond: unknown, what: string): void {
  if (!cond) throw new Error(`failed: ${what}`)
  console.log(`ok - ${what}`)
}

// Screenshots for looking at, only when SHOTS_DIR is set (kept out of git).
export async function shot(page: Page, name: string): Promise<void> {
  const dir = process.env.SHOTS_DIR
  if (!dir) return
  mkdirSync(dir, { recursive: true })
  await page.screenshot({ path: `${dir}/${name}.png` })
}

/** Reads an expression over a Pinia store of the page (`s` is the store). */
export const store = (page: Page, name: string, expr: string) =>
  page.evaluate(([n, e]) => {
    const s = (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia._s.get(n)
    return new Function('s', `return (${e})`)(s)
  }, [name, expr] as const)

/** Polls f until ok holds or HANG_MS (or a longer `ms`) runs out; gives the last value either way. */
export function until<T>(f: () => Promise<T>, ok: (v: T) => boolean, ms = HANG_MS): Promise<T> {
  return poll(f, ok, Math.max(ms, HANG_MS))
}

/** Polls f until ok holds or exactly `ms` runs out (a grace period, not a wait for a state). */
async function poll<T>(f: () => Promise<T>, ok: (v: T) => boolean, ms: number): Promise<T> {
  const end = Date.now() + ms
  let v = await f()
  while (!ok(v) && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 200))
    v = await f()
  }
  return v
}

/**
 * How long a wait for a state may last before it counts as a hang. A state that comes, comes: a busy
 * machine is only slower, so a limit never fails a slow but working step (flows' shorter limits are
 * raised to this).
 */
export const HANG_MS = 180_000

/** Waits for `get` to give a value and gives it; throws with `what` when it has not come within HANG_MS. */
export async function waitFor<T>(what: string, get: () => T | undefined | null | false | Promise<T | undefined | null | false>, ms = HANG_MS): Promise<T> {
  const end = Date.now() + Math.max(ms, HANG_MS)
  for (;;) {
    const v = await get()
    if (v) return v
    if (Date.now() > end) throw new Error(`failed: ${what} (timed out)`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

/** Chromium flags of qox's engine in a call: only loopback exists here, and nobody clicks before the remote audio plays. */
export const CALL_ENGINE_FLAGS = `--disable-gpu --allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns --autoplay-policy=no-user-gesture-required ${REDUCED_MOTION}`

/** The environment qox is started with: its engine listens for the debugger on `debugPort`. */
export function qoxEnv(debugPort: number, engineFlags = '--disable-gpu'): NodeJS.ProcessEnv {
  return { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: String(debugPort), QTWEBENGINE_CHROMIUM_FLAGS: engineFlags }
}

/** qox started for a flow: its output goes to `logPath`, its engine listens for the debugger on `debugPort`;
 * `home` (HOME, XDG folders, TMPDIR under it) makes it an instance of its own beside another one; `extraEnv`
 * (e.g. PULSE_SINK, PULSE_SOURCE: devices of its own) is added to its environment. */
export function launchQox(bin: string, debugPort: number, logPath: string, engineFlags?: string, home?: string, extraEnv: NodeJS.ProcessEnv = {}) {
  const log = openSync(logPath, 'w')
  const own = home ? ownHome(home) : {}
  const proc: ChildProcess = spawn(bin, [], { env: { ...qoxEnv(debugPort, engineFlags), ...own, ...extraEnv }, stdio: ['ignore', log, log] })
  let code: number | null = null
  proc.on('exit', (c, sig) => (code = c ?? (sig ? 128 : -1)))
  return {
    proc,
    /** Its exit status once it has ended (128 for a signal), else null. */
    exitCode: () => code,
    /** Ends it with SIGTERM (SIGKILL when that does not end it) unless it has ended already. */
    async end(): Promise<void> {
      if (code !== null) return
      proc.kill('SIGTERM')
      if ((await poll(async () => code, (c) => c !== null, 15000)) === null) proc.kill('SIGKILL')
    },
  }
}

function ownHome(dir: string): NodeJS.ProcessEnv {
  const env = {
    HOME: join(dir, 'home'), XDG_CONFIG_HOME: join(dir, 'config'), XDG_DATA_HOME: join(dir, 'data'),
    XDG_CACHE_HOME: join(dir, 'cache'), XDG_RUNTIME_DIR: join(dir, 'run'), TMPDIR: join(dir, 'tmp'),
  }
  for (const d of Object.values(env)) mkdirSync(d, { recursive: true, mode: 0o700 })
  return env
}

/** Registers `name` through the sign-up form on a fresh page of the client at `web`; done once the rail shows. */
export async function signUp(page: Page, web: string, name: string, password = 'secret-pass-1'): Promise<void> {
  await page.goto(web + '/')
  await page.getByRole('link', { name: 'Зарегистрироваться' }).click()
  await page.fill('input[name=username]', name)
  await page.fill('input[name=email]', `${name}@example.test`)
  await page.fill('input[name=password]', password)
  await page.check('input[name=terms]')
  await page.click('button[type=submit]')
  await page.locator('.rail').waitFor()
}

/** What a browser flow starts with (web.sh sets the ports and the built client): the chat server, the
 * client served, Chromium; `close` ends all three. */
export async function startFlow() {
  const chatPort = Number(env('CHAT_PORT'))
  const webPort = Number(env('WEB_PORT'))
  const web = `http://127.0.0.1:${webPort}`
  const api = `http://127.0.0.1:${chatPort}`
  const chat = await startChat(chatPort, web)
  const files = await serveDist(env('DIST'), webPort)
  const browser = await launch()
  const close = async () => {
    await browser.close()
    await closeServer(files)
    await chat.close()
  }
  return { web, api, chat, browser, close }
}

/** A new person signed up in a context of their own. */
export async function signedUpPage(b: Browser, web: string, name: string): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await ctx.newPage()
  await signUp(page, web, name)
  return page
}
export const tokenOf = (page: Page) => page.evaluate(() => localStorage.getItem('qox_token') as string)
/** The row of the message whose text holds `text`. */
export const msgRow = (page: Page, text: string) => page.locator('.mlist .msg', { has: page.locator('.text', { hasText: text }) })

/** Signs the seeded user `login` in on the sign-in card and opens the seeded server. */
export async function signInSeeded(page: Page, login: string, cardMs = HANG_MS): Promise<void> {
  await page.getByText('С возвращением').waitFor({ timeout: Math.max(cardMs, HANG_MS) })
  await page.fill('input[name=login]', login)
  await page.fill('input[name=password]', seedPassword())
  await page.click('button[type=submit]')
  await page.locator('button.tile.srv[title="Qox"]').click({ timeout: HANG_MS })
}

/**
 * `page` leaves its call and joins `channelId` again. A join that livekit-client's own limits let time out
 * on a starved machine is tried again, as a person would click again, and said; a third refusal fails.
 */
export async function rejoin(page: Page, channelId: string): Promise<void> {
  await store(page, 'voice', 's.leave()')
  for (let attempt = 1; ; attempt++) {
    if (await store(page, 'voice', `s.join(${JSON.stringify(channelId)})`) === true) return
    const why = await store(page, 'voice', 's.error')
    if (attempt === 3) throw new Error(`a rejoin failed three times: ${why}`)
    console.log(`(a rejoin was refused, tried again: ${why})`)
  }
}

/**
 * `page` clicks its way into the voice channel of `button` and waits until it is in. A join that
 * livekit-client's own limits let time out on a starved machine (an error shown, nothing connecting) is
 * clicked again, as a person would, and said; a third refusal fails.
 */
export async function clickJoin(page: Page, button: Locator, what: string): Promise<void> {
  // a switch from another channel is in once the channel is another
  const from = JSON.stringify(await store(page, 'voice', 's.activeChannelId'))
  for (let attempt = 1; ; attempt++) {
    await button.click()
    const outcome = await waitFor(what, async () =>
      (await store(page, 'voice', `s.connected && !s.connecting && s.activeChannelId !== ${from}`)) ? 'in' : store(page, 'voice', '!s.connecting && s.error'))
    if (outcome === 'in') return
    if (attempt === 3) throw new Error(`failed: ${what}: refused three times (${outcome})`)
    console.log(`(${what}: the join was refused, clicked again: ${outcome})`)
    // the refusal's text goes, so that the next one is read as the next click's
    await store(page, 'voice', '(s.error = null, true)')
  }
}

/** `page` creates the server `name` through its dialog and closes the dialog; gives the join key it showed. */
export async function createServerAs(page: Page, name: string): Promise<string> {
  await page.click('button[title="Создать сервер"]')
  await page.fill('input[name=server-name]', name)
  await page.click('.pop button[type=submit]')
  await page.getByText('Сервер создан').waitFor()
  const key = (await page.locator('.pop .key code').innerText()).trim()
  await page.click('.pop button.primary')
  return key
}

/** `page` sends the join dialog for the server `name` with `key`; the caller waits for what it needs next. */
export async function joinServerAs(page: Page, name: string, key: string): Promise<void> {
  await page.click('button[title="Присоединиться к серверу"]')
  await page.fill('input[name=join-name]', name)
  await page.fill('input[name=join-key]', key)
  await page.click('.pop button[type=submit]')
}

/** Waits (HANG_MS at most: a loaded machine is slow to bring up the engine) for qox's embedded page on its debugging port and attaches to it; `exited` tells
 * whether qox has ended meanwhile, with its code. */
export async function attachShell(debugPort: number, exited: () => number | null = () => null): Promise<{ browser: Browser; page: Page }> {
  let pageUrl = ''
  const end = Date.now() + HANG_MS
  while (!pageUrl && Date.now() < end) {
    const code = exited()
    if (code !== null) throw new Error(`qox exited with ${code}`)
    try {
      const list = (await (await fetch(`http://127.0.0.1:${debugPort}/json`)).json()) as { type: string; url: string }[]
      pageUrl = list.find((t) => t.type === 'page' && t.url.startsWith('qox://localhost'))?.url ?? ''
    } catch {}
    if (!pageUrl) await new Promise((r) => setTimeout(r, 100))
  }
  check(pageUrl.startsWith('qox://localhost/'), `qox shows its embedded client (${pageUrl})`)
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true, timeout: HANG_MS } as any)
  const page = browser.contexts()[0].pages().find((p) => p.url() === pageUrl)!
  // as in launch(): Playwright's 30 s would end a step that is only slow
  page.setDefaultTimeout(HANG_MS)
  return { browser, page }
}

/** REST and realtime calls to the chat server at `api`, as a test user makes them outside the page. */
export function chatCalls(api: string, password = 'secret-pass-1') {
  // answers are JSON of the shape each caller expects
  async function rest(method: string, path: string, body?: unknown, token?: string): Promise<any> {
    const r = await fetch(api + path, {
      method,
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${await r.text()}`)
    return r.json()
  }
  const register = (username: string) =>
    rest('POST', '/auth/register', { username, email: `${username}@example.test`, password, termsAccepted: true })
  async function socketFor(token: string): Promise<Socket> {
    const s = io(api, { auth: { token }, transports: ['websocket'] })
    await new Promise<void>((resolve, reject) => {
      s.once('connect', () => resolve())
      s.once('connect_error', reject)
    })
    return s
  }
  async function ask(s: Socket, event: string, payload: unknown): Promise<any> {
    const r = await s.timeout(5000).emitWithAck(event, payload)
    if (!r?.ok) throw new Error(`${event}: ${r?.error}`)
    return r.data
  }
  /** The realtime session of the signed-in page itself. */
  async function socketOf(page: Page): Promise<Socket> {
    return socketFor(await page.evaluate(() => localStorage.getItem('qox_token') as string))
  }
  return { rest, register, socketFor, socketOf, ask }
}

/** Bytes of `kind` the page has received over its open peer connections (kept by RECORD_PEERS). */
export function bytesIn(page: Page, kind: 'audio' | 'video'): Promise<number> {
  return page.evaluate(async (k) => {
    let total = 0
    for (const pc of (window as any).__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      const stats = await pc.getStats()
      stats.forEach((s: any) => {
        if (s.type === 'inbound-rtp' && s.kind === k) total += s.bytesReceived ?? 0
      })
    }
    return total
  }, kind)
}

/** Test instrument, run in the page: keeps its peer connections, to read what the browser sends and receives. */
/** In a page: its audio context `window.__overload` renders far slower than real time for `ms` (a graph
 * too heavy for its render thread), as a machine busy for that long does to it. */
export const OVERLOAD_CONTEXT = async (ms: number) => {
  const ctx = (window as any).__overload as AudioContext
  const osc = ctx.createOscillator()
  const mute = ctx.createGain()
  mute.gain.value = 0
  let last: AudioNode = osc
  for (let i = 0; i < 6000; i++) { const b = ctx.createBiquadFilter(); last.connect(b); last = b }
  last.connect(mute)
  mute.connect(ctx.destination)
  osc.start()
  await new Promise((r) => setTimeout(r, ms))
  osc.stop()
  osc.disconnect()
  mute.disconnect()
}

export const RECORD_PEERS = () => {
  const Native = window.RTCPeerConnection
  const all: RTCPeerConnection[] = []
  ;(window as any).__peers = all
  window.RTCPeerConnection = class extends Native {
    constructor(...args: ConstructorParameters<typeof RTCPeerConnection>) {
      super(...args)
      all.push(this)
    }
  } as typeof RTCPeerConnection
}

/** An RGB picture of w×h pixels in one colour, as PNG bytes. */
export const png = (w: number, h: number, rgb: [number, number, number] = [90, 90, 90]): Buffer => rgbPng(w, h, () => rgb)
export { pngPixels }

/** The share of a picture's pixels in strong colour (far from any grey): a colour emoji has many, a
 * monochrome glyph on the dark theme none. */
export function colourShare(png: Buffer, chroma = 40): number {
  const { width, height, rgba } = pngPixels(png)
  let n = 0
  for (let i = 0; i < width * height; i++) {
    const r = rgba[i * 4], g = rgba[i * 4 + 1], b = rgba[i * 4 + 2]
    if (Math.max(r, g, b) - Math.min(r, g, b) > chroma) n++
  }
  return n / Math.max(1, width * height)
}

/** The share of strongly coloured pixels where the page draws the first `emoji` inside `scope` (a
 * message text, a reaction chip): only the emoji's own box, not what is around it. */
export async function emojiColourIn(scope: Locator, emoji: string): Promise<number> {
  await scope.scrollIntoViewIfNeeded()
  const box = await scope.evaluate((el, e) => {
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const at = (n.textContent ?? '').indexOf(e)
      if (at < 0) continue
      const r = document.createRange()
      r.setStart(n, at)
      r.setEnd(n, at + e.length)
      const b = r.getBoundingClientRect()
      return { x: b.left, y: b.top, width: b.width, height: b.height }
    }
    return null
  }, emoji)
  if (!box || box.width < 1 || box.height < 1) throw new Error(`${emoji} is not drawn in ${scope}`)
  return colourShare(await scope.page().screenshot({ clip: box }))
}

/** Emoji that Noto Color Emoji draws in colour (its families, © and ™ are grey by design), text-default
 * ones (❤, ☀, ✌, ⚡, ♥) among them, with and without the emoji presentation selector. */
export const COLOUR_EMOJI = ['❤️', '❤', '😄', '😢', '👍', '🔥', '🎉', '☺️', '☀️', '⚡', '✌️', '♥️', '✨', '⭐', '✅', '▶️', '↔️', '1️⃣', '#️⃣', '🇷🇺', '🏳️‍🌈', '👩🏽‍💻']

/** Every emoji given, each drawn by the page in its own box with the client's text font stack (as in
 * messages and reaction chips), and the share of strongly coloured pixels in each box. */
export async function emojiColours(page: Page, emoji: string[], fontVar = '--font-body'): Promise<Record<string, number>> {
  await page.evaluate(([list, v]) => {
    const box = document.createElement('div')
    box.id = 'emoji-probe'
    box.style.cssText = `position:fixed;left:0;top:0;z-index:99999;display:flex;flex-wrap:wrap;gap:6px;padding:6px;background:#2b2118;font:32px var(${v});color:#d9cbb8`
    for (const e of list) {
      const s = document.createElement('span')
      s.textContent = e
      s.style.cssText = 'display:inline-block;padding:2px;line-height:1.2'
      box.appendChild(s)
    }
    document.body.appendChild(box)
  }, [emoji, fontVar] as const)
  await page.evaluate(() => document.fonts.ready.then(() => undefined))
  const out: Record<string, number> = {}
  const spans = page.locator('#emoji-probe span')
  for (let i = 0; i < emoji.length; i++) out[emoji[i]] = colourShare(await spans.nth(i).screenshot())
  await page.evaluate(() => document.getElementById('emoji-probe')?.remove())
  return out
}

/** A TCP relay on `port` to the server on `target`, switched on and off: off, nothing listens and the
 * relayed connections are cut (a network that is not up yet, or one pulled). */
export function tcpRelay(port: number, target: number) {
  let server: NetServer | null = null
  const open = new Set<NetSocket>()
  return {
    async up(): Promise<void> {
      const s = createNetServer((client) => {
        const to = connect(target, '127.0.0.1')
        for (const c of [client, to]) {
          open.add(c)
          c.on('close', () => open.delete(c))
          c.on('error', () => c.destroy())
        }
        client.pipe(to).pipe(client)
      })
      server = s
      await new Promise<void>((resolve) => s.listen(port, '127.0.0.1', () => resolve()))
    },
    async down(): Promise<void> {
      const s = server
      server = null
      for (const c of open) c.destroy()
      if (s) await new Promise<void>((resolve) => s.close(() => resolve()))
    },
  }
}

// Every microphone capture the page opens, so that what it was opened with can be read later.
export const RECORD_CAPTURES = () => {
  const w = window as any
  w.__captures = [] as MediaStreamTrack[]
  const md = navigator.mediaDevices
  if (!md) return
  const open = md.getUserMedia.bind(md)
  md.getUserMedia = async (c?: MediaStreamConstraints) => {
    const s = await open(c)
    w.__captures.push(...s.getAudioTracks())
    return s
  }
}

/**
 * The microphone as it goes out: the browser's processing of every capture still running, and whether
 * the audio sender carries the capture itself or something made of it (the chain's output).
 */
export async function micOut(page: Page): Promise<{ live: { ns?: boolean; agc?: boolean; ec?: boolean }[]; sends: 'capture' | 'processed' | 'nothing' }> {
  return page.evaluate(() => {
    const w = window as any
    const live = (w.__captures as MediaStreamTrack[]).filter((t) => t.readyState === 'live')
    let sends: 'capture' | 'processed' | 'nothing' = 'nothing'
    for (const pc of w.__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      for (const s of pc.getSenders()) {
        if (s.track?.kind !== 'audio' || s.track.readyState !== 'live') continue
        sends = live.includes(s.track) ? 'capture' : 'processed'
      }
    }
    return { live: live.map((t) => { const x = t.getSettings(); return { ns: x.noiseSuppression, agc: x.autoGainControl, ec: x.echoCancellation } }), sends }
  })
}
/** What `micOut` lists for one capture with the browser's suppression and gain on or off. */
export const micProcessing = (on: boolean) => JSON.stringify([{ ns: on, agc: on, ec: true }])

/** What livekit-server holds for a room, read through its room service: who is in it and what each publishes. */
export function mediaRoom(service: { listParticipants(room: string): Promise<{ identity: string; tracks: { name: string; source: number; mimeType: string }[] }[]> }) {
  const list = (room: string) => service.listParticipants(room).catch(() => [])
  return {
    /** The identities in the room now (none when there is no such room). */
    async identities(room: string): Promise<string[]> {
      return (await list(room)).map((p) => p.identity)
    },
    /** The tracks `identity` publishes there, as "name mime" (e.g. "screen video/VP8"). */
    async tracks(room: string, identity: string): Promise<string[]> {
      return (await list(room)).find((p) => p.identity === identity)?.tracks.map((t) => `${t.name} ${t.mimeType}`) ?? []
    },
  }
}
