// Voice switches as people use them, on the real media server: a push-to-talk key held through a
// channel switch keeps alice talking in the new channel; alice opening the same channel in a second
// tab ends the first one's call with a line saying why; while the media server is away bob's share
// button waits, and once the room is back it works and no error line is left.
import { randomBytes } from 'node:crypto'
import type { Browser, Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { freeTcpPort, freeUdpPort, startMediaServer } from '../../../media-server/start.mts'
import { CALL_BROWSER_FLAGS, chatCalls, check, closeServer, createServerAs, env, HANG_MS, joinServerAs, launch, RECORD_PEERS, serveDist, shot, signUp, store, until } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`

const apiKey = 'e2e-switches'
const apiSecret = randomBytes(24).toString('hex')
// restarted on the same ports, as a deployment would be
const mediaPorts = { port: await freeTcpPort(), udpPort: await freeUdpPort() }
let media = await startMediaServer({ apiKey, apiSecret, ...mediaPorts })
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', extraOrigins: [web], media: { url: media.url, apiKey, apiSecret } })
const files = await serveDist(dist, webPort)
const browser = await launch([...CALL_BROWSER_FLAGS, '--auto-accept-this-tab-capture', '--auto-select-desktop-capture-source=Entire screen'])

const F8 = { code: 'F8', ctrl: false, shift: false, alt: false, meta: false }
async function context(b: Browser, stored: Record<string, string>): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript(RECORD_PEERS)
  await ctx.addInitScript((kv: Record<string, string>) => {
    for (const [k, v] of Object.entries(kv)) if (localStorage.getItem(k) === null) localStorage.setItem(k, v)
  }, stored)
  return ctx.newPage()
}

/** The loudest sample the page receives over a window, over all audio tracks. */
async function loudest(page: Page, ms: number): Promise<number> {
  return page.evaluate(async (ms) => {
    const ctx = new AudioContext()
    await ctx.resume().catch(() => {})
    const meters = ((window as any).__peers as RTCPeerConnection[]).filter((pc) => pc.connectionState !== 'closed')
      .flatMap((pc) => pc.getReceivers()).filter((r) => r.track.kind === 'audio' && r.track.readyState === 'live').map((r) => {
        const src = ctx.createMediaStreamSource(new MediaStream([r.track]))
        const an = ctx.createAnalyser()
        src.connect(an)
        return an
      })
    let top = 0
    const buf = new Float32Array(2048)
    const end = performance.now() + ms
    while (performance.now() < end) {
      for (const an of meters) {
        an.getFloatTimeDomainData(buf)
        for (let i = 0; i < buf.length; i++) top = Math.max(top, Math.abs(buf[i]))
      }
      await new Promise((r) => setTimeout(r, 20))
    }
    await ctx.close()
    return top
  }, ms)
}

const voiceButton = (page: Page, name: string) => page.locator('button.ch.voice', { hasText: name })
const inChannel = (page: Page, channelId: string) =>
  until(() => store(page, 'voice', `s.connected && s.activeChannelId === ${JSON.stringify(channelId)}`) as Promise<boolean>, (v) => v, 30000)
const barLabel = (page: Page) => page.locator('.channel-list .voice-bar .label').innerText().then((t) => t.trim())
const errorLine = (page: Page) => page.locator('.cl-error').allInnerTexts()

try {
  const alice = await context(browser, { qox_ptt_mode: '1', qox_hotkeys: JSON.stringify({ mic: null, deafen: null, ptt: F8 }) })
  await signUp(alice, web, 'alice_s')
  const bob = await context(browser, {})
  await signUp(bob, web, 'bob_s')
  const key = await createServerAs(alice, 'Переключатели')
  await joinServerAs(bob, 'Переключатели', key)
  const serverId = await store(alice, 'servers', 's.activeServer.id') as string
  const token = await alice.evaluate(() => localStorage.getItem('qox_token') as string)
  // a refusal throws with its status and text
  const made = await chatCalls(api).rest('POST', `/servers/${serverId}/channels`, { name: 'Второй', type: 'VOICE' }, token)
  check(made?.channel?.name === 'Второй' && made.channel.type === 'VOICE', `the chat server makes the channel «Второй» (${JSON.stringify(made)})`)
  for (const p of [alice, bob]) await voiceButton(p, 'Второй').waitFor({ timeout: HANG_MS })
  const channels = await store(alice, 'servers', 's.activeServer.channels.filter((c) => c.type === "VOICE").map((c) => [c.name, c.id])') as [string, string][]
  const first = channels.find(([n]) => n === 'Голосовой')![1]
  const second = channels.find(([n]) => n === 'Второй')![1]

  // push-to-talk: held in the first channel, still held through the switch to the second
  for (const p of [alice, bob]) {
    await voiceButton(p, 'Голосовой').click()
    await inChannel(p, first)
  }
  check(await store(alice, 'voice', 's.micEnabled') === false, 'alice is on push-to-talk: her microphone is off until the key is held')
  await alice.locator('body').click({ position: { x: 640, y: 400 } })
  await alice.keyboard.down('F8')
  const heldHere = await until(() => loudest(bob, 2000), (v) => v > 0.05, 15000)
  check(heldHere > 0.05, `holding F8, bob hears alice (peak ${heldHere.toFixed(3)})`)
  await voiceButton(bob, 'Второй').click()
  await inChannel(bob, second)
  await voiceButton(alice, 'Второй').click()
  await inChannel(alice, second)
  check(await store(alice, 'voice', 's.micEnabled') === true, 'after the switch, with F8 still held, alice\'s microphone is on')
  const heldThere = await until(() => loudest(bob, 2000), (v) => v > 0.05, 15000)
  check(heldThere > 0.05, `and bob hears her in the second channel (peak ${heldThere.toFixed(3)})`)
  await alice.keyboard.up('F8')
  const letGo = await until(() => loudest(bob, 2000), (v) => v < 0.001, 15000)
  check(letGo < 0.001, `F8 let go: bob hears nothing of her (peak ${letGo.toFixed(4)})`)

  // alice opens the same channel in a second tab: the first tab's call ends and says why
  const aliceTab = await context(browser, { qox_token: token })
  await aliceTab.goto(web + '/')
  await aliceTab.locator('button.tile.srv[title="Переключатели"]').click({ timeout: HANG_MS })
  await voiceButton(aliceTab, 'Второй').click()
  await inChannel(aliceTab, second)
  await until(() => store(alice, 'voice', 's.activeChannelId') as Promise<string | null>, (v) => v === null, 20000)
  const said = await until(() => errorLine(alice), (l) => l.length > 0, 10000)
  check(said.join() === 'Вы вошли в этот голосовой канал в другой вкладке или на другом устройстве — здесь звонок завершён',
    `the first tab has left the call and says why (${JSON.stringify(said)})`)
  await shot(alice, 'voice-second-session')
  check(await store(aliceTab, 'voice', 's.connected') === true, 'the second tab stays in the call')

  // the media server goes away: bob's share button waits for the room to be back
  media.kill('SIGKILL')
  await media.exited
  const label = await until(() => barLabel(bob), (t) => t === 'Переподключение…', 20000)
  check(label === 'Переподключение…', 'bob\'s bar shows the reconnection')
  const shareButton = bob.locator('.channel-list .voice-bar button.vb.screen')
  check(await shareButton.isDisabled(), 'his share button is disabled meanwhile')
  check(await shareButton.getAttribute('title') === 'Показать экран можно после переподключения', 'and says why')
  await shareButton.click({ force: true })
  check(await store(bob, 'voice', 's.sharingScreen') === false && (await errorLine(bob)).length === 0, 'a click on it starts nothing and shows no error')
  await shot(bob, 'voice-share-waits')
  media = await startMediaServer({ apiKey, apiSecret, ...mediaPorts })
  const back = await until(() => store(bob, 'voice', 's.connected && !s.reconnecting') as Promise<boolean>, (v) => v, 90000)
  check(back, 'bob is back in the call on his own')
  check(await shareButton.isEnabled(), 'the share button works again')
  const elements = () => bob.evaluate(() => [...document.querySelectorAll('audio')].map((el) =>
    el.srcObject instanceof MediaStream && el.srcObject.getAudioTracks().some((t) => t.readyState === 'live')))
  const els = await until(elements, (l) => l.length === 1 && l[0], 20000)
  check(els.length === 1 && els[0], `his page keeps one audio element, alice's live voice, none left from before the restart (${JSON.stringify(els)})`)
  await shareButton.click()
  const sharing = await until(() => store(bob, 'voice', 's.sharingScreen') as Promise<boolean>, (v) => v, 20000)
  check(sharing, 'and a share started now goes out')
  check((await errorLine(bob)).length === 0, 'no error line is left')
  await shot(bob, 'voice-share-after-reconnect')
} finally {
  await browser.close().catch(() => {})
  await closeServer(files)
  await chat.close()
  await media.close()
}
