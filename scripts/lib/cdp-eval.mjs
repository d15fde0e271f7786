// Evaluates an expression in the page behind a remote debugging port and prints its JSON value.
//   node scripts/lib/cdp-eval.mjs <port> '<expression>' [timeout-ms]
// Waits for the page to be listed; a promise is awaited.
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'
import path from 'node:path'

const here = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(path.join(here, '../../devserver/package.json'))
const WebSocket = require('ws')

const [port, expression, timeoutArg] = process.argv.slice(2)
const deadline = Date.now() + Number(timeoutArg ?? 20000)

async function pageUrl() {
  for (;;) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${port}/json`)).json()
      const page = list.find((p) => p.type === 'page')
      if (page) return page.webSocketDebuggerUrl
    } catch {}
    if (Date.now() > deadline) throw new Error('no page on the debugging port')
    await new Promise((r) => setTimeout(r, 200))
  }
}

const ws = new WebSocket(await pageUrl())
await new Promise((res, rej) => { ws.once('open', res); ws.once('error', rej) })
ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true } }))
const timer = setTimeout(() => { console.error('timed out'); process.exit(2) }, Math.max(1000, deadline - Date.now()))
ws.on('message', (data) => {
  const msg = JSON.parse(String(data))
  if (msg.id !== 1) return
  clearTimeout(timer)
  if (msg.result?.exceptionDetails) {
    console.error(msg.result.exceptionDetails.exception?.description ?? 'exception')
    process.exit(1)
  }
  console.log(JSON.stringify(msg.result?.result?.value ?? null))
  ws.close()
  process.exit(0)
})
