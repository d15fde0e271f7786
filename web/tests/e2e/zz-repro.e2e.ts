// throwaway: a burst of leaves and rejoins under heavy load; does the one who stayed still take samples?
import { spawn } from 'node:child_process'
import type { Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { CALL_BROWSER_FLAGS, closeServer, createServerAs, env, joinServerAs, launch, RECORD_PEERS, serveDist, signUp, store, waitFor } from './harness.ts'
import { randomBytes } from 'node:crypto'
import { startMediaServer } from '../../../media-server/start.mts'
const chatPort = Number(env('CHAT_PORT')); const webPort = Number(env('WEB_PORT'))
const web = `http://127.0.0.1:${webPort}`
const apiKey = 'repro'; const apiSecret = randomBytes(24).toString('hex')
const media = await startMediaServer({ apiKey, apiSecret })
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', extraOrigins: [web], media: { url: media.url, apiKey, apiSecret, webhook: false } })
const files = await serveDist(env('DIST'), webPort)
const browser = await launch(CALL_BROWSER_FLAGS)
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
async function register(name: string): Promise<Page> {
  const ctx = await browser.newContext({ viewport: { width: 1000, height: 700 } })
  await ctx.addInitScript(RECORD_PEERS)
  const page = await ctx.newPage()
  page.on('console', (m) => { if (m.text().startsWith('[voice]')) console.log(`${name}: ${m.text()}`) })
  await signUp(page, web, name)
  return page
}
const voiceButton = (page: Page) => page.locator('button.ch.voice', { hasText: 'Голосовой' })
const streams = (page: Page) => page.evaluate(async () => {
  const out: string[] = []
  for (const pc of (window as any).__peers as RTCPeerConnection[]) {
    if (pc.connectionState === 'closed') continue
    ;(await pc.getStats()).forEach((s: any) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') out.push(`${s.packetsReceived}/${s.totalSamplesReceived}`) })
  }
  return out.join(' ') + ` elements ${document.querySelectorAll('audio').length}`
})
try {
  const names = ['stay', 'm1', 'm2', 'm3', 'm4', 'm5'].map((n) => `${n}_${randomBytes(2).toString('hex')}`)
  const pages: Page[] = []
  for (const n of names) pages.push(await register(n))
  const key = await createServerAs(pages[0], 'Шторм')
  for (const p of pages.slice(1)) { await joinServerAs(p, 'Шторм', key); await voiceButton(p).waitFor() }
  for (const p of pages) { await voiceButton(p).click(); await waitFor('in call', () => store(p, 'voice', 's.connected && !s.connecting')) }
  await sleep(5000)
  console.log('before:', await streams(pages[0]))
  for (let round = 0; round < Number(process.env.ROUNDS ?? 3); round++) {
    const stress = spawn('stress-ng', ['--cpu', String(process.env.CPUS ?? 120), '--timeout', '40', '--quiet'], { stdio: 'ignore' })
    await sleep(8000)
    for (let k = 0; k < 3; k++) {
      await Promise.all(pages.slice(1).map((p) => store(p, 'voice', 's.leave()').catch(() => {})))
      await sleep(300)
      await Promise.all(pages.slice(1).map((p) => voiceButton(p).click().catch(() => {})))
      await sleep(1500)
    }
    await new Promise((r) => stress.on('close', r))
    console.log(`load ${(await import('node:fs')).readFileSync('/proc/loadavg', 'utf8').trim()}`)
    for (let i = 0; i < 3; i++) { console.log(`round ${round} after +${i * 5}s:`, await streams(pages[0]), 'error:', await store(pages[0], 'voice', 's.error')); await sleep(5000) }
  }
} finally {
  await browser.close(); await closeServer(files); await chat.close(); await media.close()
}
process.exit(0)
