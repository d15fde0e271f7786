// Three users in one server: a pin and an edit of old messages stay out of the newest page Bob is
// reading and come with their older page, in order; quotes follow the edit of what they quote, in the
// reply bar and in a sent reply; a file name with a direction override shows its real extension; the
// friends panel's "request sent" note goes once the request is accepted.
import type { Browser, Page } from 'playwright-core'
import type { Socket } from 'socket.io-client'
import { chatCalls, check, closeServer, createServerAs, env, HANG_MS, joinServerAs, launch, serveDist, shot, signUp, startChat, store, waitFor } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`

const chat = await startChat(chatPort, web)
const files = await serveDist(dist, webPort)
const browser = await launch()
const { rest, socketOf, ask } = chatCalls(api)
const sockets: Socket[] = []

async function register(b: Browser, name: string): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await ctx.newPage()
  await signUp(page, web, name)
  return page
}
const tokenOf = (page: Page) => page.evaluate(() => localStorage.getItem('qox_token') as string)
const msgRow = (page: Page, text: string) => page.locator('.mlist .msg', { has: page.locator('.text', { hasText: text }) })
const shownTexts = (page: Page) => page.locator('.mlist .msg .text').allInnerTexts()

try {
  const alice = await register(browser, 'alice_c')
  const bob = await register(browser, 'bob_c')
  const carol = await register(browser, 'carol_c')
  await rest('PATCH', '/users/me', { displayName: 'Боб' }, await tokenOf(bob))

  const key = await createServerAs(alice, 'Старое и новое')
  for (const p of [bob, carol]) {
    await joinServerAs(p, 'Старое и новое', key)
    await p.locator('textarea[name=message]').waitFor()
  }
  const channelId = (await store(alice, 'messages', 's.currentChannelId')) as string
  const a = await socketOf(alice)
  const b = await socketOf(bob)
  const c = await socketOf(carol)
  sockets.push(a, b, c)

  // a long channel: №0…№299, №10 by bob, the rest by alice
  const N = 300
  const ids: string[] = []
  for (let i = 0; i < N; i++) ids.push((await ask(i === 10 ? b : a, 'message:send', { channelId, content: `№${i}` })).id)
  // bob comes back later and reads the newest page
  await bob.reload()
  await bob.locator('button.tile.srv').click()
  await msgRow(bob, `№${N - 1}`).waitFor({ timeout: HANG_MS })
  const windowTexts = () => store(bob, 'messages', 's.messages.map((m) => m.content)') as Promise<string[]>
  const before = await windowTexts()
  check(!before.includes('№20') && !before.some((t) => t.startsWith('№10')), `bob reads the newest pages (from ${before[0]}): №10 and №20 are not in them`)

  // ---- a pin and an edit of old messages ----
  await ask(a, 'message:pin', { messageId: ids[20], pinned: true })
  await ask(b, 'message:edit', { messageId: ids[10], content: '№10, исправлено' })
  await ask(a, 'message:send', { channelId, content: 'сегодня' })
  await msgRow(bob, 'сегодня').waitFor({ timeout: HANG_MS })
  const today = await windowTexts()
  check(!today.includes('№20') && !today.some((t) => t.startsWith('№10')), 'the pinned №20 and the edited №10 do not appear in today\'s conversation')
  check(today[0] === before[0], `bob's list starts where it did (${today[0]})`)
  const rendered = (await shownTexts(bob)).map((t) => t.trim()).filter(Boolean)
  check(!rendered.includes('№20') && !rendered.some((t) => t.startsWith('№10')), 'neither is among the rows on screen')
  await bob.locator('.mlist').evaluate((el) => el.scrollTo(0, el.scrollHeight))
  await shot(bob, 'changed-old-not-in-today')

  // the older pages bring №20 with its pin, at its place
  for (let n = 0; n < 10 && !(await windowTexts()).includes('№20'); n++) await store(bob, 'messages', 's.loadMore()')
  const row20 = bob.locator(`.mlist .msg[data-msg-id="${ids[20]}"]`)
  await row20.waitFor({ timeout: HANG_MS })
  const order = await windowTexts()
  const at20 = order.indexOf('№20')
  check(order[at20 - 1] === '№19' && order[at20 + 1] === '№21', 'the older page shows №20 between №19 and №21')
  check(order.filter((t) => t === '№20').length === 1, '№20 is shown once')
  await row20.scrollIntoViewIfNeeded()
  check(await store(bob, 'messages', `s.messages.find((m) => m.id === '${ids[20]}').pinned`), '№20 comes with its pin')
  await shot(bob, 'changed-old-page-brings-pin')

  // ---- quotes after an edit ----
  const news: string[] = []
  for (let i = 1; i <= 3; i++) news.push((await ask(b, 'message:send', { channelId, content: `новость ${i}` })).id)
  await ask(c, 'message:send', { channelId, content: 'ответ Кэрол', replyToId: news[1] })
  const third = msgRow(alice, 'новость 3')
  await third.waitFor({ timeout: HANG_MS })
  await msgRow(alice, 'ответ Кэрол').waitFor({ timeout: HANG_MS })
  await third.hover()
  await third.locator('button[title="Ответить"]').click()
  const bar = alice.locator('.reply-bar')
  await bar.waitFor()
  check((await bar.locator('b').innerText()).trim() === 'Боб', 'the reply bar names the author by display name «Боб»')
  await ask(b, 'message:edit', { messageId: news[1], content: 'новость 2, уточнено' })
  await ask(b, 'message:edit', { messageId: news[2], content: 'новость 3, уточнено' })
  await waitFor('the reply bar shows the edited text', async () => (await bar.innerText()).includes('новость 3, уточнено'))
  const carolQuote = msgRow(alice, 'ответ Кэрол').locator('.quote')
  await waitFor('carol\'s sent reply quotes the edited text', async () => (await carolQuote.innerText()).includes('новость 2, уточнено'))
  await shot(alice, 'changed-quotes-after-edit')
  await alice.fill('textarea[name=message]', 'ответ Элис')
  await alice.keyboard.press('Enter')
  const mine = msgRow(alice, 'ответ Элис')
  await mine.waitFor({ timeout: HANG_MS })
  check((await mine.locator('.quote').innerText()).includes('новость 3, уточнено'), 'alice\'s sent reply quotes the edited text')
  // after a reload the same
  await alice.reload()
  await alice.locator('button.tile.srv').click()
  await msgRow(alice, 'ответ Кэрол').waitFor({ timeout: HANG_MS })
  check((await msgRow(alice, 'ответ Кэрол').locator('.quote').innerText()).includes('новость 2, уточнено'), 'after a reload carol\'s reply quotes the same text')

  // ---- a file name with a direction override ----
  await alice.locator('input[type=file]').setInputFiles({ name: 'счёт\u202Efdp.exe', mimeType: 'application/octet-stream', buffer: Buffer.from('MZ not a pdf') })
  await alice.locator('.chip').getByText('загружается…').waitFor({ state: 'detached', timeout: HANG_MS })
  await alice.fill('textarea[name=message]', 'счёт за май')
  await alice.keyboard.press('Enter')
  const card = msgRow(bob, 'счёт за май').locator('.file .name')
  await card.waitFor({ timeout: HANG_MS })
  await msgRow(bob, 'счёт за май').scrollIntoViewIfNeeded()
  const shownName = (await card.textContent()) ?? ""
  check(shownName === 'счётfdp.exe', `bob's card shows the name with its real extension (${JSON.stringify(shownName)})`)
  await shot(bob, 'changed-bidi-file-name')

  // ---- the friends panel's note after the request is accepted ----
  const carolMe = await rest('GET', '/auth/me', undefined, await tokenOf(carol))
  await alice.locator('button.tile[title="Личные сообщения"]').click()
  await alice.getByRole('button', { name: 'Добавить по ID' }).first().click()
  await alice.fill('input[name=friend-code]', (carolMe.user ?? carolMe).publicIdFormatted)
  await alice.getByRole('button', { name: 'Найти' }).click()
  await alice.getByRole('button', { name: 'Позвать' }).click()
  await alice.getByText('Заявка отправлена.').waitFor({ timeout: HANG_MS })
  check(true, 'alice sees «Заявка отправлена.»')
  const incoming = await rest('GET', '/friends', undefined, await tokenOf(carol))
  await rest('POST', `/friends/requests/${incoming.incoming[0].requestId}/accept`, undefined, await tokenOf(carol))
  await alice.getByText('Заявка отправлена.').waitFor({ state: 'detached', timeout: HANG_MS })
  check(true, 'the note goes once carol has accepted')
  await shot(alice, 'changed-friends-after-accept')
} finally {
  for (const s of sockets) s.close()
  await browser.close()
  await closeServer(files)
  await chat.close()
}
