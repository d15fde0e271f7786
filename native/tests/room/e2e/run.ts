// End to end on livekit-server: two headless Chromium pages with the web client's livekit-client, and the
// native room probe (given with --native) publishing "screen" and "screen-audio", watched by a Chromium
// page and by LiveKit's Node SDK (@livekit/rtc-node) as a second, independent viewer.
import { spawn, type ChildProcess } from 'node:child_process'
import { parseArgs } from 'node:util'
import { mintToken } from '../../../../chat-server/media-tokens.ts'
import { Checks, HANG_MS, LIFETIME_S, nodeViewer, openProbe, showsStrip, sleep, startServer, until } from './probe.ts'

const { values } = parseArgs({ options: { native: { type: 'string' }, codec: { type: 'string', default: 'vp8' },
  size: { type: 'string', default: '1280x720' } } })
const [sizeW, sizeH] = values.size!.split('x').map(Number)
// H.264 takes even sizes only: the native side leaves the odd last column and row out.
const [wantW, wantH] = values.codec === 'h264' ? [sizeW & ~1, sizeH & ~1] : [sizeW, sizeH]
const checks = new Checks()
const check = (ok: boolean, what: string) => checks.check(ok, what)

const server = await startServer()
const url = server.url
const room = 'voice-1'

const probe = await openProbe()
const children: ChildProcess[] = []
let node: Awaited<ReturnType<typeof nodeViewer>> | undefined
const cleanup = async () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM')
  await node?.close().catch(() => {})
  await probe.close()
  await server.close()
}
const run = (args: string[], token: string) => {
  // The token goes by environment, never on the command line.
  const p = spawn(values.native!, args, { env: { ...process.env, QOX_ROOM_URL: url, QOX_ROOM_TOKEN: token }, stdio: ['ignore', 'pipe', 'pipe'] })
  children.push(p)
  let out = ''
  p.stdout!.on('data', (d: Buffer) => { out += d })
  p.stderr!.on('data', (d: Buffer) => { out += d })
  return { p, out: () => out, exited: new Promise<number>((r) => p.on('exit', (c) => r(c ?? -1))) }
}

try {
  const p1 = await probe.page('page')
  const p2 = await probe.page('page')
  const join = (p: typeof p1, token: string, mic: boolean) =>
    p.evaluate(([u, t, m]) => (window as any).probe.join(u, t, m), [url, token, mic] as const)

  const r1 = await join(p1, await server.token('u1', room), true)
  check(r1.ok, `u1 joins (${r1.error ?? r1.identity})`)
  const r2 = await join(p2, await server.token('u2', room), true)
  check(r2.ok, `u2 joins (${r2.error ?? r2.identity})`)
  const mics = await until(() => p1.evaluate(() => (window as any).probe.state.remoteMic as string[]), (v) => v.includes('u2'), 10000)
  check(mics.includes('u2'), 'u1 receives the microphone of u2')
  const mics2 = await until(() => p2.evaluate(() => (window as any).probe.state.remoteMic as string[]), (v) => v.includes('u1'), 5000)
  check(mics2.includes('u1'), 'u2 receives the microphone of u1')

  const bad = await join(await probe.page('page'),
    await mintToken({ apiKey: server.apiKey, apiSecret: 'wrong-' + server.apiSecret, identity: 'u3', room }), false)
  check(!bad.ok && /invalid token/.test(bad.error), "a page with a wrong token is refused (invalid token)")

  if (values.native) {
    node = await nodeViewer(url, await server.token('u5-node', room))
    const token = await server.token('u1-screen', room)
    // The picture starts only once the publication is confirmed: publishing must not wait for it.
    const nat = run(['--codec', values.codec!, '--seconds', String(LIFETIME_S), '--size', values.size!, '--frames-after-publish'], token)
    type D = { pli: number; fir: number; dropped: number }
    type V = { frames: number; width: number; height: number; codec: string; diag: unknown; atFirst: D } | null
    const v0 = await until(() => p1.evaluate(() => (window as any).probe.state.video as V), (v) => !!v && v.frames > 10, 30000)
    check(!!v0 && v0.frames > 10, 'u1 receives the native screen video')
    if (v0) {
      // The server starts the viewer's stream on a keyframe, which must reach it whole: a keyframe the
      // server cut its first packet off left Chromium nothing to decode until it had asked for another.
      const f = v0.atFirst
      check(f.pli === 0 && f.fir === 0 && f.dropped === 0, 'Chromium decodes the first keyframe it is sent: no keyframe asked for, ' +
        `no frame dropped before its first picture (PLI ${f.pli}, FIR ${f.fir}, dropped ${f.dropped})`)
      const a = await p1.evaluate(() => (window as any).probe.state.video as V)
      check(a!.codec.toLowerCase() === `video/${values.codec}`, `Chromium decodes ${a!.codec}`)
      check(a!.width === wantW && a!.height === wantH, `Chromium's frames are ${wantW}x${wantH} (${a!.width}x${a!.height})`)
      type P = { width: number; height: number; blocks: number[][] } | null
      const pic = await until(() => p1.evaluate(() => (window as any).probe.samplePicture() as Promise<P>), (p) => showsStrip(p?.blocks), 15000)
      check(showsStrip(pic?.blocks), `Chromium's picture shows the red, green, blue and white blocks (${JSON.stringify(pic?.blocks)})`)
      const b = await until(() => p1.evaluate(() => (window as any).probe.state.video as V), (v) => !!v && v.frames > a!.frames + 20, 15000)
      check(b!.frames > a!.frames + 20, `frames keep coming to Chromium (${a!.frames} -> ${b!.frames})`)
      console.log('  [page] video receiver: ' + JSON.stringify(b!.diag))
    }
    const n0 = await until(() => ({ c: node!.codec(), f: node!.frames(), p: node!.picture() }), (v) => showsStrip(v.p?.blocks), 30000)
    check(n0.c?.toLowerCase() === `video/${values.codec}`, `rtc-node subscribes to ${n0.c}`)
    check(n0.p?.width === wantW && n0.p?.height === wantH, `rtc-node's frames are ${wantW}x${wantH} (${n0.p?.width}x${n0.p?.height})`)
    check(showsStrip(n0.p?.blocks), `rtc-node's picture shows the red, green, blue and white blocks (${JSON.stringify(n0.p?.blocks)})`)
    const n1 = await until(() => node!.frames(), (f) => f > n0.f + 20, 15000)
    check(n1 > n0.f + 20, `frames keep coming to rtc-node (${n0.f} -> ${n1})`)

    type T = { peakHz: number; peakDb: number; samples: number } | null
    const tone = await until(() => p1.evaluate(() => (window as any).probe.state.tone as T), (t) => !!t && Math.abs(t.peakHz - 1000) < 30 && t.peakDb > -70, 10000)
    check(!!tone && Math.abs(tone.peakHz - 1000) < 30 && tone.peakDb > -70,
      `u1 hears the 1 kHz tone (peak ${tone?.peakHz.toFixed(0)} Hz at ${tone?.peakDb.toFixed(0)} dB)`)
    // The server reads the level from the audio-level header extension; it counts only microphones as
    // speaking, so the same tone is published once more as one.
    const mic = run(['--codec', values.codec!, '--seconds', String(LIFETIME_S), '--size', '320x240', '--audio-source', 'microphone'], await server.token('u6-mic', room))
    const speakers = await until(() => p2.evaluate(() => (window as any).probe.state.speakers as string[] | undefined), (s) => !!s?.includes('u6-mic'), 20000)
    check(!!speakers?.includes('u6-mic'), `the server shows the native client's tone as speaking (${speakers?.join(', ') ?? 'nobody'})`)
    mic.p.kill('SIGTERM')

    check(await server.removeParticipant(room, 'u1-screen'), 'the server removes u1-screen')
    const code = await Promise.race([nat.exited, sleep(HANG_MS).then(() => -2)])
    check(/disconnected ParticipantRemoved/.test(nat.out()), 'the native client reports the disconnect reason ParticipantRemoved')
    check(code === 0, `the native program ends cleanly (exit ${code})`)
    check(!nat.out().includes(token), 'no token in the native output')
    console.log(nat.out().split('\n').filter(Boolean).map((l) => '  [native] ' + l).join('\n'))

    const badToken = await mintToken({ apiKey: server.apiKey, apiSecret: 'x' + server.apiSecret, identity: 'u1-screen', room })
    const badRun = run(['--seconds', '5'], badToken)
    const badCode = await badRun.exited
    console.log('  [native, wrong token] ' + badRun.out().trim())
    check(badCode !== 0 && /токен отклон/.test(badRun.out()), 'a wrong token is refused with a clear text')
    check(!badRun.out().includes(badToken) && !badRun.out().includes(badToken.split('.')[2]), 'the refused token is not shown')
    const viewer = await server.token('u9-screen', room, { roomJoin: true, room, canPublish: false, canSubscribe: true })
    const nopub = run(['--seconds', '5'], viewer)
    const nopubCode = await nopub.exited
    console.log('  [native, no publish right] ' + nopub.out().trim())
    check(nopubCode === 1 && /сервер отказал в публикации/.test(nopub.out()), 'a refused publication is a clear text')
  }
} catch (e) {
  check(false, `unexpected: ${e instanceof Error ? e.stack : e}`)
} finally {
  await cleanup()
}
console.log(checks.failures === 0 ? 'media e2e: all passed' : `media e2e: ${checks.failures} failed`)
process.exit(checks.failures === 0 ? 0 : 1)
