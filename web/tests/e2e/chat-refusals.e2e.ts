// Two users in one server. Bob answers Alice's message and she deletes it: seen live and, the second
// time, while Bob's connection is down; both times he is told, the reply goes and his text stays, and
// the next send goes plain (a send refused for a quote deleted far back: the store's tests). Then Bob's account is at its connection cap: a new tab of his is refused
// by the server, says why, stays signed in, and connects once a connection closes.
import type { Page } from 'playwright-core'
import type { Socket } from 'socket.io-client'
import { chatCalls, check, createServerAs, joinServerAs, msgRow, shot, signedUpPage, startFlow, store, tokenOf, waitFor } from './harness.ts'

const { web, api, chat, browser, close } = await startFlow()
const { socketFor } = chatCalls(api)
const sockets: Socket[] = []
const REPLY_GONE = 'Сообщение, на которое вы отвечали, удалено. Ответ снят, текст остался в поле ввода.'

// while set, that user's handshakes wait at the server until the flow lets them through
let holdUser: string | null = null
const held: (() => void)[] = []
chat.io.use((sock, next) => (holdUser && sock.data.userId === holdUser ? held.push(next) : next()))

const field = (p: Page) => p.locator('textarea[name=message]')
const replyBar = (p: Page) => p.locator('.reply-bar')
const errorLine = (p: Page) => p.locator('.m-error')

async function answer(text: string, typed: string) {
  await msgRow(bob, text).hover()
  await msgRow(bob, text).locator('button[title="Ответить"]').click()
  await replyBar(bob).waitFor()
  await field(bob).fill(typed)
}
const idOf = (p: Page, text: string) => store(p, 'messages', `s.messages.find((m) => m.content === ${JSON.stringify(text)})?.id`)

let bob!: Page
try {
  const alice = await signedUpPage(browser, web, 'alice_r')
  bob = await signedUpPage(browser, web, 'bob_r')
  const key = await createServerAs(alice, 'Ответы')
  await joinServerAs(bob, 'Ответы', key)
  for (const p of [alice, bob]) await field(p).waitFor()

  // deleted while Bob looks
  await field(alice).fill('это я удалю')
  await field(alice).press('Enter')
  await msgRow(bob, 'это я удалю').waitFor()
  await answer('это я удалю', 'мой ответ на удалённое')
  await store(alice, 'messages', `s.remove(${JSON.stringify(await idOf(alice, 'это я удалю'))})`)
  await replyBar(bob).waitFor({ state: 'detached' })
  await errorLine(bob).waitFor()
  check((await errorLine(bob).innerText()).trim() === REPLY_GONE, 'deleted while seen: Bob is told the message he answered was deleted')
  check((await field(bob).inputValue()) === 'мой ответ на удалённое', 'his typed text stays in the field')
  await shot(bob, 'chat-refusals-1-bob-reply-gone-live')

  // deleted while Bob's connection is down: no event reaches him, the re-sync drops it quietly
  await field(alice).fill('это удалю без тебя')
  await field(alice).press('Enter')
  await msgRow(bob, 'это удалю без тебя').waitFor()
  await answer('это удалю без тебя', 'ответ после обрыва')
  const bobId = (await store(bob, 'auth', 's.user.id')) as string
  holdUser = bobId
  try {
    for (const s of chat.io.of('/').sockets.values()) if (s.data.userId === bobId) s.conn.close()
    await waitFor('Bob down and his handshake held', async () => (await store(bob, 'messages', 's.connected')) === false && held.length > 0)
    await store(alice, 'messages', `s.remove(${JSON.stringify(await idOf(alice, 'это удалю без тебя'))})`)
  } finally {
    holdUser = null
    for (const go of held.splice(0)) go()
  }
  await waitFor('Bob connected again without the deleted message', async () => (await store(bob, 'messages', 's.connected')) === true && (await msgRow(bob, 'это удалю без тебя').count()) === 0)
  await replyBar(bob).waitFor({ state: 'detached' })
  await waitFor('the notice', async () => (await errorLine(bob).isVisible()) && (await errorLine(bob).innerText()).trim() === REPLY_GONE)
  check((await field(bob).inputValue()) === 'ответ после обрыва', 'deleted while down: back online, Bob is told, the reply goes, the text stays')
  await shot(bob, 'chat-refusals-2-bob-reply-gone-while-down')
  await field(bob).press('Enter')
  await msgRow(alice, 'ответ после обрыва').waitFor()
  check((await msgRow(alice, 'ответ после обрыва').locator('.quote').count()) === 0, 'the next Enter sends it as a plain message')

  // the account at its connection cap: a new tab of Bob's is refused and stays signed in
  const cap = chat.ctx.abuseLimits.socketsPerAccount
  const bobToken = await tokenOf(bob)
  const open = () => [...chat.io.of('/').sockets.values()].filter((s) => s.data.userId === bobId).length
  while (open() < cap) sockets.push(await socketFor(bobToken))
  const tab = await bob.context().newPage()
  await tab.goto(web + '/')
  const capText = `Слишком много подключений к аккаунту: не больше ${cap} одновременно. Закройте лишние вкладки или окна`
  await waitFor('the refusal said in the new tab', async () => (await store(tab, 'messages', 's.error').catch(() => null)) === capText)
  check((await tab.locator('input[name=login]').count()) === 0 && (await store(tab, 'auth', 's.token')) === bobToken, 'refused for too many connections: the tab stays signed in')
  await shot(tab, 'chat-refusals-3-bob-tab-over-cap')
  sockets.pop()!.close()
  await waitFor('the tab connected once a connection closed', async () => (await store(tab, 'messages', 's.connected')) === true)
  check((await store(tab, 'messages', 's.error')) === null && (await store(tab, 'auth', 's.token')) === bobToken, 'connected and signed in, the refusal text gone')
  await shot(tab, 'chat-refusals-4-bob-tab-connected')
} finally {
  for (const s of sockets) s.close()
  await close()
}
process.exit(0)
