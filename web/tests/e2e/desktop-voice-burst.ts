// The burst of leaves and rejoins with the one who stays in the desktop shell: alice in qox (under Xvfb,
// its engine being the older Chromium the shell ships) and four members in headless Chromium in
// «Голосовой» on the real media server; each of the four leaves and joins again ten times, all at once.
// Alice must still hear each of them (measured in her page on the tracks her hidden audio elements
// play), with one element per voice. Run by scripts/e2e/desktop-voice.sh with DESKTOP_FLOW=desktop-voice-burst.
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import type { Browser, Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { startMediaServer } from '../../../media-server/start.mts'
import { clickJoin, CALL_BROWSER_FLAGS, CALL_ENGINE_FLAGS, RECORD_PEERS, attachShell, check, closeServer, createServerAs, env, freePort, joinServerAs, launch, launchQox, serveDist, shot, signInSeeded, signUp, store, until, rejoin } from './harness.ts'
import { RECORD_OUTPUT, audioElements, heardPerMember, playedPeak } from './voice-meter.ts'

const qoxBin = env('QOX')
const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const work = env('WORK')
const web = `http://127.0.0.1:${webPort}`
const ROUNDS = Number(process.env.QOX_BURST_ROUNDS ?? 10)

const apiKey = 'e2e-desktop-burst'
const apiSecret = randomBytes(24).toString('hex')
const mediaLog: string[] = []
const media = await startMediaServer({ apiKey, apiSecret, log: (l) => mediaLog.push(l) })
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', seed: true, extraOrigins: [web], media: { url: media.url, apiKey, apiSecret } })
const files = await serveDist(dist, webPort)
const debugPort = await freePort()
const qox = launchQox(qoxBin, debugPort, join(work, 'qox.log'), CALL_ENGINE_FLAGS)
let browser: Browser | null = null
let shell: Browser | null = null
const consoleOf = new Map<Page, string[]>()

try {
  const attached = await attachShell(debugPort, () => qox.exitCode())
  shell = attached.browser
  const alice: Page = attached.page
  const aliceConsole: string[] = []
  consoleOf.set(alice, aliceConsole)
  alice.on('console', (m) => aliceConsole.push(m.text()))
  await signInSeeded(alice, 'alice')
  // the page is loaded already: the speakers' meter goes in before the voice opens
  await alice.evaluate(RECORD_OUTPUT)
  const key = await createServerAs(alice, 'Всплеск')
  await alice.locator('button.ch.voice').waitFor()

  browser = await launch(CALL_BROWSER_FLAGS)
  const goers = [] as Page[]
  for (let i = 1; i <= 4; i++) {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    await ctx.addInitScript(RECORD_PEERS)
    await ctx.addInitScript(() => localStorage.setItem('qox_noise_suppression', '0'))
    const p = await ctx.newPage()
    const lines: string[] = []
    consoleOf.set(p, lines)
    p.on('console', (m) => lines.push(m.text()))
    await signUp(p, web, `burst${i}_d`)
    await joinServerAs(p, 'Всплеск', key)
    await p.locator('button.ch.voice').waitFor()
    goers.push(p)
  }
  const goerIds = [] as string[]
  for (const p of goers) goerIds.push(await store(p, 'auth', 's.user.id') as string)
  for (const p of [alice, ...goers]) {
    await clickJoin(p, p.locator('button.ch.voice', { hasText: 'Голосовой' }), 'a member is connected to the voice channel')
  }
  const channelId = await store(alice, 'voice', 's.activeChannelId') as string
  const hearsAll = (h: Record<string, number>) => goerIds.every((id) => (h[id] ?? 0) > 0.05)
  const first = await until(() => heardPerMember(alice, 2500), hearsAll, 30000)
  check(hearsAll(first), `before the burst alice in qox hears each member (${JSON.stringify(first)})`)

  await Promise.all(goers.map(async (p) => {
    for (let i = 0; i < ROUNDS; i++) await rejoin(p, channelId)
  }))
  const listed = await until(() => store(alice, 'voice', `s.membersOf(${JSON.stringify(channelId)}).map((m) => m.userId)`) as Promise<string[]>,
    (l) => goerIds.every((id) => l.includes(id)), 15000)
  check(goerIds.every((id) => listed.includes(id)), 'after the burst alice lists all five in the channel')
  const after = await until(() => heardPerMember(alice, 2500), hearsAll, 30000)
  check(hearsAll(after), `after the burst alice in qox still hears each member (${JSON.stringify(after)})`)
  // what alice's speakers play: silence with everyone muted, then each member alone
  for (const p of goers) await store(p, 'voice', 's.setMicEnabled(false)')
  const quiet = await until(() => playedPeak(alice, 1500), (v) => v < 0.01, 20000)
  check(quiet < 0.01, `with all of them muted alice's speakers play silence (peak ${quiet.toFixed(4)})`)
  for (const [i, p] of goers.entries()) {
    await store(p, 'voice', 's.setMicEnabled(true)')
    const loud = await until(() => playedPeak(alice, 2000), (v) => v > 0.05, 20000)
    check(loud > 0.05, `member ${i + 1} alone unmuted: alice's speakers play that voice (peak ${loud.toFixed(3)})`)
    await store(p, 'voice', 's.setMicEnabled(false)')
    await until(() => playedPeak(alice, 1500), (v) => v < 0.01, 20000)
  }
  const els = await until(() => audioElements(alice), (e) => e.all === 4 && e.live === 4, 15000)
  check(els.all === 4 && els.live === 4, `her page holds one audio element per voice, none left over (${JSON.stringify(els)})`)
  const notPresent = aliceConsole.filter((l) => l.includes("that's not present"))
  console.log(`(qox's client dropped ${notPresent.length} early tracks of members it did not know yet)`)
  await shot(alice, 'desktop-voice-burst-after')
} catch (e) {
  console.log(mediaLog.filter((l) => !l.includes('DEBUG')).slice(-30).join('\n'))
  for (const [page, lines] of consoleOf) if (!page.isClosed()) console.log('--- page console\n' + lines.filter((l) => !l.includes('GPU')).slice(-30).join('\n'))
  throw e
} finally {
  await browser?.close().catch(() => undefined)
  await shell?.close().catch(() => undefined)
  await qox.end()
  await closeServer(files)
  await chat.close()
  await media.close()
}
