// A burst of leaves and rejoins on the real media server: four members in «Голосовой», three of them
// leave and join again ten times, all at once. The one who stayed must still hear each of them (their
// voices measured in her page on the tracks she plays), and her page keeps one hidden audio element
// per voice she receives, none left over from the tracks that ended.
import { randomBytes } from 'node:crypto'
import type { Browser, Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { startMediaServer } from '../../../media-server/start.mts'
import { CALL_BROWSER_FLAGS, RECORD_PEERS, check, closeServer, createServerAs, env, joinServerAs, launch, serveDist, shot, signUp, store, until, rejoin } from './harness.ts'
import { RECORD_OUTPUT, audioElements, heardPerMember, playedPeak } from './voice-meter.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const ROUNDS = Number(process.env.QOX_BURST_ROUNDS ?? 10)

const apiKey = 'e2e-burst'
const apiSecret = randomBytes(24).toString('hex')
const mediaLog: string[] = []
const media = await startMediaServer({ apiKey, apiSecret, log: (l) => mediaLog.push(l) })
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', extraOrigins: [web], media: { url: media.url, apiKey, apiSecret } })
const files = await serveDist(dist, webPort)
const browser = await launch(CALL_BROWSER_FLAGS)

const consoleOf = new Map<Page, string[]>()
async function register(b: Browser, name: string): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript(RECORD_PEERS)
  await ctx.addInitScript(RECORD_OUTPUT)
  await ctx.addInitScript(() => localStorage.setItem('qox_noise_suppression', '0'))
  const page = await ctx.newPage()
  const lines: string[] = []
  consoleOf.set(page, lines)
  page.on('console', (m) => lines.push(m.text()))
  await signUp(page, web, name)
  return page
}

const started = Date.now()
try {
  const names = ['stays_b', 'goes1_b', 'goes2_b', 'goes3_b']
  const pages = [] as Page[]
  for (const n of names) pages.push(await register(browser, n))
  const [stays, ...goers] = pages
  const ids = [] as string[]
  for (const p of pages) ids.push(await store(p, 'auth', 's.user.id') as string)
  const goerIds = ids.slice(1)

  const key = await createServerAs(stays, 'Всплеск')
  await stays.locator('button.ch.voice').waitFor()
  for (const p of goers) {
    await joinServerAs(p, 'Всплеск', key)
    await p.locator('button.ch.voice').waitFor()
  }
  for (const p of pages) {
    await p.locator('button.ch.voice', { hasText: 'Голосовой' }).click()
    await until(() => store(p, 'voice', 's.connected') as Promise<boolean>, (v) => v, 30000)
  }
  const channelId = await store(stays, 'voice', 's.activeChannelId') as string
  const hearsAll = (h: Record<string, number>) => goerIds.every((id) => (h[id] ?? 0) > 0.05)
  const first = await until(() => heardPerMember(stays, 2500), hearsAll, 30000)
  check(hearsAll(first), `before the burst the one who stayed hears each member (${JSON.stringify(first)})`)

  // each of the three leaves and joins again, all three at once
  await Promise.all(goers.map(async (p) => {
    for (let i = 0; i < ROUNDS; i++) await rejoin(p, channelId)
  }))
  for (const p of goers) check(await store(p, 'voice', 's.connected') === true, 'a member is back in the call after the burst')
  const listed = await until(() => store(stays, 'voice', `s.membersOf(${JSON.stringify(channelId)}).map((m) => m.userId)`) as Promise<string[]>,
    (l) => ids.every((id) => l.includes(id)), 15000)
  check(ids.every((id) => listed.includes(id)), 'the one who stayed lists all four in the channel')

  const after = await until(() => heardPerMember(stays, 2500), hearsAll, 30000)
  check(hearsAll(after), `after the burst the one who stayed still hears each member (${JSON.stringify(after)})`)
  for (const [i, p] of goers.entries()) {
    const others = ids.filter((id) => id !== ids[i + 1])
    const h = await until(() => heardPerMember(p, 2500), (v) => others.every((id) => (v[id] ?? 0) > 0.05), 30000)
    check(others.every((id) => (h[id] ?? 0) > 0.05), `and ${names[i + 1]} hears each of the other three (${JSON.stringify(h)})`)
  }
  const speaking = await until(async () => {
    const seen = new Set<string>()
    for (let i = 0; i < 40; i++) {
      for (const id of await store(stays, 'voice', `${JSON.stringify(goerIds)}.filter((id) => s.isSpeaking(id))`) as string[]) seen.add(id)
      await new Promise((r) => setTimeout(r, 50))
    }
    return [...seen]
  }, (l) => goerIds.every((id) => l.includes(id)), 20000)
  check(goerIds.every((id) => speaking.includes(id)), 'her tiles show each of them speaking')

  // what her speakers play: silence with everyone muted, then each member alone
  for (const p of goers) await store(p, 'voice', 's.setMicEnabled(false)')
  const quiet = await until(() => playedPeak(stays, 1500), (v) => v < 0.01, 20000)
  check(quiet < 0.01, `with all of them muted her speakers play silence (peak ${quiet.toFixed(4)})`)
  for (const [i, p] of goers.entries()) {
    await store(p, 'voice', 's.setMicEnabled(true)')
    const loud = await until(() => playedPeak(stays, 2000), (v) => v > 0.05, 20000)
    check(loud > 0.05, `member ${i + 1} alone unmuted: her speakers play that voice (peak ${loud.toFixed(3)})`)
    await store(p, 'voice', 's.setMicEnabled(false)')
    await until(() => playedPeak(stays, 1500), (v) => v < 0.01, 20000)
  }
  const els = await until(() => audioElements(stays), (e) => e.all === 3 && e.live === 3, 15000)
  check(els.all === 3 && els.live === 3, `her page holds one audio element per voice it plays, none left over (${JSON.stringify(els)})`)
  const notPresent = consoleOf.get(stays)!.filter((l) => l.includes("that's not present"))
  console.log(`(the client dropped ${notPresent.length} early tracks of members it did not know yet)`)
  await shot(stays, 'voice-burst-after')
  console.log(`voice burst flow took ${((Date.now() - started) / 1000).toFixed(1)} s`)
} catch (e) {
  console.log(mediaLog.filter((l) => !l.includes('DEBUG')).slice(-40).join('\n'))
  for (const [page, lines] of consoleOf) if (!page.isClosed()) console.log('--- page console\n' + lines.filter((l) => !l.includes('GPU')).slice(-30).join('\n'))
  throw e
} finally {
  await browser.close().catch(() => {})
  await closeServer(files)
  await chat.close()
  await media.close()
}
