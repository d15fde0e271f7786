// Two users in one voice channel on a livekit-server of the flow's own: each sees the other in the
// channel's member list, a mute reaches the other side, the other's voice arrives as audio; both join
// the way livekit-client joins by default (one peer connection over /rtc/v1); one is dropped by the
// media server, the other leaves.
import { randomBytes } from 'node:crypto'
import type { Browser, Page } from 'playwright-core'
import { SignalResponse } from '@livekit/protocol'
import { startChatServer } from '../../../chat-server/server.ts'
import { startMediaServer } from '../../../media-server/start.mts'
import { roomService } from '../../../chat-server/media-rooms.ts'
import { bytesIn, CALL_BROWSER_FLAGS, check, closeServer, createServerAs, env, HANG_MS, joinServerAs, launch, RECORD_PEERS, serveDist, shot, signUp, store, until } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`

const apiKey = 'e2e-voice'
const apiSecret = randomBytes(24).toString('hex')
// MEDIA_PORT / MEDIA_UDP_PORT: ports chosen by the caller (scripts/e2e/media-capture.sh watches them), else free ones
const media = await startMediaServer({ apiKey, apiSecret, port: Number(process.env.MEDIA_PORT) || 0, udpPort: Number(process.env.MEDIA_UDP_PORT) || 0 })
const rooms = roomService({ url: media.url, apiKey, apiSecret })
/** The identities in a media room now (none when it does not exist). */
const inRoom = async (room: string) => (await rooms.listParticipants(room).catch(() => [])).map((p) => p.identity).sort()
const chat = await startChatServer({
  port: chatPort, host: '127.0.0.1', extraOrigins: [web],
  media: { url: media.url, apiKey, apiSecret },
})
const files = await serveDist(dist, webPort)
const browser = await launch(CALL_BROWSER_FLAGS)


const consoleOf = new Map<Page, string[]>()
// the WebSocket addresses each page opened (the signalling one among them)
const socketsOf = new Map<Page, string[]>()
// the ICE servers the media server handed each page when it joined
const iceServersOf = new Map<Page, string[]>()

// Test stand-in for a user who refused the microphone: every capture request is denied.
const DENY_MICROPHONE = () => {
  navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'))
}

async function register(b: Browser, name: string, denyMicrophone = false): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript(RECORD_PEERS)
  if (denyMicrophone) await ctx.addInitScript(DENY_MICROPHONE)
  const page = await ctx.newPage()
  const lines: string[] = []
  consoleOf.set(page, lines)
  page.on('console', (m) => lines.push(m.text()))
  const urls: string[] = []
  socketsOf.set(page, urls)
  const ice: string[] = []
  iceServersOf.set(page, ice)
  page.on('websocket', (ws) => {
    urls.push(ws.url())
    ws.on('framereceived', ({ payload }) => {
      if (typeof payload === 'string') return
      const m = SignalResponse.fromBinary(new Uint8Array(payload)).message
      if (m.case === 'join') ice.push(...m.value.iceServers.flatMap((x) => x.urls))
    })
  })
  await signUp(page, web, name)
  return page
}

const audioBytesIn = (page: Page) => bytesIn(page, 'audio')

const member = (page: Page, userId: string) => page.locator(`li.vmember[data-user="${userId}"]`)
const started = Date.now()
try {
  const alice = await register(browser, 'alice_v')
  const bob = await register(browser, 'bob_v')
  const aliceId = await store(alice, 'auth', 's.user.id') as string
  const bobId = await store(bob, 'auth', 's.user.id') as string

  const key = await createServerAs(alice, 'Созвон')
  await joinServerAs(bob, 'Созвон', key)
  await bob.locator('button.ch.voice').waitFor()

  const voiceButton = (page: Page) => page.locator('button.ch.voice', { hasText: 'Голосовой' })
  const channelId = await store(alice, 'servers', `s.voiceChannels[0].id`) as string
  await voiceButton(alice).click()
  await until(() => store(alice, 'voice', 's.connected') as Promise<boolean>, (v) => v, 20000)
  check(await store(alice, 'voice', 's.error') === null, 'alice joins the voice channel without an error')
  await member(bob, aliceId).waitFor({ timeout: HANG_MS })
  check(true, 'bob sees alice under the voice channel before joining')

  // carol refused the microphone: a clear error, and she is in no room
  const carol = await register(browser, 'carol_v', true)
  const carolId = await store(carol, 'auth', 's.user.id') as string
  await joinServerAs(carol, 'Созвон', key)
  await voiceButton(carol).click()
  await carol.locator('.cl-error', { hasText: 'Нет доступа к микрофону' }).waitFor({ timeout: HANG_MS })
  check((await carol.locator('.cl-error').last().innerText()).startsWith('Нет доступа к микрофону — разрешите его в настройках браузера'),
    'carol, who refused the microphone, reads where to allow it')
  check(await store(carol, 'voice', 's.activeChannelId') === null && await store(carol, 'voice', 's.connecting') === false, 'carol is not in the channel')
  check(!(await until(() => inRoom(channelId), (v) => !v.includes(carolId), 10000)).includes(carolId), 'and not left in the media room')
  check(await member(alice, carolId).count() === 0, 'alice never sees carol in the channel')
  await carol.context().close()

  // bob's saved microphone is gone: the room still connects on the system default
  await store(bob, 'voice', `s.setInputDevice('no-such-microphone')`)
  await voiceButton(bob).click()
  await until(() => store(bob, 'voice', 's.connected') as Promise<boolean>, (v) => v, 20000)
  check(await store(bob, 'voice', 's.error') === null, 'bob joins although his saved microphone no longer exists')
  check(consoleOf.get(bob)!.some((l) => l.startsWith('[voice] сохранённое устройство ввода недоступно, пробуем системное:')),
    'the module fell back to the system microphone')
  await member(alice, bobId).waitFor({ timeout: HANG_MS })
  await member(bob, bobId).waitFor({ timeout: HANG_MS })
  check(await alice.locator('li.vmember').count() === 2 && await bob.locator('li.vmember').count() === 2,
    'both see both members in the channel list')
  check((await inRoom(channelId)).join() === [aliceId, bobId].sort().join(), 'both are in the media room under their user ids')
  // livekit-client's own way in: the /rtc/v1 signalling and one peer connection, no fallback to /rtc
  for (const [who, page] of [['alice', alice], ['bob', bob]] as const) {
    const signalling = socketsOf.get(page)!.filter((u) => u.startsWith(media.url)).map((u) => new URL(u).pathname)
    check(signalling.length > 0 && signalling.every((p) => p === '/rtc/v1'), `${who} signals over /rtc/v1 only (${signalling.join(', ')})`)
    const peers = await page.evaluate(() => (window as any).__peers.length as number)
    check(peers === 1, `${who} has one peer connection (${peers})`)
    const ice = iceServersOf.get(page)!
    check(ice.length > 0 && ice.every((u) => /^(stun|turns?):127\.0\.0\.1:/.test(u)), `${who} is handed ICE servers on loopback only (${ice.join(', ')})`)
  }
  check((await voiceButton(alice).getAttribute('title')) === 'Открыть «Голосовой» (вы в нём)', 'the channel reads as the one alice is in')

  const bytes = await until(() => audioBytesIn(bob), (n) => n > 0)
  check(bytes > 0, `alice's microphone audio reaches bob (${bytes} bytes received)`)
  // the voice leaves in 10 ms frames: the answer her browser took gives her microphone's section a
  // ptime of 10 ms (the format her sender encodes is printed beside it)
  const sent = await until(() => alice.evaluate(async () => {
    const pc = (window as any).__peers[0] as RTCPeerConnection
    const mid = pc.getTransceivers().find((t) => t.sender.track?.kind === 'audio')?.mid
    const section = pc.remoteDescription?.sdp.split(/\r\n(?=m=)/).find((m) => m.includes(`\r\na=mid:${mid}\r\n`)) ?? ''
    const stats = [...(await pc.getStats()).values()] as any[]
    const out = stats.find((s) => s.type === 'outbound-rtp' && s.kind === 'audio')
    const fmtp = stats.find((s) => s.id === out?.codecId)?.sdpFmtpLine as string | undefined
    return { ptime: /\r\na=ptime:(\d+)/.exec(section)?.[1] ?? null, fmtp: fmtp ?? null }
  }), (v) => v.fmtp !== null)
  check(sent.ptime === '10', `alice's voice goes in 10 ms frames (ptime ${sent.ptime}, ${sent.fmtp})`)
  const hidden = await bob.evaluate(() => [...document.querySelectorAll('body > audio')].filter((a) => (a as HTMLElement).style.display === 'none').length)
  check(hidden >= 1, 'remote voice plays through a hidden audio element')
  await shot(bob, 'voice-both')
  // the fake microphone beeps: its loud moments mark alice as speaking on bob's side
  await member(bob, aliceId).and(bob.locator('.speaking')).waitFor({ timeout: HANG_MS })
  check(true, 'bob sees alice speaking')

  const ping = await until(() => store(bob, 'voice', 's.pingMs') as Promise<number | null>, (v) => v !== null, 8000)
  check(typeof ping === 'number' && ping >= 0, `the round trip to the media server is measured (${ping} ms)`)

  await store(bob, 'voice', 's.toggleDeafen()')
  await member(alice, bobId).locator('svg.lucide-headphone-off').waitFor({ timeout: HANG_MS })
  check(await store(bob, 'voice', 's.micEnabled') === false, 'bob deafens: his microphone goes off and alice sees him deafened')
  await store(bob, 'voice', 's.toggleDeafen()')
  await member(alice, bobId).locator('svg.lucide-headphone-off').waitFor({ state: 'detached', timeout: HANG_MS })
  check(await store(bob, 'voice', 's.micEnabled') === true, 'undeafening brings his microphone back')

  // alice mutes and later leaves through the voice bar under her channel list
  const bar = alice.locator('.channel-list .voice-bar')
  check((await bar.locator('.label').innerText()).trim() === 'Голосовой', 'the voice bar names the channel alice is in')
  await bar.locator('button[title="Выключить микрофон"]').click()
  await bar.locator('button.vb.mic.off[title="Включить микрофон"]').waitFor({ timeout: HANG_MS })
  check(await store(alice, 'voice', 's.micEnabled') === false, 'alice mutes her microphone with the bar')
  await bar.locator('button[title="Настройки голоса и экрана"]').click()
  await alice.getByRole('dialog', { name: 'Настройки голоса и экрана' }).waitFor({ timeout: HANG_MS })
  await shot(alice, 'voice-settings')
  await alice.getByRole('tab', { name: 'Видео' }).click()
  await shot(alice, 'voice-settings-video')
  await alice.keyboard.press('Escape')
  await alice.getByRole('dialog', { name: 'Настройки голоса и экрана' }).waitFor({ state: 'detached', timeout: HANG_MS })
  check(true, 'the bar opens the voice settings dialog and Escape closes it')
  await member(bob, aliceId).locator('svg.lucide-mic-off').waitFor({ timeout: HANG_MS })
  check((await member(bob, aliceId).getAttribute('class'))!.includes('muted'), 'bob sees alice muted')
  check((await member(bob, aliceId).getAttribute('title'))!.includes('микрофон выключен'), 'the tooltip says the microphone is off')
  const track = await alice.evaluate(() => localStorage.getItem('qox_mic_enabled'))
  check(track === '0', 'the mute is kept for the next join')

  // the media server drops bob: his client ends the voice session and the chat server hears of it
  await rooms.removeParticipant(channelId, bobId)
  check(true, 'the media server removes bob from the room')
  await until(() => store(bob, 'voice', 's.activeChannelId') as Promise<string | null>, (v) => v === null, 10000)
  check(await store(bob, 'voice', 's.activeChannelId') === null, 'bob\'s client ends its voice session when the room drops')
  await member(alice, bobId).waitFor({ state: 'detached', timeout: HANG_MS })
  check(true, 'alice no longer lists bob')
  await bar.locator('button[title="Отключиться"]').click()
  await member(bob, aliceId).waitFor({ state: 'detached', timeout: HANG_MS })
  await until(() => store(alice, 'voice', 's.activeChannelId') as Promise<string | null>, (v) => v === null, 10000)
  check(await store(alice, 'voice', 's.activeChannelId') === null, 'alice leaves too, with the bar')
  check((await bar.locator('.label').innerText()).trim() === 'Не в голосе', 'the bar reads "Не в голосе" again')
  check((await until(() => inRoom(channelId), (v) => v.length === 0, 20000)).length === 0, 'the media room is empty')

  // push-to-talk: bob, on push-to-talk with Ctrl+Space, is heard only while he holds it
  await bob.evaluate(() => {
    localStorage.setItem('qox_ptt_mode', '1')
    localStorage.setItem('qox_hotkeys', JSON.stringify({ ptt: { code: 'Space', ctrl: true, shift: false, alt: false, meta: false } }))
  })
  await bob.reload()
  await voiceButton(bob).waitFor()
  for (const page of [alice, bob]) {
    await voiceButton(page).click()
    await until(() => store(page, 'voice', 's.connected') as Promise<boolean>, (v) => v, 20000)
  }
  await member(alice, bobId).locator('svg.lucide-mic-off').waitFor({ timeout: HANG_MS })
  check(await store(bob, 'voice', 's.micEnabled') === false, 'on push-to-talk bob joins muted, and alice sees him muted')
  await bob.locator('body').click({ position: { x: 640, y: 300 } })
  await bob.keyboard.down('Control')
  await bob.keyboard.down('Space')
  await member(alice, bobId).and(alice.locator('.speaking')).waitFor({ timeout: HANG_MS })
  check(await member(alice, bobId).locator('svg.lucide-mic-off').count() === 0, 'holding Ctrl+Space, bob speaks and alice sees him speaking')
  await bob.keyboard.up('Space')
  await bob.keyboard.up('Control')
  await member(alice, bobId).locator('svg.lucide-mic-off').waitFor({ timeout: HANG_MS })
  check(await store(bob, 'voice', 's.micEnabled') === false, 'letting go, he is muted again')
  for (const page of [alice, bob]) await store(page, 'voice', 's.leave()')
  check((await until(() => inRoom(channelId), (v) => v.length === 0, 20000)).length === 0, 'both leave: the media room is empty')
  console.log(`voice flow took ${((Date.now() - started) / 1000).toFixed(1)} s`)
} finally {
  await browser.close().catch(() => {})
  await closeServer(files)
  await chat.close()
  await media.close()
}
