// Benchmark: one chat server process for the storage benchmark, on a data folder made beforehand. Prints one JSON
// line with its address once it listens; "lag" on stdin prints the worst event-loop delay since the
// last "lag" (ms) and starts measuring anew. The caps the benchmark is not about come from
// QOX_ABUSE_LIMITS, as for the real command.
import { monitorEventLoopDelay } from 'node:perf_hooks'
import { createInterface } from 'node:readline'
import { startChatServer } from '../server.ts'
import { abuseLimitsFromEnv } from '../limits.ts'

process.on('SIGTERM', () => process.exit(0))
const dataDir = process.argv[2]
if (!dataDir) {
  console.error('usage: store-serve.ts DATA_DIR')
  process.exit(2)
}
const lag = monitorEventLoopDelay({ resolution: 1 })
lag.enable()
const srv = await startChatServer({ dataDir, abuseLimits: abuseLimitsFromEnv() })
console.log(JSON.stringify({ origin: srv.origin }))
createInterface({ input: process.stdin }).on('line', (line) => {
  if (line !== 'lag') return
  console.log(JSON.stringify({ lagMs: lag.max / 1e6 }))
  lag.reset()
})
