// How late a voice is heard, measured on sound itself: bursts played into one channel of a PulseAudio
// sink `hub` whose channels are the members' mouths and ears, recorded from its monitor on one clock,
// and each burst found again in an ear channel by the best match of its envelope. Used by the call
// bench and the desktop flows that compare a delay with the same run's earlier one.
import { spawn, type ChildProcess } from 'node:child_process'
import { writeFileSync } from 'node:fs'

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
// Bursts of a voice-like buzz, 2.6-3 s apart (so no delay below 2.5 s is taken for the next burst's),
// written once as raw 48 kHz mono.
export const BURSTS = [0, 2.8, 5.4, 8.4, 11.1, 13.9]
const SEARCH_MS = 2500
export function stimulus(file: string): void {
  const rate = 48000
  const pcm = Buffer.alloc((Math.ceil((BURSTS.at(-1)! + 1.5) * rate)) * 2)
  for (const t of BURSTS) {
    const from = Math.round(t * rate)
    for (let i = 0; i < 0.25 * rate; i++) {
      // a 140 Hz buzz, its loudness swelling and fading like a syllable
      const saw = ((i * 140) / rate) % 1 * 2 - 1
      const env = Math.sin((Math.PI * i) / (0.25 * rate))
      pcm.writeInt16LE(Math.round(saw * env * 0.3 * 32767), (from + i) * 2)
    }
  }
  writeFileSync(file, pcm)
}
/** pacat/parec arguments for the hub's `channels` aux channels. */
export const hubFormat = (channels: number) => ['--rate=48000', `--channels=${channels}`,
  `--channel-map=${Array.from({ length: channels }, (_, c) => `aux${c}`).join(',')}`, '--format=s16le', '--latency-msec=20']
/** A raw 48 kHz mono file played into one mouth channel of the hub. */
export const sayInto = (channels: number, mouth: number, file: string) => () => spawn('bash', ['-c', `sox -q -t raw -r 48000 -c 1 -b 16 -e signed-integer ${file} -t raw - ` +
  `remix ${Array.from({ length: channels }, (_, c) => (c === mouth ? '1' : '0')).join(' ')} | pacat -d hub ${hubFormat(channels).join(' ')}`])
/** Records the channels of `hub` while `play` plays; gives them as envelopes of 1 ms steps. */
export async function recordWhile(channels: number, play: () => ChildProcess): Promise<Float64Array[]> {
  const rec = spawn('parec', ['-d', 'hub.monitor', ...hubFormat(channels), '--raw'])
  const parts: Buffer[] = []
  rec.stdout.on('data', (d: Buffer) => parts.push(d))
  await sleep(300)
  const p = play()
  await new Promise((r) => p.once('exit', r))
  await sleep(2500)
  rec.kill('SIGTERM')
  const raw = Buffer.concat(parts)
  const frames = Math.floor(raw.length / (2 * channels))
  const ms = Math.floor(frames / 48)
  const env = Array.from({ length: channels }, () => new Float64Array(ms))
  for (let c = 0; c < channels; c++) {
    for (let m = 0; m < ms; m++) {
      let sum = 0
      for (let i = m * 48; i < (m + 1) * 48; i++) { const v = raw.readInt16LE(i * 2 * channels + c * 2); sum += v * v }
      env[c][m] = Math.sqrt(sum / 48)
    }
  }
  // a 5 ms moving average: the envelope, not the waveform, is compared (the codec and the processing
  // on the way keep the first, not the second)
  return env.map((e) => e.map((_, i) => { let s = 0; for (let k = Math.max(0, i - 4); k <= i; k++) s += e[k]; return s / 5 }))
}
/** The delay of each burst from `sent` to `heard`: the lag of best match of the burst's envelope. */
export function delays(sent: Float64Array, heard: Float64Array, near = 0.9): number[] {
  const peak = sent.reduce((a, b) => Math.max(a, b), 0)
  const out: number[] = []
  let quietSince = 0
  for (let i = 1; i < sent.length; i++) {
    if (sent[i] < peak * 0.1) { quietSince++; continue }
    const onset = quietSince > 300
    quietSince = 0
    if (!onset) continue
    const from = i - 20, len = 320
    if (from < 0 || from + len + SEARCH_MS > heard.length) continue
    const a = sent.subarray(from, from + len)
    const am = a.reduce((x, y) => x + y, 0) / len
    const r = new Float64Array(SEARCH_MS)
    for (let l = 0; l < SEARCH_MS; l++) {
      const b = heard.subarray(from + l, from + l + len)
      const bm = b.reduce((x, y) => x + y, 0) / len
      let num = 0, da = 0, db = 0
      for (let k = 0; k < len; k++) { const x = a[k] - am, y = b[k] - bm; num += x * y; da += x * x; db += y * y }
      r[l] = da && db ? num / Math.sqrt(da * db) : 0
    }
    // the earliest lag that matches nearly as well as the best: the burst itself, not a later echo
    const best = r.reduce((x, y) => Math.max(x, y), -1)
    const lag = r.findIndex((x) => x >= best * near)
    if (best > 0.5) out.push(lag)
  }
  return out
}
