// The microphone chain in real Chromium: the built bundle's worklets and RNNoise loaded by URL,
// levels measured on the processed track, live settings, LiveKit's processor calls, failures.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { chromium } from 'playwright-core'
import { check, closeServer, freePort, serveDist } from './harness.ts'

const webDir = join(dirname(fileURLToPath(import.meta.url)), '../..')
const out = mkdtempSync(join(tmpdir(), 'qox-mic-chain-'))

await build({
  root: webDir,
  configFile: join(webDir, 'vite.config.ts'),
  logLevel: 'warn',
  build: {
    outDir: out,
    emptyOutDir: true,
    rollupOptions: {
      input: {
        chain: join(webDir, 'tests/e2e/fixtures/mic-chain.html'),
        nowasm: join(webDir, 'tests/e2e/fixtures/mic-chain-no-wasm.html'),
      },
    },
  },
})
const port = await freePort()
const files = await serveDist(out, port)
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    // no name is looked up: nothing but 127.0.0.1 is reached
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', '--dns-prefetch-disable', '--no-pings', '--disable-component-update',
    '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
})

try {
  const page = await browser.newPage()
  const consoleLines: string[] = []
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`))
  const requests: string[] = []
  page.on('request', (r) => requests.push(new URL(r.url()).pathname))
  await page.goto(`http://127.0.0.1:${port}/tests/e2e/fixtures/mic-chain.html`)
  await page.waitForFunction(() => (window as any).__chainReady === true)

  // manual +12 dB, gate off: louder by 12 dB, level reports at the input's level
  let r = await page.evaluate(async () => {
    const c = (window as any).__chain
    const ctx = new AudioContext({ sampleRate: 48000 })
    ;(window as any).__ctx = ctx
    const tone = c.toneTrack(ctx, -30)
    const p = new c.MicProcessor(false, { enabled: false, threshold: -50, holdMs: 200 }, { auto: false, manualDb: 12 })
    ;(window as any).__p = p
    ;(window as any).__tone = tone
    const levels: [number, boolean][] = []
    const gains: number[] = []
    await p.init({ track: tone.track, audioContext: ctx })
    p.onLevel((db: number, open: boolean) => levels.push([db, open]))
    p.onGain((db: number) => gains.push(db))
    ;(window as any).__levels = levels
    ;(window as any).__gains = gains
    const input = await c.levelDb(ctx, tone.track)
    const output = await c.levelDb(ctx, p.processedTrack)
    return {
      name: p.name, state: p.processedTrack?.readyState, input, output, levels: levels.slice(-3), gains: gains.slice(-3),
      nodes: [!!p.source, !!p.node, !!p.gate, !!p.boost, !!p.destination], peak: (window as any).__lastPeak,
    }
  })
  check(r.name === 'mic-chain' && r.state === 'live', 'the processor builds a live processed track', JSON.stringify(r))
  check(JSON.stringify(r.nodes) === JSON.stringify([true, false, true, true, true]), 'without noise suppression there is no RNNoise node', JSON.stringify(r.nodes))
  check(Math.abs(r.input - -30) < 1, 'the tone source is at -30 dB', r.input.toFixed(2))
  check(Math.abs(r.output - r.input - 12) < 1, 'manual +12 dB makes the track 12 dB louder', (r.output - r.input).toFixed(2))
  check(r.levels.length > 0 && r.levels.every(([db, open]: [number, boolean]) => Math.abs(db - -30) < 1.5 && open), 'the gate reports the input level and stays open while off', JSON.stringify(r.levels))
  check(r.gains.length > 0 && r.gains.every((g: number) => g === 12), 'the boost reports the decided gain', JSON.stringify(r.gains))

  // live settings: the gate closes on a tone under the threshold; same track, no rebuild
  r = await page.evaluate(async () => {
    const w = window as any
    const c = w.__chain
    const before = w.__p.processedTrack
    w.__p.setGate({ enabled: true, threshold: -20, holdMs: 200 })
    await c.sleep(600)
    w.__levels.length = 0
    const closed = await c.levelDb(w.__ctx, w.__p.processedTrack)
    const levels = w.__levels.slice()
    w.__p.setGate({ enabled: true, threshold: -50, holdMs: 200 })
    await c.sleep(100)
    const reopened = await c.levelDb(w.__ctx, w.__p.processedTrack)
    w.__p.setBoost({ auto: false, manualDb: 0 })
    await c.sleep(200)
    const unity = await c.levelDb(w.__ctx, w.__p.processedTrack)
    return { same: before === w.__p.processedTrack, closed, levels: levels.slice(-3), reopened, unity }
  })
  check(r.same, 'gate and boost changes apply to the running chain')
  check(r.closed < -70, 'a tone under the gate threshold is shut out', r.closed.toFixed(1))
  check(r.levels.length > 0 && r.levels.every(([db, open]: [number, boolean]) => Math.abs(db - -30) < 1.5 && !open), 'level reports go on while the gate is closed', JSON.stringify(r.levels))
  check(Math.abs(r.reopened - -18) < 1, 'lowering the threshold opens it again', r.reopened.toFixed(2))
  check(Math.abs(r.unity - -30) < 1, 'boost 0 dB passes the level unchanged', r.unity.toFixed(2))

  // the limiter on the real worklet: +30 dB on a -12 dB tone never passes -1 dBFS
  r = await page.evaluate(async () => {
    const w = window as any
    w.__tone.setDb(-12)
    w.__p.setBoost({ auto: false, manualDb: 30 })
    await w.__chain.sleep(300)
    await w.__chain.levelDb(w.__ctx, w.__p.processedTrack, 600)
    return { peak: w.__lastPeak }
  })
  check(r.peak <= Math.pow(10, -1 / 20) + 1e-4 && r.peak > 0.8, 'the limiter holds the peaks at -1 dBFS', r.peak.toFixed(4))

  // restart as LiveKit does on a device switch: new track, no context given
  r = await page.evaluate(async () => {
    const w = window as any
    const c = w.__chain
    const old = w.__p.processedTrack
    const tone2 = c.toneTrack(w.__ctx, -40)
    await w.__p.restart({ track: tone2.track })
    const level = await c.levelDb(w.__ctx, w.__p.processedTrack)
    return { oldState: old.readyState, fresh: old !== w.__p.processedTrack, state: w.__p.processedTrack.readyState, level,
      sameCtx: w.__p.ctx === w.__ctx, listenersCleared: w.__p.levelListener === null && w.__p.gainListener === null }
  })
  check(r.oldState === 'ended' && r.fresh && r.state === 'live' && r.sameCtx, 'restart rebuilds on the earlier context with the new track', JSON.stringify(r))
  check(r.listenersCleared, 'restart forgets the listeners (the voice module sets them again)')
  check(Math.abs(r.level - (-40 + 30)) < 1.5, 'the rebuilt chain keeps the boost setting', r.level.toFixed(2))

  r = await page.evaluate(async () => {
    const w = window as any
    const c = w.__chain
    const first = w.__p.processedTrack
    const heard: number[] = []
    w.__p.onGain((db: number) => heard.push(db))
    await w.__p.init({ track: c.toneTrack(w.__ctx, -40).track, audioContext: w.__ctx })
    await c.sleep(300)
    return { firstState: first.readyState, live: w.__p.processedTrack.readyState, kept: heard.length > 0 }
  })
  check(r.firstState === 'ended' && r.live === 'live' && r.kept, 'a second init replaces the first chain and keeps the listeners', JSON.stringify(r))

  r = await page.evaluate(async () => {
    const w = window as any
    const t = w.__p.processedTrack
    await w.__p.destroy()
    return { state: t.readyState, gone: [w.__p.source, w.__p.node, w.__p.gate, w.__p.boost, w.__p.destination, w.__p.processedTrack].every((x) => x == null) }
  })
  check(r.state === 'ended' && r.gone, 'destroy stops the track and drops every node', JSON.stringify(r))

  r = await page.evaluate(async () => {
    const c = (window as any).__chain
    const ctx = new AudioContext()
    const p = new c.MicProcessor(true)
    try {
      await p.init({ track: c.toneTrack(ctx, -30).track })
      return 'built'
    } catch (e) {
      return String((e as Error).message)
    }
  })
  check(r === 'нет AudioContext: обработку микрофона не к чему подключить', 'init without any context fails with its text', r)

  // noise suppression, inside LiveKit: setProcessor, then a device restart
  const wasmBefore = requests.filter((p) => p.endsWith('.wasm')).length
  r = await page.evaluate(async () => {
    const w = window as any
    const c = w.__chain
    const ctx = new AudioContext({ sampleRate: 48000 })
    const track = await c.createLocalAudioTrack()
    track.setAudioContext(ctx)
    const p = new c.MicProcessor(true, { enabled: false, threshold: -50, holdMs: 200 }, { auto: true, manualDb: 0 })
    // the voice module gives the listeners before it sets the processor
    const levels: number[] = []
    p.onLevel((db: number) => levels.push(db))
    await track.setProcessor(p)
    await c.sleep(1500)
    const first = { taken: track.getProcessor() === p, live: p.processedTrack?.readyState, rnnoise: !!p.node, levels: levels.length,
      auto: p.boost.parameters.get('auto').value, denoise: p.denoiseEnabled, channels: `${p.node.channelCount} ${p.node.channelCountMode}` }
    const oldTrack = p.processedTrack
    await track.restartTrack()
    await c.sleep(500)
    const second = { fresh: p.processedTrack !== oldTrack, live: p.processedTrack?.readyState, rnnoise: !!p.node }
    // a second processor on the same page reuses the WebAssembly bytes and the added modules
    const p2 = new c.MicProcessor(true)
    await p2.init({ track: c.toneTrack(ctx, -30).track, audioContext: ctx })
    const third = { live: p2.processedTrack?.readyState }
    await p2.destroy()
    await track.stopProcessor()
    track.stop()
    return { first, second, third }
  })
  check(r.first.taken && r.first.live === 'live' && r.first.rnnoise, 'LiveKit takes the chain with RNNoise on its microphone track', JSON.stringify(r.first))
  check(r.first.levels > 10, 'the level meter runs behind RNNoise', String(r.first.levels))
  check(r.first.auto === 1 && r.first.denoise === true, 'automatic boost is on with noise suppression')
  check(r.first.channels === '1 explicit', 'RNNoise takes the microphone as one channel (the model runs once)', r.first.channels)
  check(r.second.fresh && r.second.live === 'live' && r.second.rnnoise, 'a track restart in LiveKit rebuilds the chain', JSON.stringify(r.second))
  check(r.third.live === 'live', 'a second chain on the page builds too')
  const wasmLoads = requests.filter((p) => p.endsWith('.wasm')).length - wasmBefore
  check(wasmLoads === 1, 'the RNNoise WebAssembly is fetched once per page', String(wasmLoads))
  check(!consoleLines.some((l) => l.includes('остановлен')), 'no worklet failed', consoleLines.filter((l) => l.includes('остановлен')).join(' | '))

  // automatic boost without noise suppression applies the manual gain
  r = await page.evaluate(async () => {
    const c = (window as any).__chain
    const ctx = new AudioContext({ sampleRate: 48000 })
    const p = new c.MicProcessor(false, undefined, { auto: true, manualDb: 6 })
    await p.init({ track: c.toneTrack(ctx, -30).track, audioContext: ctx })
    const level = await c.levelDb(ctx, p.processedTrack)
    const auto = p.boost.parameters.get('auto').value
    await p.destroy()
    return { level, auto }
  })
  check(r.auto === 0 && Math.abs(r.level - -24) < 1, 'automatic boost without noise suppression applies the manual gain', JSON.stringify(r))

  // a 44.1 kHz context: built, with the warning
  consoleLines.length = 0
  r = await page.evaluate(async () => {
    const c = (window as any).__chain
    const ctx = new AudioContext({ sampleRate: 44100 })
    const p = new c.MicProcessor(true)
    await p.init({ track: c.toneTrack(ctx, -30).track, audioContext: ctx })
    const live = p.processedTrack?.readyState
    await p.destroy()
    return live
  })
  check(r === 'live', 'a 44.1 kHz context still gets the chain')
  check(consoleLines.includes('warning: [voice] RNNoise рассчитан на 48 кГц, у контекста 44100 Гц — качество будет ниже'), 'with the 48 kHz warning', consoleLines.join(' | '))

  // WebAssembly blocked by the page's policy: a readable failure naming the directive, nothing left over
  const blocked = await browser.newPage()
  await blocked.goto(`http://127.0.0.1:${port}/tests/e2e/fixtures/mic-chain-no-wasm.html`)
  await blocked.waitForFunction(() => (window as any).__chainReady === true)
  r = await blocked.evaluate(async () => {
    const c = (window as any).__chain
    const ctx = new AudioContext({ sampleRate: 48000 })
    const p = new c.MicProcessor(true)
    const tone = c.toneTrack(ctx, -30)
    try {
      await p.init({ track: tone.track, audioContext: ctx })
      return { message: 'built' }
    } catch (e) {
      return { message: (e as Error).message, cause: !!(e as any).cause, left: [p.source, p.node, p.gate, p.boost, p.processedTrack].filter((x) => x).length }
    }
  })
  check(/^WebAssembly не компилируется: .+\. Нарушена директива script-src, действующая политика: default-src 'self'; script-src 'self'/.test(r.message),
    'blocked WebAssembly names the directive and the policy')
  console.log('  ' + r.message)
  check(r.cause && r.left === 0, 'the failed build keeps the compile error as cause and leaves nothing behind', JSON.stringify(r))
} finally {
  await browser.close()
  await closeServer(files)
  rmSync(out, { recursive: true, force: true })
}
