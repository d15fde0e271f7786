// Figures of a native 1080p30 share watched by many viewers on livekit-server, first alone, then in a room
// loaded with other publishers (720p15 each, as a busy call): per viewer the frame rate it decodes and the
// layer it gets (some viewers ask for the lower one, as small tiles do), a late viewer's first picture,
// the viewers' keyframe requests beside the keyframes the publisher made on request (per layer), and the
// publisher's cores. The publisher is the room probe, which runs qox's own room library.
//   devserver/node_modules/.bin/tsx native/tests/room/e2e/room-bench.ts --native build/native/tests/room/room_probe
//     [--viewers 20] [--low 5] [--load 10] [--codec vp8] [--seconds 10] [--watch-all]
// --watch-all: in the loaded room the viewers take every publisher's picture too (the load is theirs as well).
import fs from 'node:fs'
import os from 'node:os'
import { spawn, type ChildProcess } from 'node:child_process'
import { parseArgs } from 'node:util'
import { LIFETIME_S, onLines, openProbe, sleep, startServer, until } from './probe.ts'

const { values } = parseArgs({ options: { native: { type: 'string' }, viewers: { type: 'string', default: '20' }, low: { type: 'string', default: '5' },
  load: { type: 'string', default: '10' }, 'watch-all': { type: 'boolean', default: false }, codec: { type: 'string', default: 'vp8' }, seconds: { type: 'string', default: '10' } } })
const viewers = Number(values.viewers), lowViewers = Math.min(viewers, Number(values.low)), loaders = Number(values.load)
const seconds = Number(values.seconds)
const loadAvg = () => os.loadavg().map((x) => x.toFixed(1)).join(' ')
const cpuTicks = (pid: number) => {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
    return Number(f[11]) + Number(f[12]) // utime + stime, in 1/100 s
  } catch { return NaN }
}
const stats = (v: number[]) => {
  const s = [...v].sort((a, b) => a - b)
  return s.length ? `${s[0].toFixed(1)} / ${s[Math.floor(s.length / 2)].toFixed(1)} / ${s[s.length - 1].toFixed(1)}` : '-'
}

const server = await startServer({ quiet: true })
const room = 'bench-room'
const probe = await openProbe()
const children: ChildProcess[] = []
// Publish-only, as the chat server grants a native share: a participant that may subscribe is taken to
// receive over a connection of its own, which the native side never opens, and is timed out of its join.
const publisher = (args: string[], identity: string, env: Record<string, string> = {}) => server.token(identity, room,
  { roomJoin: true, room, canPublish: true, canSubscribe: false, canPublishData: false }).then((token) => {
  const c = spawn(values.native!, [...args, '--seconds', String(LIFETIME_S)], {
    env: { ...process.env, ...env, QOX_ROOM_URL: server.url, QOX_ROOM_TOKEN: token }, stdio: ['ignore', 'pipe', 'pipe'] })
  children.push(c)
  return c
})
type V = { frames: number; width: number; height: number; diag?: { pli?: number } } | null
try {
  // keyframes made on request, per encoder ("enc" the full layer, "enc_q" the lower), from the encoders' log
  const forced: Record<string, number> = {}
  const sharer = await publisher(['--codec', values.codec!, '--simulcast', '--stats', '--size', '1920x1080', '--fps', '30'], 'sharer-screen',
    { GST_DEBUG: 'videoencoder:5', GST_DEBUG_NO_COLOR: '1' })
  const said: string[] = []
  // the full layer's encoder output, as the publisher reports it
  let encoded = { ms: 0, frames: 0 }
  onLines(sharer, (l) => {
    const m = /<(enc\w*)> Forced key unit/.exec(l)
    const st = /^sent screen (\d+) \d+ (\d+)/.exec(l)
    if (m) forced[m[1]] = (forced[m[1]] ?? 0) + 1
    else if (st) encoded = { ms: Number(st[1]), frames: Number(st[2]) }
    else if (!/videoencoder/.test(l)) said.push(l)
  })
  const exited = new Promise<string>((res) => sharer.on('exit', (code, sig) => res(`${code ?? sig}`)))
  const pages = []
  for (let i = 0; i < viewers; i++) {
    const p = await probe.page(`viewer${i}`)
    const r = await p.evaluate(([u, t]) => (window as any).probe.join(u, t, false, 'sharer-screen'), [server.url, await server.token(`viewer${i}`, room)] as const)
    if (!r.ok) throw new Error(`viewer ${i} could not join: ${r.error}`)
    pages.push(p)
  }
  const video = (p: (typeof pages)[number]) => p.evaluate(() => (window as any).probe.state.videoBy['sharer-screen'] as V ?? null)
  for (const p of pages) await until(() => video(p), (v) => !!v && v.frames > 0, 60000)
  for (const p of pages.slice(0, lowViewers)) await until(() => p.evaluate(() => (window as any).probe.setQuality('low') as number), (n) => n > 0, 30000)
  console.log(`room bench: a ${values.codec} simulcast share, 1920x1080 at 30 fps, ${viewers} viewers (${lowViewers} ask for the lower layer), ` +
    `${seconds} s a phase`)
  console.log('phase          layer  viewers  fps min / median / max   late viewer first picture ms  viewer keyframe requests  ' +
    'keyframes on request (full, lower)  publisher cores  publisher fps  load average')
  const measure = async (phase: string) => {
    await sleep(3000) // past the layer switches and the bitrate ramp
    const a = await Promise.all(pages.map((p) => p.evaluate(() => ({ v: (window as any).probe.state.videoBy['sharer-screen'], t: performance.now() }))))
    const f0 = { ...forced }, c0 = cpuTicks(sharer.pid!), t0 = Date.now(), e0 = encoded
    // a viewer joining in the middle: how long until its first picture
    const late = await probe.page(`late-${phase}`)
    const joined = Date.now()
    await late.evaluate(([u, t]) => (window as any).probe.join(u, t, false, 'sharer-screen'), [server.url, await server.token(`late-${phase}`, room)] as const)
    // within the phase's window: a bench reads what a fixed time holds
    let lv: V = null
    while (!(lv && lv.frames > 0) && Date.now() - t0 < seconds * 1000) { await sleep(200); lv = await video(late) }
    const firstAt = lv && lv.frames > 0 ? await late.evaluate(() => (window as any).probe.state.videoBy['sharer-screen'].firstAt as number) : 0
    await sleep(Math.max(0, seconds * 1000 - (Date.now() - t0)))
    const b = await Promise.all(pages.map((p) => p.evaluate(() => ({ v: (window as any).probe.state.videoBy['sharer-screen'], t: performance.now() }))))
    const cores = (cpuTicks(sharer.pid!) - c0) / 100 / ((Date.now() - t0) / 1000)
    const sentFps = (encoded.frames - e0.frames) / ((encoded.ms - e0.ms) / 1000)
    // a viewer subscribed anew within the window (the server moved it) counts its frames from then
    const anew = pages.filter((_, i) => b[i].v.frames < a[i].v.frames).length
    const rows = pages.map((_, i) => ({ fps: (b[i].v.frames - (b[i].v.frames < a[i].v.frames ? 0 : a[i].v.frames)) / ((b[i].t - a[i].t) / 1000), width: b[i].v.width as number,
      height: b[i].v.height as number, pli: (b[i].v.diag?.pli ?? 0) - (a[i].v.diag?.pli ?? 0) }))
    const requests = rows.reduce((s, r) => s + r.pli, 0)
    const made = `${(forced.enc ?? 0) - (f0.enc ?? 0)}, ${(forced.enc_q ?? 0) - (f0.enc_q ?? 0)}`
    const sizes = [...new Set(rows.map((r) => `${r.width}x${r.height}`))].sort((x, y) => Number(y.split('x')[0]) - Number(x.split('x')[0]))
    for (const [k, size] of sizes.entries()) {
      const these = rows.filter((r) => `${r.width}x${r.height}` === size)
      const shared = k === 0
      console.log(`${(shared ? phase : '').padEnd(14)} ${size.padStart(9)}  ${String(these.length).padStart(7)}  ${stats(these.map((r) => r.fps)).padStart(22)}   ` +
        `${(shared ? String(lv && lv.frames > 0 ? firstAt - joined : `none in ${seconds} s`) : '').padStart(28)}  ${(shared ? String(requests) : '').padStart(24)}  ` +
        `${(shared ? made : '').padStart(34)}  ${(shared ? cores.toFixed(2) : '').padStart(15)}  ${(shared ? sentFps.toFixed(1) : '').padStart(13)}  ${shared ? loadAvg() : ''}`)
    }
    if (anew) console.log(`${''.padEnd(14)} ${anew} viewers were subscribed anew within the window (their rate counts from then)`)
    await late.evaluate(() => (window as any).probe.leave())
    await late.close()
    if (sharer.exitCode !== null || sharer.signalCode) console.log(`the publisher ended (${await exited}): ${said.slice(-5).join(' | ')}`)
  }
  await measure('alone')
  if (loaders > 0) {
    for (let i = 0; i < loaders; i++) await publisher(['--codec', 'vp8', '--size', '1280x720', '--fps', '15'], `load${i}`)
    // every loader's picture is at the server before the room counts as loaded
    const watcher = await probe.page('load-watcher')
    await watcher.evaluate(([u, t]) => (window as any).probe.join(u, t, false), [server.url, await server.token('load-watcher', room)] as const)
    await until(() => watcher.evaluate(() => Object.keys((window as any).probe.state.videoBy).filter((k) => k.startsWith('load')).length as number),
      (n) => n >= loaders, 60000)
    await measure(`${loaders} loaders`)
    if (values['watch-all']) {
      for (const p of pages) await p.evaluate(() => (window as any).probe.watchAll())
      await until(() => Promise.all(pages.map((p) => p.evaluate(() => Object.keys((window as any).probe.state.videoBy).length as number))),
        (ns) => ns.every((n) => n > loaders), 60000)
      await measure('viewers watch all')
    }
  }
} finally {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM')
  await probe.close()
  await server.close()
}
process.exit(0)
