// Two users talk in a server channel: a reply, a reaction, an edit and a pin reach the other side;
// an image shows its preview and opens in the viewer; a file downloads with progress; scrolling up
// loads older history without moving what is on screen; a reply quote jumps to its message.
import { randomBytes } from 'node:crypto'
import { readFile } from 'node:fs/promises'
import type { Browser, Page } from 'playwright-core'
import type { Socket } from 'socket.io-client'
import { chatCalls, check, closeServer, createServerAs, env, HANG_MS, joinServerAs, launch, png, serveDist, shot, signUp, startChat } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`

const chat = await startChat(chatPort, web)
const files = await serveDist(dist, webPort)
const browser = await launch()

async function register(b: Browser, name: string): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true })
  const page = await ctx.newPage()
  await signUp(page, web, name)
  return page
}

// the page's own session, used to seed history through the same realtime API
const { socketOf, ask } = chatCalls(api)
const currentChannel = (page: Page) =>
  page.evaluate(() => (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia.state.value.messages.currentChannelId as string)

const msgRow = (page: Page, text: string) => page.locator('.mlist .msg', { has: page.locator('.text', { hasText: text }) })

async function attach(page: Page, name: string, mimeType: string, buffer: Buffer) {
  await page.locator('input[type=file]').setInputFiles({ name, mimeType, buffer })
  await page.locator('.chip', { hasText: name }).waitFor()
  await page.locator('.chip', { hasText: name }).getByText('загружается…').waitFor({ state: 'detached', timeout: HANG_MS })
  await page.locator('textarea[name=message]').focus()
}

// a small wheel step, so the older page is asked for while the view is not yet at the very top
const WHEEL = 100
const sockets: Socket[] = []
const started = Date.now()
try {
  const alice = await register(browser, 'alice_m')
  const bob = await register(browser, 'bob_m')

  const key = await createServerAs(alice, 'Переписка')
  await joinServerAs(bob, 'Переписка', key)
  await bob.locator('textarea[name=message]').waitFor()
  await alice.locator('textarea[name=message]').waitFor()

  // bob's channel is loaded and joined once he sees a message written now
  await alice.fill('textarea[name=message]', 'начинаем')
  await alice.keyboard.press('Enter')
  await msgRow(bob, 'начинаем').waitFor({ timeout: HANG_MS })

  // history of several pages, seeded by alice through the realtime API: more than the list asks for
  // ahead of the view, so that scrolling up below still loads older pages
  const channelId = await currentChannel(alice)
  check(!!channelId && channelId === (await currentChannel(bob)), 'both users have the same channel open')
  const aliceSock = await socketOf(alice)
  sockets.push(aliceSock)
  const seeded: string[] = []
  const SEEDED = 300
  for (let i = 1; i <= SEEDED; i++) {
    const r = await ask(aliceSock, 'message:send', { channelId, content: `история ${String(i).padStart(3, '0')}` })
    seeded.push(r.id)
  }
  await bob.locator('.mlist .msg', { hasText: `история ${SEEDED}` }).waitFor({ timeout: HANG_MS })
  // bob comes back later: only the newest page is loaded
  await bob.reload()
  await bob.locator('button.tile.srv').click()
  await bob.locator('.mlist .msg', { hasText: `история ${SEEDED}` }).waitFor({ timeout: HANG_MS })
  check(await bob.locator('.mlist .msg', { hasText: 'история 001' }).count() === 0, 'seeded history reaches bob, oldest not loaded yet')

  // conversation: alice writes, bob replies to it
  await alice.fill('textarea[name=message]', 'Кто идёт на созвон?')
  await alice.keyboard.press('Enter')
  const question = msgRow(bob, 'Кто идёт на созвон?')
  await question.waitFor({ timeout: HANG_MS })
  await question.hover()
  await question.locator('button[title="Ответить"]').click()
  await bob.locator('button[title="Отменить ответ (Esc)"]').waitFor()
  await bob.fill('textarea[name=message]', 'Я иду')
  await bob.keyboard.press('Enter')
  const answer = msgRow(alice, 'Я иду')
  await answer.waitFor({ timeout: HANG_MS })
  check((await answer.locator('.quote').innerText()).includes('Кто идёт на созвон?'), 'the reply shows the quote of the question to the other user')

  // alice reacts to the reply
  await answer.hover()
  await answer.locator('button[title="Поставить реакцию"]').click()
  await alice.locator('.quick button[title="❤️"]').click()
  await msgRow(bob, 'Я иду').locator('.pill', { hasText: '❤️' }).waitFor({ timeout: HANG_MS })
  check((await msgRow(bob, 'Я иду').locator('.pill').innerText()).includes('1'), 'the reaction reaches the author with its count')
  await msgRow(bob, 'Я иду').locator('.pill', { hasText: '❤️' }).click()
  await msgRow(bob, 'Я иду').locator('.pill', { hasText: '2' }).waitFor({ timeout: HANG_MS })
  check(await msgRow(alice, 'Я иду').locator('.pill.mine', { hasText: '2' }).count() === 1, 'bob adds his own to the same reaction; alice sees two, hers marked')

  // alice edits her question (more than a second after sending, so it reads as edited)
  await alice.waitForTimeout(1100)
  const own = msgRow(alice, 'Кто идёт на созвон?')
  // the bar of a row is built when the pointer first comes over it: bob's is looked at once it is there
  await msgRow(bob, 'Кто идёт на созвон?').hover()
  await msgRow(bob, 'Кто идёт на созвон?').locator('button[title="Ответить"]').waitFor()
  await own.hover()
  check(await msgRow(bob, 'Кто идёт на созвон?').locator('button[title="Изменить"]').count() === 0, 'only the author is offered editing')
  await own.locator('button[title="Изменить"]').click()
  const field = alice.getByLabel('Редактирование сообщения')
  await field.fill('не то')
  await field.press('Escape')
  await field.waitFor({ state: 'detached' })
  check(await msgRow(alice, 'Кто идёт на созвон?').count() === 1 && await msgRow(alice, 'не то').count() === 0, 'Escape leaves editing without saving')
  await own.hover()
  await own.locator('button[title="Изменить"]').click()
  check(await field.evaluate((el) => el === document.activeElement), 'the edit field is focused')
  await field.fill('')
  await field.press('Enter')
  await alice.waitForTimeout(300)
  check(await field.count() === 1, 'an empty edit keeps the field open')
  await field.fill('Кто идёт на созвон в 15:00?')
  await field.press('Enter')
  await field.waitFor({ state: 'detached' })
  const edited = msgRow(bob, 'Кто идёт на созвон в 15:00?')
  await edited.waitFor({ timeout: HANG_MS })
  check((await edited.locator('.text').innerText()).includes('(изменено)'), 'the edit reaches bob marked as edited')

  // alice pins it
  await msgRow(alice, 'в 15:00').hover()
  await msgRow(alice, 'в 15:00').locator('button[title="Закрепить"]').click()
  await msgRow(bob, 'в 15:00').locator('[title="Закреплено"]').waitFor({ timeout: HANG_MS })
  check(true, 'the pin mark reaches bob')
  await shot(bob, 'conversation')

  // an image: preview in the list, opened in the viewer, closed by Escape
  const picture = png(64, 48, [200, 40, 40])
  await attach(alice, 'снимок.png', 'image/png', picture)
  await alice.keyboard.press('Enter')
  const preview = bob.locator('.mlist .atts button.img', { has: bob.locator('img[alt="снимок.png"]') })
  await preview.waitFor({ timeout: HANG_MS })
  await bob.waitForFunction(() => {
    const img = document.querySelector<HTMLImageElement>('.mlist .atts img[alt="снимок.png"]')
    return !!img && img.complete && img.naturalWidth === 64 && img.naturalHeight === 48
  }, undefined, { timeout: HANG_MS })
  check(true, 'the image preview loads the picture (64×48)')
  await preview.click()
  const box = bob.locator('.lightbox[role=dialog]')
  await box.waitFor()
  check((await box.locator('.name').innerText()) === 'снимок.png', 'the viewer opens with the file name')
  check(await box.locator('img').evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth === 64), 'the viewer shows the picture')
  await shot(bob, 'lightbox')
  await bob.keyboard.press('Escape')
  await box.waitFor({ state: 'detached' })
  check(true, 'Escape closes the viewer')

  // a file: progress while it downloads (slowed network), then the same bytes saved under its name
  const payload = randomBytes(1_500_000)
  await attach(alice, 'отчёт.bin', 'application/octet-stream', payload)
  await alice.keyboard.press('Enter')
  const card = bob.locator('.mlist .atts button.file', { hasText: 'отчёт.bin' })
  await card.waitFor({ timeout: HANG_MS })
  check((await card.locator('small').innerText()).trim() === '1.4 МБ', 'the file card shows its size')
  const cdp = await bob.context().newCDPSession(bob)
  await cdp.send('Network.enable')
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: 600_000, uploadThroughput: -1 })
  const downloadEvent = bob.waitForEvent('download', { timeout: HANG_MS })
  await card.click()
  const seen = new Set<number>()
  const deadline = Date.now() + 15000
  while (Date.now() < deadline) {
    const small = await card.locator('small').innerText().catch(() => '')
    const m = /^(\d+)% из/.exec(small.trim())
    if (m) seen.add(Number(m[1]))
    if (!(await card.evaluate((el) => el.classList.contains('busy')))) break
    await bob.waitForTimeout(100)
  }
  const partial = [...seen].filter((p) => p > 0 && p < 100)
  check(partial.length >= 2, `the card shows progress while downloading (${[...seen].sort((a, b) => a - b).join(', ')} %)`)
  const download = await downloadEvent
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 })
  check(download.suggestedFilename() === 'отчёт.bin', `saved under the attachment's name («${download.suggestedFilename()}»)`)
  const saved = await readFile((await download.path())!)
  check(saved.equals(payload), `the saved file has the same ${saved.length} bytes`)
  check(!(await card.evaluate((el) => el.classList.contains('busy'))) && !(await card.evaluate((el) => el.classList.contains('failed'))), 'the card is back at rest without an error')

  // a reply from bob quoting an old message, sent through the API; its quote jumps to that message
  const bobSock = await socketOf(bob)
  sockets.push(bobSock)
  await ask(bobSock, 'message:send', { channelId, content: 'помню это', replyToId: seeded[SEEDED - 36] })
  const jumper = msgRow(bob, 'помню это')
  await jumper.waitFor({ timeout: HANG_MS })
  await jumper.locator('.quote').click()
  const target = bob.locator(`.mlist .msg[data-msg-id="${seeded[SEEDED - 36]}"]`)
  await bob.waitForFunction((id) => {
    const el = document.querySelector(`.mlist .msg[data-msg-id="${id}"]`)
    return !!el && el.classList.contains('hl')
  }, seeded[SEEDED - 36], { timeout: HANG_MS })
  await bob.waitForTimeout(700) // the smooth scroll settles
  const off = await target.evaluate((el) => {
    const list = el.closest('.mlist')!.getBoundingClientRect()
    const r = el.getBoundingClientRect()
    return Math.round(r.top + r.height / 2 - (list.top + list.height / 2))
  })
  check(Math.abs(off) <= 30, `the quoted message is centred (${off} px from the middle) and highlighted`)
  await shot(bob, 'jump')
  await bob.waitForFunction((id) => !document.querySelector(`.mlist .msg[data-msg-id="${id}"]`)?.classList.contains('hl'), seeded[SEEDED - 36], { timeout: HANG_MS })
  check(true, 'the highlight fades after its time')

  // scrolling up loads older pages; the row on screen stays where it was
  const list = bob.locator('.mlist')
  const box2 = (await list.boundingBox())!
  await bob.mouse.move(box2.x + box2.width / 2, box2.y + box2.height / 2)
  const countBefore = await bob.locator('.mlist .msg').count()
  let loaded = false
  for (let step = 0; step < 200 && !loaded; step++) {
    // the topmost row fully in view, and its place, before this wheel step
    const before = await bob.evaluate(() => {
      const l = document.querySelector('.mlist')!
      const top = l.getBoundingClientRect().top
      const row = [...l.querySelectorAll<HTMLElement>('.msg')].find((r) => r.getBoundingClientRect().top >= top)!
      return { id: row.dataset.msgId!, y: row.getBoundingClientRect().top, count: l.querySelectorAll('.msg').length, scrollTop: l.scrollTop }
    })
    await bob.mouse.wheel(0, -WHEEL)
    await bob.waitForTimeout(120)
    const count = await bob.locator('.mlist .msg').count()
    if (count > before.count) {
      await bob.waitForTimeout(300)
      const after = await bob.evaluate((id) => {
        const el = document.querySelector<HTMLElement>(`.mlist .msg[data-msg-id="${id}"]`)!
        return el.getBoundingClientRect().top
      }, before.id)
      // the row moves only by what the wheel scrolled (at most to the old top); a jump would move it by a page of rows
      const wheel = Math.min(WHEEL, before.scrollTop)
      const moved = Math.round(after - before.y)
      check(Math.abs(moved - wheel) <= 12, `older page loaded (${before.count} → ${count} rows); the row on screen moved ${moved} px for a ${wheel} px wheel step`)
      loaded = true
    }
  }
  check(loaded && countBefore < (await bob.locator('.mlist .msg').count()), 'scrolling up loads older messages')
  for (let step = 0; step < 300; step++) {
    if (await bob.locator('.mlist .msg', { hasText: 'история 001' }).count()) break
    await bob.mouse.wheel(0, -1500)
    await bob.waitForTimeout(80)
  }
  check(await bob.locator('.mlist .msg', { hasText: 'история 001' }).count() === 1, 'scrolling on reaches the first message of the channel')
  await shot(bob, 'history-top')
  console.log(`flow took ${((Date.now() - started) / 1000).toFixed(1)} s`)
} finally {
  for (const s of sockets) s.disconnect()
  await browser.close()
  await closeServer(files)
  await chat.close()
}
