// Loss on the native publisher's leg to livekit-server: a relay in the test drops a share of its RTP.
// The server's transport-wide feedback must bring the encoder's bitrate down, and a Chromium viewer
// must still get the picture.
//   npx tsx native/tests/room/e2e/loss.ts --native build/native/tests/room/room_probe [--loss 0.25] [--codec vp8]
import { spawn } from 'node:child_process'
import { parseArgs } from 'node:util'
import { Checks, LIFETIME_S, openProbe, showsStrip, startServer, until } from './probe.ts'
import { lossyLeg } from './relay.ts'

const { values } = parseArgs({ options: { native: { type: 'string' }, loss: { type: 'string', default: '0.25' },
  codec: { type: 'string', default: 'vp8' } } })
const c = new Checks()
const loss = Number(values.loss)
const server = await startServer()
const leg = await lossyLeg(server.port, server.udpPort, loss)
const room = 'voice-loss'
const probe = await openProbe()
let nat: ReturnType<typeof spawn> | undefined
try {
  const viewer = await probe.page('viewer')
  const r = await viewer.evaluate(([u, t]) => (window as any).probe.join(u, t, false), [server.url, await server.token('viewer', room)] as const)
  c.check(r.ok, `the viewer joins (${r.error ?? r.identity})`)
  // The encoder's bitrate steps are logged at INFO in GStreamer's default category.
  nat = spawn(values.native!, ['--codec', values.codec!, '--seconds', String(LIFETIME_S)], {
    env: { ...process.env, QOX_ROOM_URL: leg.url, QOX_ROOM_TOKEN: await server.token('sharer-screen', room), GST_DEBUG: 'default:4', GST_DEBUG_NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'] })
  const steps: { from: number; to: number; loss: number }[] = []
  let tail = '', out = ''
  const read = (d: Buffer) => {
    out += d
    tail += d.toString()
    const lines = tail.split('\n')
    tail = lines.pop()!
    for (const l of lines) {
      const m = /loss ([0-9.]+), bitrate (\d+) -> (\d+)/.exec(l)
      if (m) steps.push({ loss: Number(m[1]), from: Number(m[2]), to: Number(m[3]) })
    }
  }
  nat.stdout!.on('data', read)
  nat.stderr!.on('data', read)
  type V = { frames: number } | null
  const v0 = await until(() => viewer.evaluate(() => (window as any).probe.state.video as V), (v) => !!v && v.frames > 5, 30000)
  c.check(!!v0 && v0.frames > 5, 'the viewer decodes the native share despite the loss')
  const low = await until(() => steps.at(-1)?.to ?? Infinity, (v) => v <= 1_250_000, 30000)
  const counts = leg.counts()
  console.log(`  relay: ${counts.dropped} RTP packets dropped, ${counts.passed} passed; ${steps.length} bitrate steps: ` +
    `${steps.slice(0, 3).map((s) => `${s.from}->${s.to} at ${s.loss}`).join(', ')} … last ${low}`)
  c.check(counts.dropped > 0, 'the relay carries the publisher\'s media and drops some of it')
  c.check(steps.length > 0 && steps[0].loss > 0.05, `the publisher hears of the loss from the server (first report ${steps[0]?.loss ?? 'none'})`)
  c.check(low <= 1_250_000, `the publisher's bitrate falls to half or less of 2.5 Mbit/s (${low === Infinity ? 'never stepped' : low})`)
  type P = { blocks: number[][] } | null
  const pic = await until(() => viewer.evaluate(() => (window as any).probe.samplePicture() as Promise<P>), (p) => showsStrip(p?.blocks), 20000)
  c.check(showsStrip(pic?.blocks), `the viewer's picture shows the colour blocks (${JSON.stringify(pic?.blocks)})`)
  if (c.failures) console.log(out.split('\n').filter((l) => !/^0:/.test(l) || /loss|bitrate|transport/.test(l)).slice(-15).join('\n'))
} catch (e) {
  c.check(false, `unexpected: ${e instanceof Error ? e.stack : e}`)
} finally {
  if (nat && nat.exitCode === null) nat.kill('SIGTERM')
  await probe.close()
  leg.close()
  await server.close()
}
console.log(c.failures === 0 ? 'media loss e2e: all passed' : `media loss e2e: ${c.failures} failed`)
process.exit(c.failures === 0 ? 0 : 1)
