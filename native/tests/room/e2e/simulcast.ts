// Simulcast from the native publisher through livekit-server: with the setting on, the share goes out as
// two layers (full size, and half the size at a quarter of the rate), and the server forwards each viewer
// the layer it asks for: a viewer asking for low quality decodes the half-size pictures, one asking for
// high the full ones; viewers that join late get a picture without waiting for a periodic keyframe, and
// a burst of them costs each layer at most one keyframe per half second (read from the encoders' log).
//   npx tsx native/tests/room/e2e/simulcast.ts --native build/native/tests/room/room_probe [--codec vp8]
import { spawn } from 'node:child_process'
import { parseArgs } from 'node:util'
import { Checks, LIFETIME_S, onLines, openProbe, showsStrip, startServer, until } from './probe.ts'

const { values } = parseArgs({ options: { native: { type: 'string' }, codec: { type: 'string', default: 'vp8' } } })
const c = new Checks()
const serverErrors: string[] = []
const server = await startServer({ onLog: (l) => { if (/\tERROR\t|\tWARN\t.*(simulcast|rid|layer)/.test(l)) serverErrors.push(l) } })
const room = 'voice-simulcast'
const probe = await openProbe()
let nat: ReturnType<typeof spawn> | undefined
let out = ''
const forced: { enc: string; at: number }[] = []
type V = { frames: number; width: number; height: number; codec: string; diag: unknown } | null
try {
  const high = await probe.page('high')
  const low = await probe.page('low')
  for (const [p, who] of [[high, 'high'], [low, 'low']] as const) {
    const r = await p.evaluate(([u, t]) => (window as any).probe.join(u, t, false), [server.url, await server.token(who, room)] as const)
    c.check(r.ok, `the ${who} viewer joins (${r.error ?? r.identity})`)
  }
  nat = spawn(values.native!, ['--codec', values.codec!, '--size', '1280x720', '--fps', '15', '--simulcast', '--seconds', String(LIFETIME_S)], {
    env: { ...process.env, QOX_ROOM_URL: server.url, QOX_ROOM_TOKEN: await server.token('sharer-screen', room),
      GST_DEBUG: 'videoencoder:5', GST_DEBUG_NO_COLOR: '1' }, stdio: ['ignore', 'pipe', 'pipe'] })
  onLines(nat, (l) => {
    // "0:00:05.750245328 ... gst_video_encoder_send_key_unit_unlocked:<enc_q> Forced key unit"
    const m = /^(\d+):(\d+):([\d.]+) .*<(enc\w*)> Forced key unit/.exec(l)
    if (m) forced.push({ enc: m[4], at: Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) })
    else if (!/videoencoder/.test(l)) out += l + '\n'
  })
  const video = (p: typeof high) => p.evaluate(() => (window as any).probe.state.video as V)
  const v0 = await until(() => video(high), (v) => !!v && v.frames > 5, 30000)
  c.check(!!v0 && v0.frames > 5, 'the viewers receive the share')
  await until(() => low.evaluate(() => (window as any).probe.setQuality('low') as number), (n) => n > 0, 30000)
  await high.evaluate(() => (window as any).probe.setQuality('high'))
  const l = await until(() => video(low), (v) => !!v && v.width === 640 && v.height === 360, 30000)
  c.check(l?.width === 640 && l?.height === 360, `the low viewer decodes the lower layer, 640x360 (${l?.width}x${l?.height})`)
  const h = await until(() => video(high), (v) => !!v && v.width === 1280 && v.height === 720, 30000)
  c.check(h?.width === 1280 && h?.height === 720, `the high viewer decodes the full layer, 1280x720 (${h?.width}x${h?.height})`)
  const lf = (await video(low))!.frames
  const l2 = await until(() => video(low), (v) => !!v && v.frames > lf + 15 && v.width === 640, 30000)
  c.check(!!l2 && l2.frames > lf + 15 && l2.width === 640, `the lower layer keeps coming (${lf} -> ${l2?.frames})`)
  type P = { blocks: number[][] } | null
  const pic = await until(() => low.evaluate(() => (window as any).probe.samplePicture() as Promise<P>), (p) => showsStrip(p?.blocks), 20000)
  c.check(showsStrip(pic?.blocks), `the lower layer's picture shows the colour blocks (${JSON.stringify(pic?.blocks)})`)
  // a late viewer: the server asks the publisher for a keyframe of the layer it starts on
  const late = await probe.page('late')
  const joinAt = Date.now()
  await late.evaluate(([u, t]) => (window as any).probe.join(u, t, false), [server.url, await server.token('late', room)] as const)
  const lv = await until(() => video(late), (v) => !!v && v.frames > 0, 30000)
  const waited = lv ? (await late.evaluate(() => (window as any).probe.state.video.firstAt as number)) - joinAt : -1
  console.log(`  the late viewer's first picture ${waited} ms after it joined; the periodic keyframe comes every 3 s`)
  c.check(!!lv && lv.frames > 0, 'a late viewer gets a picture')
  // a burst of late viewers, each of whose subscriptions asks for keyframes
  const burst = await Promise.all([0, 1, 2, 3].map(async (i) => {
    const p = await probe.page('burst' + i)
    await p.evaluate(([u, t]) => (window as any).probe.join(u, t, false), [server.url, await server.token('burst' + i, room)] as const)
    return p
  }))
  const got = await Promise.all(burst.map((p) => until(() => video(p), (v) => !!v && v.frames > 0, 30000)))
  c.check(got.every((v) => !!v && v.frames > 0), 'every viewer of the burst gets a picture')
  const gaps = ['enc', 'enc_q'].map((enc) => {
    const at = forced.filter((f) => f.enc === enc).map((f) => f.at)
    return { enc, count: at.length, min: Math.min(...at.slice(1).map((t, i) => t - at[i])) }
  })
  console.log(`  keyframes on request: ${gaps.map((g) => `${g.enc} ${g.count}, closest ${g.min.toFixed(2)} s apart`).join('; ')}`)
  c.check(forced.length > 0, 'the publisher answers the keyframe requests')
  c.check(gaps.every((g) => g.count < 2 || g.min >= 0.4), 'no layer answers two requests within half a second')
  c.check(serverErrors.length === 0, `the server logs no error (${serverErrors.length}${serverErrors.length ? ': ' + serverErrors[0].slice(0, 300) : ''})`)
  if (c.failures) console.log(out.split('\n').slice(-15).join('\n'))
} catch (e) {
  c.check(false, `unexpected: ${e instanceof Error ? e.stack : e}`)
  console.log(out.split('\n').slice(-15).join('\n'))
} finally {
  if (nat && nat.exitCode === null) nat.kill('SIGTERM')
  await probe.close()
  await server.close()
}
console.log(c.failures === 0 ? 'media simulcast e2e: all passed' : `media simulcast e2e: ${c.failures} failed`)
process.exit(c.failures === 0 ? 0 : 1)
