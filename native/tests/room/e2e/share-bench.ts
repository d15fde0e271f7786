// Figures of a native 1080p30 share on livekit-server watched in Chromium, per codec: the time from the
// share's start (the probe started, as a click starts it) to the viewer's first picture, the publisher's
// CPU, the viewer's decoded frame rate (getStats framesDecoded) and the delay from capture to decoded
// frame (a time code painted by the probe, read back from each decoded frame). Then the media server is
// killed mid-share: what the publisher and the viewer show, and whether they come back once it is
// started again on the same ports.
//   devserver/node_modules/.bin/tsx native/tests/room/e2e/share-bench.ts --native build/native/tests/room/room_probe [--codecs "vp8 h264 vp8-simulcast"] [--seconds 8]
import fs from 'node:fs'
import os from 'node:os'
import { spawn } from 'node:child_process'
import { parseArgs } from 'node:util'
import { openProbe, sleep, startServer, until } from './probe.ts'

const { values } = parseArgs({ options: { native: { type: 'string' }, codecs: { type: 'string', default: 'vp8 h264' },
  seconds: { type: 'string', default: '8' } } })
const seconds = Number(values.seconds)
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ')
const median = (v: number[]) => { const s = [...v].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN }
const pct = (v: number[], p: number) => { const s = [...v].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * p))] : NaN }
const cpuTicks = (pid: number) => {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
    return Number(f[11]) + Number(f[12]) // utime + stime
  } catch { return NaN }
}
const HZ = 100

const probe = await openProbe()
let server = await startServer({ quiet: true })
const url = server.url
const room = 'bench-share'
console.log(`share bench: 1920x1080 at 30 fps, 2.5 Mbit/s, ${seconds} s per codec (load average ${load()})`)
const codecs = values.codecs!.split(/\s+/).filter(Boolean)
const nameWidth = Math.max(5, ...codecs.map((c) => c.length))
console.log(`${'codec'.padEnd(nameWidth)}  start->first picture ms  publisher-cores  viewer-fps  capture->decoded ms (median / p95)  frames read  unreadable`)
try {
  for (const [ci, codec] of codecs.entries()) {
    const viewer = await probe.page(`viewer-${codec}`)
    const r = await viewer.evaluate(([u, t]) => (window as any).probe.join(u, t, false),
      [url, await server.token(`viewer-${codec}`, room)] as const)
    if (!r.ok) { console.log(`${codec}: the viewer could not join (${r.error})`); continue }
    const token = await server.token(`sharer-${codec}-screen`, room)
    const started = Date.now()
    // "vp8-simulcast": the codec with its lower layer beside the full one
    const layered = codec.endsWith('-simulcast')
    const nat = spawn(values.native!, ['--codec', codec.replace(/-simulcast$/, ''), ...(layered ? ['--simulcast'] : []), '--size', '1920x1080', '--fps', '30', '--timecode', '--seconds', '300'], {
      env: { ...process.env, QOX_ROOM_URL: url, QOX_ROOM_TOKEN: token }, stdio: ['ignore', 'pipe', 'pipe'] })
    let natOut = ''
    nat.stdout!.on('data', (d: Buffer) => { natOut += d })
    nat.stderr!.on('data', (d: Buffer) => { natOut += d })
    const natExit = new Promise<number>((res) => nat.on('exit', (c) => res(c ?? -1)))
    type V = { frames: number; firstAt: number } | null
    const v0 = await until(() => viewer.evaluate(() => (window as any).probe.state.video as V), (v) => !!v && v.frames > 30, 30000)
    if (!v0 || v0.frames <= 30) { console.log(`${codec}: no video reached the viewer`); nat.kill('SIGTERM'); continue }
    const firstPicture = v0.firstAt - started
    await sleep(2000) // past the first keyframes and the bitrate ramp
    const a = await viewer.evaluate(() => ({ f: (window as any).probe.state.video.frames, t: performance.now() }))
    const c0 = cpuTicks(nat.pid!), t0 = Date.now()
    const delay = await viewer.evaluate((ms) => (window as any).probe.measureDelay(ms), seconds * 1000) as
      { samples: number; unreadable: number; delays: number[] }
    const b = await viewer.evaluate(() => ({ f: (window as any).probe.state.video.frames, t: performance.now() }))
    const cores = (cpuTicks(nat.pid!) - c0) / HZ / ((Date.now() - t0) / 1000)
    const fps = (b.f - a.f) / ((b.t - a.t) / 1000)
    console.log(`${codec.padEnd(nameWidth)}  ${String(firstPicture).padStart(23)}  ${cores.toFixed(2).padStart(15)}  ${fps.toFixed(1).padStart(10)}  ` +
      `${`${median(delay.delays).toFixed(0)} / ${pct(delay.delays, 0.95).toFixed(0)}`.padStart(34)}  ${String(delay.samples).padStart(11)}  ` +
      `${String(delay.unreadable).padStart(10)}   (load ${load()})`)

    if (ci === codecs.length - 1) {
      // The media server dies mid-share, then comes back on the same port.
      const killedAt = Date.now()
      server.kill('SIGKILL')
      const ended = await Promise.race([natExit, sleep(20000).then(() => null)])
      const natLine = /disconnected \S+|connect failed[^\n]*|[^\n]*(ошибк|оборв)[^\n]*/.exec(natOut.split('\n').slice(-6).join('\n'))?.[0]
      console.log(`server killed: publisher ${ended === null ? 'still running after 20 s' : `exited ${ended} after ${Date.now() - killedAt} ms`}` +
        ` (${natLine ?? natOut.split('\n').filter(Boolean).slice(-1)[0] ?? 'nothing printed'})`)
      const seen = await until(() => viewer.evaluate(() => ({ d: (window as any).probe.state.disconnected, r: (window as any).probe.state.reconnecting })),
        (s) => s.d !== null || !!s.r, 20000)
      console.log(`server killed: viewer ${seen.r ? `shows reconnecting after ${seen.r - killedAt} ms` : ''}${seen.d !== null ? ` disconnected (reason ${seen.d})` : ''}` +
        `${seen.d === null && !seen.r ? 'shows nothing within 20 s' : ''}`)
      await server.exited
      server = await startServer({ port: server.port, udpPort: server.udpPort, keys: server, quiet: true })
      const back = await until(() => viewer.evaluate(() => (window as any).probe.state.reconnected as number | null), (x) => !!x, 20000)
      console.log(`server restarted: viewer ${back ? 'reconnected' : 'did not reconnect within 20 s (the probe page does not rejoin by itself)'}`)
      if (ended === null) nat.kill('SIGTERM')
    } else {
      nat.kill('SIGTERM')
      await natExit
      await viewer.evaluate(() => (window as any).probe.leave())
      await viewer.close()
    }
  }
} finally {
  await probe.close()
  await server.close()
}
process.exit(0)
