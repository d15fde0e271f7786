// Voice under faults, in real Chromium on the real local servers (livekit-server of the flow's own), measured on what the other side
// receives: a capture setting changed with the gate on keeps the microphone alive, a join with the
// microphone stored as off sends nothing, and the media server killed and started again mid-call
// brings both users back into the room on their own, with alice's browser screen share told the same
// way on every side.
import { randomBytes } from 'node:crypto'
import type { Browser, Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { roomService } from '../../../chat-server/media-rooms.ts'
import { freeUdpPort, startMediaServer } from '../../../media-server/start.mts'
import { bytesIn, CALL_BROWSER_FLAGS, check, closeServer, createServerAs, env, freePort, HANG_MS, joinServerAs, launch, micOut, micProcessing as processing, RECORD_CAPTURES, RECORD_PEERS, serveDist, shot, signUp, store, until } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`

// The media server on ports of its own, killed as a crash would and started again on the same ones.
const apiKey = 'e2e-faults'
const apiSecret = randomBytes(24).toString('hex')
const mediaPort = await freePort()
const mediaUdpPort = await freeUdpPort()
const mediaLog: string[] = []
const startMedia = () => startMediaServer({ apiKey, apiSecret, port: mediaPort, udpPort: mediaUdpPort, log: (l) => mediaLog.push(l) })
let media = await startMedia()
const rooms = roomService({ url: media.url, apiKey, apiSecret })
const inRoom = async (room: string) => (await rooms.listParticipants(room).catch(() => [])).map((p) => p.identity)
const chat = await startChatServer({
  port: chatPort, host: '127.0.0.1', extraOrigins: [web],
  media: { url: media.url, apiKey, apiSecret },
})
const files = await serveDist(dist, webPort)
// the screen share takes the whole (fake) screen without a prompt
const browser = await launch([...CALL_BROWSER_FLAGS, '--auto-accept-this-tab-capture', '--auto-select-desktop-capture-source=Entire screen'])


const consoleOf = new Map<Page, string[]>()
async function register(b: Browser, name: string, stored: Record<string, string> = {}): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript(RECORD_PEERS)
  await ctx.addInitScript(RECORD_CAPTURES)
  await ctx.addInitScript((kv: Record<string, string>) => {
    for (const [k, v] of Object.entries(kv)) if (localStorage.getItem(k) === null) localStorage.setItem(k, v)
  }, stored)
  const page = await ctx.newPage()
  const lines: string[] = []
  consoleOf.set(page, lines)
  page.on('console', (m) => lines.push(m.text()))
  await signUp(page, web, name)
  return page
}

interface Inbound { id: string; track: string; bytes: number; energy: number; level: number }
async function inbound(page: Page): Promise<Inbound[]> {
  return page.evaluate(async () => {
    const out: Inbound[] = []
    for (const pc of (window as any).__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      const stats = await pc.getStats()
      stats.forEach((s: any) => {
        if (s.type === 'inbound-rtp' && s.kind === 'audio') {
          out.push({ id: s.id + '@' + (window as any).__peers.indexOf(pc), track: s.trackIdentifier ?? '', bytes: s.bytesReceived ?? 0,
            energy: s.totalAudioEnergy ?? 0, level: s.audioLevel ?? 0 })
        }
      })
    }
    return out
  })
}

/**
 * The loudest sample (0..1) of what the page receives over a window, per received audio track, read
 * with an analyser on each receiver's track.
 */
async function peaks(page: Page, ms: number): Promise<Record<string, number>> {
  return page.evaluate(async (ms) => {
    const w = window as any
    w.__meterCtx ??= new AudioContext()
    const ctx: AudioContext = w.__meterCtx
    if (ctx.state === 'suspended') await ctx.resume().catch(() => {})
    const meters: { id: string; an: AnalyserNode; src: MediaStreamAudioSourceNode }[] = []
    for (const pc of w.__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      for (const r of pc.getReceivers()) {
        if (r.track.kind !== 'audio' || r.track.readyState !== 'live') continue
        const src = ctx.createMediaStreamSource(new MediaStream([r.track]))
        const an = ctx.createAnalyser()
        an.fftSize = 2048
        src.connect(an)
        meters.push({ id: r.track.id, an, src })
      }
    }
    const top: Record<string, number> = {}
    const buf = new Float32Array(2048)
    const end = performance.now() + ms
    while (performance.now() < end) {
      for (const m of meters) {
        m.an.getFloatTimeDomainData(buf)
        let p = top[m.id] ?? 0
        for (let i = 0; i < buf.length; i++) p = Math.max(p, Math.abs(buf[i]))
        top[m.id] = p
      }
      await new Promise((r) => setTimeout(r, 20))
    }
    for (const m of meters) m.src.disconnect()
    return top
  }, ms)
}

/** The loudest sample received over a window, over the tracks `pick` selects. */
async function loudest(page: Page, ms: number, pick: (trackId: string) => boolean = () => true): Promise<number> {
  const p = await peaks(page, ms)
  return Math.max(0, ...Object.entries(p).filter(([id]) => pick(id)).map(([, v]) => v))
}

/** The sound energy the page's own audio senders were fed so far (0 while nothing but silence was sent). */
async function sentEnergy(page: Page): Promise<number> {
  return page.evaluate(async () => {
    let total = 0
    for (const pc of (window as any).__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      ;(await pc.getStats()).forEach((s: any) => {
        if (s.type === 'media-source' && s.kind === 'audio') total += s.totalAudioEnergy ?? 0
      })
    }
    return total
  })
}

/** What the page's microphone sender carries: its track's label and state. */
async function sent(page: Page): Promise<{ label: string; state: string } | null> {
  return page.evaluate(() => {
    for (const pc of (window as any).__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      for (const s of pc.getSenders()) if (s.track?.kind === 'audio') return { label: s.track.label, state: s.track.readyState }
    }
    return null
  })
}

const member = (page: Page, userId: string) => page.locator(`li.vmember[data-user="${userId}"]`)
const barLabel = (page: Page) => page.locator('.channel-list .voice-bar .label').innerText().then((t) => t.trim())
const started = Date.now()
try {
  const alice = await register(browser, 'alice_f', { qox_mic_gate: '1', qox_noise_suppression: '0' })
  const bob = await register(browser, 'bob_f')
  const aliceId = await store(alice, 'auth', 's.user.id') as string
  const bobId = await store(bob, 'auth', 's.user.id') as string

  const key = await createServerAs(alice, 'Сбои')
  const joinServer = async (page: Page) => {
    await joinServerAs(page, 'Сбои', key)
    await page.locator('button.ch.voice').waitFor()
  }
  await joinServer(bob)
  const voiceButton = (page: Page) => page.locator('button.ch.voice', { hasText: 'Голосовой' })

  for (const page of [alice, bob]) {
    await voiceButton(page).click()
    await until(() => store(page, 'voice', 's.connected') as Promise<boolean>, (v) => v, 20000)
  }
  check(await store(alice, 'voice', 's.gateEnabled') === true, 'alice is in the call with the gate and noise suppression on')
  await member(bob, aliceId).waitFor({ timeout: HANG_MS })
  await member(alice, bobId).waitFor({ timeout: HANG_MS })
  const fresh = await getUserMediaLabel(alice)
  const before = await until(() => loudest(bob, 2500), (v) => v > 0.05, 15000)
  check(before > 0.05, `bob hears alice's microphone through the chain (level ${before.toFixed(3)})`)
  const chainOut = await sent(alice)
  check(chainOut?.state === 'live' && chainOut.label !== fresh, `what alice sends is the chain's output, not the raw capture (${JSON.stringify(chainOut)} vs "${fresh}")`)

  // noise suppression off and on again with the gate on: the microphone keeps reaching bob
  for (const turn of ['off', 'on']) {
    await store(alice, 'voice', 's.toggleNoiseSuppression()')
    const heard = await until(() => loudest(bob, 2500), (v) => v > 0.05, 10000)
    check(heard > 0.05, `noise suppression ${turn} with the gate on: bob still hears alice (level ${heard.toFixed(3)})`)
    const now = await sent(alice)
    check(now?.state === 'live' && now.label !== fresh, `and alice still sends the chain's live output (${JSON.stringify(now)})`)
    const ns = await store(alice, 'voice', 's.noiseSuppression') as boolean
    const out = await until(() => micOut(alice), (o) => JSON.stringify(o.live) === processing(!ns), 10000)
    check(JSON.stringify(out.live) === processing(!ns) && out.sends === 'processed',
      `and the one capture under the chain has the browser's suppression and gain ${ns ? 'off' : 'on'} (${JSON.stringify(out)})`)
  }

  // the gate off: noise suppression alone decides between the chain on a raw capture and the
  // browser's own processing, and every switch in the call gets exactly that
  await store(alice, 'voice', 's.toggleGate()')
  const micMode = async (ns: boolean) => {
    const out = await until(() => micOut(alice), (o) => JSON.stringify(o.live) === processing(!ns) && o.sends === (ns ? 'processed' : 'capture'), 10000)
    check(JSON.stringify(out.live) === processing(!ns) && out.sends === (ns ? 'processed' : 'capture'),
      `noise suppression ${ns ? 'on' : 'off'} in the call: one capture with the browser's suppression and gain ${ns ? 'off, under the chain' : 'on, sent as it is'} (${JSON.stringify(out)})`)
  }
  await micMode(await store(alice, 'voice', 's.noiseSuppression') as boolean)
  for (let i = 0; i < 3; i++) {
    await store(alice, 'voice', 's.toggleNoiseSuppression()')
    await micMode(await store(alice, 'voice', 's.noiseSuppression') as boolean)
    const heard = await until(() => loudest(bob, 2500), (v) => v > 0.05, 10000)
    check(heard > 0.05, `and bob still hears alice (level ${heard.toFixed(3)})`)
  }
  await store(alice, 'voice', 's.toggleGate()')
  check(await store(alice, 'voice', 's.error') === null, 'no error was shown for the changes')
  check(!consoleOf.get(alice)!.some((l) => l.includes('не перезахвачен') || l.includes('не применена')), 'the recaptures all went through')
  check(!consoleOf.get(alice)!.some((l) => l.includes('RNNoise рассчитан на 48 кГц')), 'noise suppression ran at the 48 kHz it is made for')

  // carol joins with the microphone stored as off: nothing of it reaches bob
  const carol = await register(browser, 'carol_f', { qox_mic_enabled: '0' })
  const carolId = await store(carol, 'auth', 's.user.id') as string
  await joinServer(carol)
  // alice mutes first: whatever bob hears from here on is carol's (the media server reuses the
  // receivers a single peer connection set up in advance, so new tracks cannot tell carol's apart)
  await store(alice, 'voice', 's.setMicEnabled(false)')
  const hush = await until(() => loudest(bob, 1500), (v) => v < 1e-4, 15000)
  check(hush < 1e-4, `alice muted: bob hears nothing (peak ${hush})`)
  await voiceButton(carol).click()
  await until(() => store(carol, 'voice', 's.connected') as Promise<boolean>, (v) => v, 20000)
  await member(bob, carolId).waitFor({ timeout: HANG_MS })
  // the media server forwards nothing of a muted track: bob sees her muted and hears nothing of her
  await member(bob, carolId).locator('svg.lucide-mic-off').waitFor({ timeout: HANG_MS })
  check(true, 'bob sees carol muted')
  const silent = await loudest(bob, 3000)
  check(silent < 1e-4, `nothing of carol's microphone reaches bob (peak ${silent})`)
  const fed = await sentEnergy(carol)
  check(fed < 1e-9, `carol's sender was never fed sound since the join (energy ${fed})`)
  await store(carol, 'voice', 's.setMicEnabled(true)')
  const loud = await until(() => loudest(bob, 2000), (v) => v > 0.05, 10000)
  check(loud > 0.05, `once carol turns the microphone on, bob hears her (peak ${loud.toFixed(3)})`)
  check(await sentEnergy(carol) > 1e-6, 'and her sender is fed sound now')
  await store(carol, 'voice', 's.leave()')
  await carol.context().close()
  await store(alice, 'voice', 's.setMicEnabled(true)')

  // alice shares her screen from the browser; bob, looking at the channel, watches
  await store(alice, 'voice', 's.toggleScreenShare()')
  await until(() => store(alice, 'voice', 's.sharingScreen') as Promise<boolean>, (v) => v, 15000)
  await bob.locator('.screens .cell .tile video').waitFor({ timeout: HANG_MS })
  const sharingAsSeen = async () => ({
    own: await store(alice, 'voice', 's.sharingScreen') as boolean,
    button: await alice.locator('.channel-list .voice-bar button.vb.screen').getAttribute('title'),
    listed: await store(bob, 'voice', `s.membersOf(s.activeChannelId).find((m) => m.userId === '${aliceId}')?.sharingScreen === true`) as boolean,
    tile: await store(bob, 'voice', `s.screenShares.some((x) => x.userId === '${aliceId}')`) as boolean,
  })
  const sharing = { own: true, button: 'Прекратить показ экрана', listed: true, tile: true }
  check(JSON.stringify(await until(sharingAsSeen, (v) => v.listed)) === JSON.stringify(sharing), 'alice shares her screen and bob watches it')

  // the media server dies mid-call
  media.kill('SIGKILL')
  await media.exited
  const shownAt = Date.now()
  for (const [who, page] of [['alice', alice], ['bob', bob]] as const) {
    const label = await until(() => barLabel(page), (t) => t === 'Переподключение…', 5000)
    check(label === 'Переподключение…', `${who}'s bar shows the broken connection (${((Date.now() - shownAt) / 1000).toFixed(1)} s)`)
  }
  await shot(alice, 'voice-media-lost')
  // QOX_MEDIA_DOWN_MS past a minute outlasts livekit-client's own attempts: the store's rejoin brings them back
  const downMs = Number(process.env.QOX_MEDIA_DOWN_MS ?? 3000)
  await new Promise((r) => setTimeout(r, downMs))
  check(await store(alice, 'voice', 's.activeChannelId') !== null && await store(bob, 'voice', 's.activeChannelId') !== null,
    'while it is away both stay in the channel')

  // it comes back on the same port: both are in the room again without anyone clicking
  media = await startMedia()
  const backAt = Date.now()
  for (const [who, page] of [['alice', alice], ['bob', bob]] as const) {
    const again = await until(() => store(page, 'voice', 's.connected && !s.reconnecting') as Promise<boolean>, (v) => v, 90000)
    check(again, `${who} is back in the call on their own (${((Date.now() - backAt) / 1000).toFixed(1)} s)`)
  }
  const channelId = await store(alice, 'voice', 's.activeChannelId') as string
  const back = await until(() => inRoom(channelId), (v) => v.includes(aliceId) && v.includes(bobId), 20000)
  check(back.includes(aliceId) && back.includes(bobId), 'the restarted media server has both in the room')
  const heardAgain = await until(() => loudest(bob, 2000), (v) => v > 0.05, 20000)
  check(heardAgain > 0.05, `bob hears alice again (level ${heardAgain.toFixed(3)})`)
  const aliceHears = await until(async () => (await inbound(alice)).reduce((a, s) => a + s.bytes, 0), (n) => n > 0, 10000)
  check(aliceHears > 0, 'and alice receives bob again')
  check((await barLabel(alice)) === 'Голосовой' && (await barLabel(bob)) === 'Голосовой', 'both bars name the channel again')
  check(await member(alice, bobId).count() === 1 && await member(bob, aliceId).count() === 1, 'each still lists the other in the channel')
  // The client's own reconnect publishes the share again; a rejoin of the store's (the server away past
  // the client's attempts) is a new room without it. Either way alice, her bar and bob agree.
  const rejoined = consoleOf.get(alice)!.some((l) => l.includes('связь с сервером голоса потеряна'))
  const ended = { own: false, button: 'Показать экран', listed: false, tile: false }
  const want = JSON.stringify(rejoined ? ended : sharing)
  const seen = await until(sharingAsSeen, (v) => JSON.stringify(v) === want, 15000)
  check(JSON.stringify(seen) === want, `after the restart the share is ${rejoined ? 'over' : 'on'} for alice, her bar and bob alike (${JSON.stringify(seen)})`)
  if (!rejoined) {
    const before = await bytesIn(bob, 'video')
    const more = await until(() => bytesIn(bob, 'video'), (n) => n > before, 10000)
    check(more > before, `bob receives alice's screen again (${more - before} bytes more)`)
    await shot(bob, 'voice-media-back-sharing')
    await store(alice, 'voice', 's.toggleScreenShare()')
    const stopped = await until(sharingAsSeen, (v) => JSON.stringify(v) === JSON.stringify(ended), 15000)
    check(JSON.stringify(stopped) === JSON.stringify(ended), 'alice stops the share: it is over on every side')
  }
  await shot(bob, 'voice-media-back')
  console.log(`voice faults flow took ${((Date.now() - started) / 1000).toFixed(1)} s`)
} catch (e) {
  console.log(mediaLog.slice(-40).map((l) => l.slice(0, 400)).join('\n'))
  for (const [page, lines] of consoleOf) if (!page.isClosed()) console.log('--- page console\n' + lines.filter((l) => !l.includes('GPU')).slice(-25).join('\n'))
  throw e
} finally {
  await browser.close().catch(() => {})
  await closeServer(files)
  await chat.close()
  await media.close()
}

// The label a plain capture of the default microphone has on this page (the raw device's track).
async function getUserMediaLabel(page: Page): Promise<string> {
  return page.evaluate(async () => {
    const s = await navigator.mediaDevices.getUserMedia({ audio: true })
    const label = s.getAudioTracks()[0].label
    s.getTracks().forEach((t) => t.stop())
    return label
  })
}
