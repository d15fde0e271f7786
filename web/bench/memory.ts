// Figures, not pass/fail: idle memory (PSS) of qox and its engine processes, signed in to a server of
// 200 members with a 2,000-message channel open, and again after switching channels for a while.
// Env: QOX (the executable), CHAT_PORT (the port of its built-in chat origin), WORK (a private folder),
// BENCH_SWITCH_SECONDS (how long to switch channels; 600 for the ten-minute figure, default 60),
// BENCH_TRACE_SECONDS (print the PSS this often while switching), BENCH_PRESSURE=1 (after the last figure,
// show what a full collection and memory-pressure signals give back), BENCH_ENGINE_FLAGS (extra engine flags).
// Run by scripts/bench/memory.sh, which provides the X server and window manager.
import { spawn, type ChildProcess } from 'node:child_process'
import { openSync, readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { chromium, type CDPSession, type Page } from 'playwright-core'
import { io, type Socket } from 'socket.io-client'
import { startChatServer } from '../../devserver/chat/server.ts'
import { chatCalls, env } from '../tests/e2e/harness.ts'

const MEMBERS = 200
const MESSAGES = 2000
const CHANNELS = 6 // the big one and five small ones to switch between
const PASSWORD = 'secret-pass-1'
const qoxBin = env('QOX')
const chatPort = Number(env('CHAT_PORT'))
const work = env('WORK')
const switchSeconds = Number(process.env.BENCH_SWITCH_SECONDS ?? 60)
const api = `http://127.0.0.1:${chatPort}`
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

const { rest, register, ask } = chatCalls(api, PASSWORD)
async function freePort(): Promise<number> {
  const { createServer } = await import('node:net')
  return new Promise((resolve) => {
    const s = createServer()
    s.listen(0, '127.0.0.1', () => {
      const p = (s.address() as { port: number }).port
      s.close(() => resolve(p))
    })
  })
}

// PSS in kB of a process and all its descendants (the engine's zygote, renderer, GPU and utility).
function treePss(root: number): { kb: number; processes: number; byType: Record<string, number> } {
  const children = new Map<number, number[]>()
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      children.set(ppid, [...(children.get(ppid) ?? []), Number(d)])
    } catch {}
  }
  let kb = 0
  let processes = 0
  const byType: Record<string, number> = {}
  const anonByType: Record<string, number> = {}
  // the zygote's children keep its command line: those are the renderers
  const walk = (pid: number, parentType: string) => {
    let type = parentType
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8')
      const m = /^Pss:\s+(\d+) kB/m.exec(rollup)
      if (m) {
        kb += Number(m[1])
        processes++
        type = /--type=([a-z-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' '))?.[1] ?? 'qox'
        if (type === 'zygote' && (parentType === 'zygote' || parentType === 'renderer')) type = 'renderer'
        byType[type] = (byType[type] ?? 0) + Number(m[1])
        const anon = /^Pss_Anon:\s+(\d+) kB/m.exec(rollup)
        if (anon) anonByType[type] = (anonByType[type] ?? 0) + Number(anon[1])
      }
    } catch {}
    for (const c of children.get(pid) ?? []) walk(c, type)
  }
  walk(root, '')
  return { kb, processes, byType, anonByType }
}

// Waits until the PSS stops moving by more than 1 % between two reads a second apart (bounded).
async function settledPss(pid: number): Promise<ReturnType<typeof treePss>> {
  let last = treePss(pid)
  for (let i = 0; i < 30; i++) {
    await sleep(1000)
    const now = treePss(pid)
    if (Math.abs(now.kb - last.kb) <= last.kb * 0.01) return now
    last = now
  }
  return last
}

const mb = (kb: number) => `${(kb / 1024).toFixed(1)} MB`
const parts = (p: ReturnType<typeof treePss>) =>
  Object.entries(p.byType).map(([t, kb]) => `${t} ${mb(kb)} (${mb(p.anonByType[t] ?? 0)} anonymous)`).join(', ')
// What the page itself holds: the script heap after a full collection and the live DOM.
async function pageFigures(cdp: CDPSession): Promise<string> {
  await cdp.send('HeapProfiler.collectGarbage').catch(() => {})
  const heap: any = await cdp.send('Runtime.getHeapUsage').catch(() => null)
  const dom: any = await cdp.send('Memory.getDOMCounters').catch(() => null)
  return [
    heap ? `JS heap ${mb(heap.usedSize / 1024)} of ${mb(heap.totalSize / 1024)}` : 'JS heap ?',
    dom ? `${dom.nodes} DOM nodes, ${dom.jsEventListeners} listeners, ${dom.documents} documents` : 'DOM ?',
  ].join(', ')
}

const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', seed: false })
const sockets: Socket[] = []
let qox: ChildProcess | null = null
try {
  const seedStart = Date.now()
  const owner = await register('mem_owner')
  const created = await rest('POST', '/servers', { name: 'Память' }, owner.token)
  const serverId = created.server.id
  const big = created.server.channels.find((c: any) => c.type === 'TEXT')
  const small: any[] = []
  for (let i = 1; i < CHANNELS; i++)
    small.push((await rest('POST', `/servers/${serverId}/channels`, { name: `канал-${i}`, type: 'TEXT' }, owner.token)).channel)
  const members: any[] = []
  for (let i = 1; i < MEMBERS; i += 20) {
    const batch = await Promise.all(
      Array.from({ length: Math.min(20, MEMBERS - i) }, (_, k) => register(`mem_${String(i + k).padStart(3, '0')}`)),
    )
    await Promise.all(batch.map((m) => rest('POST', '/servers/join', { name: 'Память', key: created.joinKey }, m.token)))
    members.push(...batch)
  }
  const writers = [owner, members[0], members[1]]
  for (const w of writers) {
    const s = io(api, { auth: { token: w.token }, transports: ['websocket'] })
    await new Promise<void>((resolve, reject) => {
      s.once('connect', () => resolve())
      s.once('connect_error', reject)
    })
    sockets.push(s)
  }
  for (let i = 1; i <= MESSAGES; i++) {
    const n = String(i).padStart(4, '0')
    const content = i % 11 === 0 ? `длинное сообщение ${n}: ${'слово '.repeat(30)}` : `сообщение ${n}`
    await ask(sockets[i % 3], 'message:send', { channelId: big.id, content })
  }
  for (const c of small) for (let i = 0; i < 30; i++) await ask(sockets[i % 3], 'message:send', { channelId: c.id, content: `${c.name}: ${i}` })
  console.log(`seeded ${MEMBERS} members, ${MESSAGES} messages in «${big.name}» and ${small.length} small channels in ${((Date.now() - seedStart) / 1000).toFixed(1)} s`)

  const debugPort = await freePort()
  const log = openSync(join(work, 'qox.log'), 'w')
  qox = spawn(qoxBin, [], {
    env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: String(debugPort), QTWEBENGINE_CHROMIUM_FLAGS: `--disable-gpu ${process.env.BENCH_ENGINE_FLAGS ?? ''}`.trim() },
    stdio: ['ignore', log, log],
  })
  let pageUrl = ''
  for (let i = 0; i < 300 && !pageUrl; i++) {
    try {
      const list = (await (await fetch(`http://127.0.0.1:${debugPort}/json`)).json()) as { type: string; url: string }[]
      pageUrl = list.find((t) => t.type === 'page' && t.url.startsWith('qox://localhost'))?.url ?? ''
    } catch {}
    if (!pageUrl) await sleep(100)
  }
  if (!pageUrl) throw new Error('qox shows no page on its debugging port')
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true } as any)
  const page: Page = browser.contexts()[0].pages().find((p) => p.url().startsWith('qox://localhost'))!

  await page.locator('input[name=login]').waitFor({ timeout: 30000 })
  await page.fill('input[name=login]', 'mem_owner')
  await page.fill('input[name=password]', PASSWORD)
  await page.click('button[type=submit]')
  await page.locator('button.tile.srv[title="Память"]').click({ timeout: 30000 })
  const open = async (name: string) => {
    await page.locator('button.ch.text', { hasText: name }).first().click()
    await page.waitForFunction(
      (id) => (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia.state.value.messages.currentChannelId === id &&
        document.querySelectorAll('.mlist .msg').length > 0,
      name === big.name ? big.id : small.find((c) => c.name === name).id,
      { timeout: 30000 },
    )
  }
  await open(big.name)
  // the member list has the whole server (it renders the online ones first)
  await page.waitForFunction(() => document.querySelectorAll('.m-row').length > 0, undefined, { timeout: 30000 })
  const cdp = await page.context().newCDPSession(page)
  const before = await settledPss(qox.pid!)
  console.log(`signed in, ${MEMBERS}-member server, ${MESSAGES}-message channel open: PSS ${mb(before.kb)} over ${before.processes} processes`)
  console.log(`  ${parts(before)}; ${await pageFigures(cdp)}`)

  const end = Date.now() + switchSeconds * 1000
  let switches = 0
  const names = [...small.map((c) => c.name), big.name]
  const trace = Number(process.env.BENCH_TRACE_SECONDS ?? 0) * 1000
  let nextTrace = Date.now() + trace
  while (Date.now() < end) {
    await open(names[switches % names.length])
    switches++
    if (trace && Date.now() >= nextTrace) {
      nextTrace += trace
      const p = treePss(qox.pid!)
      console.log(`  ${switches} switches: PSS ${mb(p.kb)} (${parts(p)})`)
    }
  }
  await open(big.name)
  const after = await settledPss(qox.pid!)
  console.log(
    `after ${switchSeconds} s of channel switching (${switches} switches): PSS ${mb(after.kb)} over ${after.processes} processes, ` +
      `${(((after.kb - before.kb) / before.kb) * 100).toFixed(1)} % beside the first figure (goal: at most 10 % growth)`,
  )
  console.log(`  ${parts(after)}; ${await pageFigures(cdp)}`)
  // Which part of the growth the engine gives back: a full script collection alone, then each
  // memory-pressure level (caches, allocator free lists).
  if (process.env.BENCH_PRESSURE) {
    const collected = await settledPss(qox.pid!)
    console.log(`  after a full script collection: PSS ${mb(collected.kb)} (${parts(collected)})`)
    for (const level of ['moderate', 'critical']) {
      await cdp.send('Memory.simulatePressureNotification', { level })
      const purged = await settledPss(qox.pid!)
      console.log(`  after a ${level} memory-pressure signal: PSS ${mb(purged.kb)} (${parts(purged)})`)
    }
  }
  await browser.close().catch(() => {})
} finally {
  qox?.kill()
  for (const s of sockets) s.disconnect()
  await chat.close()
}
process.exit(0)
