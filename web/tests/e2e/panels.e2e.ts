// Search and pins in a server channel: a member searches with Ctrl+K, jumps from the bottom of the
// channel to an old message that was not loaded (and the view stays on it), opens the pins panel,
// unpins what is theirs and sees a new pin arrive; the owner's first message brings up the
// achievement toast.
import type { Browser, Page } from 'playwright-core'
import type { Socket } from 'socket.io-client'
import { chatCalls, check, closeServer, createServerAs, env, HANG_MS, joinServerAs, launch, serveDist, shot, signUp, startChat } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`

const chat = await startChat(chatPort, web)
const files = await serveDist(dist, webPort)
const browser = await launch()

async function register(b: Browser, name: string): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await ctx.newPage()
  await signUp(page, web, name)
  return page
}
const { socketOf, ask } = chatCalls(api)
const currentChannel = (page: Page) =>
  page.evaluate(() => (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia.state.value.messages.currentChannelId as string)
const msgRow = (page: Page, text: string) => page.locator('.mlist .msg', { has: page.locator('.text', { hasText: text }) })

// polled on a timer rather than on animation frames, which a page behind the other one may not get
const rowShown = (page: Page, text: string) =>
  page.waitForFunction((t) => [...document.querySelectorAll('.mlist .msg .text')].some((el) => el.textContent?.includes(t)), text, { polling: 100, timeout: HANG_MS })

/** Whether the row of message `id` is within the list's visible part. */
const rowInView = (page: Page, id: string) =>
  page.evaluate((i) => {
    const list = document.querySelector('.mlist')!.getBoundingClientRect()
    const r = document.querySelector(`.mlist .msg[data-msg-id="${i}"]`)?.getBoundingClientRect()
    return !!r && r.bottom > list.top && r.top < list.bottom
  }, id)
/** The jumped-to row is shown once the jump's scroll is over and stays so (nothing pulls the view away). */
async function jumpLandsOn(page: Page, id: string): Promise<boolean> {
  await page.waitForFunction((i) => {
    const list = document.querySelector('.mlist')!.getBoundingClientRect()
    const r = document.querySelector(`.mlist .msg[data-msg-id="${i}"]`)?.getBoundingClientRect()
    return !!r && r.bottom > list.top && r.top < list.bottom
  }, id, { polling: 100, timeout: 20000 }).catch(() => undefined)
  await page.waitForTimeout(2000) // the smooth scroll and what follows it are over by now (a negative check)
  return rowInView(page, id)
}

const sockets: Socket[] = []
const started = Date.now()
try {
  const alice = await register(browser, 'alice_p')
  const bob = await register(browser, 'bob_p')
  const key = await createServerAs(alice, 'Склад')
  await joinServerAs(bob, 'Склад', key)
  await bob.locator('textarea[name=message]').waitFor()
  await alice.locator('textarea[name=message]').waitFor()

  // alice's first message: the server awards it and the toast comes up
  await alice.bringToFront()
  await alice.fill('textarea[name=message]', 'начинаем')
  await alice.keyboard.press('Enter')
  const toast = alice.locator('[role="status"]', { hasText: 'Достижение получено' })
  await toast.waitFor({ timeout: HANG_MS })
  check((await toast.innerText()).includes('Первое слово'), 'the first message brings up the achievement toast')
  // it leaves by itself after 5 s: hidden first, pictured on bob's side below
  await toast.locator('button[title="Скрыть"]').click()
  await toast.waitFor({ state: 'detached' })
  check(await alice.evaluate(() => !(document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia.state.value.pages.profileFor), 'hiding the toast does not open the profile')
  await rowShown(bob, 'начинаем')

  // history of several pages (the list reads a few screens ahead of the view); the message to find
  // is among the oldest
  const channelId = await currentChannel(alice)
  const aliceSock = await socketOf(alice)
  sockets.push(aliceSock)
  const ids: string[] = []
  for (let i = 1; i <= 300; i++) {
    const content = i === 5 ? 'секретный пароль от склада: лимонад' : `заметка ${String(i).padStart(3, '0')}`
    ids.push((await ask(aliceSock, 'message:send', { channelId, content })).id)
  }
  const secretId = ids[4]
  // from here on bob is the one acting
  await bob.bringToFront()
  await rowShown(bob, 'заметка 300')
  await bob.reload()
  await bob.locator('button.tile.srv').click()
  await rowShown(bob, 'заметка 300')
  check(await bob.locator(`.mlist .msg[data-msg-id="${secretId}"]`).count() === 0, 'the old message is not loaded yet')

  // Ctrl+K outside any field opens the search with the field focused
  await bob.click('.content-head .title')
  await bob.keyboard.press('Control+k')
  const search = bob.locator('aside[aria-label="Поиск по каналу"]')
  await search.waitFor()
  check(await bob.evaluate(() => document.activeElement?.getAttribute('aria-label') === 'Поисковый запрос'), 'Ctrl+K opens the search panel with its field focused')
  check(await search.getByText('Начните вводить запрос').count() === 1, 'a blank query asks for one')
  await bob.keyboard.type('Пароль   склада')
  const result = search.locator('button[title="Перейти к сообщению"]')
  await result.first().waitFor({ timeout: HANG_MS })
  check(await result.count() === 1 && (await result.innerText()).includes('секретный пароль от склада'), 'the search finds the one old message, words in any case and spacing')
  check((await result.innerText()).includes('alice_p'), 'the result names its author')
  await shot(bob, 'search')
  await result.click()
  await bob.waitForFunction((id) => document.querySelector(`.mlist .msg[data-msg-id="${id}"]`)?.classList.contains('hl') ?? false, secretId, { timeout: HANG_MS })
  check(await search.isVisible(), 'a click on a result loads the old message, highlights it, and the panel stays open')
  check(await jumpLandsOn(bob, secretId), 'the view stays on the old message it jumped to from the bottom of the channel')
  await shot(bob, 'search-jumped')
  await bob.locator('input[aria-label="Поисковый запрос"]').fill('кефир')
  await search.getByText('Ничего не нашлось').waitFor({ timeout: HANG_MS })
  check(true, 'a query without matches says so')

  // pins: alice pins the old one; bob pins his own through the list
  await ask(aliceSock, 'message:pin', { messageId: secretId, pinned: true })
  await bob.keyboard.press('Escape')
  await search.waitFor({ state: 'detached' })
  check(true, 'Escape closes the search panel')

  // with the Russian layout the K key types «л»: the key press as Chromium gets it from the system
  await bob.click('.content-head .title')
  const cdp = await bob.context().newCDPSession(bob)
  const ruK = { modifiers: 2, key: 'л', code: 'KeyK', windowsVirtualKeyCode: 75, nativeVirtualKeyCode: 75 }
  await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...ruK })
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...ruK })
  await search.waitFor()
  check(await bob.evaluate(() => document.activeElement?.getAttribute('aria-label') === 'Поисковый запрос'), 'Ctrl+K with the Russian layout («л» on the K key) opens the search panel too')
  await shot(bob, 'search-ru-layout')
  await bob.keyboard.press('Escape')
  await search.waitFor({ state: 'detached' })
  await bob.fill('textarea[name=message]', 'мой план на завтра')
  await bob.keyboard.press('Enter')
  const mine = msgRow(bob, 'мой план на завтра')
  await mine.waitFor({ timeout: HANG_MS })
  // bob's first message brings his own toast; it is hidden so that it covers nothing below
  const bobToast = bob.locator('[role="status"]', { hasText: 'Первое слово' })
  await bobToast.waitFor({ timeout: HANG_MS })
  await shot(bob, 'achievement-toast')
  await bobToast.locator('button[title="Скрыть"]').click({ timeout: 4000 }).catch(() => undefined) // or it leaves by itself
  await bobToast.waitFor({ state: 'detached', timeout: HANG_MS })
  await mine.hover()
  await mine.locator('button[title="Закрепить"]').click()
  await mine.locator('[title="Закреплено"]').waitFor({ timeout: HANG_MS })

  await bob.click('button[title="Закреплённые"]')
  const pins = bob.locator('aside[aria-label="Закреплённые сообщения"]')
  await pins.waitFor()
  const rows = pins.locator('.sp-row')
  await rows.nth(1).waitFor({ timeout: HANG_MS })
  const texts = await rows.locator('.sp-text').allInnerTexts()
  check(texts.length === 2 && texts[0] === 'мой план на завтра' && texts[1].startsWith('секретный пароль'), `the pins panel lists the pins, newest first (${texts.join(' | ')})`)
  check((await rows.nth(0).innerText()).includes('закреплено '), 'each pin shows its pin date')
  const unpinOn = async () => (await Promise.all((await rows.all()).map(async (r) => (await r.locator('button[title="Открепить"]').count()) > 0)))
  check(JSON.stringify(await unpinOn()) === '[true,false]', 'a member without the right to delete may unpin only their own message')
  await shot(bob, 'pins')

  // a new pin elsewhere goes to the top; unpinning from the panel removes it there and in the list
  const fresh = (await ask(aliceSock, 'message:send', { channelId, content: 'свежая новость' })).id
  await ask(aliceSock, 'message:pin', { messageId: fresh, pinned: true })
  await pins.locator('.sp-row').first().filter({ hasText: 'свежая новость' }).waitFor({ timeout: HANG_MS })
  check(await rows.count() === 3, 'a message pinned by someone else appears at the top of the open panel')
  await rows.filter({ hasText: 'мой план на завтра' }).locator('button[title="Открепить"]').click()
  await rows.filter({ hasText: 'мой план на завтра' }).waitFor({ state: 'detached', timeout: HANG_MS })
  await mine.locator('[title="Закреплено"]').waitFor({ state: 'detached', timeout: HANG_MS })
  check(await rows.count() === 2, 'unpinning from the panel removes it there and its mark in the list')

  // a pin jumps too
  await rows.filter({ hasText: 'секретный пароль' }).locator('button[title="Перейти к сообщению"]').click()
  await bob.waitForFunction((id) => document.querySelector(`.mlist .msg[data-msg-id="${id}"]`)?.classList.contains('hl') ?? false, secretId, { timeout: HANG_MS })
  check(true, 'a click on a pin jumps to its message')
  check(await jumpLandsOn(bob, secretId), 'the view stays on the pinned message')
  await bob.click('button[title="Закрыть закреплённые"]')
  await pins.waitFor({ state: 'detached' })
  check(true, 'the header button closes the pins panel')
  console.log(`flow took ${((Date.now() - started) / 1000).toFixed(1)} s`)
} finally {
  for (const s of sockets) s.disconnect()
  await browser.close()
  await closeServer(files)
  await chat.close()
}
