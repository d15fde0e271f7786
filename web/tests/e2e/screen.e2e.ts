// One user shares a screen from the browser on the real local media server; the other, in the same
// voice channel, sees the tile and receives frames, opens the stream diagnostics, collapses the
// screens (the screen's bytes then stop arriving until he watches again) and sees the tile go when
// the share stops while alice stays in the channel.
import { randomBytes } from 'node:crypto'
import type { Browser, Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { startMediaServer } from '../../../media-server/start.mts'
import { bytesIn, CALL_BROWSER_FLAGS, check, closeServer, createServerAs, env, HANG_MS, joinServerAs, launch, RECORD_PEERS, serveDist, shot, signUp, store, until } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`

const apiKey = 'e2e-screen'
const apiSecret = randomBytes(24).toString('hex')
const media = await startMediaServer({ apiKey, apiSecret })
const chat = await startChatServer({
  port: chatPort, host: '127.0.0.1', extraOrigins: [web],
  media: { url: media.url, apiKey, apiSecret },
})
const files = await serveDist(dist, webPort)
// the fake capture answers the browser's screen picker without a dialog
const browser = await launch([...CALL_BROWSER_FLAGS, '--auto-accept-this-tab-capture', '--auto-select-desktop-capture-source=Entire screen'])


const consoleOf = new Map<Page, string[]>()

async function register(b: Browser, name: string): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript(RECORD_PEERS)
  const page = await ctx.newPage()
  const lines: string[] = []
  consoleOf.set(page, lines)
  page.on('console', (m) => lines.push(m.text()))
  await signUp(page, web, name)
  return page
}

const videoBytesIn = (page: Page) => bytesIn(page, 'video')

const started = Date.now()
try {
  const alice = await register(browser, 'alice_s')
  const bob = await register(browser, 'bob_s')
  const aliceId = await store(alice, 'auth', 's.user.id') as string
  // alice goes by a display name: every list, and her screen, are to show it rather than her login
  const named = await fetch(`http://127.0.0.1:${chatPort}/users/me`, {
    method: 'PATCH', headers: { Authorization: `Bearer ${await store(alice, 'auth', 's.token')}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ displayName: 'Алиса' }),
  })
  check(named.status === 200, 'alice takes the display name «Алиса»')

  const key = await createServerAs(alice, 'Показ')
  await joinServerAs(bob, 'Показ', key)
  await bob.locator('button.ch.voice').waitFor()

  const voiceButton = (page: Page) => page.locator('button.ch.voice', { hasText: 'Голосовой' })
  for (const p of [alice, bob]) {
    await voiceButton(p).click()
    await until(() => store(p, 'voice', 's.connected') as Promise<boolean>, (v) => v, 20000)
  }
  check(await store(alice, 'voice', 's.screenShareUnsupported') === false, 'the browser offers screen sharing')

  await store(alice, 'voice', 's.toggleScreenShare()')
  const sharing = await until(() => store(alice, 'voice', 's.sharingScreen') as Promise<boolean>, (v) => v, 15000)
  check(sharing && await store(alice, 'voice', 's.error') === null, 'alice shares her screen from the browser')

  // alice sees her own share, labelled as hers
  await alice.locator('.screens .tile .badge.you').waitFor({ timeout: HANG_MS })
  check(true, 'alice sees her own share in the screens area')

  const tile = bob.locator('.screens .cell .tile video')
  await tile.waitFor({ timeout: HANG_MS })
  const head = await bob.locator('.screens .head .names').innerText()
  const who = await bob.locator('.screens .cell .tile .who').innerText()
  check(head.includes('Алиса') && !head.includes('alice_s') && who.trim() === 'Алиса', `bob sees alice's screen under her display name (header "${head}", tile "${who}")`)
  const entry = await store(bob, 'voice', `JSON.stringify(s.screenShares)`) as string
  check(JSON.parse(entry)[0]?.userId === aliceId && JSON.parse(entry)[0]?.native === false, 'the share is alice\'s own participant, not a desktop publisher')
  const bytes = await until(() => videoBytesIn(bob), (n) => n > 20000, 20000)
  check(bytes > 20000, `alice's screen reaches bob (${bytes} video bytes received)`)
  const size = await until(() => tile.evaluate((v: HTMLVideoElement) => v.videoWidth), (w) => w > 0, 15000)
  check(size > 0, `bob's tile shows decoded frames (${size} px wide)`)
  const bobId = await store(bob, 'auth', 's.user.id') as string
  const watching = await until(() => store(alice, 'voice', `s.membersOf(s.activeChannelId).find((m) => m.userId === '${bobId}')?.watching === true`) as Promise<boolean>, (v) => v, 10000)
  check(watching, 'alice sees that bob watches')
  await shot(bob, 'screen-tile')

  // the stream diagnostics show the received screen
  await bob.click('.screens .head button.stats-btn')
  await bob.locator('.stats section.recv').waitFor({ timeout: HANG_MS })
  const recv = await bob.locator('.stats section.recv').innerText()
  check(recv.includes('Приём: Алиса') && /Картинка\s*\d+×\d+/.test(recv), 'the diagnostics list the received picture under her display name')
  await shot(bob, 'screen-stats-name')
  await until(() => bob.locator('.stats section.recv').innerText(), (t) => /Битрейт\s*\d+ кбит\/с/.test(t), 8000)
  check(/Битрейт\s*\d+ кбит\/с/.test(await bob.locator('.stats section.recv').innerText()), 'the received bitrate is measured from the second sample on')
  await bob.click('.stats button.close')

  // theater and back
  await bob.locator('.screens .cell').click()
  await bob.locator('.screens.theater .stage video').waitFor({ timeout: HANG_MS })
  check(await store(bob, 'voice', 's.screensLayout') === 'theater', 'a click on the tile opens the theater')
  await bob.keyboard.press('Escape')
  await bob.locator('.screens.theater').waitFor({ state: 'detached', timeout: HANG_MS })
  check(await store(bob, 'voice', 's.screensLayout') === 'docked', 'Escape goes back to docked')

  // collapsed: the screen counts as paused, bob no longer reports watching and its bytes stop coming
  await bob.click('.screens .head button.hide-btn')
  await bob.locator('.bar').waitFor({ timeout: HANG_MS })
  check(await store(bob, 'voice', `s.isScreenPaused('${aliceId}')`) === true, 'collapsed, bob\'s client pauses alice\'s screen')
  const stopped = await until(() => store(alice, 'voice', `s.membersOf(s.activeChannelId).find((m) => m.userId === '${bobId}')?.watching === false`) as Promise<boolean>, (v) => v, 10000)
  check(stopped, 'alice sees that bob stopped watching')
  await new Promise((r) => setTimeout(r, 1000)) // what was already on the way
  const pausedAt = await videoBytesIn(bob)
  await new Promise((r) => setTimeout(r, 2000))
  const whilePaused = (await videoBytesIn(bob)) - pausedAt
  check(whilePaused === 0, `paused, none of alice's screen reaches bob (${whilePaused} video bytes in 2 s)`)
  await bob.click('.bar button.watch')
  await tile.waitFor({ timeout: HANG_MS })
  const resumed = await until(async () => (await videoBytesIn(bob)) - pausedAt, (n) => n > 20000, 15000)
  check(resumed > 20000, `watching again, alice's screen reaches bob again (${resumed} video bytes)`)
  const again = await until(() => tile.evaluate((v: HTMLVideoElement) => v.videoWidth), (w) => w > 0, 15000)
  check(again > 0 && await store(bob, 'voice', `s.isScreenPaused('${aliceId}')`) === false, 'watching again, the tile shows frames')
  const framesAt = await tile.evaluate((v: HTMLVideoElement) => v.getVideoPlaybackQuality().totalVideoFrames)
  const frames = await until(() => tile.evaluate((v: HTMLVideoElement) => v.getVideoPlaybackQuality().totalVideoFrames), (n) => n > framesAt + 5, 10000)
  check(frames > framesAt + 5, `the resumed picture keeps moving (${frames - framesAt} new frames)`)

  // alice's own diagnostics read the browser's sender statistics
  await alice.click('.screens .head button.stats-btn')
  const own = await until(() => alice.locator('.stats').innerText(), (t) => /Кодек\s*vp8/i.test(t) && /Битрейт\s*\d+ кбит\/с/.test(t), 10000)
  check(own.includes('Ваша трансляция') && /Кодек\s*vp8/i.test(own) && /Битрейт\s*\d+ кбит\/с/.test(own), 'alice\'s diagnostics show her codec and bitrate')
  await alice.click('.stats button.close')

  await store(alice, 'voice', 's.toggleScreenShare()')
  await alice.locator('.screens').waitFor({ state: 'detached', timeout: HANG_MS })
  check(await store(alice, 'voice', 's.sharingScreen') === false, 'alice stops sharing: her own screens area goes')
  const off = await until(() => store(bob, 'voice', `s.membersOf(s.activeChannelId).find((m) => m.userId === '${aliceId}')?.sharingScreen === false`) as Promise<boolean>, (v) => v, 10000)
  check(off, 'bob sees that alice no longer shares')
  check(!consoleOf.get(alice)!.some((l) => l.startsWith('[voice] показ экрана не удался')), 'no share failure was logged')
  // alice stays in the channel; only her screen track goes, and bob's tile with it
  await bob.locator('.screens').waitFor({ state: 'detached', timeout: HANG_MS })
  check(await store(bob, 'voice', 's.screenShares.length') === 0, 'alice stops sharing: bob\'s tile goes')
  check(await store(alice, 'voice', 's.connected') === true &&
    await store(bob, 'voice', `s.membersOf(s.activeChannelId).some((m) => m.userId === '${aliceId}')`) === true,
    'alice is still in the voice channel for both')
  const afterStop = await videoBytesIn(bob)
  await new Promise((r) => setTimeout(r, 1500))
  check(await videoBytesIn(bob) <= afterStop, 'no screen bytes reach bob after the share stopped')
  await store(alice, 'voice', 's.leave()')
  await store(bob, 'voice', 's.leave()')
  console.log(`screen flow took ${((Date.now() - started) / 1000).toFixed(1)} s`)
} finally {
  await browser.close().catch(() => {})
  await closeServer(files)
  await chat.close()
  await media.close()
}
