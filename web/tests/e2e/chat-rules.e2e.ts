// Three demo users in Chromium against the seeded chat server: @everyone from the owner mentions the
// others and from a member nobody; a reaction of text is refused; a draft the server dropped to make
// room loses its chip with its name said; a conversation with someone who deleted their account stays
// readable, closed to writing; search pages past 50; emoji show; a flood is told «Слишком часто»; a
// channel deleted while typing says so and keeps the text; password guessing is told to wait.
import type { Browser, Page } from 'playwright-core'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer } from '../../../chat-server/server.ts'
import { check, closeServer, COLOUR_EMOJI, emojiColourIn, emojiColours, env, HANG_MS, launch, serveDist, shot, signInSeeded, store, until } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`

// the caps stay as they are, but for a send burst big enough to fill a search past one page
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', extraOrigins: [web], seed: true, abuseLimits: { sendPerSocket: { burst: 70, perMinute: 60 }, sendPerAccount: { burst: 140, perMinute: 120 } } })
const files = await serveDist(dist, webPort)
const browser: Browser = await launch()
const sockets: Socket[] = []

async function rest(method: string, path: string, body?: unknown, token?: string) {
  const headers: Record<string, string> = {}
  if (body !== undefined) headers['Content-Type'] = 'application/json'
  if (token) headers.Authorization = `Bearer ${token}`
  const r = await fetch(api + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) })
  const text = await r.text()
  return { status: r.status, body: text ? JSON.parse(text) : null }
}
function sock(token: string): Promise<Socket> {
  const s = ioc(api, { auth: { token }, transports: ['websocket'], reconnection: false })
  sockets.push(s)
  return new Promise((resolve) => s.once('presence:ready', () => resolve(s)))
}
const ask = (s: Socket, ev: string, p: unknown): Promise<any> => s.timeout(5000).emitWithAck(ev, p)
async function open(login: string): Promise<Page> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: web })
  const page = await ctx.newPage()
  await page.goto(web + '/')
  await signInSeeded(page, login)
  await page.locator('textarea[name=message]').waitFor()
  return page
}
const send = async (page: Page, text: string) => {
  await page.fill('textarea[name=message]', text)
  await page.press('textarea[name=message]', 'Enter')
}
const lastMessage = (page: Page, content: string) => store(page, 'messages', `s.messages.find((m) => m.content === ${JSON.stringify(content)}) ?? null`)
const errorLine = (page: Page) => store(page, 'messages', 's.error')

try {
  const alice = await open('alice')
  const bob = await open('bob')
  const carol = await open('carol')
  const token = (page: Page) => store(page, 'auth', 's.token') as Promise<string>
  const channelId = (await store(alice, 'messages', 's.currentChannelId')) as string

  // @everyone: the owner holds the right, bob does not
  await send(alice, '@everyone собрание в 18:00 👍')
  const everyone = await until(() => lastMessage(bob, '@everyone собрание в 18:00 👍'), (m: any) => !!m)
  check((everyone as any).mentions.length === 2, `@everyone from the owner mentions both others: ${JSON.stringify((everyone as any).mentions)}`)
  await bob.locator('.mention', { hasText: '@everyone' }).first().waitFor()
  await shot(bob, 'chat-rules-1-bob-everyone-from-owner')
  await send(bob, '@everyone а я без права')
  const plain = await until(() => lastMessage(carol, '@everyone а я без права'), (m: any) => !!m)
  check((plain as any).mentions.length === 0, '@everyone from a member without the right mentions nobody')
  await shot(carol, 'chat-rules-2-carol-everyone-both')

  // a reaction of text is refused with a word; an emoji goes
  const target = (everyone as any).id as string
  await store(bob, 'messages', `s.toggleReaction(${JSON.stringify(target)}, 'класс')`)
  const refused = await until(() => errorLine(bob), (e) => e !== null)
  check(refused === 'Реакция — это один эмодзи', `a reaction of text is refused: ${refused}`)
  await bob.getByText('Реакция — это один эмодзи').waitFor()
  await shot(bob, 'chat-rules-3-bob-text-reaction-refused')
  await store(bob, 'messages', `s.toggleReaction(${JSON.stringify(target)}, '🎉')`)
  await store(carol, 'messages', `s.toggleReaction(${JSON.stringify(target)}, '1️⃣')`)
  await alice.locator('.reactions button, .reaction', { hasText: '🎉' }).first().waitFor()
  await send(alice, 'Эмодзи: 😄 ❤️ 🔥 1️⃣ 🇷🇺 👨‍👩‍👧')
  await alice.getByText('Эмодзи: 😄').waitFor()
  await shot(alice, 'chat-rules-4-alice-emoji-shown')
  // in colour, in the message and in a reaction chip, and every emoji of the text font stack
  const shown = alice.locator('.mlist .msg .text', { hasText: 'Эмодзи: 😄' })
  for (const e of ['😄', '❤️', '🔥', '1️⃣', '🇷🇺']) {
    const c = await emojiColourIn(shown, e)
    check(c > 0.1, `${e} in a message is drawn in colour (${Math.round(c * 100)} % of its box)`)
  }
  const party = await emojiColourIn(alice.locator('.reactions .pill', { hasText: '🎉' }).first(), '🎉')
  check(party > 0.1, `🎉 in a reaction chip is drawn in colour (${Math.round(party * 100)} %)`)
  const grey = Object.entries(await emojiColours(alice, COLOUR_EMOJI)).filter(([, c]) => c <= 0.1).map(([e]) => e)
  check(grey.length === 0, `every emoji of the text fonts is in colour${grey.length ? `; not: ${grey.join(' ')}` : ''}`)

  // the typing line names bob by his display name
  await bob.fill('textarea[name=message]', 'пишу…')
  await bob.press('textarea[name=message]', 'End')
  await bob.keyboard.type(' ещё')
  const typing = await until(() => alice.locator('.composer').innerText(), (t) => t.includes('печатает'))
  check(typing.includes('Боб печатает'), `the typing line shows the display name: ${typing.match(/.*печатает.*/)?.[0]}`)
  await shot(alice, 'chat-rules-5-alice-typing-display-name')
  await bob.fill('textarea[name=message]', '')

  // a draft dropped to make room: bob attaches two files here, then his other session uploads 20 more here
  await bob.setInputFiles('input[type=file]', [
    { name: 'отчёт.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 отчёт') },
    { name: 'план.txt', mimeType: 'text/plain', buffer: Buffer.from('план') },
  ])
  await until(() => store(bob, 'messages', `s.drafts.filter((d) => d.status === 'ready').length`), (n) => n === 2)
  const bobToken = await token(bob)
  const created = await rest('POST', `/servers/${await store(alice, 'servers', 's.activeServerId')}/channels`, { name: 'файлы', type: 'TEXT' }, await token(alice))
  for (let i = 0; i < 20; i++) {
    const form = new FormData()
    form.append('file', new Blob([`файл ${i}`]), `ещё-${i}.txt`)
    await fetch(`${api}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${bobToken}` }, body: form })
  }
  const dropped = await until(() => errorLine(bob), (e) => typeof e === 'string' && e.includes('«отчёт.pdf»') && e.includes('«план.txt»'))
  check(typeof dropped === 'string' && /^Файлы «(отчёт\.pdf|план\.txt)», «(отчёт\.pdf|план\.txt)» убраны из сообщения: сервер освободил место для новых загрузок/.test(dropped), `the dropped drafts are named: ${dropped}`)
  const chips = await until(() => bob.locator('.chips .chip').count(), (n) => n === 0)
  check(chips === 0, `the dropped chips are gone: ${chips} left`)
  await shot(bob, 'chat-rules-6-bob-dropped-draft-named')

  // search past 50: alice's other client sends 60 matching messages
  const sa = await sock(await token(alice))
  for (let i = 0; i < 60; i++) {
    const r = await ask(sa, 'message:send', { channelId, content: `поиск страница ${i}` })
    if (!r.ok) throw new Error(`send ${i}: ${r.error}`)
  }
  await alice.click('button[title="Поиск (Ctrl+K)"]')
  await alice.fill('input[name=search]', 'поиск страница')
  await until(() => store(alice, 'panels', 's.results?.length ?? 0'), (n) => n === 50)
  const more = alice.locator('.sp-more')
  await more.waitFor()
  check((await more.innerText()).includes('Найдено 50'), `the panel offers more: ${await more.innerText()}`)
  await shot(alice, 'chat-rules-7-alice-search-first-page')
  await more.click()
  const all = await until(() => store(alice, 'panels', 's.results?.length ?? 0'), (n) => n === 60)
  check(all === 60 && (await alice.locator('.sp-more').count()) === 0, `the second page adds the rest and ends the paging: ${all}`)
  await alice.locator('.sp-entry').last().scrollIntoViewIfNeeded()
  await shot(alice, 'chat-rules-8-alice-search-second-page')
  await alice.keyboard.press('Escape')

  // the channel bob types in is deleted: said, and the text kept
  await bob.locator('.channel-list .ch', { hasText: 'файлы' }).first().click()
  await until(() => store(bob, 'messages', 's.currentChannelId'), (id) => id === created.body.channel.id)
  await bob.fill('textarea[name=message]', 'черновик в удаляемом канале')
  await rest('DELETE', `/channels/${created.body.channel.id}`, undefined, await token(alice))
  await bob.locator('.place-lost').waitFor()
  const lost = await bob.locator('.place-lost').innerText()
  check(lost.includes('Канал «файлы» удалён') && lost.includes('черновик в удаляемом канале'), `the deleted channel is said, with its text: ${lost.replace(/\n/g, ' | ')}`)
  await shot(bob, 'chat-rules-10-bob-channel-deleted-draft-kept')

  // a conversation with someone who deletes their account
  const dave = await rest('POST', '/auth/register', { username: 'dave', email: 'dave@example.test', password: 'secret-pass-1', termsAccepted: true })
  const key = await rest('POST', `/servers/${await store(alice, 'servers', 's.activeServerId')}/join-key`, undefined, await token(alice))
  await rest('POST', '/servers/join', { name: 'Qox', key: key.body.joinKey }, dave.body.token)
  const carolId = (await store(carol, 'auth', 's.user.id')) as string
  const carolServer = (await store(carol, 'servers', 's.activeServerId')) as string
  const carolChannel = (await store(carol, 'messages', 's.currentChannelId')) as string
  const dm = await rest('POST', `/dm/${carolId}`, undefined, dave.body.token)
  const dmId = dm.body.conversation.channelId as string
  const sd = await sock(dave.body.token)
  await ask(sd, 'message:send', { channelId: dmId, content: 'привет, это Дэйв' })
  await store(carol, 'servers', `s.openDm(${JSON.stringify(dmId)})`)
  await carol.getByText('привет, это Дэйв').waitFor()
  await send(carol, 'привет, Дэйв!')
  await carol.getByText('привет, Дэйв!').waitFor()
  await rest('DELETE', '/auth/account', { password: 'secret-pass-1' }, dave.body.token)
  await carol.locator('.composer-closed').waitFor()
  const title = await carol.locator('.content-head .title').innerText()
  check(title === 'Удалённый аккаунт', `the person shows as deleted: ${title}`)
  check((await carol.locator('.composer-closed').innerText()) === 'Собеседник удалил аккаунт: написать ему нельзя', 'the composer is closed with a word why')
  await shot(carol, 'chat-rules-11-carol-dm-peer-deleted')
  await carol.reload()
  await carol.locator('.rail').waitFor()
  await store(carol, 'servers', `s.openDm(${JSON.stringify(dmId)})`)
  await carol.getByText('привет, Дэйв!').waitFor()
  check((await carol.locator('.composer-closed').count()) === 1, 'after a reload the conversation is still there, readable and closed')
  await shot(carol, 'chat-rules-12-carol-dm-after-reload')

  // a flood is told in the client's words (last of carol's steps: her sends stay refused for a while)
  await store(carol, 'servers', `s.selectServer(${JSON.stringify(carolServer)}).then(() => s.selectChannel(${JSON.stringify(carolChannel)}))`)
  await until(() => store(carol, 'messages', 's.currentChannelId'), (id) => id === carolChannel)
  await store(carol, 'messages', `Promise.all(Array.from({ length: 80 }, (_, i) => s.send('флуд ' + i)))`)
  const flood = await until(() => errorLine(carol), (e) => typeof e === 'string' && e.startsWith('Слишком часто'))
  check(typeof flood === 'string' && /^Слишком часто: подождите \d+ с$/.test(flood), `a flood is refused with a word: ${flood}`)
  await shot(carol, 'chat-rules-9-carol-too-often')

  // password guessing: after a run of wrong passwords the sign-in form says how long to wait (an
  // account never signed in from here: a place it signed in from before is not held)
  await rest('POST', '/auth/register', { username: 'erin', email: 'erin@example.test', password: 'secret-pass-1', termsAccepted: true })
  const guesser = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage()
  await guesser.goto(web + '/')
  await guesser.getByText('С возвращением').waitFor({ timeout: HANG_MS })
  await guesser.fill('input[name=login]', 'erin')
  // each wrong try is answered before the next; past the free ones the wait doubles, so a try lands in one
  for (let i = 0; i < 15; i++) {
    await guesser.fill('input[name=password]', `guess-${i}`)
    await guesser.click('button[type=submit]')
    await guesser.locator('.auth-error').waitFor()
    await until(() => store(guesser, 'auth', 's.loading'), (l) => l === false)
    if ((await guesser.locator('.auth-error').innerText()).startsWith('Слишком много')) break
  }
  const held = (await guesser.locator('.auth-error').innerText()).trim()
  check(/^Слишком много неудачных попыток входа. Попробуйте через \d+ с$/.test(held), `the sign-in form tells the wait: ${held}`)
  await shot(guesser, 'chat-rules-13-sign-in-throttled')
} finally {
  for (const s of sockets) s.disconnect()
  await browser.close()
  await chat.close()
  await closeServer(files)
}
process.exit(0)
