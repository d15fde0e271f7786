// Prints the pixel-path figures of a google-benchmark JSON file: median CPU time per frame and the
// ratio of ours to libyuv's ARGBToI420 on the same frame size. With --counts, the instructions per
// frame from callgrind dumps (screen_pixel_count) instead.
import { readFileSync } from 'node:fs'

if (process.argv[2] === '--counts') {
  const counts = new Map()
  for (const file of process.argv.slice(3)) {
    const text = readFileSync(file, 'utf8')
    const name = text.match(/^desc: Trigger: Client Request: (.*)$/m)?.[1]
    const total = text.match(/^totals: (\d+)$/m)?.[1]
    if (name && total) counts.set(name, Number(total))
  }
  let shown = 0
  for (const size of ['1920x1080', '3840x2160']) {
    const ours = counts.get(`ours ${size}`), ref = counts.get(`libyuv ${size}`)
    if (!ours || !ref) continue
    const [w, h] = size.split('x').map(Number)
    console.log(`BGRA->I420 ${size} instructions per frame: ours ${ours} (${(ours / (w * h)).toFixed(3)} a pixel), libyuv ARGBToI420 ${ref}, ratio ${(ours / ref).toFixed(3)}`)
    shown++
  }
  if (shown < 2) { console.log('pixel path: the instruction counts are missing'); process.exit(1) }
  process.exit(0)
}

const runs = JSON.parse(readFileSync(process.argv[2], 'utf8')).benchmarks
const median = new Map()
for (const b of runs) if (b.aggregate_name === 'median') median.set(b.run_name, b.cpu_time * { ns: 1e-6, us: 1e-3, ms: 1 }[b.time_unit])
const ms = (x) => `${x.toFixed(3)} ms`
for (const size of ['1920/1080', '3840/2160']) {
  const ours = median.get(`BM_BgraToI420/${size}`)
  const ref = median.get(`BM_LibyuvArgbToI420/${size}`)
  const scalar = median.get(`BM_BgraToI420Scalar/${size}`)
  if (ours === undefined || ref === undefined) { console.log(`pixel path: no figure for ${size}`); process.exitCode = 1; continue }
  console.log(`BGRA->I420 ${size.replace('/', 'x')}: ours ${ms(ours)}, libyuv ARGBToI420 ${ms(ref)}, ratio ${(ours / ref).toFixed(2)} (scalar reference ${scalar === undefined ? 'not run' : ms(scalar)})`)
}
for (const [name, label] of [['BM_FramePath/1920/1080/0', '1920x1080 native'], ['BM_FramePath/3840/2160/0', '3840x2160 native'], ['BM_FramePath/3840/2160/1', '3840x2160 capped to 1080p']]) {
  const t = median.get(name)
  if (t !== undefined) console.log(`convert+cursor+cap ${label}: ${ms(t)}`)
}
