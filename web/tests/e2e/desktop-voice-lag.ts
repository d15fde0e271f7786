// A received voice after qox's sound rendering was starved for a while: alice in qox, bob in headless
// Chromium, on the real chat and media servers. How late alice hears bob is measured on sound (bursts
// into bob's microphone, found in alice's speakers, both channels of one PulseAudio sink), once before
// and once after her room's audio context was overloaded for a few seconds, as a busy machine does to
// it. The starved spell leaves sound queued between the decoded voice and the speakers; once the
// client has dropped it, alice hears bob about as late as before the spell.
// Env: QOX, CHAT_PORT (the built-in chat origin's port), WEB_PORT, DEBUG_PORT, DIST, WORK. Run by
// scripts/e2e/desktop-voice-lag.sh (X, window manager, PulseAudio with the sink hub and the devices
// alice_mic, alice_ear, bob_mic, bob_ear).
import { randomBytes } from 'node:crypto'
import { join } from 'node:path'
import { chromium, type Browser, type Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { mediaFromEnv } from '../../../chat-server/voice.ts'
import { startMediaServer } from '../../../media-server/start.mts'
import { CALL_ENGINE_FLAGS, OVERLOAD_CONTEXT, RECORD_PEERS, attachShell, check, closeServer, env, launchQox, serveDist, shot, signInSeeded, store, waitFor } from './harness.ts'
import { BURSTS, delays, recordWhile, sayInto, stimulus } from './sound-delay.ts'

const qoxBin = env('QOX')
const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const debugPort = Number(env('DEBUG_PORT'))
const dist = env('DIST')
const work = env('WORK')
const web = `http://127.0.0.1:${webPort}`
const median = (v: number[]) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)] }
/** How much later than before the spell alice may hear bob once the client has caught up: the
 * measurement's own spread on a busy machine, under the 150-180 ms the spell leaves queued. */
const SLACK_MS = 100
const CHANNELS = 4
const BOB_MOUTH = 2, ALICE_EAR = 3

const apiKey = 'e2e-voice-lag'
const apiSecret = randomBytes(24).toString('hex')
const media = await startMediaServer({ apiKey, apiSecret })
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', seed: true, extraOrigins: [web],
  media: mediaFromEnv({ QOX_MEDIA_URL: media.url, QOX_MEDIA_API_KEY: apiKey, QOX_MEDIA_API_SECRET: apiSecret }) })
const files = await serveDist(dist, webPort)
const qox = launchQox(qoxBin, debugPort, join(work, 'qox.log'), CALL_ENGINE_FLAGS)
let shell: Browser | null = null
let bobBrowser: Browser | null = null

// In alice's page before her join: every audio context the page makes, and the media stream sources
// made of a received track (the room's context is the one that plays the voices).
const AUDIO_RECORD = () => {
  const w = window as any
  if (w.__audio) return
  w.__audio = { contexts: [] as AudioContext[], played: [] as AudioContext[] }
  const Native = window.AudioContext
  window.AudioContext = class extends Native {
    constructor(o?: AudioContextOptions) {
      super(o)
      w.__audio.contexts.push(this)
    }
  } as typeof AudioContext
  const create = Native.prototype.createMediaStreamSource
  Native.prototype.createMediaStreamSource = function (this: AudioContext, s: MediaStream) {
    const received = new Set<string>()
    for (const pc of (w.__peers ?? []) as RTCPeerConnection[]) for (const r of pc.getReceivers()) if (r.track) received.add(r.track.id)
    if (s.getAudioTracks().some((t) => received.has(t.id))) w.__audio.played.push(this)
    return create.call(this, s)
  }
}

/** The context that plays the received voices now: how far its clock runs behind the page's, and how
 * much it has rendered that the device has not yet played (its queue towards the speakers), in ms. */
interface RoomClock { index: number; made: number; lag: number; queued: number; base: number; output: number }
const roomClock = (page: Page) => page.evaluate((): RoomClock | null => {
  const a = (window as any).__audio
  const ctx = [...a.played].reverse().find((c: AudioContext) => c.state === 'running') as AudioContext | undefined
  const t = ctx?.getOutputTimestamp()
  // (a context just made has played nothing yet, and tells nothing)
  if (!ctx || !t || !t.performanceTime || ctx.currentTime < 1) return null
  return {
    index: a.contexts.indexOf(ctx), made: a.contexts.length,
    lag: (t.performanceTime ?? 0) - (t.contextTime ?? 0) * 1000,
    queued: (ctx.currentTime - (t.contextTime ?? 0)) * 1000,
    base: ctx.baseLatency * 1000, output: ((ctx as any).outputLatency ?? 0) * 1000,
  }
})
const fmtClock = (c: RoomClock | null) => c ? `context #${c.index} of ${c.made}: behind the page ${c.lag.toFixed(0)} ms, ` +
  `rendered ahead of the device ${c.queued.toFixed(1)} ms, base ${c.base.toFixed(1)} output ${c.output.toFixed(1)} ms` : 'no context plays the voices'

/** The running sums of alice's jitter buffer over the voices she receives: its delay (s) and what it emitted. */
const jitterSums = (page: Page) => page.evaluate(async () => {
  let delay = 0, emitted = 0
  for (const pc of (window as any).__peers as RTCPeerConnection[]) {
    if (pc.connectionState === 'closed') continue
    ;(await pc.getStats()).forEach((s: any) => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio') { delay += s.jitterBufferDelay ?? 0; emitted += s.jitterBufferEmittedCount ?? 0 }
    })
  }
  return { delay, emitted }
})

/** How late alice hears bob now (median of the bursts), and of it what came after her jitter buffer:
 * the receiver's buffer against network jitter follows the machine's load by itself and is not what
 * is looked at here. */
async function heardDelay(page: Page, what: string): Promise<{ heard: number; past: number }> {
  const stim = join(work, 'bursts.raw')
  stimulus(stim)
  const j0 = await jitterSums(page)
  const rec = await recordWhile(CHANNELS, sayInto(CHANNELS, BOB_MOUTH, stim))
  const j1 = await jitterSums(page)
  const d = delays(rec[BOB_MOUTH], rec[ALICE_EAR])
  check(d.length >= 3, `${what}: alice heard ${d.length} of bob's ${BURSTS.length} bursts`)
  const jitter = j1.emitted > j0.emitted ? ((j1.delay - j0.delay) / (j1.emitted - j0.emitted)) * 1000 : 0
  const heard = median(d)
  console.log(`  ${what}: ${heard} ms (bursts ${d.join(' ')}), ${jitter.toFixed(0)} ms of it in the jitter buffer`)
  return { heard, past: heard - jitter }
}

try {
  const attached = await attachShell(debugPort, () => qox.exitCode())
  shell = attached.browser
  const alice = attached.page
  const voiceButton = (p: Page) => p.locator('button.ch.voice', { hasText: 'Голосовой' })
  const said: string[] = []
  alice.on('console', (m) => { if (m.text().startsWith('[voice]')) said.push(m.text()) })
  await signInSeeded(alice, 'alice')
  await alice.evaluate(RECORD_PEERS)
  await alice.evaluate(AUDIO_RECORD)
  await voiceButton(alice).click()
  await waitFor('alice is in the call', () => store(alice, 'voice', 's.connected && !s.connecting'))

  bobBrowser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, ignoreDefaultArgs: ['--mute-audio'],
    env: { ...process.env, PULSE_SINK: 'bob_ear', PULSE_SOURCE: 'bob_mic' },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--use-fake-ui-for-media-stream', '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'] })
  const bob = await (await bobBrowser.newContext({ permissions: ['microphone'] })).newPage()
  bob.setDefaultTimeout(180_000)
  await bob.goto(web + '/')
  await signInSeeded(bob, 'bob')
  await voiceButton(bob).click()
  await waitFor('bob is in the call', () => store(bob, 'voice', 's.connected && !s.connecting'))
  await waitFor('bob\'s voice plays in alice\'s room context', () => roomClock(alice))
  await shot(alice, 'voice-lag-call')

  console.log('how late alice (qox) hears bob (Chromium):')
  const before = await heardDelay(alice, 'before the spell')
  const calm = await waitFor('a room context that has played a while plays the voices', () => roomClock(alice))
  console.log(`  alice's ${fmtClock(calm)}`)

  // alice's room context rendered far slower than real time for a while: what a machine busy for
  // seconds does to it (an overloaded graph stands in for the starved render thread)
  await alice.evaluate(() => {
    const a = (window as any).__audio
    ;(window as any).__overload = [...a.played].reverse().find((c: AudioContext) => c.state === 'running')
  })
  await alice.evaluate(OVERLOAD_CONTEXT, 4000)
  console.log(`  after the spell, alice's ${fmtClock(await roomClock(alice))}`)
  if (process.env.LAG_PROBE) {
    // what the spell leaves behind when nothing drops it (to see the fault, not part of the check)
    await heardDelay(alice, 'right after the spell')
    console.log(`  alice's ${fmtClock(await roomClock(alice))}`)
  }
  // the client drops what its output queued during the spell: its queue towards the speakers is back
  // to what it was before
  const back = await waitFor('alice\'s voices play through a room output that holds no more than before the spell', async () => {
    const c = await roomClock(alice)
    return c && c.queued < calm.queued + 20 ? c : null
  })
  for (const l of said) console.log(`  qox said: ${l}`)
  console.log(`  then alice's ${fmtClock(back)}`)
  const after = await heardDelay(alice, 'after the spell')
  check(after.past < before.past + SLACK_MS, `past her jitter buffer alice hears bob ${after.past.toFixed(0)} ms late after the spell, ` +
    `${before.past.toFixed(0)} ms before it (at most ${SLACK_MS} ms more; all told ${after.heard} and ${before.heard} ms)`)
  await shot(alice, 'voice-lag-after')
} catch (e) {
  console.log(`qox (exit ${qox.exitCode()})`)
  throw e
} finally {
  await bobBrowser?.close().catch(() => undefined)
  await shell?.close().catch(() => undefined)
  await qox.end()
  await closeServer(files)
  await chat.close()
  await media.close()
}
console.log('desktop-voice-lag: all checks passed')
process.exit(0)
