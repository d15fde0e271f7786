// Figures of a native 1080p30 share watched in Chromium, per codec: the publisher's CPU, the viewer's
// decoded frame rate (getStats framesDecoded) and the delay from capture to decoded frame (a time code
// painted by the probe, read back from each decoded frame). Then the media server is killed mid-share:
// what the publisher and the viewer show, and whether they come back once it is restarted.
//   npx tsx media/e2e/share-bench.ts --native build/native/tests/room/room_probe [--codecs "vp8 h264"] [--seconds 8]
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { randomBytes } from 'node:crypto'
import { spawn, type ChildProcess } from 'node:child_process'
import { parseArgs } from 'node:util'
import { mintToken } from '../../../chat-server/media-tokens.ts'
import { openProbe, sleep, until } from './probe.ts'

const { values } = parseArgs({ options: { native: { type: 'string' }, codecs: { type: 'string', default: 'vp8 h264' },
  seconds: { type: 'string', default: '8' } } })
const here = path.dirname(new URL(import.meta.url).pathname)
const apiKey = 'bench-' + randomBytes(4).toString('hex')
const apiSecret = randomBytes(24).toString('hex')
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

// The server runs as its own process so that it can die as a real one does (SIGKILL).
function startServer(port: number): Promise<{ proc: ChildProcess; port: number }> {
  const proc = spawn('npx', ['tsx', path.join(here, '../main.ts'), '--port', String(port), '--api-key', apiKey], {
    env: { ...process.env, QOX_MEDIA_API_SECRET: apiSecret }, stdio: ['ignore', 'pipe', 'inherit'], detached: true })
  return new Promise((resolve, reject) => {
    let out = ''
    proc.stdout!.on('data', (d: Buffer) => {
      out += d
      const m = /listening on ws:\/\/[^:]+:(\d+)/.exec(out)
      if (m) resolve({ proc, port: Number(m[1]) })
    })
    proc.once('exit', (c) => reject(new Error(`media server exited (${c}): ${out}`)))
  })
}
// npx starts a shell and node below it: the server gets a process group of its own, killed as one.
function killTree(p: ChildProcess, sig: NodeJS.Signals): void {
  try { process.kill(-p.pid!, sig) } catch { /* gone */ }
}

const probe = await openProbe()
let server = await startServer(0)
const port = server.port
const url = `ws://127.0.0.1:${port}`
const room = 'bench-share'
console.log(`share bench: 1920x1080 at 30 fps, 2.5 Mbit/s, ${seconds} s per codec (load average ${load()})`)
console.log('codec  publisher-cores  viewer-fps  capture->decoded ms (median / p95)  frames read  unreadable')
try {
  const codecs = values.codecs!.split(/\s+/).filter(Boolean)
  for (const [ci, codec] of codecs.entries()) {
    const viewer = await probe.page(`viewer-${codec}`)
    const r = await viewer.evaluate(([u, t]) => (window as any).probe.join(u, t, false),
      [url, await mintToken({ apiKey, apiSecret, identity: `viewer-${codec}`, room })] as const)
    if (!r.ok) { console.log(`${codec}: the viewer could not join (${r.error})`); continue }
    const token = await mintToken({ apiKey, apiSecret, identity: `sharer-${codec}-screen`, room })
    const nat = spawn(values.native!, ['--codec', codec, '--size', '1920x1080', '--fps', '30', '--timecode', '--seconds', '300'], {
      env: { ...process.env, QOX_ROOM_URL: url, QOX_ROOM_TOKEN: token }, stdio: ['ignore', 'pipe', 'pipe'] })
    let natOut = ''
    nat.stdout!.on('data', (d: Buffer) => { natOut += d })
    nat.stderr!.on('data', (d: Buffer) => { natOut += d })
    const natExit = new Promise<number>((res) => nat.on('exit', (c) => res(c ?? -1)))
    type V = { frames: number } | null
    const v0 = await until(() => viewer.evaluate(() => (window as any).probe.state.video as V), (v) => !!v && v.frames > 30, 30000)
    if (!v0 || v0.frames <= 30) { console.log(`${codec}: no video reached the viewer`); nat.kill('SIGTERM'); continue }
    await sleep(2000) // past the first keyframes and the bitrate ramp
    const a = await viewer.evaluate(() => ({ f: (window as any).probe.state.video.frames, t: performance.now() }))
    const c0 = cpuTicks(nat.pid!), t0 = Date.now()
    const delay = await viewer.evaluate((ms) => (window as any).probe.measureDelay(ms), seconds * 1000) as
      { samples: number; unreadable: number; delays: number[] }
    const b = await viewer.evaluate(() => ({ f: (window as any).probe.state.video.frames, t: performance.now() }))
    const cores = (cpuTicks(nat.pid!) - c0) / HZ / ((Date.now() - t0) / 1000)
    const fps = (b.f - a.f) / ((b.t - a.t) / 1000)
    console.log(`${codec.padEnd(5)}  ${cores.toFixed(2).padStart(15)}  ${fps.toFixed(1).padStart(10)}  ` +
      `${`${median(delay.delays).toFixed(0)} / ${pct(delay.delays, 0.95).toFixed(0)}`.padStart(34)}  ${String(delay.samples).padStart(11)}  ` +
      `${String(delay.unreadable).padStart(10)}   (load ${load()})`)

    if (ci === codecs.length - 1) {
      // The media server dies mid-share, then comes back on the same port.
      const killedAt = Date.now()
      killTree(server.proc, 'SIGKILL')
      const ended = await Promise.race([natExit, sleep(20000).then(() => null)])
      const natLine = /disconnected \S+|connect failed[^\n]*|[^\n]*(ошибк|оборв)[^\n]*/.exec(natOut.split('\n').slice(-6).join('\n'))?.[0]
      console.log(`server killed: publisher ${ended === null ? 'still running after 20 s' : `exited ${ended} after ${Date.now() - killedAt} ms`}` +
        ` (${natLine ?? natOut.split('\n').filter(Boolean).slice(-1)[0] ?? 'nothing printed'})`)
      const seen = await until(() => viewer.evaluate(() => ({ d: (window as any).probe.state.disconnected, r: (window as any).probe.state.reconnecting })),
        (s) => s.d !== null || !!s.r, 20000)
      console.log(`server killed: viewer ${seen.r ? `shows reconnecting after ${seen.r - killedAt} ms` : ''}${seen.d !== null ? ` disconnected (reason ${seen.d})` : ''}` +
        `${seen.d === null && !seen.r ? 'shows nothing within 20 s' : ''}`)
      server = await startServer(port)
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
  const gone = new Promise((r) => server.proc.once('exit', r))
  killTree(server.proc, 'SIGTERM')
  await Promise.race([gone, sleep(3000)])
}
process.exit(0)
