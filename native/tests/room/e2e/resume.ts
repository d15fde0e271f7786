// The native publisher's media path to livekit-server is cut (a relay in the test drops every datagram):
// the server gives up on its connection and sends a leave asking it back (RESUME); the publisher must
// join again and publish anew instead of ending the share, and a Chromium viewer gets the picture again
// once the path is back.
//   npx tsx native/tests/room/e2e/resume.ts --native build/native/tests/room/room_probe
import { spawn } from 'node:child_process'
import { parseArgs } from 'node:util'
import { Checks, LIFETIME_S, openProbe, showsStrip, startServer, until } from './probe.ts'
import { lossyLeg } from './relay.ts'

const { values } = parseArgs({ options: { native: { type: 'string' }, codec: { type: 'string', default: 'vp8' } } })
const c = new Checks()
const server = await startServer()
const leg = await lossyLeg(server.port, server.udpPort, 0)
const room = 'voice-resume'
const probe = await openProbe()
let nat: ReturnType<typeof spawn> | undefined
try {
  const viewer = await probe.page('viewer')
  const r = await viewer.evaluate(([u, t]) => (window as any).probe.join(u, t, false), [server.url, await server.token('viewer', room)] as const)
  c.check(r.ok, `the viewer joins (${r.error ?? r.identity})`)
  const token = await server.token('sharer-screen', room)
  nat = spawn(values.native!, ['--codec', values.codec!, '--seconds', String(LIFETIME_S)], {
    env: { ...process.env, QOX_ROOM_URL: leg.url, QOX_ROOM_TOKEN: token }, stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  nat.stdout!.on('data', (d: Buffer) => { out += d })
  nat.stderr!.on('data', (d: Buffer) => { out += d })
  const exited = new Promise<number>((res) => nat!.on('exit', (code) => res(code ?? -1)))
  type V = { frames: number } | null
  const v0 = await until(() => viewer.evaluate(() => (window as any).probe.state.video as V), (v) => !!v && v.frames > 10, 30000)
  c.check(!!v0 && v0.frames > 10, 'the viewer decodes the native share')

  leg.setCut(true)
  // the server notices the dead transport within its ICE time-outs and asks the publisher back
  const again = await until(() => leg.connections(), (n) => n >= 2, 90000)
  c.check(again >= 2, `the publisher joins again after the server's leave (${again} signalling connections)`)
  c.check(!/disconnected/.test(out) && nat.exitCode === null, `the share goes on (${out.trim().split('\n').at(-1)})`)
  leg.setCut(false)
  type W = { count: number; frames: number } | null
  const back = await until(() => viewer.evaluate(() => {
    const s = (window as any).probe.state
    return s.video ? { count: s.videoCount, frames: s.video.frames } : null
  }) as Promise<W>, (w) => !!w && w.count >= 2 && w.frames > 10, 60000)
  c.check(!!back && back.count >= 2 && back.frames > 10, `the viewer gets the share again (${JSON.stringify(back)})`)
  type P = { blocks: number[][] } | null
  const pic = await until(() => viewer.evaluate(() => (window as any).probe.samplePicture() as Promise<P>), (p) => showsStrip(p?.blocks), 20000)
  c.check(showsStrip(pic?.blocks), `its picture shows the colour blocks (${JSON.stringify(pic?.blocks)})`)
  c.check(!out.includes(token), 'no token in the native output')
  if (c.failures) console.log(out)
  nat.kill('SIGTERM')
  await exited
} catch (e) {
  c.check(false, `unexpected: ${e instanceof Error ? e.stack : e}`)
} finally {
  if (nat && nat.exitCode === null) nat.kill('SIGTERM')
  await probe.close()
  leg.close()
  await server.close()
}
console.log(c.failures === 0 ? 'media resume e2e: all passed' : `media resume e2e: ${c.failures} failed`)
process.exit(c.failures === 0 ? 0 : 1)
