// The page of a running qox (or a test harness) driven over raw CDP, for the scripts' own checks.
import { createRequire } from 'node:module'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const WebSocket = createRequire(path.join(here, '../../devserver/package.json'))('ws')
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// a loaded machine can take well over 30 s to bring up the engine and its first page
async function pageTarget(port, urlPrefix) {
  for (const end = Date.now() + 90000; Date.now() < end;) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${port}/json`)).json()
      const p = list.find((t) => t.type === 'page' && t.url.startsWith(urlPrefix))
      if (p) return p
    } catch {}
    await sleep(100)
  }
  throw new Error('no qox page on the debugging port')
}

/** Connects to a debugging endpoint (a page's or the browser's): `cdp` asks and resolves to the answer. */
export async function connectCdp(url) {
  const ws = new WebSocket(url)
  await new Promise((r, j) => { ws.once('open', r); ws.once('error', j) })
  let nextId = 1
  const waiting = new Map()
  ws.on('message', (m) => {
    const msg = JSON.parse(m)
    if (msg.id && waiting.has(msg.id)) { waiting.get(msg.id)(msg); waiting.delete(msg.id) }
  })
  function cdp(method, params = {}) {
    const id = nextId++
    ws.send(JSON.stringify({ id, method, params }))
    return new Promise((r) => waiting.set(id, r))
  }
  return { ws, cdp }
}

/** Connects to the page on the debugging `port` whose address starts with `urlPrefix`. */
export async function openPage(port, urlPrefix) {
  const { ws, cdp } = await connectCdp((await pageTarget(port, urlPrefix)).webSocketDebuggerUrl)
  async function evaluate(expression) {
    const r = await cdp('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true })
    if (r.result?.exceptionDetails) throw new Error(JSON.stringify(r.result.exceptionDetails))
    return r.result?.result?.value
  }
  // Runs a bridge call in the page: {ok, value} either way.
  const call = (cmd, args = {}) =>
    evaluate(`__QOX_INTERNALS__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)}).then(v => ({ok: true, value: v}), e => ({ok: false, value: e}))`)
  return { ws, cdp, evaluate, call }
}
