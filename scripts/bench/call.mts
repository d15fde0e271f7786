// Figures of a call between qox and Chromium, as people meet them: how long after the click a native
// screen share shows its first picture at a viewer, with the marks in between; and how late one member
// hears the other, each way, beside the network round trip and both sides' jitter buffers.
// alice is in qox (her microphone the PulseAudio source alice_mic, her
// speakers the sink alice_ear), bob in Chromium (bob_mic and bob_ear); all four are channels of the one
// sink `hub` (scripts/bench/call.sh), so one recording holds what was said and what was heard on one clock.
// Env: QOX, CHAT_PORT, WEB_PORT, DIST, WORK; SHARES (how many shares to time, default 3).
// Run by scripts/bench/call.sh.
import { spawn, type ChildProcess } from 'node:child_process'
import { createRequire } from 'node:module'
import { readFileSync, writeFileSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import type { Browser, Page } from 'playwright-core'
import { startChatServer } from '../../chat-server/server.ts'
import { mediaFromEnv } from '../../chat-server/voice.ts'
import { startMediaServer } from '../../devserver/media/server.ts'
import { CALL_ENGINE_FLAGS, RECORD_PEERS, attachShell, launchQox, closeServer, env, serveDist, shot, signInSeeded, store, waitFor } from '../../web/tests/e2e/harness.ts'

const here = dirname(fileURLToPath(import.meta.url))
const { chromium } = createRequire(join(here, '../../web/node_modules/x.js'))('playwright-core') as typeof import('playwright-core')
const qoxBin = env('QOX')
const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const work = env('WORK')
const shares = Number(process.env.SHARES ?? 3)
const web = `http://127.0.0.1:${webPort}`
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')
const median = (v: number[]) => { const s = [...v].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN }

// The media server's own lines, with the time they were written.
const mediaLog: { at: number; line: string }[] = []
const apiKey = 'bench-call'
const apiSecret = randomBytes(24).toString('hex')
const media = await startMediaServer({ port: 0, apiKey, apiSecret, log: (line) => mediaLog.push({ at: Date.now(), line }) })
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', seed: true, extraOrigins: [web],
  media: mediaFromEnv({ QOX_MEDIA_URL: `ws://127.0.0.1:${media.port}`, QOX_MEDIA_API_KEY: apiKey, QOX_MEDIA_API_SECRET: apiSecret }) })
const files = await serveDist(dist, webPort)
const debugPort = Number(env('DEBUG_PORT'))
// A picture that changes on the shared monitor, as a screen does.
const painter = spawn('python3', ['-c', `
import tkinter as tk, time
r = tk.Tk(); r.overrideredirect(True); r.geometry('1920x1080+1920+0'); r.configure(bg='#f4f4f0')
l = tk.Label(r, font=('DejaVu Sans Mono', 96), bg='#f4f4f0', fg='#202020'); l.place(relx=0.5, rely=0.5, anchor='center')
t0 = time.time()
def tick():
    l.config(text='%09.2f' % (time.time() - t0)); r.after(100, tick)
tick(); r.lift(); r.mainloop()
`], { stdio: 'ignore' })
const qox = launchQox(qoxBin, debugPort, join(work, 'qox.log'), CALL_ENGINE_FLAGS)
let bobBrowser: Browser | null = null
let shell: Browser | null = null

// ---- the delay of sound ----
// Bursts of a voice-like buzz, 2.6-3 s apart (so no delay below 2.5 s is taken for the next burst's),
// written once as raw 48 kHz mono.
const BURSTS = [0, 2.8, 5.4, 8.4, 11.1, 13.9]
const SEARCH_MS = 2500
function stimulus(file: string): void {
  const rate = 48000
  const pcm = Buffer.alloc((Math.ceil((BURSTS.at(-1)! + 1.5) * rate)) * 2)
  for (const t of BURSTS) {
    const from = Math.round(t * rate)
    for (let i = 0; i < 0.25 * rate; i++) {
      // a 140 Hz buzz, its loudness swelling and fading like a syllable
      const saw = ((i * 140) / rate) % 1 * 2 - 1
      const env = Math.sin((Math.PI * i) / (0.25 * rate))
      pcm.writeInt16LE(Math.round(saw * env * 0.3 * 32767), (from + i) * 2)
    }
  }
  writeFileSync(file, pcm)
}
const AUX = ['--rate=48000', '--channels=4', '--channel-map=aux0,aux1,aux2,aux3', '--format=s16le', '--latency-msec=20']
/** Records the four channels of `hub` while `play` plays; gives them as envelopes of 1 ms steps. */
async function recordWhile(play: () => ChildProcess): Promise<Float64Array[]> {
  const rec = spawn('parec', ['-d', 'hub.monitor', ...AUX, '--raw'])
  const parts: Buffer[] = []
  rec.stdout.on('data', (d: Buffer) => parts.push(d))
  await sleep(300)
  const p = play()
  await new Promise((r) => p.once('exit', r))
  await sleep(2500)
  rec.kill('SIGTERM')
  const raw = Buffer.concat(parts)
  const frames = Math.floor(raw.length / 8)
  const ms = Math.floor(frames / 48)
  const env = [0, 1, 2, 3].map(() => new Float64Array(ms))
  for (let c = 0; c < 4; c++) {
    for (let m = 0; m < ms; m++) {
      let sum = 0
      for (let i = m * 48; i < (m + 1) * 48; i++) { const v = raw.readInt16LE(i * 8 + c * 2); sum += v * v }
      env[c][m] = Math.sqrt(sum / 48)
    }
  }
  // a 5 ms moving average: the envelope, not the waveform, is compared (the codec and the processing
  // on the way keep the first, not the second)
  return env.map((e) => e.map((_, i) => { let s = 0; for (let k = Math.max(0, i - 4); k <= i; k++) s += e[k]; return s / 5 }))
}
/** The delay of each burst from `sent` to `heard`: the lag of best match of the burst's envelope. */
function delays(sent: Float64Array, heard: Float64Array): number[] {
  const peak = sent.reduce((a, b) => Math.max(a, b), 0)
  const out: number[] = []
  let quietSince = 0
  for (let i = 1; i < sent.length; i++) {
    if (sent[i] < peak * 0.1) { quietSince++; continue }
    const onset = quietSince > 300
    quietSince = 0
    if (!onset) continue
    const from = i - 20, len = 320
    if (from < 0 || from + len + SEARCH_MS > heard.length) continue
    const a = sent.subarray(from, from + len)
    const am = a.reduce((x, y) => x + y, 0) / len
    const r = new Float64Array(SEARCH_MS)
    for (let l = 0; l < SEARCH_MS; l++) {
      const b = heard.subarray(from + l, from + l + len)
      const bm = b.reduce((x, y) => x + y, 0) / len
      let num = 0, da = 0, db = 0
      for (let k = 0; k < len; k++) { const x = a[k] - am, y = b[k] - bm; num += x * y; da += x * x; db += y * y }
      r[l] = da && db ? num / Math.sqrt(da * db) : 0
    }
    // the earliest lag that matches nearly as well as the best: the burst itself, not a later echo
    const best = r.reduce((x, y) => Math.max(x, y), -1)
    const lag = r.findIndex((x) => x >= best * 0.9)
    if (best > 0.5) out.push(lag)
  }
  return out
}
/** The page's audio reception: the jitter buffer's mean delay, and the round trip of its transport. */
function audioStats(page: Page) {
  return page.evaluate(async () => {
    let jb: number | null = null, rtt: number | null = null, target: number | null = null, jitter: number | null = null
    for (const pc of (window as any).__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      ;(await pc.getStats()).forEach((s: any) => {
        if (s.type === 'inbound-rtp' && s.kind === 'audio' && s.jitterBufferEmittedCount > 0) {
          jb = Math.max(jb ?? 0, (s.jitterBufferDelay / s.jitterBufferEmittedCount) * 1000)
          if (s.jitterBufferTargetDelay) target = Math.max(target ?? 0, (s.jitterBufferTargetDelay / s.jitterBufferEmittedCount) * 1000)
          // how unevenly the packets arrive: what the jitter buffer has to cover
          if (typeof s.jitter === 'number') jitter = Math.max(jitter ?? 0, s.jitter * 1000)
        }
        if (s.type === 'candidate-pair' && s.nominated && typeof s.currentRoundTripTime === 'number') rtt = s.currentRoundTripTime * 1000
      })
    }
    return { jb, target, rtt, jitter }
  })
}
const fmt = (v: number | null | undefined) => (v === null || v === undefined || !Number.isFinite(v) ? '—' : v.toFixed(0))

// In bob's page: the time each video track arrives, and the first frame that each one decodes and that
// the screen tile shows.
const VIEWER_MARKS = () => {
  const w = window as any
  w.__marks = { tracks: [] as number[], decoded: [] as number[], tile: [] as number[] }
  const Native = window.RTCPeerConnection
  window.RTCPeerConnection = class extends Native {
    constructor(...a: ConstructorParameters<typeof RTCPeerConnection>) {
      super(...a)
      this.addEventListener('track', (e) => {
        if (e.track.kind !== 'video') return
        w.__marks.tracks.push(Date.now())
        const poll = setInterval(async () => {
          let n = 0
          ;(await e.receiver.getStats()).forEach((s: any) => { if (s.type === 'inbound-rtp') n = s.framesDecoded ?? 0 })
          if (n > 0) { w.__marks.decoded.push(Date.now()); clearInterval(poll) }
          if (e.track.readyState === 'ended') clearInterval(poll)
        }, 20)
      })
    }
  } as typeof RTCPeerConnection
  const seen = new WeakSet<HTMLVideoElement>()
  new MutationObserver(() => {
    for (const v of document.querySelectorAll<HTMLVideoElement>('.screens .tile video')) {
      if (seen.has(v)) continue
      seen.add(v)
      const at = Date.now()
      ;(v as any).requestVideoFrameCallback(() => w.__marks.tile.push({ mounted: at, painted: Date.now() }))
    }
  }).observe(document, { subtree: true, childList: true })
}

// In alice's page (qox): when the token answer came, and when the native start answered.
async function aliceMarks(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as any
    if (w.__marks) return
    w.__marks = { token: [] as number[], started: [] as number[] }
    const f = window.fetch
    window.fetch = async (...a: Parameters<typeof fetch>) => {
      const r = await f(...a)
      if (String(a[0]).includes('/voice/token')) w.__marks.token.push(Date.now())
      return r
    }
    const s = (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia._s.get('voice')
    let was = false
    s.$subscribe(() => {
      if (s.sharingScreen && !was) w.__marks.started.push(Date.now())
      was = s.sharingScreen
    })
  })
}

try {
  const attached = await attachShell(debugPort, () => qox.exitCode())
  shell = attached.browser
  const alice = attached.page
  await signInSeeded(alice, 'alice')
  // the voice module makes its peer connections on the first join: record them from here on
  await alice.evaluate(RECORD_PEERS)
  const voiceButton = (p: Page) => p.locator('button.ch.voice', { hasText: 'Голосовой' })
  await voiceButton(alice).click()
  await waitFor('alice is connected to the voice channel', () => store(alice, 'voice', 's.connected && !s.connecting'), 20000)

  // bob's sound goes through this machine's PulseAudio like alice's: no fake devices, sound not muted
  bobBrowser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, ignoreDefaultArgs: ['--mute-audio'],
    env: { ...process.env, PULSE_SINK: 'bob_ear', PULSE_SOURCE: 'bob_mic' },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--use-fake-ui-for-media-stream', '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required'] })
  const ctx = await bobBrowser.newContext({ viewport: { width: 1280, height: 800 }, permissions: ['microphone'] })
  await ctx.addInitScript(RECORD_PEERS)
  await ctx.addInitScript(VIEWER_MARKS)
  const bob = await ctx.newPage()
  await bob.goto(web + '/')
  await signInSeeded(bob, 'bob', 15000)
  await voiceButton(bob).click()
  await waitFor('bob is connected to the voice channel', () => store(bob, 'voice', 's.connected && !s.connecting'), 20000)
  await aliceMarks(alice)

  // ---- the delay of sound, each way ----
  const stim = join(work, 'bursts.raw')
  stimulus(stim)
  // the bursts go into one mouth channel of the hub
  const say = (mouth: 0 | 2) => () => spawn('bash', ['-c', `sox -q -t raw -r 48000 -c 1 -b 16 -e signed-integer ${stim} -t raw - remix ${mouth ? '0 0 1 0' : '1 0 0 0'} | ` +
    `pacat -d hub ${AUX.join(' ')}`])
  console.log(`voice delay (mouth to ear: a burst played into one member's microphone, found in the other's speakers; load ${load()}):`)
  const toBob = await recordWhile(say(0))
  const aliceToBob = delays(toBob[0], toBob[1])
  const toAlice = await recordWhile(say(2))
  const bobToAlice = delays(toAlice[2], toAlice[3])
  const [sa, sb] = [await audioStats(alice), await audioStats(bob)]
  console.log(`  qox → Chromium: ${fmt(median(aliceToBob))} ms (median of ${aliceToBob.length} bursts: ${aliceToBob.join(' ')}); Chromium's jitter buffer ${fmt(sb.jb)} ms for an arrival jitter of ${fmt(sb.jitter)} ms`)
  console.log(`  Chromium → qox: ${fmt(median(bobToAlice))} ms (median of ${bobToAlice.length} bursts: ${bobToAlice.join(' ')}); qox's jitter buffer ${fmt(sa.jb)} ms for an arrival jitter of ${fmt(sa.jitter)} ms`)
  console.log(`  network round trip ${fmt(sb.rtt)} ms (Chromium's transport) / ${fmt(sa.rtt)} ms (qox's); goal ≤ 150 ms each way on loopback (load ${load()})`)

  // ---- click to first picture ----
  console.log(`click to first picture (native share 1920×1080 VP8 from qox, watched in Chromium; load ${load()}):`)
  const totals: number[] = []
  for (let i = 0; i < shares; i++) {
    const before = { bob: await bob.evaluate(() => ({ tracks: (window as any).__marks.tracks.length, tile: (window as any).__marks.tile.length })),
      log: mediaLog.length }
    await alice.click('button.vb.screen[title="Показать экран"]')
    const picker = alice.locator('[role=dialog][aria-label="Что показывать"]')
    await picker.waitFor({ timeout: 10000 })
    const choice = picker.locator('button.monitor').filter({ hasText: 'Монитор 2' })
    await choice.waitFor({ timeout: 5000 })
    const click = Date.now()
    await choice.click()
    const painted = await waitFor('bob sees the share', () => bob.evaluate((n) => (window as any).__marks.tile[n] ?? null, before.bob.tile), 60000) as
      { mounted: number; painted: number }
    const a = await alice.evaluate(() => (window as any).__marks)
    const b = await bob.evaluate(() => (window as any).__marks)
    const at = (line: RegExp) => mediaLog.slice(before.log).find((l) => line.test(l.line))?.at
    const marks: [string, number | undefined][] = [
      ['token', a.token.at(-1)],
      ['media join', at(/^join .*-screen$/)],
      ['first media', at(/^media from .*-screen: screen /)],
      ['screen_start answered', a.started.at(-1)],
      ['track at viewer', b.tracks[before.bob.tracks]],
      ['first decoded', b.decoded[before.bob.tracks]],
      ['tile', painted.mounted],
      ['pause', at(/^pause screen/)],
      ['resume', at(/^resume screen/)],
      ['first picture', painted.painted],
    ]
    if (i === 0) await shot(bob, 'first-picture-viewer')
    const total = painted.painted - click
    totals.push(total)
    console.log(`  share ${i + 1}: ${total} ms  (` + marks.filter(([, t]) => t !== undefined && t >= click)
      .sort((x, y) => x[1]! - y[1]!).map(([n, t]) => `${n} +${t! - click}`).join(', ') + `; load ${load()})`)
    await alice.click('button.vb.screen[title="Прекратить показ экрана"]')
    await waitFor('the share ends', async () => !(await store(alice, 'voice', 's.sharingScreen')), 15000)
    await waitFor('bob\'s tile goes', async () => (await bob.locator('.screens .tile').count()) === 0, 15000)
    await sleep(500)
  }
  console.log(`  click to first picture: median ${median(totals)} ms of ${totals.length} (goal under 1500 ms at low load)`)
} catch (e) {
  console.log(`qox (exit ${qox.exitCode()}) log, last lines:\n` + readFileSync(join(work, 'qox.log'), 'utf8').split('\n').filter((l) => !/Content Security|bus\.cc/.test(l)).slice(-25).join('\n'))
  throw e
} finally {
  painter.kill()
  await bobBrowser?.close().catch(() => undefined)
  await shell?.close().catch(() => undefined)
  await qox.end()
  await closeServer(files)
  await chat.close()
  await media.stop()
}
process.exit(0)
