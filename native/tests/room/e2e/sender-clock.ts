// The native publisher's RTCP sender reports against livekit-server: the RTP time each report carries
// must advance at the stream's clock rate against its NTP time (90 kHz video, 48 kHz Opus), and the
// server must see no clock skew in them. The reports' values are read from GStreamer's own record of
// each report it builds (rtpsource, level 5); the server's verdict from its log.
//   npx tsx native/tests/room/e2e/sender-clock.ts --native build/native/tests/room/room_probe [--codec vp8]
import { spawn } from 'node:child_process'
import { parseArgs } from 'node:util'
import { Checks, LIFETIME_S, onLines, startServer, until } from './probe.ts'

const { values } = parseArgs({ options: { native: { type: 'string' }, codec: { type: 'string', default: 'vp8' } } })
const c = new Checks()
const skew: string[] = []
let reports = 0
const server = await startServer({ onLog: (l) => {
  if (/received sender report, clock skew|adjusting first packet time, too big/.test(l)) skew.push(l)
} })
type Report = { ntp: number; rtp: number }
const bySsrc = new Map<string, Report[]>()
let nat: ReturnType<typeof spawn> | undefined
try {
  nat = spawn(values.native!, ['--codec', values.codec!, '--seconds', String(LIFETIME_S)], {
    env: { ...process.env, QOX_ROOM_URL: server.url, QOX_ROOM_TOKEN: await server.token('clock-screen', 'voice-clock'),
      GST_DEBUG: 'rtpsource:5', GST_DEBUG_NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'] })
  onLines(nat, (l) => {
    // the sender's own reports (it receives none: nothing is sent to it)
    const m = /got SR packet: SSRC ([0-9a-f]+), NTP ([0-9a-f]+):([0-9a-f]+), RTP (\d+)/.exec(l)
    if (!m) return
    reports++
    const list = bySsrc.get(m[1]) ?? []
    list.push({ ntp: parseInt(m[2], 16) + parseInt(m[3], 16) / 2 ** 32, rtp: Number(m[4]) })
    bySsrc.set(m[1], list)
  })
  // two streams (screen, screen-audio), each with reports over at least 10 s of its NTP time
  const span = (l: Report[]) => l.at(-1)!.ntp - l[0].ntp
  await until(() => [...bySsrc.values()].filter((l) => span(l) >= 10).length, (n) => n >= 2, 60_000)
  const rates = [...bySsrc.entries()].filter(([, l]) => l.length >= 2).map(([ssrc, l]) => {
    const rtp = (l.at(-1)!.rtp - l[0].rtp + 2 ** 32) % 2 ** 32
    return { ssrc, reports: l.length, rate: rtp / span(l) }
  })
  console.log(`  ${reports} sender reports: ${rates.map((r) => `${r.ssrc} ${r.reports}× ${Math.round(r.rate)} Hz`).join(', ')}`)
  const near = (rate: number, want: number) => Math.abs(rate - want) <= want * 0.02
  c.check(rates.some((r) => near(r.rate, 90000)), 'the video reports run at 90 kHz')
  c.check(rates.some((r) => near(r.rate, 48000)), 'the Opus reports run at 48 kHz')
  c.check(rates.every((r) => near(r.rate, 90000) || near(r.rate, 48000)), 'no stream reports another clock rate')
  c.check(skew.length === 0, `livekit-server finds no clock skew in the reports nor a first packet time to move (${skew.length} lines${skew.length ? ': ' + skew[0].slice(0, 300) : ''})`)
} catch (e) {
  c.check(false, `unexpected: ${e instanceof Error ? e.stack : e}`)
} finally {
  if (nat && nat.exitCode === null) nat.kill('SIGTERM')
  await server.close()
}
console.log(c.failures === 0 ? 'media sender clock e2e: all passed' : `media sender clock e2e: ${c.failures} failed`)
process.exit(c.failures === 0 ? 0 : 1)
