// End-to-end check of the media path: the media server, headless Chromium pages with the web client's
// livekit-client, and the native room test program (given with --native).
import { randomBytes } from 'node:crypto'
import { spawn, type ChildProcess } from 'node:child_process'
import { parseArgs } from 'node:util'
import { startMediaServer } from '../server.ts'
import { mintToken } from '../../../chat-server/media-tokens.ts'
import { Checks, openProbe, sleep, until } from './probe.ts'

const { values } = parseArgs({ options: { native: { type: 'string' }, codec: { type: 'string', default: 'vp8' },
  size: { type: 'string', default: '1280x720' } } })
const [sizeW, sizeH] = values.size!.split('x').map(Number)
// H.264 takes even sizes only: the native side leaves the odd last column and row out.
const [wantW, wantH] = values.codec === 'h264' ? [sizeW & ~1, sizeH & ~1] : [sizeW, sizeH]
const checks = new Checks()
const check = (ok: boolean, what: string) => checks.check(ok, what)

const apiKey = 'e2e-' + randomBytes(4).toString('hex')
const apiSecret = randomBytes(24).toString('hex')
const server = await startMediaServer({ port: 0, apiKey, apiSecret, log: (l) => console.log('  [media] ' + l) })
const url = `ws://127.0.0.1:${server.port}`
const room = 'voice-1'

const probe = await openProbe()
const children: ChildProcess[] = []
const cleanup = async () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM')
  await probe.close()
  await server.stop()
}

try {
  const p1 = await probe.page('page')
  const p2 = await probe.page('page')
  const join = (p: typeof p1, token: string, mic: boolean) =>
    p.evaluate(([u, t, m]) => (window as any).probe.join(u, t, m), [url, token, mic] as const)

  const r1 = await join(p1, await mintToken({ apiKey, apiSecret, identity: 'u1', room }), true)
  check(r1.ok, `u1 joins (${r1.error ?? r1.identity})`)
  const r2 = await join(p2, await mintToken({ apiKey, apiSecret, identity: 'u2', room }), true)
  check(r2.ok, `u2 joins (${r2.error ?? r2.identity})`)
  const mics = await until(() => p1.evaluate(() => (window as any).probe.state.remoteMic as string[]), (v) => v.includes('u2'), 10000)
  check(mics.includes('u2'), 'u1 receives the microphone of u2')
  const mics2 = await until(() => p2.evaluate(() => (window as any).probe.state.remoteMic as string[]), (v) => v.includes('u1'), 5000)
  check(mics2.includes('u1'), 'u2 receives the microphone of u1')

  const bad = await join(await probe.page('page'),
    await mintToken({ apiKey, apiSecret: 'wrong-' + apiSecret, identity: 'u3', room }), false)
  check(!bad.ok && bad.reason === 0, `a page with a wrong token is refused as not allowed (${bad.error})`)

  if (values.native) {
    const token = await mintToken({ apiKey, apiSecret, identity: 'u1-screen', room })
    // The token goes by environment, never on the command line.
    // The picture starts only once the publication is confirmed: publishing must not wait for it.
    const nat = spawn(values.native, ['--codec', values.codec!, '--seconds', '60', '--size', values.size!, '--frames-after-publish'], {
      env: { ...process.env, QOX_ROOM_URL: url, QOX_ROOM_TOKEN: token }, stdio: ['ignore', 'pipe', 'pipe'] })
    children.push(nat)
    let out = ''
    nat.stdout!.on('data', (d: Buffer) => { out += d; process.stdout.write('  [native] ' + d) })
    nat.stderr!.on('data', (d: Buffer) => { out += d; process.stdout.write('  [native!] ' + d) })
    const exited = new Promise<number>((r) => nat.on('exit', (c) => r(c ?? -1)))
    type V = { frames: number; width: number; height: number; codec: string } | null
    const v0 = await until(() => p1.evaluate(() => (window as any).probe.state.video as V), (v) => !!v && v.frames > 10, 20000)
    check(!!v0 && v0.frames > 10, 'u1 receives the native screen video')
    if (v0) {
      const a = await p1.evaluate(() => ({ ...(window as any).probe.state.video, t: performance.now() }))
      await sleep(5000)
      const b = await p1.evaluate(() => ({ ...(window as any).probe.state.video, t: performance.now() }))
      const fps = (b.frames - a.frames) / ((b.t - a.t) / 1000)
      check(b.codec.toLowerCase() === `video/${values.codec}`, `the page decodes ${b.codec}`)
      console.log('  [page] video receiver: ' + JSON.stringify(b.diag))
      check(b.width === wantW && b.height === wantH, `decoded frames are ${wantW}x${wantH} (${b.width}x${b.height})`)
      check(fps > 12 && fps < 17, `decoded frame rate is near 15 (${fps.toFixed(1)} fps)`)
    }
    type T = { peakHz: number; peakDb: number; samples: number } | null
    const tone = await until(() => p1.evaluate(() => (window as any).probe.state.tone as T), (t) => !!t && Math.abs(t.peakHz - 1000) < 30 && t.peakDb > -70, 10000)
    check(!!tone && Math.abs(tone.peakHz - 1000) < 30 && tone.peakDb > -70,
      `u1 hears the 1 kHz tone (peak ${tone?.peakHz.toFixed(0)} Hz at ${tone?.peakDb.toFixed(0)} dB)`)

    check(server.removeParticipant(room, 'u1-screen'), 'the server removes u1-screen')
    const code = await Promise.race([exited, sleep(10000).then(() => -2)])
    check(/disconnected ParticipantRemoved/.test(out), 'the native client reports the disconnect reason ParticipantRemoved')
    check(code === 0, `the native program ends cleanly (exit ${code})`)
    check(!out.includes(token), 'no token in the native output')

    const badToken = await mintToken({ apiKey, apiSecret: 'x' + apiSecret, identity: 'u1-screen', room })
    const bad = spawn(values.native, ['--seconds', '5'], {
      env: { ...process.env, QOX_ROOM_URL: url, QOX_ROOM_TOKEN: badToken }, stdio: ['ignore', 'pipe', 'pipe'] })
    let badOut = ''
    bad.stdout!.on('data', (d: Buffer) => { badOut += d })
    bad.stderr!.on('data', (d: Buffer) => { badOut += d })
    const badCode = await new Promise<number>((r) => bad.on('exit', (c) => r(c ?? -1)))
    console.log('  [native, wrong token] ' + badOut.trim())
    check(badCode !== 0 && /токен отклон/.test(badOut), 'a wrong token is refused with a clear text')
    const viewer = await mintToken({ apiKey, apiSecret, identity: 'u9-screen', room,
      grant: { roomJoin: true, room, canPublish: false, canSubscribe: true } })
    const nopub = spawn(values.native, ['--seconds', '5'], {
      env: { ...process.env, QOX_ROOM_URL: url, QOX_ROOM_TOKEN: viewer }, stdio: ['ignore', 'pipe', 'pipe'] })
    let nopubOut = ''
    nopub.stderr!.on('data', (d: Buffer) => { nopubOut += d })
    const nopubCode = await new Promise<number>((r) => nopub.on('exit', (c) => r(c ?? -1)))
    console.log('  [native, no publish right] ' + nopubOut.trim())
    check(nopubCode === 1 && /сервер отказал в публикации/.test(nopubOut), 'a refused publication is a clear text')
    check(!badOut.includes(badToken) && !badOut.includes(badToken.split('.')[2]), 'the refused token is not shown')
  }
} catch (e) {
  check(false, `unexpected: ${e instanceof Error ? e.stack : e}`)
} finally {
  await cleanup()
}
console.log(checks.failures === 0 ? 'media e2e: all passed' : `media e2e: ${checks.failures} failed`)
process.exit(checks.failures === 0 ? 0 : 1)
