// One member links Spotify and plays a game; the other member sees the game and the track in the
// member list and on the profile card, with synchronised lyrics. The page runs as it does inside
// the desktop shell: its frame internals are a stand-in whose "system browser" follows the
// Spotify sign-in to the accounts stand-in; Spotify, LRCLIB and Steam images are devserver/ext.
import type { Browser, Page } from 'playwright-core'
import { check, closeServer, env, HANG_MS, launch, serveDist, shot, startChat, until } from './harness.ts'
import { startExtServer } from '../../../devserver/ext/server.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const extPort = Number(env('EXT_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`

const chat = await startChat(chatPort, web)
const ext = await startExtServer({ port: extPort })
const files = await serveDist(dist, webPort)
const browser = await launch()

async function rest(method: string, path: string, body?: unknown, token?: string) {
  const r = await fetch(chat.origin + path, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  return (await r.json()) as any
}

// The frame's page internals as the desktop shell injects them, with a fixed running game.
function frameScript(game: unknown): string {
  return `(() => {
    const listeners = {}
    window.__qoxEmit = (event, payload) => (listeners[event] || new Set()).forEach((cb) => cb(payload))
    window.__qoxOpened = []
    window.__QOX_INTERNALS__ = {
      invoke(cmd, args) {
        if (cmd === 'steam_game') return Promise.resolve(${JSON.stringify(game)})
        if (cmd === 'gsi_setup') return Promise.resolve(null)
        if (cmd === 'spotify_begin_auth') return Promise.resolve(45999)
        if (cmd === 'plugin:opener|open_url') {
          window.__qoxOpened.push(args.url)
          return window.qoxSystemBrowser(args.url)
        }
        return Promise.reject('Command ' + cmd + ' not found')
      },
      listen(event, cb) {
        (listeners[event] = listeners[event] || new Set()).add(cb)
        return () => listeners[event].delete(cb)
      },
      channel() { return 0 },
    }
  })()`
}

async function open(b: Browser, token: string, game: unknown): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript({ content: `localStorage.setItem('qox_token', ${JSON.stringify(token)});` + frameScript(game) })
  const page = await ctx.newPage()
  // the system browser: follows the authorize address; the loopback listener hands back the query
  await page.exposeFunction('qoxSystemBrowser', async (url: string) => {
    if (!url.startsWith(ext.origin + '/authorize')) return null
    const res = await fetch(url, { redirect: 'manual' })
    const query = new URL(res.headers.get('location')!).search.slice(1)
    setTimeout(() => void page.evaluate((q) => (window as any).__qoxEmit('spotify://auth', q), query), 50)
    return null
  })
  await page.goto(web + '/')
  await page.locator('.rail').waitFor()
  return page
}

try {
  const started = Date.now()
  const alice = await rest('POST', '/auth/register', { username: 'alice_act', email: 'alice_act@x.test', password: 'password1', termsAccepted: true })
  const bob = await rest('POST', '/auth/register', { username: 'bob_act', email: 'bob_act@x.test', password: 'password1', termsAccepted: true })
  const created = await rest('POST', '/servers', { name: 'Вечеринка' }, alice.token)
  await rest('POST', '/servers/join', { name: 'Вечеринка', key: created.joinKey }, bob.token)

  const song = {
    name: 'Звезда по имени Солнце', artists: ['Кино'], album: 'Звезда по имени Солнце', durationMs: 225000,
    images: [{ url: `${ext.origin}/image/sun`, width: 300 }], url: null,
  }
  ext.spotify.account = 'alice-spotify'
  ext.spotify.setPlaying('alice-spotify', song, true, 20_000)
  ext.lrclib.add({ trackName: song.name, artistName: 'Кино', duration: 225, plainLyrics: null, syncedLyrics: '[00:00.50] Белый снег\n[00:05.00] Серый лёд\n[10:00.00] конец' })
  ext.steam.images.set(570, new Set(['library']))

  const a = await open(browser, alice.token, { appId: 570, name: 'Dota 2', details: 'Pudge · Turbo' })
  const b = await open(browser, bob.token, null)

  // alice links Spotify from her own card
  await a.locator('.members .m-row').first().waitFor()
  const own = a.locator('.members .m-row', { hasText: 'alice_act' }).locator('.m-name')
  await own.click()
  await a.getByRole('button', { name: 'Подключить Spotify' }).click()
  await a.locator('.card .music.spotify .title', { hasText: song.name }).waitFor({ timeout: HANG_MS })
  const opened = await a.evaluate(() => (window as any).__qoxOpened as string[])
  check(opened.length === 1 && opened[0].startsWith(ext.origin + '/authorize?client_id='), 'the sign-in opens the accounts service in the system browser')
  check(ext.spotify.countOf('/api/token') === 1, 'the code was exchanged once at the token endpoint')
  const stored = await a.evaluate(() => JSON.parse(localStorage.getItem('qox_spotify') ?? 'null'))
  check(stored && typeof stored.refreshToken === 'string' && stored.expiresAt > Date.now(), 'the link is kept in local storage')
  await shot(a, 'activity-own-card')
  await a.keyboard.press('Escape')

  // bob's member list: the game wins over the track; the lyrics button shows on hover
  const row = b.locator('.members .m-row', { hasText: 'alice_act' })
  const gameLine = row.locator('.track.game')
  await gameLine.waitFor({ timeout: HANG_MS })
  check((await gameLine.innerText()).trim() === 'Dota 2 — Pudge · Turbo', "the other member's game shows in the member list")
  await row.hover()
  await row.locator('.lyrics-btn').waitFor()
  check(await row.locator('.lyrics-btn').isVisible(), 'a playing track adds the lyrics button to the hovered row')
  await row.locator('.lyrics-btn').click()
  const listLyrics = b.locator('.member-lyrics .lyrics li')
  await listLyrics.first().waitFor({ timeout: HANG_MS })
  check((await listLyrics.allInnerTexts()).join('|') === 'Белый снег|Серый лёд|конец', 'the lyrics open under the row')
  check((await b.locator('.member-lyrics li.current').innerText()) === 'Серый лёд', 'the line sung now is the current one')
  await row.locator('.lyrics-btn').click()
  await shot(b, 'activity-member-list')

  // bob opens alice's card: the game block and the Spotify block
  await row.locator('.m-label').click()
  const card = b.locator('.card')
  await card.locator('.music').first().waitFor()
  check((await card.locator('.music .title').first().innerText()) === 'Dota 2', 'the card shows the game')
  check((await card.locator('.music .artists').first().innerText()) === 'Pudge · Turbo', 'with its match status')
  const logo = card.locator('img.cover.logo')
  await b.waitForFunction(() => {
    const img = document.querySelector('.card img.cover.logo') as HTMLImageElement | null
    return !!img && img.src.endsWith('/library_600x900.jpg') && img.complete && img.naturalWidth > 0
  }, undefined, { timeout: HANG_MS })
  check((await logo.getAttribute('src'))?.startsWith(ext.origin), 'a game without a logo falls back to its library picture')
  const spot = card.locator('.music.spotify')
  check((await spot.locator('.title').innerText()) === song.name && (await spot.locator('.artists').innerText()) === 'Кино', 'the card shows the track and its artists')
  check(await spot.locator('.album').count() === 0, 'an album named like the track is not repeated')
  const width = async () => parseFloat((await spot.locator('.bar .fill').getAttribute('style'))!.replace(/[^0-9.]/g, ''))
  // a whole percent of this track is 2.25 s: wait for the next one rather than a fixed time
  const w1 = await width()
  const w2 = await until(width, (w) => w > w1, 10000)
  check(w1 >= 8 && w2 > w1, `the progress bar moves with the track (${w1}% → ${w2}%)`)
  await b.waitForFunction(() => {
    const img = document.querySelector('.card .music.spotify img.cover') as HTMLImageElement | null
    return !!img && img.complete && img.naturalWidth > 0
  }, undefined, { timeout: HANG_MS })
  check(true, 'the cover loads from the image host')
  await spot.locator('.lyrics-btn').click()
  await card.locator('.lyrics li.current').waitFor()
  check(await card.locator('.lyrics-btn.on').count() === 1, 'the lyrics button is on while the lyrics are open')
  await shot(b, 'activity-card')

  // the track opens in the web player search when it has no page of its own
  const bOpened = b.evaluate(() => (window as any).__qoxOpened.length)
  await spot.locator('.title').click()
  await b.waitForFunction((n) => (window as any).__qoxOpened.length > n, await bOpened)
  const last = await b.evaluate(() => (window as any).__qoxOpened.at(-1) as string)
  check(last === `${ext.origin}/search/${encodeURIComponent(`${song.name} Кино`)}`, 'a track without its own page opens a search')

  // alice pauses: bob's list drops the track line's lyrics button at the next report
  ext.spotify.setPlaying('alice-spotify', song, false, 30_000)
  await b.keyboard.press('Escape')
  await b.locator('.card').waitFor({ state: 'detached' })
  await row.hover()
  await b.waitForFunction(() => {
    const r = [...document.querySelectorAll('.members .m-row')].find((e) => e.textContent?.includes('alice_act'))
    return !!r && !r.querySelector('.lyrics-btn')
  }, undefined, { timeout: HANG_MS })
  check(true, 'a paused track takes the lyrics button away')
  console.log(`flow took ${((Date.now() - started) / 1000).toFixed(1)} s`)
} finally {
  await browser.close()
  await closeServer(files)
  await ext.close()
  await chat.close()
}
