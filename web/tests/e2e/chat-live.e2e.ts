// Two demo users in Chromium against the seeded chat server: a channel and a category made by one
// appear once on both sides and a deleted category keeps its channel; then the chat server restarts
// afresh: the signed-out page says why, and the composer gives back the text after signing in again.
import type { Browser, Page } from 'playwright-core'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { seedPassword } from '../../../chat-server/seed.ts'
import { check, closeServer, env, HANG_MS, launch, serveDist, shot, store, until } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`

const startSeeded = () => startChatServer({ port: chatPort, host: '127.0.0.1', extraOrigins: [web], seed: true })
let chat: ChatServer = await startSeeded()
const files = await serveDist(dist, webPort)
const browser: Browser = await launch()

async function signIn(page: Page, login: string) {
  await page.fill('input[name=login]', login)
  await page.fill('input[name=password]', seedPassword())
  await page.click('button[type=submit]')
  await page.locator('.rail').waitFor()
  await page.locator('textarea[name=message]').waitFor()
}
async function open(login: string): Promise<Page> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await ctx.newPage()
  await page.goto(web + '/')
  await signIn(page, login)
  return page
}
const channelNames = (page: Page) => page.locator('.channel-list .ch-row').allInnerTexts()
const times = (list: string[], name: string) => list.filter((t) => t.trim() === name).length

try {
  const alice = await open('alice')
  const bob = await open('bob')

  await store(alice, 'servers', `s.createChannel('Раздел', 'CATEGORY')`)
  await store(alice, 'servers', `s.createChannel('новости', 'TEXT', s.categories.find((c) => c.name === 'Раздел').id)`)
  const both = async () => [await channelNames(alice), await channelNames(bob)]
  const lists = await until(both, ([a, b]) => times(a, 'новости') === 1 && times(b, 'новости') === 1)
  await new Promise((r) => setTimeout(r, 300)) // a late second copy would show by now
  const again = await both()
  check(times(again[0], 'новости') === 1 && times(again[1], 'новости') === 1 && lists.length === 2, `the new channel is listed once for its creator and for the other member: ${JSON.stringify(again)}`)
  await shot(bob, 'chat-live-1-bob-channel-once')

  await store(alice, 'servers', `s.deleteChannel(s.categories.find((c) => c.name === 'Раздел').id)`)
  const bobAfter = await until(() => store(bob, 'servers', `s.categories.length === 0 && s.rootTextChannels.map((c) => c.name)`), (v) => Array.isArray(v) && v.includes('новости'))
  check(Array.isArray(bobAfter) && bobAfter.includes('новости'), 'after the category is deleted its channel stays for the other member, at the top level')
  await shot(bob, 'chat-live-2-bob-category-deleted')

  // the chat server starts afresh: its sessions are gone
  await alice.locator('.channel-list .ch', { hasText: 'общий' }).first().click()
  await alice.fill('textarea[name=message]', 'черновик до перезапуска')
  await chat.close()
  chat = await startSeeded()
  const reason = alice.locator('.auth-error')
  await reason.waitFor({ timeout: HANG_MS })
  const text = (await reason.innerText()).trim()
  check(text === 'Сессия завершена: сервер её больше не знает (возможно, он перезапускался). Войдите снова.', `the sign-in page says why: ${text}`)
  await shot(alice, 'chat-live-3-alice-signed-out')
  await signIn(alice, 'alice')
  const draft = await until(() => alice.inputValue('textarea[name=message]'), (v) => v === 'черновик до перезапуска', 5000)
  check(draft === 'черновик до перезапуска', 'the composer gives the text back after signing in again')
  const live = await until(() => store(alice, 'messages', 's.connected'), (v) => v === true, 15000)
  check(live === true, 'connected again after signing in')
  const stale = await store(alice, 'messages', 's.error')
  check(stale === null, `no error left over from the old session after signing in again: ${stale}`)
  await shot(alice, 'chat-live-4-alice-draft-back')
} finally {
  await browser.close()
  await chat.close()
  await closeServer(files)
}
process.exit(0)
