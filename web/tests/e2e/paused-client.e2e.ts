// Three people in one channel; one browser is frozen (SIGSTOP) for 20 s while the other two write,
// edit, delete and react fast, then thawed (SIGCONT): afterwards every client shows every surviving
// message exactly once, in order, with the same text.
import { chromium, type Browser, type Page } from 'playwright-core'
import type { Socket } from 'socket.io-client'
import { chatCalls, check, closeServer, env, HANG_MS, launch, serveDist, shot, startChat, until } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`
const PAUSE_MS = 20000

const chat = await startChat(chatPort, web)
const files = await serveDist(dist, webPort)
const browser = await launch()
// the one to freeze runs in a browser process of its own
const frozenServer = await chromium.launchServer({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    // no name is looked up: nothing but 127.0.0.1 is reached
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', '--dns-prefetch-disable', '--no-pings'],
})
const frozenBrowser: Browser = await chromium.connect(frozenServer.wsEndpoint())

const { rest, register, socketFor, ask } = chatCalls(api)
async function open(b: Browser, token: string): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1100, height: 760 } })
  await ctx.addInitScript((t) => localStorage.setItem('qox_token', t), token)
  const page = await ctx.newPage()
  await page.goto(web + '/')
  await page.locator('button.tile.srv').click()
  await page.locator('textarea[name=message]').waitFor()
  return page
}
// what the list holds: ids and texts in order, and the reactions shown per row
const shown = (page: Page) => page.evaluate(() => {
  const s = (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia._s.get('messages')
  return (s.messages as any[]).map((m) => `${m.id}|${m.content}|${(m.reactions ?? []).length}`)
})

const sockets: Socket[] = []
try {
  const [a, b, c] = [await register('pause_anna'), await register('pause_boris'), await register('pause_vera')]
  const created = await rest('POST', '/servers', { name: 'Пауза' }, a.token)
  for (const u of [b, c]) await rest('POST', '/servers/join', { name: 'Пауза', key: created.joinKey }, u.token)
  const channelId = created.server.channels.find((x: any) => x.type === 'TEXT').id
  const sa = await socketFor(a.token)
  const sb = await socketFor(b.token)
  sockets.push(sa, sb)
  const ids: string[] = []
  for (let i = 1; i <= 120; i++) ids.push((await ask(i % 2 ? sa : sb, 'message:send', { channelId, content: `до паузы ${i}` })).id)

  const anna = await open(browser, a.token)
  const boris = await open(browser, b.token)
  const vera = await open(frozenBrowser, c.token)
  for (const p of [anna, boris, vera]) await p.locator('.mlist .msg', { hasText: 'до паузы 120' }).waitFor({ timeout: HANG_MS })

  const pid = frozenServer.process().pid!
  process.kill(pid, 'SIGSTOP')
  const t0 = Date.now()
  // while vera is frozen: messages from two people, an edit, a delete, reactions toggled fast
  let k = 0
  while (Date.now() - t0 < PAUSE_MS - 2000) {
    k++
    await Promise.all([
      ask(sa, 'message:send', { channelId, content: `в паузе А${k}` }),
      ask(sb, 'message:send', { channelId, content: `в паузе Б${k}` }),
    ])
    if (k === 3) await ask(sb, 'message:edit', { messageId: ids[119], content: 'до паузы 120 (правка)' })
    if (k === 4) await ask(sa, 'message:delete', { messageId: ids[118] })
    await Promise.all([sa, sb].map((s) => ask(s, 'reaction:toggle', { messageId: ids[117], emoji: '🔥' })))
    await Promise.all([sa, sb].map((s) => ask(s, 'reaction:toggle', { messageId: ids[116], emoji: '👍' })))
    await new Promise((r) => setTimeout(r, 300))
  }
  await new Promise((r) => setTimeout(r, Math.max(0, PAUSE_MS - (Date.now() - t0))))
  process.kill(pid, 'SIGCONT')
  console.log(`vera was frozen for ${((Date.now() - t0) / 1000).toFixed(1)} s while ${2 * k} messages were written`)

  // after the thaw vera writes too; then all three lists must agree with the server's newest page
  await vera.fill('textarea[name=message]', 'я вернулась')
  await vera.keyboard.press('Enter')
  const last = await until(() => rest('GET', `/channels/${channelId}/messages?limit=50`, undefined, a.token), (p) => p.messages.at(-1)?.content === 'я вернулась', 20000)
  const want = last.messages.map((m: any) => `${m.id}|${m.content}|${m.reactions.length}`)
  for (const [name, page] of [['anna', anna], ['boris', boris], ['vera', vera]] as const) {
    const got = await until(() => shown(page), (s) => JSON.stringify(s.slice(-want.length)) === JSON.stringify(want), 30000)
    const tail = got.slice(-want.length)
    const dupes = got.length - new Set(got.map((x) => x.split('|')[0])).size
    check(JSON.stringify(tail) === JSON.stringify(want) && dupes === 0, `${name} shows the newest ${want.length} messages once each, in the server's order, with their edits, deletes and reactions`)
  }
  check(!(await shown(vera)).some((x) => x.startsWith(ids[118])), 'the message deleted during the pause is gone for vera')
  await shot(vera, 'paused-after')
} finally {
  for (const s of sockets) s.disconnect()
  // never leave the frozen browser stopped behind a failure
  try {
    process.kill(frozenServer.process().pid!, 'SIGCONT')
  } catch {}
  await frozenBrowser.close().catch(() => {})
  await frozenServer.close().catch(() => {})
  await browser.close()
  await closeServer(files)
  await chat.close()
}
