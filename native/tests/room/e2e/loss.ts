// Loss on the media server's leg to the viewer: the server drops a share of the video it forwards to a
// Chromium viewer; the native publisher must hear of it and step its encoder's bitrate down.
//   npx tsx media/e2e/loss.ts --native build/native/tests/room/room_probe [--loss 0.25] [--codec vp8]
import { randomBytes } from 'node:crypto'
import { spawn } from 'node:child_process'
import { parseArgs } from 'node:util'
import { startMediaServer } from '../server.ts'
import { mintToken } from '../../../chat-server/media-tokens.ts'
import { Checks, openProbe, sleep, until } from './probe.ts'

const { values } = parseArgs({ options: { native: { type: 'string' }, loss: { type: 'string', default: '0.25' },
  codec: { type: 'string', default: 'vp8' } } })
const c = new Checks()
const apiKey = 'e2e-' + randomBytes(4).toString('hex')
const apiSecret = randomBytes(24).toString('hex')
const loss = Number(values.loss)
const server = await startMediaServer({ port: 0, apiKey, apiSecret, log: (l) => console.log('  [media] ' + l), downlinkLoss: loss })
const url = `ws://127.0.0.1:${server.port}`
const room = 'voice-loss'
const probe = await openProbe()
let nat: ReturnType<typeof spawn> | undefined
try {
  const viewer = await probe.page('viewer')
  const r = await viewer.evaluate(([u, t]) => (window as any).probe.join(u, t, false),
    [url, await mintToken({ apiKey, apiSecret, identity: 'viewer', room })] as const)
  c.check(r.ok, `the viewer joins (${r.error ?? r.identity})`)
  const token = await mintToken({ apiKey, apiSecret, identity: 'sharer-screen', room })
  // The encoder's bitrate steps are logged at INFO in GStreamer's default category.
  nat = spawn(values.native!, ['--codec', values.codec!, '--seconds', '40'], {
    env: { ...process.env, QOX_ROOM_URL: url, QOX_ROOM_TOKEN: token, GST_DEBUG: 'default:4', GST_DEBUG_NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'] })
  const steps: { at: number; from: number; to: number; loss: number }[] = []
  const t0 = Date.now()
  let tail = ''
  const read = (d: Buffer) => {
    tail += d.toString()
    const lines = tail.split('\n')
    tail = lines.pop()!
    for (const l of lines) {
      const m = /loss ([0-9.]+), bitrate (\d+) -> (\d+)/.exec(l)
      if (m) steps.push({ at: Date.now() - t0, loss: Number(m[1]), from: Number(m[2]), to: Number(m[3]) })
    }
  }
  nat.stdout!.on('data', read)
  nat.stderr!.on('data', read)
  type V = { frames: number; bytes: number } | null
  const v0 = await until(() => viewer.evaluate(() => (window as any).probe.state.video as V), (v) => !!v && v.frames > 5, 20000)
  c.check(!!v0 && v0.frames > 5, 'the viewer decodes the native share despite the loss')
  const rate = async (ms: number) => {
    const a = await viewer.evaluate(() => ({ ...(window as any).probe.state.video, t: performance.now() }))
    await sleep(ms)
    const b = await viewer.evaluate(() => ({ ...(window as any).probe.state.video, t: performance.now() }))
    return { kbps: (b.bytes - a.bytes) * 8 / (b.t - a.t), fps: (b.frames - a.frames) / ((b.t - a.t) / 1000) }
  }
  const early = await rate(3000)
  const low = await until(() => steps.at(-1)?.to ?? Infinity, (v) => v <= 1_250_000, 20000)
  const late = await rate(3000)
  console.log(`  loss ${loss}: ${steps.length} bitrate steps; ${steps.slice(0, 3).map((s) => `${s.from}->${s.to} at ${s.loss}`).join(', ')} … last ${low}`)
  console.log(`  viewer: ${early.kbps.toFixed(0)} kbit/s, ${early.fps.toFixed(1)} fps early; ${late.kbps.toFixed(0)} kbit/s, ${late.fps.toFixed(1)} fps later`)
  c.check(steps.length > 0 && steps[0].loss > 0.05, `the publisher hears the viewer's loss (first report ${steps[0]?.loss ?? 'none'})`)
  c.check(low <= 1_250_000, `the publisher's bitrate falls to half or less of 2.5 Mbit/s (${low === Infinity ? 'never stepped' : low})`)
} catch (e) {
  c.check(false, `unexpected: ${e instanceof Error ? e.stack : e}`)
} finally {
  if (nat && nat.exitCode === null) nat.kill('SIGTERM')
  await probe.close()
  await server.stop()
}
console.log(c.failures === 0 ? 'media loss e2e: all passed' : `media loss e2e: ${c.failures} failed`)
process.exit(c.failures === 0 ? 0 : 1)
