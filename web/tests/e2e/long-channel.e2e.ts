// A long channel as people meet it: it opens at the newest message after a reload, stays at the
// bottom while an image comes in, keeps new messages out of an old stretch after a jump (search in
// Russian) and shows them in order at the end; a file of exactly 25 MiB uploads; the image viewer's
// download saves the picture's bytes.
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import type { Page } from 'playwright-core'
import type { Socket } from 'socket.io-client'
import { chatCalls, check, closeServer, env, HANG_MS, launch, png, serveDist, shot, startChat, until } from './harness.ts'

const SEEDED = 1500
const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`

const chat = await startChat(chatPort, web)
const files = await serveDist(dist, webPort)
const browser = await launch()

const { rest, register, socketFor, ask } = chatCalls(api)

const fromBottom = (page: Page) => page.evaluate(() => {
  const l = document.querySelector<HTMLElement>('.mlist')!
  return Math.round(l.scrollHeight - l.scrollTop - l.clientHeight)
})
const shownOrder = (page: Page) => page.evaluate(() => [...document.querySelectorAll('.mlist .msg .text')].map((t) => (t.textContent ?? '').trim()))

const sockets: Socket[] = []
try {
  const alice = await register('long_alice')
  const bob = await register('long_bob')
  const created = await rest('POST', '/servers', { name: 'Длинный' }, alice.token)
  await rest('POST', '/servers/join', { name: 'Длинный', key: created.joinKey }, bob.token)
  const channel = created.server.channels.find((c: any) => c.type === 'TEXT')
  const sa = await socketFor(alice.token)
  const sb = await socketFor(bob.token)
  sockets.push(sa, sb)
  const ids: string[] = []
  for (let i = 1; i <= SEEDED; i++) {
    const m = await ask(i % 3 ? sa : sb, 'message:send', { channelId: channel.id, content: i === 300 ? `Встреча, ПЕРЕНЕСЁННАЯ на завтра! №${i}` : `№${i} ${i % 7 === 0 ? 'строка '.repeat(40) : ''}` })
    ids.push(m.id)
  }

  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true })
  await ctx.addInitScript((token) => localStorage.setItem('qox_token', token), alice.token)
  const page = await ctx.newPage()

  // first open after sign-in, and again after a reload: at the newest message
  for (const when of ['after sign-in', 'after a reload']) {
    if (when === 'after sign-in') await page.goto(web + '/')
    else await page.reload()
    await page.locator('button.tile.srv').click()
    await page.locator('.mlist .msg', { hasText: `№${SEEDED}` }).waitFor({ timeout: HANG_MS })
    const d = await until(() => fromBottom(page), (v) => v === 0, 3000)
    check(d === 0, `the channel opens at its newest message ${when} (${d} px above the bottom)`)
  }
  await shot(page, 'long-open')

  // an image from bob arrives at the bottom: the view stays at the bottom once it has loaded
  const form = new FormData()
  form.append('file', new Blob([png(640, 480)], { type: 'image/png' }), 'закат.png')
  const up = await fetch(`${api}/channels/${channel.id}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${bob.token}` }, body: form })
  const att = (await up.json()).attachment
  check(att.width === 640 && att.height === 480, 'the server gives the picture its width and height')
  await ask(sb, 'message:send', { channelId: channel.id, content: '', attachmentIds: [att.id] })
  await page.waitForFunction(() => {
    const img = document.querySelector<HTMLImageElement>('.mlist img[alt="закат.png"]')
    return !!img && img.complete && img.naturalWidth === 640
  }, undefined, { timeout: HANG_MS })
  const afterImage = await until(() => fromBottom(page), (v) => v === 0, 3000)
  check(afterImage === 0, `an image arriving at the bottom keeps the view at the bottom (${afterImage} px)`)
  await shot(page, 'long-image')

  // markup and script addresses stay text; only http(s) links become anchors
  const tricky = '<img src=x onerror="window.__hit=1"> <b>жирный</b> javascript:window.__hit=2 https://example.org/a"><b>x</b> (см. www.example.org/путь).'
  const bad = await ask(sb, 'message:send', { channelId: channel.id, content: tricky })
  const row = page.locator(`.mlist .msg[data-msg-id="${bad.id}"]`)
  await row.waitFor({ timeout: HANG_MS })
  const seen = await row.locator('.text').evaluate((el) => ({
    tags: [...el.querySelectorAll('*')].map((x) => x.tagName.toLowerCase()).filter((t) => t !== 'a' && t !== 'span'),
    hrefs: [...el.querySelectorAll('a')].map((x) => x.getAttribute('href')),
    text: el.textContent,
    hit: (window as any).__hit ?? null,
  }))
  check(seen.tags.length === 0 && seen.hit === null && seen.text?.includes('<b>жирный</b>'), 'markup in a message is shown as text and runs nothing')
  check(JSON.stringify(seen.hrefs) === JSON.stringify(['https://example.org/a', 'https://www.example.org/%D0%BF%D1%83%D1%82%D1%8C']), `only http(s) addresses become links (${seen.hrefs.join(' ')})`)

  // the viewer's download saves the picture (the preview's cached answer must not spoil it)
  await page.locator('.mlist button.img').last().click()
  const box = page.locator('.lightbox[role=dialog]')
  await box.waitFor()
  const saving = page.waitForEvent('download', { timeout: HANG_MS })
  await box.locator('button.dl').click()
  const download = await saving
  const saved = await readFile((await download.path())!)
  check(saved.equals(png(640, 480)) && download.suggestedFilename() === 'закат.png', `the viewer's download saves the picture's ${saved.length} bytes as «${download.suggestedFilename()}»`)
  await page.keyboard.press('Escape')
  await box.waitFor({ state: 'detached' })

  // search in Russian with other case and punctuation, jump to an old message
  await page.locator('button[title="Поиск (Ctrl+K)"]').click()
  await page.fill('input[name=search]', 'перенесённая')
  await page.locator('.sp-entry').first().waitFor({ timeout: HANG_MS })
  check(await page.locator('.sp-entry').count() === 1, 'search finds the message whatever the case')
  // typed with "е" for "ё", as most people do (the old results go first)
  await page.fill('input[name=search]', '')
  await page.locator('.sp-entry').first().waitFor({ state: 'detached', timeout: HANG_MS })
  await page.fill('input[name=search]', 'ПеренесеННая')
  await page.locator('.sp-entry', { hasText: 'ПЕРЕНЕСЁННАЯ' }).waitFor({ timeout: HANG_MS })
  check(await page.locator('.sp-entry').count() === 1, 'search with "е" finds the message written with "ё"')
  await shot(page, 'long-search-yo')
  await page.locator('.sp-entry').first().click()
  await page.waitForFunction((id) => document.querySelector(`.mlist .msg[data-msg-id="${id}"]`)?.classList.contains('hl'), ids[299], { timeout: HANG_MS })
  check(true, 'the jump shows the old message highlighted')

  // bob writes now: it does not land among the old rows
  const fresh = await ask(sb, 'message:send', { channelId: channel.id, content: 'новое после прыжка' })
  await page.waitForTimeout(500) // the event has had its time to arrive (a negative check)
  check(await page.locator(`.mlist .msg[data-msg-id="${fresh.id}"]`).count() === 0, 'a new message is kept out of the old stretch')
  await shot(page, 'long-jump')

  // scroll to the end: the newer pages come, then the new message, in order
  const list = page.locator('.mlist')
  const lb = (await list.boundingBox())!
  await page.mouse.move(lb.x + lb.width / 2, lb.y + lb.height / 2)
  const end = Date.now() + 120000
  while (Date.now() < end && !(await page.locator(`.mlist .msg[data-msg-id="${fresh.id}"]`).count())) {
    await page.mouse.wheel(0, 2500)
    await page.waitForTimeout(60)
  }
  const order = await shownOrder(page)
  const nums = order.map((t) => /^№(\d+)/.exec(t)?.[1]).filter(Boolean).map(Number)
  const ascending = nums.every((n, i) => i === 0 || n === nums[i - 1] + 1)
  check(order.at(-1) === 'новое после прыжка' && order.filter((t) => t === 'новое после прыжка').length === 1, 'the new message shows once, at the end')
  check(ascending && nums.at(-1) === SEEDED, `the rows before it run in order up to №${SEEDED} (${nums.length} numbered rows, ${nums[0]}…${nums.at(-1)})`)
  const rows = await page.locator('.mlist .msg').count()
  check(rows <= 400, `scrolling down after the jump keeps the window trimmed (${rows} rows)`)

  // the composer's field keeps its one-row height for one line and grows to at most 120 px
  const field = page.locator('textarea[name=message]')
  const empty = await field.evaluate((el) => el.offsetHeight)
  await field.fill('одна строка')
  const one = await field.evaluate((el) => el.offsetHeight)
  await field.fill(Array.from({ length: 20 }, (_, i) => `строка ${i}`).join('\n'))
  const tall = await field.evaluate((el) => el.offsetHeight)
  check(one === empty && tall === 120, `the field is ${empty} px empty, ${one} px with one line, ${tall} px with twenty`)
  await field.fill('')

  // a file of exactly 25 MiB uploads through the composer
  const big = join(await mkdtemp(join(tmpdir(), 'qox-long-')), 'ровно.bin')
  await writeFile(big, Buffer.alloc(26214400, 7))
  await page.locator('input[type=file]').setInputFiles(big)
  const chip = page.locator('.chip', { hasText: 'ровно.bin' })
  await chip.waitFor()
  await chip.getByText('загружается…').waitFor({ state: 'detached', timeout: HANG_MS })
  check(!(await chip.evaluate((el) => el.classList.contains('failed') || /ошиб|больш/i.test(el.textContent ?? ''))), `a file of exactly 25 MiB uploads («${(await chip.innerText()).replace(/\s+/g, ' ')}»)`)
  await shot(page, 'long-25mib')
  await rm(dirname(big), { recursive: true, force: true })
  await ctx.close()
} finally {
  for (const s of sockets) s.disconnect()
  await browser.close()
  await closeServer(files)
  await chat.close()
}
