// Checks the microphone grant in the page of a running qox (or the mic harness) over raw CDP.
// Env: PORT (remote debugging), STAGE (first | later | client), RECORD (the grant record's path).
import { existsSync, readFileSync } from 'node:fs'
import { openPage } from '../lib/cdp-page.mjs'

const { PORT, STAGE, RECORD } = process.env
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
let failures = 0
function check(ok, what, extra = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${extra ? ' — ' + extra : ''}`)
  if (!ok) failures++
}

const pageOrigin = STAGE === 'chain' ? 'http://127.0.0.1:' : 'qox://localhost'

const { ws, evaluate, call } = await openPage(PORT, pageOrigin)
async function until(fn, ms = 10000) {
  const end = Date.now() + ms
  while (Date.now() < end) { if (await fn()) return true; await sleep(100) }
  return false
}
const recorded = () => (existsSync(RECORD) ? JSON.parse(readFileSync(RECORD, 'utf8')).microphone : null)

// Opens the microphone and reads its samples until the tone shows (or 6 s pass). The engine asks
// nobody: an origin without a grant is refused at once.
const openMic = () => evaluate(`(async () => {
  let s
  try { s = await navigator.mediaDevices.getUserMedia({ audio: true }) }
  catch (e) { return { ok: false, name: e.name, message: e.message } }
  const t = s.getAudioTracks()[0]
  const out = { ok: true, state: t.readyState, label: t.label, peak: null }
  if (typeof MediaStreamTrackProcessor === 'function') {
    const reader = new MediaStreamTrackProcessor({ track: t }).readable.getReader()
    const end = Date.now() + 6000
    out.peak = 0
    while (Date.now() < end && out.peak < 0.1) {
      const { value, done } = await reader.read()
      if (done) break
      const planar = value.format.endsWith('-planar')
      const opts = { planeIndex: 0 }
      const size = value.allocationSize(opts)
      const buf = new ArrayBuffer(size)
      value.copyTo(buf, opts)
      const f = value.format.startsWith('f32') ? new Float32Array(buf)
        : value.format.startsWith('s16') ? Array.from(new Int16Array(buf), (v) => v / 32768)
        : value.format.startsWith('s32') ? Array.from(new Int32Array(buf), (v) => v / 2147483648)
        : Array.from(new Uint8Array(buf), (v) => (v - 128) / 128)
      for (const v of f) out.peak = Math.max(out.peak, Math.abs(v))
      out.format = value.format + (planar ? '' : ' interleaved')
      value.close()
    }
    reader.cancel()
  }
  out.stateAfter = t.readyState
  t.stop()
  return out
})()`)

check(await until(() => evaluate(`'__QOX_INTERNALS__' in window`)), 'the frame internals exist in the page')
const origin = await evaluate('location.origin')
check(origin.startsWith(pageOrigin), `the page origin is ${pageOrigin}…`, origin)

function checkLive(r, what) {
  check(r.ok && r.state === 'live', what, JSON.stringify(r))
  if (r.ok && r.peak !== null) check(r.peak > 0.1, 'the track carries the test microphone\'s tone', `peak ${r.peak?.toFixed(3)} (${r.format})`)
}

if (STAGE === 'first') {
  check(recorded() === null, 'a fresh profile has no grant record')
  let r = await openMic()
  check(!r.ok && r.name === 'NotAllowedError', 'an origin without a grant is refused the microphone', JSON.stringify(r))

  r = await call('allow_mic_permission', { origin })
  check(r.ok && r.value === null, 'allow_mic_permission answers null', JSON.stringify(r))
  r = await call('allow_mic_permission', { origin })
  check(r.ok && r.value === null, 'a second call answers null as well', JSON.stringify(r))
  check(JSON.stringify(recorded()) === JSON.stringify(['qox://localhost']), 'the grant is recorded in the profile', JSON.stringify(recorded()))

  checkLive(await openMic(), 'after the grant getUserMedia gives a live track without a prompt')

  r = await call('allow_mic_permission', { origin: 'https://evil.example' })
  check(!r.ok && r.value === 'SetPermissionState: https://evil.example is not the origin of the page (qox://localhost)',
    'another origin than the page\'s is not granted', JSON.stringify(r))
  r = await call('allow_mic_permission', { origin: 'qox://localhost/index.html' })
  check(!r.ok && /^invalid args `origin` for command `allow_mic_permission`: not an origin/.test(r.value),
    'an origin with a path is refused as an argument', JSON.stringify(r))
  r = await call('allow_mic_permission', {})
  check(!r.ok && r.value === 'invalid args `origin` for command `allow_mic_permission`: command allow_mic_permission missing required key origin',
    'a missing origin is refused by the dispatch', JSON.stringify(r))
  check(JSON.stringify(recorded()) === JSON.stringify(['qox://localhost']), 'refused calls leave the record alone', JSON.stringify(recorded()))
} else if (STAGE === 'later') {
  checkLive(await openMic(), 'a later start keeps the grant: the microphone opens without any call')
} else if (STAGE === 'chain') {
  let r = await call('allow_mic_permission', { origin })
  check(r.ok && r.value === null, 'the test page\'s origin is granted', JSON.stringify(r))
  check(await until(() => evaluate('window.__chainReady === true')), 'the chain\'s test page loaded in this engine')
  // the granted microphone through RNNoise, gate and boost in the desktop shell's own engine
  r = await evaluate(`(async () => {
    const c = window.__chain
    const out = { engine: (navigator.userAgent.match(/Chrome\\/[\\d.]+/) || [''])[0] }
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true })
      const ctx = new AudioContext({ sampleRate: 48000 })
      if (ctx.state === 'suspended') await Promise.race([ctx.resume(), c.sleep(2000)])
      out.ctx = ctx.state
      const mic = stream.getAudioTracks()[0]
      const p = new c.MicProcessor(true, { enabled: false, threshold: -50, holdMs: 200 }, { auto: false, manualDb: 6 })
      const levels = []
      await p.init({ track: mic, audioContext: ctx })
      p.onLevel((db, open) => levels.push([db, open]))
      out.rnnoise = !!p.node
      out.state = p.processedTrack.readyState
      out.open = await c.levelDb(ctx, p.processedTrack, 800)
      out.levels = levels.length
      out.lastLevel = levels.length ? levels[levels.length - 1][0] : null
      p.setGate({ enabled: true, threshold: -2, holdMs: 0 })
      await c.sleep(400)
      out.closed = await c.levelDb(ctx, p.processedTrack, 400)
      await p.destroy()
      mic.stop()
    } catch (e) { out.error = String(e && e.message || e) }
    return out
  })()`)
  check(!r.error && r.state === 'live' && r.rnnoise, 'the chain with RNNoise builds on the microphone track', JSON.stringify(r))
  check(r.ctx === 'running' && r.levels > 5 && r.lastLevel > -40, 'the level meter hears the microphone', `${r.levels} reports, last ${r.lastLevel?.toFixed(1)} dB`)
  check(r.open > -40 && r.closed < r.open - 30, 'sound passes the open gate and a closed gate stops it', `open ${r.open?.toFixed(1)} dB, closed ${r.closed?.toFixed(1)} dB`)
} else {
  // the root view asks for the grant once at start inside the shell
  check(await until(() => Array.isArray(recorded()) && recorded().includes('qox://localhost'), 20000),
    'the root view granted its own origin at start', JSON.stringify(recorded()))
  checkLive(await openMic(), 'the client page opens the microphone without a prompt')
  const r = await call('allow_mic_permission', { origin: 'http://127.0.0.1:9' })
  check(!r.ok && /^SetPermissionState: http:\/\/127\.0\.0\.1:9 is not the origin of the page/.test(r.value),
    'a foreign origin is not granted', JSON.stringify(r))
}

ws.close()
console.log(failures ? `[mic] ${failures} check(s) failed` : '[mic] all checks passed')
process.exit(failures ? 1 : 0)
