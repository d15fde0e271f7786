// Game activity inside the desktop shell. qox runs with a private home holding a Steam install shaped
// as a real one (current libraryfolders.vdf, an appmanifest, registry.vdf whose running game has a
// name that is not UTF-8): it stays up and shows that name with a replacement character; the
// game-state configs land where the games read them; the receiver, with slow clients hanging on it,
// answers a whole Dota 2 payload at once, and the member line then reads the hero. The Spotify
// sign-in loopback answers every bad request (also 500 at once) while slow clients hang on it.
// Env: QOX, CHAT_PORT, WORK, HOME (the private home), FIXTURES (native/tests/steam/fixtures).
// Run by scripts/e2e/desktop-activity.sh, which provides the X server and window manager.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { connect, type Socket as NetSocket } from 'node:net'
import { dirname, join } from 'node:path'
import { chromium, type Page } from 'playwright-core'
import { io, type Socket } from 'socket.io-client'
import { startChatServer } from '../../../chat-server/server.ts'
import { seedPassword } from '../../../chat-server/seed.ts'
import { HANG_MS, attachShell, launchQox, check, env, freePort, shot, signInSeeded, waitFor } from './harness.ts'

const qoxBin = env('QOX')
const chatPort = Number(env('CHAT_PORT'))
const work = env('WORK')
const home = env('HOME')
const fixtures = env('FIXTURES')
const api = `http://127.0.0.1:${chatPort}`

// One raw request on its own connection; everything the peer sends until it closes.
function raw(port: number, bytes: string | Buffer, ms = 10000): Promise<string> {
  return new Promise((resolve) => {
    let got = ''
    const s = connect(port, '127.0.0.1', () => s.write(bytes))
    const timer = setTimeout(() => (s.destroy(), resolve(got)), ms)
    s.on('data', (d) => (got += d.toString('latin1')))
    s.on('close', () => (clearTimeout(timer), resolve(got)))
    s.on('error', () => undefined)
  })
}

// ---- the Steam install in the private home (bytes kept as they are: latin1 in, latin1 out) ----
const steam = join(home, '.local/share/Steam')
const lib = join(work, 'Steam Library')
const dotaCfg = join(steam, 'steamapps/common/dota 2 beta/game/dota/cfg')
const csCfg = join(lib, 'steamapps/common/Counter-Strike Global Offensive/game/csgo/cfg')
function place(name: string, to: string, running = '0') {
  let text = readFileSync(join(fixtures, name), 'latin1')
  const subs: Record<string, string> = {
    '@STEAM@': steam, '@LIB@': lib, '@RUNNING@': running,
    '@RUNNING570@': running === '570' ? '1' : '0', '@RUNNING730@': running === '730' ? '1' : '0', '@RUNNING2215430@': running === '2215430' ? '1' : '0',
  }
  for (const [k, v] of Object.entries(subs)) text = text.split(k).join(Buffer.from(v, 'utf8').toString('latin1'))
  mkdirSync(dirname(to), { recursive: true })
  writeFileSync(to, text, 'latin1')
}
place('libraryfolders_new.vdf', join(steam, 'steamapps/libraryfolders.vdf'))
place('appmanifest_570.acf', join(steam, 'steamapps/appmanifest_570.acf'))
place('appmanifest_730.acf', join(lib, 'steamapps/appmanifest_730.acf'))
mkdirSync(dotaCfg, { recursive: true })
mkdirSync(csCfg, { recursive: true })
// the name an earlier version wrote, which the games never read
mkdirSync(join(dotaCfg, 'gamestate_integration'), { recursive: true })
writeFileSync(join(dotaCfg, 'gamestate_integration/qox.cfg'), 'old')
const registry = join(home, '.steam/registry.vdf')
place('registry.vdf', registry, '2215430')
check(readFileSync(registry).includes(Buffer.from('Tsushima\xb2', 'latin1')), 'registry.vdf holds the byte 0xB2 in the running game\'s name')

const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', seed: true })
const debugPort = await freePort()
const logPath = join(work, 'qox.log')
const qox = launchQox(qoxBin, debugPort, logPath)
let bob: Socket | null = null
const loris: NetSocket[] = []

try {
  const { browser, page: page } = await attachShell(debugPort, () => qox.exitCode())

  // bob listens on the realtime API for what alice's shell reports
  const bobToken = (await (await fetch(`${api}/auth/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ login: 'bob', password: seedPassword() }) })).json()).token
  const games: any[] = []
  bob = io(api, { auth: { token: bobToken }, transports: ['websocket'] })
  bob.on('activity:game', (p) => games.push(p))
  await waitFor('bob is connected', () => bob!.connected, 10000)

  await signInSeeded(page, 'alice')
  await page.locator('textarea[name=message]').waitFor()

  // the receiver's log line reaches standard error, with the port and the files written
  const started = await waitFor('the "[gsi] " line in the log', () => /\[gsi\] приёмник на 127\.0\.0\.1:(\d+), cfg записаны: (\d+)/.exec(readFileSync(logPath, 'utf8')), 15000)
  const gsiPort = Number(started[1])
  check(started[2] === '3', `the game-state configs of both games are written (${started[2]}: the Steam folder is listed twice)`)
  const dotaFile = join(dotaCfg, 'gamestate_integration/gamestate_integration_qox.cfg')
  const csFile = join(csCfg, 'gamestate_integration_qox.cfg')
  check(existsSync(dotaFile) && existsSync(csFile), 'each config is where its game reads it')
  check(!existsSync(join(dotaCfg, 'gamestate_integration/qox.cfg')), 'the old file under a name the games never read is gone')
  const cfg = readFileSync(dotaFile, 'utf8')
  check(/"data"\s*\{[^}]*"hero" "1"/.test(cfg), 'the Dota 2 config subscribes the hero block')
  const token = /"token" "([0-9a-f]{32})"/.exec(cfg)![1]

  // the running game with a name that is not UTF-8: qox stays up and shows it with U+FFFD
  const shown = 'Ghost of Tsushima\uFFFD'
  const relayed = await waitFor('bob hears alice\'s game', () => games.find((g) => g.game?.appId === 2215430), 20000)
  check(relayed.game.name === shown, `the name reaches the others as valid text (${JSON.stringify(relayed.game.name)})`)
  const line = page.locator('.track.game', { hasText: shown })
  await line.first().waitFor({ timeout: HANG_MS })
  check(true, 'the member line shows the name with a replacement character')
  // the profile card has room for the whole name
  await page.locator('.members button.m-name', { hasText: 'Алиса' }).click()
  await page.locator('.card .title', { hasText: shown }).first().waitFor({ timeout: HANG_MS })
  check(true, 'the profile card shows the whole name with its replacement character')
  await shot(page, 'desktop-activity-non-utf8-name')
  await page.keyboard.press('Escape')

  // slow clients at the receiver: each has a request open and sends a byte a second. A listener that
  // waited for them would answer only once it had dropped them at their deadline: "beside them" means
  // answered while every one of them is still connected (not within some time: a busy machine is slow)
  const open = new Set<NetSocket>()
  const slowClient = (port: number, first: string) => {
    const s = connect(port, '127.0.0.1', () => s.write(first))
    open.add(s)
    s.on('close', () => open.delete(s))
    s.on('error', () => undefined)
    return s
  }
  for (let i = 0; i < 40; i++) loris.push(slowClient(gsiPort, 'POST / HTTP/1.1\r\nContent-Length: 4000\r\n\r\n{'))
  const drip = setInterval(() => loris.forEach((s) => s.writable && s.write(' ')), 1000)
  await waitFor('the slow clients are connected', () => loris.every((s) => !s.connecting) || null)
  const body = readFileSync(join(fixtures, 'dota2_playing.json'), 'utf8').replace('@TOKEN@', token)
  const t0 = Date.now()
  let stillOpen = -1
  const answer = await new Promise<string>((resolve, reject) => {
    const s = connect(gsiPort, '127.0.0.1', () =>
      s.end(`POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nHost: 127.0.0.1:${gsiPort}\r\n\r\n${body}`))
    let got = ''
    s.on('data', (d) => {
      if (stillOpen < 0) stillOpen = loris.filter((x) => open.has(x)).length  // as the answer comes
      got += d.toString('latin1')
    })
    s.on('end', () => resolve(got))
    s.on('error', reject)
  })
  const took = Date.now() - t0
  clearInterval(drip)
  check(answer.startsWith('HTTP/1.1 200 OK') && stillOpen === 40, `a whole Dota 2 payload is answered (in ${took} ms) while the 40 slow clients are still connected (${stillOpen})`)

  // Steam now runs Dota 2: the next probe shows the hero from the payload
  place('registry.vdf', registry, '570')
  await page.locator('.track.game', { hasText: 'Dota 2 — Axe' }).first().waitFor({ timeout: HANG_MS })
  check(true, 'the member line reads «Dota 2 — Axe» from the real-shaped payload')
  const dota = await waitFor('bob hears the match status', () => games.find((g) => g.game?.appId === 570 && g.game?.details === 'Axe'), 5000)
  check(!!dota, 'the others get the match status too')
  await shot(page, 'desktop-activity-dota')

  // the Spotify sign-in loopback of the running qox, fed with bad requests
  const spotifyPort: number = await page.evaluate(() => {
    const q = (window as any).__QOX_INTERNALS__
    ;(window as any).__authEvents = []
    q.listen('spotify://auth', (p: unknown) => (window as any).__authEvents.push(p))
    return q.invoke('spotify_begin_auth')
  })
  check(spotifyPort > 0, `the sign-in listener is up on ${spotifyPort}`)
  const notFound = 'HTTP/1.1 404 Not Found'
  for (const [what, req, want] of [
    ['wrong path', 'GET /login?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', notFound],
    ['a path that only starts like the callback', 'GET /callbackevil?code=c&state=s HTTP/1.1\r\n\r\n', notFound],
    ['a request line of 64 KiB', `GET /callback?code=${'a'.repeat(64 * 1024)} HTTP/1.1\r\n\r\n`, 'HTTP/1.1 414 URI Too Long'],
  ] as const) {
    const a = await raw(spotifyPort, req)
    check(a.startsWith(want), `${what}: «${a.split('\r\n')[0]}»`)
  }
  // 500 connections at once, and slow clients sending one byte a second
  const slow: NetSocket[] = []
  for (let i = 0; i < 20; i++) slow.push(slowClient(spotifyPort, 'GET /callback?code='))
  const slowDrip = setInterval(() => slow.forEach((s) => s.writable && s.write('x')), 1000)
  const t1 = Date.now()
  const many = await Promise.all(Array.from({ length: 500 }, () => raw(spotifyPort, 'GET /favicon.ico HTTP/1.1\r\n\r\n', 20000)))
  const manyMs = Date.now() - t1
  check(many.every((a) => a.startsWith(notFound)), `500 connections at once: ${many.filter((a) => a.startsWith(notFound)).length} answered in ${manyMs} ms`)
  // a fresh set of slow clients for what follows: the first may have reached their deadline meanwhile
  slow.forEach((s) => s.destroy())
  slow.length = 0
  for (let i = 0; i < 20; i++) slow.push(slowClient(spotifyPort, 'GET /callback?code='))
  await waitFor('the slow clients are connected', () => slow.every((s) => !s.connecting) || null)
  const t2 = Date.now()
  const game = await page.evaluate(() => (window as any).__QOX_INTERNALS__.invoke('steam_game'))
  const openAtCommand = slow.filter((s) => open.has(s)).length
  check(game?.appId === 570 && openAtCommand === 20,
    `qox stays responsive meanwhile: a command answered (in ${Date.now() - t2} ms) while the 20 slow clients are still connected (${openAtCommand})`)
  const t3 = Date.now()
  // counted as the answer comes: the sign-in done, the listener may let the others go
  let openAtCallback = -1
  const cb = await new Promise<string>((resolve) => {
    let got = ''
    const s = connect(spotifyPort, '127.0.0.1', () => s.write('GET /callback?code=real&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'))
    s.on('data', (d) => {
      if (openAtCallback < 0) openAtCallback = slow.filter((x) => open.has(x)).length
      got += d.toString('latin1')
    })
    s.on('close', () => resolve(got))
    s.on('error', () => undefined)
  })
  clearInterval(slowDrip)
  slow.forEach((s) => s.destroy())
  check(cb.startsWith('HTTP/1.1 200 OK') && openAtCallback === 20,
    `the browser's callback is answered (in ${Date.now() - t3} ms) while the 20 slow clients are still connected (${openAtCallback})`)
  const events = await waitFor('the page hears the callback', () => page.evaluate(() => (window as any).__authEvents as string[]).then((e) => e.length && e), 5000)
  check(events.length === 1 && events[0] === 'code=real&state=s', `the page gets exactly the callback's query (${JSON.stringify(events)})`)

  check(qox.exitCode() === null, 'qox is still running')
  await browser.close().catch(() => undefined)
  console.log('desktop-activity: all passed')
} finally {
  loris.forEach((s) => s.destroy())
  bob?.disconnect()
  await qox.end()
  await chat.close()
}
