// Voice measured as the people in a call hear it. alice talks and listens in qox: her microphone is a
// PulseAudio source fed by sox, her speakers a null sink whose monitor is recorded and measured with
// sox. bob (440 Hz) and carol (660 Hz) are in headless Chromium. What bob receives from alice is
// measured on his received tracks; what alice hears, on her speakers.
// Env: QOX, CHAT_PORT (the built-in chat origin's port), WEB_PORT, DIST, WORK (a private folder
// holding bob.wav and carol.wav). Run by scripts/e2e/desktop-voice-sound.sh (X, window manager,
// PulseAudio with the sinks alice_ear and alice_line and the source alice_mic).
import { execFileSync, spawn, spawnSync, type ChildProcess } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type Browser, type Page } from 'playwright-core'
import { seedPassword } from '../../../chat-server/seed.ts'
import { freeUdpPort, startMediaServer } from '../../../media-server/start.mts'
import { clickJoin, CALL_ENGINE_FLAGS, RECORD_PEERS, attachShell, launchQox, chatCalls, check, closeServer, env, freePort, launch, serveDist, shot, store, until, HANG_MS, RECORD_CAPTURES } from './harness.ts'

const qoxBin = env('QOX')
const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const work = env('WORK')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`
const devserver = join(dirname(fileURLToPath(import.meta.url)), '../../../devserver')
const started = Date.now()

/** Waits for `get` to give a value; throws with `what` when it has not come within HANG_MS (a hang). */
async function waitFor<T>(what: string, get: () => Promise<T | null | undefined | false> | T | null | undefined | false, ms = HANG_MS): Promise<T> {
  // a busy machine is only slower: a shorter limit would fail a slow but working step
  const v = await until(async () => await get(), (x) => !!x, Math.max(ms, HANG_MS))
  if (!v) throw new Error(`failed: ${what} (timed out)`)
  return v as T
}

// ---- servers as their own processes: SIGKILL ends them as a crash would ----
const log: string[] = []
function server(name: string, args: string[], extraEnv: Record<string, string>, ready: string): Promise<ChildProcess> {
  // one node process (the tsx wrapper would leave its child running when killed)
  const p = spawn(process.execPath, ['--import', 'tsx', ...args], {
    cwd: devserver, env: { ...process.env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'],
  })
  return new Promise((resolve, reject) => {
    // a start that is only slow on a busy machine is waited for: the limit ends a hang
    const t = setTimeout(() => reject(new Error(`${name} server did not start`)), HANG_MS)
    const take = (d: Buffer) => {
      const lines = d.toString().split('\n').filter(Boolean)
      log.push(...lines.map((l) => `${name}: ${l}`))
      if (lines.some((l) => l.includes(ready))) {
        clearTimeout(t)
        resolve(p)
      }
    }
    p.stdout!.on('data', take)
    p.stderr!.on('data', take)
    p.once('exit', (code) => reject(new Error(`${name} server exited (${code})`)))
  })
}
async function kill(p: ChildProcess): Promise<void> {
  if (p.exitCode !== null || p.signalCode !== null) return
  const gone = new Promise((r) => p.once('exit', r))
  p.kill('SIGKILL')
  await gone
}
const apiKey = 'e2e-voice-sound'
const apiSecret = randomBytes(24).toString('hex')
const mediaPort = await freePort()
const mediaUdpPort = await freeUdpPort()
// livekit-server, restarted on the same ports
const startMedia = () => startMediaServer({ apiKey, apiSecret, port: mediaPort, udpPort: mediaUdpPort, log: (l) => log.push(`media: ${l.slice(0, 300)}`) })
const startChat = () => server('chat', ['../chat-server/main.ts', '--port', String(chatPort), '--seed', '--origin', web], {
  QOX_MEDIA_URL: `ws://127.0.0.1:${mediaPort}`, QOX_MEDIA_API_KEY: apiKey, QOX_MEDIA_API_SECRET: apiSecret,
}, 'listening')

// ---- sound in and out of PulseAudio ----
let feeder: ChildProcess | null = null
/** What alice's microphone hears from now on: sox `synth` arguments and effects. */
function say(synth: string): void {
  hush()
  feeder = spawn('bash', ['-c',
    `sox -q -n -r 48000 -c 1 -b 16 -e signed-integer -t raw - synth 900 ${synth} | ` +
    'pacat -d alice_line --rate=48000 --channels=1 --format=s16le --latency-msec=20'], { detached: true, stdio: 'ignore' })
}
function hush(): void {
  if (feeder?.pid) try { process.kill(-feeder.pid, 'SIGKILL') } catch {}
  feeder = null
}

// One recorder of alice's speakers for the whole run: a recorder started per reading got its first
// data only after a second or more on a starved machine, so a reading of a set time held little or
// nothing of what played (read as silence).
let earRec: ChildProcess | null = null
function earRecorder(): ChildProcess {
  if (earRec && earRec.exitCode === null && earRec.signalCode === null) return earRec
  earRec = spawn('parec', ['-d', 'alice_ear.monitor', '--rate=48000', '--channels=1', '--format=s16le', '--latency-msec=20', '--raw'],
    { stdio: ['ignore', 'pipe', 'ignore'] })
  // read all the time, so that a reading starts with what plays now, not with what waited in the pipe
  earRec.stdout!.on('data', () => {})
  return earRec
}
/** The next `ms` of what alice's speakers play (16-bit mono at 48 kHz), counted in samples, not in wall time. */
function earTake(ms: number): Promise<Buffer> {
  const rec = earRecorder()
  // the first part may still be what the monitor held before the call
  const skip = 0.3 * 96000
  const want = Math.round(ms * 96)
  return new Promise((resolve, reject) => {
    const parts: Buffer[] = []
    let seen = 0
    const take = (d: Buffer) => {
      const from = Math.max(0, Math.min(d.length, skip - seen))
      seen += d.length
      if (from < d.length) parts.push(d.subarray(from))
      if (seen - skip >= want) done(null)
    }
    const done = (err: Error | null) => {
      clearTimeout(t)
      rec.stdout!.off('data', take)
      rec.off('exit', gone)
      if (err) reject(err)
      else resolve(Buffer.concat(parts).subarray(0, want))
    }
    const gone = () => done(new Error('the recorder of alice\'s speakers ended'))
    const t = setTimeout(() => done(new Error(`no ${ms} ms of alice's speakers within ${HANG_MS} ms (a hang)`)), HANG_MS)
    rec.stdout!.on('data', take)
    rec.once('exit', gone)
  })
}

/**
 * The level in dB (RMS, full scale 0) of what alice's speakers play over `ms`, in a band of
 * frequencies or over all of them, measured with sox on the sink's monitor.
 */
async function earDb(ms = 1500, band?: [number, number]): Promise<number> {
  return (await earBands(ms, [band]))[0]
}
/** The same, for several bands of one recording. */
async function earBands(ms: number, bands: ([number, number] | undefined)[]): Promise<number[]> {
  const file = join(work, 'ear.raw')
  const sound = withoutDropouts(await earTake(ms))
  // nothing but dropouts or exact zeros: silence
  if (sound.length === 0) return bands.map(() => -150)
  // too little sound left for sox's band filters: over all frequencies it is measured here (a silence
  // check must not pass on a few loud fragments), a band reads as nothing heard yet
  if (sound.length < 48000) return bands.map((b) => (b ? -150 : rmsDb(sound)))
  writeFileSync(file, sound)
  return bands.map((b) => soxRms(file, b))
}
function rmsDb(raw: Buffer): number {
  let sum = 0
  const n = raw.length >> 1
  for (let i = 0; i < n; i++) sum += (raw.readInt16LE(i * 2) / 32768) ** 2
  return sum ? 10 * Math.log10(sum / n) : -150
}
/**
 * The recording without the runs of exact zeros that a busy machine leaves when qox's output stream
 * runs dry (whole buffers of 11.6 ms): they would lower every level at once by a varying amount.
 */
function withoutDropouts(raw: Buffer): Buffer {
  const n = raw.length >> 1
  const keep: Buffer[] = []
  let from = 0
  let zeros = 0
  for (let i = 0; i <= n; i++) {
    if (i < n && raw.readInt16LE(i * 2) === 0) {
      zeros++
      continue
    }
    // a run of 2 ms or more is a dropout; a tone never stays at zero that long
    if (zeros >= 96) {
      keep.push(raw.subarray(from * 2, (i - zeros) * 2))
      from = i
    }
    zeros = 0
  }
  keep.push(raw.subarray(from * 2, n * 2))
  return Buffer.concat(keep)
}
function soxRms(file: string, band?: [number, number]): number {
  // a band-pass with 40 Hz edges: sox's default edge (5 % of the whole band, 1.2 kHz) lets the other
  // tone through and passes this one at about -14 dB, so a change of one voice showed in both bands
  const effects = band ? ['sinc', '-t', '40', `${band[0]}-${band[1]}`] : []
  // the first part may hold what the monitor had buffered; sox prints its figures on standard error
  const r = spawnSync('sox', ['-t', 'raw', '-r', '48000', '-e', 'signed-integer', '-b', '16', '-c', '1', file, '-n', 'trim', '0.2', ...effects, 'stats'], { encoding: 'utf8' })
  const m = r.stderr.match(/RMS lev dB\s+(-?[\d.]+|-inf)/)
  if (!m) throw new Error(`sox stats: ${r.stderr}`)
  return m[1] === '-inf' ? -150 : Number(m[1])
}

/**
 * The level (RMS dB) and loudest frequency of the loudest audio track the page receives over `ms`;
 * with `captured`, of the microphone tracks it captured (RECORD_CAPTURES).
 */
async function heard(page: Page, ms = 800, captured = false): Promise<{ db: number; hz: number }> {
  return page.evaluate(async ([ms, captured]) => {
    const tracks = (captured ? ((window as any).__captures as MediaStreamTrack[]) : ((window as any).__peers as RTCPeerConnection[])
      .filter((pc) => pc.connectionState !== 'closed')
      .flatMap((pc) => pc.getReceivers().map((r) => r.track)))
      .filter((t) => t.kind === 'audio' && t.readyState === 'live')
    const w = window as any
    w.__meterCtx ??= new AudioContext({ sampleRate: 48000 })
    const ctx: AudioContext = w.__meterCtx
    await ctx.resume()
    const taps = tracks.map((t) => {
      const an = ctx.createAnalyser()
      an.fftSize = 4096
      const src = ctx.createMediaStreamSource(new MediaStream([t]))
      src.connect(an)
      return { an, src, sum: 0, n: 0, freq: new Float32Array(an.frequencyBinCount) }
    })
    const time = new Float32Array(4096)
    const end = performance.now() + ms
    while (performance.now() < end) {
      await new Promise((r) => setTimeout(r, 40))
      for (const t of taps) {
        t.an.getFloatTimeDomainData(time)
        for (let i = 0; i < time.length; i += 4) t.sum += time[i] * time[i]
        t.n += time.length / 4
      }
    }
    let best = { db: -150, hz: 0 }
    for (const t of taps) {
      t.an.getFloatFrequencyData(t.freq)
      const db = t.n ? 10 * Math.log10(t.sum / t.n || 1e-15) : -150
      let peak = 1
      for (let i = 1; i < t.freq.length; i++) if (t.freq[i] > t.freq[peak]) peak = i
      if (db > best.db) best = { db, hz: (peak * 48000) / 4096 }
      t.src.disconnect()
    }
    return best
  }, [ms, captured] as const)
}

/** Recording streams PulseAudio has open on alice's microphone. */
function micStreams(): number {
  const sources = execFileSync('pactl', ['list', 'short', 'sources'], { encoding: 'utf8' })
  const id = sources.split('\n').find((l) => l.split('\t')[1] === 'alice_mic')?.split('\t')[0]
  const outs = execFileSync('pactl', ['list', 'short', 'source-outputs'], { encoding: 'utf8' })
  return outs.split('\n').filter((l) => l.split('\t')[1] === id).length
}

const fmt = (db: number) => db.toFixed(1)
const SILENT = -70
// bob's and carol's tones on alice's speakers, after their browsers' own noise suppression
const HEARD = -60
const BOB_BAND: [number, number] = [400, 480]
const CAROL_BAND: [number, number] = [620, 700]
// a buzz at a voice's pitch, shaped by two formants, opening and closing at a syllable rate: about
// -32 dB RMS, between the two gate thresholds used below
const SPEECH = 'sawtooth 140 sine amod 3.5 vol 0.05 highpass 100 equalizer 600 1q 10 equalizer 1300 1q 8 lowpass 3400'
const NOISE = 'whitenoise vol 0.05'
// -30 dBFS peak, about -33 dB RMS
const TONE = 'sine 440 vol 0.0316'

let chat = await startChat()
let media = await startMedia()
const files = await serveDist(dist, webPort)
const debugPort = await freePort()
const qox = launchQox(qoxBin, debugPort, join(work, 'qox.log'), CALL_ENGINE_FLAGS)
const browsers: Browser[] = []
const aliceLines: string[] = []
let shell: Browser | null = null

// the browsers have no PulseAudio: their microphones are the tone files, their speakers nothing
const browserEnv = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'PULSE_SERVER')) as Record<string, string>
async function browserUser(name: 'bob' | 'carol'): Promise<Page> {
  const b = await launch([
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${join(work, name + '.wav')}`,
    '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
  ], browserEnv)
  browsers.push(b)
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript(RECORD_PEERS)
  // noise suppression on: the browser's own gain control, which drifts, is then off
  await ctx.addInitScript(() => localStorage.setItem('qox_noise_suppression', '1'))
  const page = await ctx.newPage()
  await page.goto(web + '/')
  await signIn(page, name)
  return page
}
async function signIn(page: Page, login: string): Promise<void> {
  await page.getByText('С возвращением').waitFor({ timeout: HANG_MS })
  await page.fill('input[name=login]', login)
  await page.fill('input[name=password]', seedPassword())
  await page.click('button[type=submit]')
  await page.locator('button.tile.srv[title="Qox"]').click({ timeout: HANG_MS })
}
const channelButton = (p: Page, name: string) => p.locator('button.ch.voice', { hasText: name })
async function joinVoice(p: Page, name = 'Голосовой'): Promise<void> {
  await clickJoin(p, channelButton(p, name), `joined «${name}»`)
}

try {
  // ---- alice in the shell ----
  const attached = await attachShell(debugPort, () => qox.exitCode())
  shell = attached.browser
  const alice: Page = attached.page
  const aliceConsole = aliceLines
  alice.on('console', (m) => aliceConsole.push(m.text()))
  // alice's chain: no noise suppression (it is made to take steady tones out), no gate, manual boost
  // at 0 dB to start with
  await alice.evaluate(() => {
    localStorage.setItem('qox_noise_suppression', '0')
    localStorage.setItem('qox_mic_gate', '0')
    localStorage.setItem('qox_mic_boost_auto', '0')
    localStorage.setItem('qox_mic_boost_db', '0')
  })
  await alice.reload()
  await signIn(alice, 'alice')
  // the page is loaded: the capture record goes in before the call opens the microphone
  await alice.evaluate(RECORD_CAPTURES)
  const aliceId = (await store(alice, 'auth', 's.user.id')) as string
  const serverId = (await store(alice, 'servers', 's.activeServerId')) as string
  const token = (await store(alice, 'auth', 's.token')) as string
  // a second voice channel to switch to
  await chatCalls(api).rest('POST', `/servers/${serverId}/channels`, { name: 'Второй', type: 'VOICE' }, token)
  say(TONE)
  await joinVoice(alice)
  check(await store(alice, 'voice', 's.error') === null, 'alice joins «Голосовой» in qox')

  const bob = await browserUser('bob')
  const bobId = (await store(bob, 'auth', 's.user.id')) as string
  await joinVoice(bob)
  await bob.locator(`.vmember[data-user="${aliceId}"]`).waitFor({ timeout: HANG_MS })
  // ---- a level is read once readings agree ----
  // One reading is 1.5 s of bob's received track; on a busy machine single readings wander (late
  // packets, concealment), so a level is the median of three readings in a row that lie within 1 dB,
  // and a change is read only once such a level shows it (`ok`): a reading caught mid-change or in a
  // stall does not count as the new level.
  const AGREE_DB = 1
  /** Readings until three in a row agree within AGREE_DB on each figure of `agree`, all of them `usable`,
   * and `ok` takes their medians. */
  const agreed = async <R extends Record<string, number>>(what: string, read: () => Promise<R>, agree: (keyof R)[],
    ok: (m: R) => boolean = () => true, usable: (r: R) => boolean = () => true): Promise<R> => {
    const last: R[] = []
    // every reading, printed when the level never settles: whether they wandered or never moved
    const seen: string[] = []
    const median = (k: keyof R) => last.map((r) => r[k]).sort((x, y) => x - y)[1]
    return waitFor(what, async () => {
      const r = await read()
      seen.push(agree.map((k) => fmt(r[k])).join('/'))
      last.push(r)
      if (last.length > 3) last.shift()
      if (last.length < 3 || !last.every(usable)) return null
      if (agree.some((k) => Math.max(...last.map((r) => r[k])) - Math.min(...last.map((r) => r[k])) >= AGREE_DB)) return null
      const m = Object.fromEntries(Object.keys(r).map((k) => [k, median(k)])) as unknown as R
      return ok(m) ? m : null
    }).catch((e) => { console.log(`  readings (${what}): ${seen.slice(-40).join(' ')}`); throw e })
  }
  const settled = (what: string, ok?: (h: { db: number; hz: number }) => boolean, read = () => heard(bob, 1500)) => agreed(what, read, ['db'], ok)
  const base = await settled('bob hears alice\'s tone at a steady level', (h) => h.db > -60 && Math.abs(h.hz - 440) < 30)
  console.log(`  alice's microphone source volume: ${execFileSync('pactl', ['get-source-volume', 'alice_mic'], { encoding: 'utf8' }).replace(/\s+/g, ' ')}`)
  console.log(`  bob receives alice at ${fmt(base.db)} dB (${base.hz.toFixed(0)} Hz), boost 0 dB, gate off, no noise suppression`)

  // ---- the boost raises what bob receives by the amount set ----
  // each step against a level read just before it: the browser's own processing drifts slowly
  // the browser's own gain control (on while noise suppression is off) moves the level a little
  // between readings: the median of three alternations
  // A change reaches bob after the whole pipeline's delay (longer on a loaded machine): the new level
  // counts once agreeing readings have moved by half the step the right way.
  // The boost comes after the capture's own gain control, which moves the level by itself (by tens of
  // dB over minutes on a starved machine): what bob receives is read against what alice's microphone
  // track carries at the same time, so only the boost between them counts.
  const overCapture = async () => {
    const [b, a] = await Promise.all([heard(bob, 1500), heard(alice, 1500, true)])
    return { db: b.db - a.db, hz: b.hz }
  }
  const level = async (what: string, ok?: (db: number) => boolean) => (await settled(what, ok && ((h) => ok(h.db)), overCapture)).db
  let flat = base.db
  let on = base.db
  let boosted = 0
  for (const boost of [6, 12]) {
    const steps: { off: number; on: number }[] = []
    for (let i = 0; i < 3; i++) {
      await store(alice, 'voice', 's.setBoostDb(0)')
      const from = on
      const off = await level(boosted ? `bob's level falls and settles when the boost of ${boosted} dB goes` : 'bob\'s level settles without the boost',
        boosted ? (db) => db < from - boosted / 2 : undefined)
      await store(alice, 'voice', `s.setBoostDb(${boost})`)
      on = await level(`bob's level rises and settles with the boost at ${boost} dB`, (db) => db > off + boost / 2)
      boosted = boost
      steps.push({ off, on })
    }
    const gains = steps.map((x) => x.on - x.off).sort((x, y) => x - y)
    const gain = gains[1]
    check(Math.abs(gain - boost) < 1.5, `boost ${boost} dB: bob receives ${gain >= 0 ? '+' : ''}${fmt(gain)} dB over alice's capture (median; ${steps.map((x) => `${fmt(x.off)} → ${fmt(x.on)}`).join(', ')})`)
  }
  await store(alice, 'voice', 's.setBoostDb(0)')
  await level('bob\'s level falls and settles when the boost goes', (db) => db < on - boosted / 2)
  flat = (await settled('bob\'s level settles without the boost')).db

  // ---- the gate cuts an input under its threshold and lets one over it through ----
  await store(alice, 'voice', 's.setGateThreshold(-20)')
  await store(alice, 'voice', 's.toggleGate()')
  const gated = await waitFor('the gate shuts alice\'s quiet tone out', async () => {
    const h = await heard(bob)
    return h.db < SILENT ? h : null
  }, 10000).catch(async (e) => { console.log('heard:', JSON.stringify(await heard(bob))); throw e })
  check(true, `gate at -20 dB, input about -33 dB RMS: bob receives ${fmt(gated.db)} dB`)
  await store(alice, 'voice', 's.setGateThreshold(-50)')
  const open = await waitFor('a gate under the input lets it through', async () => {
    const h = await heard(bob)
    return Math.abs(h.db - flat) < 3 ? h : null
  }, 15000)
  check(true, `gate at -50 dB: bob receives ${fmt(open.db)} dB (without the gate ${fmt(flat)} dB)`)
  await store(alice, 'voice', 's.toggleGate()')
  await shot(alice, 'sound-alice-in-call')

  console.log(`  alice's microphone source volume: ${execFileSync('pactl', ['get-source-volume', 'alice_mic'], { encoding: 'utf8' }).replace(/\s+/g, ' ')}`)

  // ---- noise suppression keeps speech-like sound and takes out steady noise ----
  const levels: Record<string, number> = {}
  const chainLines = () => aliceConsole.filter((l) => l.includes('[voice] обработка микрофона')).length
  for (const ns of [false, true]) {
    if ((await store(alice, 'voice', 's.noiseSuppression')) !== ns) {
      const before = chainLines()
      await store(alice, 'voice', 's.toggleNoiseSuppression()')
      await waitFor('the new chain is in place', () => chainLines() > before, 15000)
    }
    for (const [name, sound] of [['speech', SPEECH], ['noise', NOISE]] as const) {
      say(sound)
      // three readings in a row that agree (a reading of the sound before still on its way does not),
      // or, for the noise, all too quiet for a dB figure to be steady; the checks below are coarse, and
      // suppressed noise wanders more than a tone. Speech is waited for until it comes through: the new
      // chain sent silence for seconds after its switch on two busy cores, and that is no level of it.
      const last: number[] = []
      levels[`${name} ${ns ? 'on' : 'off'}`] = await waitFor(`bob's level settles (${name}, noise suppression ${ns ? 'on' : 'off'})`, async () => {
        last.push((await heard(bob, 2000)).db)
        if (last.length > 3) last.shift()
        if (last.length < 3) return null
        if (last.every((x) => x < SILENT)) return name === 'noise' ? Math.max(...last) : null
        return Math.max(...last) - Math.min(...last) < 2 * AGREE_DB ? [...last].sort((x, y) => x - y)[1] : null
      })
    }
  }
  // what went in, measured with sox on the same sounds
  const input = (sound: string) => {
    const file = join(work, 'in.raw')
    execFileSync('bash', ['-c', `sox -q -n -r 48000 -c 1 -b 16 -e signed-integer -t raw ${file} synth 5 ${sound}`])
    return soxRms(file)
  }
  const speechIn = input(SPEECH)
  const noiseIn = input(NOISE)
  console.log(`  input: speech ${fmt(speechIn)} dB, noise ${fmt(noiseIn)} dB`)
  console.log(`  noise suppression off (the browser's own processing): speech ${fmt(levels['speech off'])} dB, noise ${fmt(levels['noise off'])} dB`)
  check(Math.abs(levels['speech on'] - speechIn) < 6, `noise suppression on keeps the speech-like sound: bob receives ${fmt(levels['speech on'])} dB of ${fmt(speechIn)} dB`)
  // RNNoise alone leaves steady white noise within a few dB in most runs: the boost after it cuts it
  check(levels['noise on'] < noiseIn - 20, `noise suppression on cuts steady white noise: bob receives ${fmt(levels['noise on'])} dB of ${fmt(noiseIn)} dB`)
  {
    const before = chainLines()
    await store(alice, 'voice', 's.toggleNoiseSuppression()')
    await waitFor('the chain without noise suppression is in place', () => chainLines() > before, 15000)
  }
  say(TONE)
  await waitFor('bob hears the tone again', async () => (await heard(bob)).db > base.db - 6, 20000)

  // ---- mute: nothing of alice reaches bob while her microphone is off ----
  await alice.click('.voice-bar button.vb.mic')
  const muted = await waitFor('muting silences alice at bob', async () => { const h = await heard(bob); return h.db < SILENT ? h : null }, 10000)
  check(await store(alice, 'voice', 's.micEnabled') === false, `alice mutes: bob receives ${fmt(muted.db)} dB`)
  await alice.click('.voice-bar button.vb.mic')
  const unmuted = await waitFor('unmuting brings alice back', async () => { const h = await heard(bob); return h.db > base.db - 6 ? h : null }, 10000)
  check(true, `alice unmutes: bob receives ${fmt(unmuted.db)} dB`)

  // ---- push-to-talk by the shell's global shortcut ----
  await alice.click('.channel-list .voice-bar button[title="Настройки голоса и экрана"]')
  const dialog = alice.getByRole('dialog', { name: 'Настройки голоса и экрана' })
  await dialog.waitFor({ timeout: HANG_MS })
  await dialog.locator('input[aria-label="Push-to-talk"]').check()
  await dialog.locator('.key-btn').nth(2).click()
  await dialog.locator('.recording-note').waitFor({ timeout: HANG_MS })
  execFileSync('xdotool', ['key', 'F8'])
  await waitFor('F8 is recorded for push-to-talk', async () => (await dialog.locator('.key-btn').nth(2).innerText()).includes('F8'), 10000)
  await alice.keyboard.press('Escape')
  await dialog.waitFor({ state: 'detached', timeout: HANG_MS })
  await waitFor('push-to-talk mode silences alice', async () => (await heard(bob)).db < SILENT, 10000)
  for (let round = 1; round <= 2; round++) {
    execFileSync('xdotool', ['keydown', 'F8'])
    const held = await waitFor('sound flows while F8 is held', async () => { const h = await heard(bob); return h.db > base.db - 6 ? h : null }, 10000)
    execFileSync('xdotool', ['keyup', 'F8'])
    const let_go = await waitFor('and stops when it is let go', async () => { const h = await heard(bob); return h.db < SILENT ? h : null }, 10000)
    check(true, `push-to-talk round ${round}: held ${fmt(held.db)} dB, released ${fmt(let_go.db)} dB at bob`)
  }
  // push-to-talk off again: the microphone is opened by the button
  await alice.click('.channel-list .voice-bar button[title="Настройки голоса и экрана"]')
  await dialog.waitFor({ timeout: HANG_MS })
  await dialog.locator('input[aria-label="Push-to-talk"]').uncheck()
  await alice.keyboard.press('Escape')
  await dialog.waitFor({ state: 'detached', timeout: HANG_MS })
  if ((await store(alice, 'voice', 's.micEnabled')) !== true) await alice.click('.voice-bar button.vb.mic')

  // ---- alice listens: bob and carol, per-user volume, deafen (measured on her speakers with sox) ----
  const carol = await browserUser('carol')
  const carolId = (await store(carol, 'auth', 's.user.id')) as string
  await joinVoice(carol)
  await alice.locator(`.vmember[data-user="${carolId}"]`).waitFor({ timeout: HANG_MS })
  const ear = async () => {
    const [b, c] = await earBands(1500, [BOB_BAND, CAROL_BAND])
    return { b, c }
  }
  const hearsBoth = await waitFor('alice\'s speakers play bob and carol', async () => { const e = await ear(); return e.b > HEARD && e.c > HEARD ? e : null }, 20000)
    .catch(async (err) => {
      console.log('ear:', JSON.stringify(await ear()), 'all:', await earDb(1500))
      console.log(execFileSync('pactl', ['list', 'short', 'sink-inputs'], { encoding: 'utf8' }))
      console.log(execFileSync('pactl', ['list', 'short', 'sinks'], { encoding: 'utf8' }))
      throw err
    })
  console.log(`  alice's speakers: bob ${fmt(hearsBoth.b)} dB, carol ${fmt(hearsBoth.c)} dB`)
  await shot(alice, 'sound-three-in-call')
  // the band meter first, on a mix of known levels: each band reads its own tone and nothing of the other
  {
    const file = join(work, 'known.raw')
    const known = Buffer.alloc(48000 * 3)
    for (let i = 0; i < 72000; i++) {
      const v = 0.05 * Math.sin((2 * Math.PI * 440 * i) / 48000) + 0.1 * Math.sin((2 * Math.PI * 660 * i) / 48000)
      known.writeInt16LE(Math.round(v * 32767), i * 2)
    }
    writeFileSync(file, known)
    const [kb, kc] = [soxRms(file, BOB_BAND), soxRms(file, CAROL_BAND)]
    const [wb, wc] = [20 * Math.log10(0.05 / Math.SQRT2), 20 * Math.log10(0.1 / Math.SQRT2)]
    check(Math.abs(kb - wb) < 0.3 && Math.abs(kc - wc) < 0.3, `the band meter on a known mix: bob's band ${fmt(kb)} dB (${fmt(wb)}), carol's ${fmt(kc)} dB (${fmt(wc)})`)
  }
  // A reading once three in a row of both voices agree (their medians): the gain moves over about half
  // a second after a change, and on a starved machine one voice can drop out for a few seconds while
  // the other plays on (a recording that is nearly all dropouts reads as silence and does not count).
  // `ok` says which settled mix counts.
  const settledEar = (what: string, ok?: (e: { b: number; c: number }) => boolean) =>
    agreed(what, ear, ['b', 'c'], ok, (e) => e.b > HEARD && e.c > HEARD)
  // the volume is a factor on the voice: 50 % is -6 dB, 200 % +6 dB; the other member stays where he was
  let was = 100
  for (const percent of [50, 200, 100]) {
    const before = await settledEar(`alice hears bob steadily at ${was} %`)
    await alice.locator(`.vmember[data-user="${bobId}"]`).click({ button: 'right' })
    const menu = alice.locator('.volume-menu')
    await menu.waitFor({ timeout: HANG_MS })
    await menu.locator('.vm-slider').fill(String(percent))
    if (percent === 50) await shot(alice, 'sound-volume-menu')
    await alice.keyboard.press('Escape')
    const want = 20 * Math.log10(percent / was)
    // carol as she was is the mix whole again (a reading in a dropout of hers says nothing of bob's volume);
    // a volume that moved her too never gets there and fails here
    const e = await settledEar(`alice hears bob steadily at ${percent} % and carol as before`, (x) => Math.abs(x.c - before.c) < 1)
    const [db, dc] = [e.b - before.b, e.c - before.c]
    check(Math.abs(db - want) < 1.5 && Math.abs(dc) < 1, `bob's volume ${was} → ${percent} %: bob ${fmt(before.b)} → ${fmt(e.b)} dB (${db >= 0 ? '+' : ''}${fmt(db)} dB, want ${want >= 0 ? '+' : ''}${fmt(want)}), carol ${fmt(before.c)} → ${fmt(e.c)} dB`)
    was = percent
  }
  await alice.click('.voice-bar button.vb.sound')
  const deaf = await waitFor('deafened, alice\'s speakers are silent', async () => { const x = await earDb(1500); return x < SILENT ? x : null }, 10000)
  check(await store(alice, 'voice', 's.micEnabled') === false, `alice deafens: her speakers ${fmt(deaf)} dB, her microphone is off`)
  await alice.click('.voice-bar button.vb.sound')
  await waitFor('undeafened, alice hears them again', async () => { const e = await ear(); return e.b > HEARD && e.c > HEARD }, 10000)
  check(await store(alice, 'voice', 's.micEnabled') === true, 'undeafening turns her microphone on again')

  // ---- switching channel: she hears only the channel she is in ----
  await joinVoice(alice, 'Второй')
  const away = await waitFor('in «Второй» alice hears nobody', async () => { const x = await earDb(1500); return x < SILENT ? x : null }, 10000)
  await bob.locator(`.vmember[data-user="${aliceId}"]`).waitFor({ timeout: HANG_MS })
  const under = await bob.evaluate((id) => document.querySelector(`.vmember[data-user="${id}"]`)?.closest('.vmembers')?.previousElementSibling?.textContent ?? '', aliceId)
  check(micStreams() === 1, `alice switches to «Второй»: her speakers ${fmt(away)} dB, one microphone stream open, bob lists her under «${under.trim()}»`)
  await joinVoice(alice)
  await waitFor('back in «Голосовой» she hears them', async () => { const e = await ear(); return e.b > HEARD && e.c > HEARD }, 15000)

  // ---- leaving ends the sound and lets the microphone go ----
  await alice.click('.voice-bar button.vb.leave')
  await waitFor('alice is out of the call', async () => (await store(alice, 'voice', 's.activeChannelId')) === null, 10000)
  const left = await waitFor('her speakers fall silent', async () => { const x = await earDb(1500); return x < SILENT ? x : null }, 10000)
  const released = await waitFor('the microphone is let go', () => micStreams() === 0 || null, 10000).catch(() => false)
  check(released, `alice leaves: her speakers ${fmt(left)} dB, ${micStreams()} microphone streams open`)
  await joinVoice(alice)
  await waitFor('alice hears them after joining again', async () => { const e = await ear(); return e.b > HEARD && e.c > HEARD }, 15000)

  // ---- the media server dies and comes back ----
  await kill(media.process)
  await waitFor('alice\'s bar shows the break', async () => (await alice.locator('.channel-list .voice-bar .label').innerText()).trim() === 'Переподключение…', 10000)
  await shot(alice, 'sound-media-lost')
  media = await startMedia()
  const backAt = Date.now()
  await waitFor('alice is back in the call', () => store(alice, 'voice', 's.connected && !s.reconnecting'), 90000)
  const again = await waitFor('alice hears them again', async () => { const e = await ear(); return e.b > HEARD && e.c > HEARD ? e : null }, 30000)
  check(true, `media server restarted: alice back in ${((Date.now() - backAt) / 1000).toFixed(1)} s, hears bob ${fmt(again.b)} dB and carol ${fmt(again.c)} dB`)
  await waitFor('bob hears alice again', async () => (await heard(bob)).db > base.db - 3, 20000)
  check(micStreams() === 1, 'one microphone stream is open after the rejoin')

  // ---- the chat server dies and comes back empty: the session is over ----
  await kill(chat)
  await waitFor('alice sees the connection lost', async () => (await alice.locator('body').innerText()).includes('Нет связи с сервером'), 15000)
  await shot(alice, 'sound-chat-lost')
  chat = await startChat()
  await waitFor('alice is signed out with the reason', async () => (await alice.locator('body').innerText()).includes('Сессия завершена'), 30000)
  await shot(alice, 'sound-chat-restarted')
  // the sign-out shows first; the voice store's reset follows it
  await waitFor('the voice session has ended', async () => (await store(alice, 'voice', 's.activeChannelId')) === null, 30000)
  await waitFor('no voice bar is left', async () => (await alice.locator('.voice-bar').count()) === 0, 30000)
  check(true, 'the voice session has ended and no voice bar is left')
  const quiet = await waitFor('her speakers fall silent', async () => { const x = await earDb(1500); return x < SILENT ? x : null }, 15000)
  const freed = await waitFor('the microphone is let go', () => micStreams() === 0 || null, 15000).catch(() => false)
  check(freed, `alice's speakers ${fmt(quiet)} dB, ${micStreams()} microphone streams open`)

  console.log(`desktop-voice-sound: all passed in ${((Date.now() - started) / 1000).toFixed(1)} s`)
} catch (e) {
  console.log(log.slice(-30).join('\n'))
  console.log(aliceLines.filter((l) => l.includes('[voice]')).slice(-20).join('\n'))
  throw e
} finally {
  hush()
  earRec?.kill('SIGTERM')
  for (const b of browsers) await b.close().catch(() => undefined)
  await shell?.close().catch(() => undefined)
  await qox.end()
  await closeServer(files)
  await kill(chat)
  await media.close()
}
