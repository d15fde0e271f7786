// One conversation inside the desktop shell: qox (its own embedded client) signs in as a seeded user
// against the real local chat server, talks with a second user over the realtime API (a reply each
// way, reactions), and a file dragged from another X window and dropped onto qox lands in the composer
// and is sent.
// Env: QOX (the executable), CHAT_PORT (the port of the built-in chat origin), WORK (a private folder),
// DRAG_SOURCE (the X drag source program).
// Run by scripts/e2e/desktop-chat.sh, which provides the X server and window manager.
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import { join } from 'node:path'
import { chromium, type Page } from 'playwright-core'
import { io, type Socket } from 'socket.io-client'
import { startChatServer } from '../../../chat-server/server.ts'
import { seedPassword } from '../../../chat-server/seed.ts'
import { COLOUR_EMOJI, HANG_MS, attachShell, launchQox, chatCalls, check, emojiColourIn, emojiColours, env, freePort, shot, signInSeeded } from './harness.ts'

const qoxBin = env('QOX')
const dragSource = env('DRAG_SOURCE')
const chatPort = Number(env('CHAT_PORT'))
const work = env('WORK')
const api = `http://127.0.0.1:${chatPort}`
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

const xdo = (...args: string[]) => execFileSync('xdotool', args, { encoding: 'utf8' })
// the position of the visible window of a process, from the window manager
async function windowOf(pid: number): Promise<{ x: number; y: number }> {
  for (let i = 0; i < 50; i++) {
    const ids = (() => {
      try {
        return xdo('search', '--onlyvisible', '--pid', String(pid)).split('\n').filter(Boolean)
      } catch {
        return []
      }
    })()
    for (const id of ids) {
      const g = Object.fromEntries(xdo('getwindowgeometry', '--shell', id).trim().split('\n').map((l) => l.split('=')))
      if (Number(g.WIDTH) > 50) return { x: Number(g.X), y: Number(g.Y) }
    }
    await sleep(100)
  }
  throw new Error(`no visible window of process ${pid}`)
}

const { rest, ask } = chatCalls(api)
async function until<T>(what: string, get: () => T | undefined | null | false, ms = HANG_MS): Promise<T> {
  const end = Date.now() + Math.max(ms, HANG_MS)  // a limit only ends a hang: a busy machine is slow
  for (;;) {
    const v = get()
    if (v) return v
    if (Date.now() > end) throw new Error(`failed: ${what} (timed out)`)
    await sleep(50)
  }
}

// the handshake answers 3 s late, as on a cold start of a loaded server
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', seed: true, handshakeDelayMs: 3000 })
const debugPort = await freePort()
const qox = launchQox(qoxBin, debugPort, join(work, 'qox.log'))
const bob: { socket?: Socket } = {}

try {
  // the shell's page on its debugging port
  const { browser, page: page } = await attachShell(debugPort, () => qox.exitCode())
  page.on('dialog', (d) => void d.accept())
  const consoleLines: string[] = []
  page.on('console', (m) => consoleLines.push(m.text()))

  // the terms link of the sign-in card shows the bundled terms inside the client: the window keeps
  // its drag bar and buttons, the way back is at the top, and the typed form is still there after
  await page.getByText('С возвращением').waitFor({ timeout: HANG_MS })
  await page.getByRole('link', { name: 'Зарегистрироваться' }).click()
  const typed = { username: 'new_person', email: 'new@example.test', password: 'typed secret' }
  for (const [name, value] of Object.entries(typed)) await page.fill(`input[name=${name}]`, value)
  await page.check('input[name=terms]')
  await shot(page, 'desktop-terms-before')
  const client = page.url()
  await page.locator('.auth-terms a').click()
  const terms = page.locator('.terms-view')
  await terms.locator('h2', { hasText: '11. Контакты' }).waitFor({ timeout: HANG_MS })
  check(page.url() === client, `the window stays on the client (${page.url()})`)
  const bar = terms.locator('header.terms-bar[data-qox-drag-region="true"]')
  check(await bar.locator('.terms-back').isVisible() && (await bar.locator('.controls .wc').count()) === 3,
    'the terms show inside the client under a drag bar with the way back and the three window buttons')
  await shot(page, 'desktop-terms')
  await bar.locator('.terms-back').click()
  await terms.waitFor({ state: 'detached' })
  const kept = Object.fromEntries(await Promise.all(Object.keys(typed).map(async (n) => [n, await page.inputValue(`input[name=${n}]`)])))
  check(JSON.stringify(kept) === JSON.stringify(typed) && (await page.isChecked('input[name=terms]')), `back from the terms, the form is as typed (${JSON.stringify(kept)})`)
  await shot(page, 'desktop-terms-back')
  await page.getByRole('link', { name: 'Войти' }).click()

  // alice signs in inside the shell and opens the seeded server's text channel
  await signInSeeded(page, 'alice')
  await page.locator('textarea[name=message]').waitFor()
  const channelId = await page.evaluate(
    () => (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia.state.value.messages.currentChannelId as string,
  )
  const aliceToken = (await rest('POST', '/auth/login', { login: 'alice', password: seedPassword() })).token
  const channels = (await rest('GET', '/servers', undefined, aliceToken)).servers.flatMap((s: any) => s.channels)
  check(channels.some((c: any) => c.id === channelId && c.name === 'общий'), 'alice has the channel «общий» open in the shell')
  // the first sign-in against the slow handshake: no error line, every request answered
  let connected = false
  for (const end = Date.now() + HANG_MS; Date.now() < end && !connected;) {
    connected = await page.evaluate(() => (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia.state.value.messages.connected)
    if (!connected) await sleep(100)
  }
  check(connected, 'the shell connects through the slow handshake')
  await sleep(5500) // past the quiet requests' budget
  const unanswered = consoleLines.filter((l) => /сервер не ответил/i.test(l))
  check((await page.locator('.m-error').count()) === 0 && unanswered.length === 0, `the first sign-in shows no error (${unanswered.join(' | ') || 'none'})`)
  check(chat.io.of('/').sockets.size === 1, 'one connection for the shell')

  // bob, the second user, talks over the realtime API
  const bobLogin = await rest('POST', '/auth/login', { login: 'bob', password: seedPassword() })
  const b = io(api, { auth: { token: bobLogin.token }, transports: ['websocket'] })
  bob.socket = b
  await new Promise<void>((resolve, reject) => {
    b.once('connect', () => resolve())
    b.once('connect_error', reject)
  })
  const bobNew: any[] = []
  const bobReactions: any[] = []
  b.on('message:new', (m) => bobNew.push(m))
  b.on('reaction:updated', (r) => bobReactions.push(r))
  await ask(b, 'channel:join', { channelId })

  const row = (text: string) => page.locator('.mlist .msg', { has: page.locator('.text', { hasText: text }) })
  const question = await ask(b, 'message:send', { channelId, content: 'Привет из браузера, ты тут?' })
  await row('Привет из браузера').waitFor({ timeout: HANG_MS })
  check(true, "bob's message appears in the shell")

  // alice replies to it and reacts to it with the mouse
  await row('Привет из браузера').hover()
  await row('Привет из браузера').locator('button[title="Ответить"]').click()
  await page.locator('button[title="Отменить ответ (Esc)"]').waitFor()
  await page.fill('textarea[name=message]', 'Тут, пишу из приложения')
  await page.keyboard.press('Enter')
  const reply = await until('bob receives the reply', () => bobNew.find((m) => m.content === 'Тут, пишу из приложения'))
  check(reply.replyTo?.id === question.id && reply.author.username === 'alice', 'the reply reaches bob quoting his message')
  await row('Привет из браузера').hover()
  await row('Привет из браузера').locator('button[title="Поставить реакцию"]').click()
  await page.locator('.quick button[title="🔥"]').click()
  const reacted = await until('bob sees the reaction', () => bobReactions.find((r) => r.messageId === question.id && r.reactions.length === 1))
  check(reacted.reactions[0].emoji === '🔥', "alice's reaction reaches bob")

  // bob answers alice's reply and adds his own reaction to her message
  await ask(b, 'message:send', { channelId, content: 'Вижу, отлично', replyToId: reply.id })
  await row('Вижу, отлично').waitFor({ timeout: HANG_MS })
  check((await row('Вижу, отлично').locator('.quote').innerText()).includes('Тут, пишу из приложения'), "bob's answer shows the quote of alice's reply")
  await ask(b, 'reaction:toggle', { messageId: reply.id, emoji: '👍' })
  await row('Тут, пишу из приложения').locator('.pill', { hasText: '👍' }).waitFor({ timeout: HANG_MS })
  check(true, "bob's reaction shows on alice's message in the shell")

  // emoji in colour in the shell's engine: in a message, in a reaction chip, and across the text font stack
  const hearts = await ask(b, 'message:send', { channelId, content: 'Сердце ❤️, смех 😄, солнце ☀️, мир ✌️, молния ⚡' })
  await ask(b, 'reaction:toggle', { messageId: hearts.id, emoji: '❤️' })
  const heartChip = row('Сердце').locator('.pill', { hasText: '❤️' })
  await heartChip.waitFor({ timeout: HANG_MS })
  for (const e of ['❤️', '😄', '☀️', '✌️', '⚡']) {
    const c = await emojiColourIn(row('Сердце').locator('.text'), e)
    check(c > 0.1, `${e} in a message is drawn in colour in the shell (${Math.round(c * 100)} % of its box)`)
  }
  const inChip = await emojiColourIn(heartChip, '❤️')
  check(inChip > 0.1, `❤️ in a reaction chip is drawn in colour in the shell (${Math.round(inChip * 100)} %)`)
  await shot(page, 'desktop-chat-emoji-colour')
  const grey = Object.entries(await emojiColours(page, COLOUR_EMOJI)).filter(([, c]) => c <= 0.1).map(([e]) => e)
  check(grey.length === 0, `every emoji of the text fonts is in colour in the shell${grey.length ? `; not: ${grey.join(' ')}` : ''}`)

  // a file dragged from another X window and dropped onto the composer (XDND through qox's window)
  const payload = randomBytes(200_000)
  const filePath = join(work, 'заметки.bin')
  writeFileSync(filePath, payload)
  const source = spawn(dragSource, [filePath], { stdio: ['ignore', 'pipe', 'inherit'] })
  let sourceOut = ''
  source.stdout!.on('data', (d) => (sourceOut += String(d)))
  try {
    await until('the drag source window is shown', () => sourceOut.includes('ready'))
    await sleep(500)
    const src = await windowOf(source.pid!)
    const win = await windowOf(qox.proc.pid!)
    const box = (await page.locator('.composer .box').boundingBox())!
    // the frameless window is all page: page coordinates start at the window's corner
    const target = { x: win.x + Math.round(box.x + box.width / 2), y: win.y + Math.round(box.y + box.height / 2) }
    const start = { x: src.x + 60, y: src.y + 60 }
    xdo('mousemove', String(start.x), String(start.y))
    await sleep(200)
    xdo('mousedown', '1')
    await sleep(300)
    for (let i = 1; i <= 20; i++) {
      xdo('mousemove', String(Math.round(start.x + ((target.x - start.x) * i) / 20)), String(Math.round(start.y + ((target.y - start.y) * i) / 20)))
      await sleep(40)
    }
    xdo('mousemove', String(target.x + 4), String(target.y))
    await page.locator('.composer .box.dragging').waitFor({ timeout: HANG_MS })
    check(true, 'a file dragged over the composer outlines the box')
    await shot(page, 'desktop-drag-over')
    xdo('mouseup', '1')
    await until('the drag source hears the end of the drag', () => /dropped \d/.test(sourceOut))
    check(sourceOut.includes('dropped 1'), 'the window accepts the drop as a copy')
  } finally {
    source.kill()
  }
  const chip = page.locator('.chip', { hasText: 'заметки.bin' })
  await chip.waitFor({ timeout: HANG_MS })
  await chip.getByText('загружается…').waitFor({ state: 'detached', timeout: HANG_MS })
  check(await page.locator('.composer .box.dragging').count() === 0, 'the drop ends the outline')
  check((await chip.innerText()).includes('195 КБ'), `the dropped file becomes a ready draft («${(await chip.innerText()).replace(/\s+/g, ' ')}»)`)
  check(page.url().startsWith('qox://localhost/'), 'the drop did not navigate the window away')
  await page.fill('textarea[name=message]', 'файл во вложении')
  await page.keyboard.press('Enter')
  const withFile = await until('bob receives the message with the file', () => bobNew.find((m) => m.content === 'файл во вложении'))
  check(withFile.attachments.length === 1 && withFile.attachments[0].filename === 'заметки.bin', 'the message with the dropped file reaches bob')
  const got = Buffer.from(await (await fetch(withFile.attachments[0].url)).arrayBuffer())
  check(got.equals(payload), `bob downloads the same ${got.length} bytes`)
  await page.locator('.mlist .atts button.file', { hasText: 'заметки.bin' }).waitFor({ timeout: HANG_MS })
  check(true, 'the file card shows in the shell')
  await shot(page, 'desktop-conversation')

  // alice downloads bob's file from its card: saved in the download folder under its own name
  const downloads = join(env('HOME'), 'Downloads')
  const report = randomBytes(50_000)
  const form = new FormData()
  form.append('file', new Blob([report]), 'отчёт.bin')
  const up = await fetch(`${api}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${bobLogin.token}` }, body: form })
  const attachment = ((await up.json()) as any).attachment
  await ask(b, 'message:send', { channelId, content: 'держи отчёт', attachmentIds: [attachment.id] })
  const card = page.locator('.mlist .atts button.file', { hasText: 'отчёт.bin' })
  const saved = (name: string, bytes: Buffer) => {
    const f = join(downloads, name)
    return existsSync(f) && statSync(f).size === bytes.length && readFileSync(f).equals(bytes)
  }
  await card.click({ timeout: HANG_MS })
  await until('the first download is saved', () => saved('отчёт.bin', report), 15000)
  check(true, `the file from the card is saved as ${join(downloads, 'отчёт.bin')} with the same bytes`)
  await page.locator('.mlist .atts button.file[title="Скачать отчёт.bin"]').waitFor({ timeout: HANG_MS })
  await card.click()
  await until('the second download is saved', () => saved('отчёт (1).bin', report), 15000)
  check(saved('отчёт.bin', report), 'a second download of the same file gets " (1)" and leaves the first')
  // a name that climbs out of the folder still lands inside it
  await page.evaluate(() => {
    const a = document.createElement('a')
    a.href = URL.createObjectURL(new Blob(['побег']))
    a.download = '../../escape.txt'
    document.body.appendChild(a)
    a.click()
    a.remove()
  })
  await until('the climbing name is saved inside the folder', () => readdirSync(downloads).some((n) => n.endsWith('escape.txt')), 15000)
  check(!existsSync(join(env('HOME'), 'escape.txt')) && !existsSync(join(work, 'escape.txt')), `"../" stays inside the folder (${readdirSync(downloads).join(', ')})`)
  await shot(page, 'desktop-downloads')
  await browser.close().catch(() => undefined)
  console.log('desktop-chat: all passed')
} finally {
  bob.socket?.disconnect()
  await qox.end()
  await chat.close()
}
