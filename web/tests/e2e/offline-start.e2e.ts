// A start with a stored session while the chat server cannot be reached: the real chat server sits
// behind a TCP relay on the client's API port, switched off as a network that is not up yet. The card
// says so and keeps the session; once the relay is on the client opens by itself. Pulled again while
// signed in, the lost connection is said once. A session the server no longer knows still signs out
// with its reason.
import type { Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { check, closeServer, createServerAs, env, freePort, HANG_MS, launch, serveDist, shot, store, tcpRelay, waitFor } from './harness.ts'

const chatPort = Number(env('CHAT_PORT')) // the client's API port: the relay listens there
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`

const backendPort = await freePort()
const chat = await startChatServer({ port: backendPort, host: '127.0.0.1', extraOrigins: [web] })
const relay = tcpRelay(chatPort, backendPort)
const files = await serveDist(dist, webPort)
const browser = await launch()
const WAIT = 'Нет связи с сервером. Сессия сохранена — вход продолжится сам, как только сервер ответит.'
const GONE = 'Сессия завершена: сервер её больше не знает (возможно, он перезапускался). Войдите снова.'

async function register(name: string): Promise<string> {
  const r = await fetch(`http://127.0.0.1:${backendPort}/auth/register`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: name, email: `${name}@example.test`, password: 'secret-pass-1', termsAccepted: true }),
  })
  return ((await r.json()) as { token: string }).token
}

/** A page whose stored session is `token`, opened while the relay is off. */
async function startWith(token: string): Promise<Page> {
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 720 } })
  const page = await ctx.newPage()
  await page.goto(web + '/')
  await page.evaluate((t) => localStorage.setItem('qox_token', t), token)
  await page.reload()
  return page
}
const storedToken = (page: Page) => page.evaluate(() => localStorage.getItem('qox_token'))

try {
  // 1. cold start with the server unreachable
  const token = await register('cold_start')
  const page = await startWith(token)
  await page.locator('.auth-wait', { hasText: WAIT }).waitFor({ timeout: HANG_MS })
  check(true, 'the sign-in card says that the server cannot be reached and that the session is kept')
  check((await storedToken(page)) === token, 'the stored session is kept')
  check(await page.locator('.auth-error').count() === 0, 'no error line besides it')
  await shot(page, 'offline-start-waiting')

  // 2. the network comes up: the client opens by itself, no password typed
  await relay.up()
  await page.locator('.rail').waitFor({ timeout: HANG_MS })
  check(true, 'the client enters by itself once the server answers')
  check((await storedToken(page)) === token, 'with the same session')
  await createServerAs(page, 'Проверка')
  await page.locator('textarea[name=message]').waitFor()
  await shot(page, 'offline-start-entered')

  // 3. pulled while signed in: the composer says it, the message list does not repeat it
  await relay.down()
  await waitFor('the composer says the connection is lost', async () => (await page.locator('.content').innerText()).includes('Нет связи с сервером — переподключаемся…'), 20000)
  // a failed reconnect attempt sets the store's text; the list must still not show it
  await waitFor('a reconnect attempt failed', () => store(page, 'messages', 's.error === "Нет связи с сервером"'), 20000)
  const column = await page.locator('.content').innerText()
  const times = column.split('Нет связи с сервером').length - 1
  check(times === 1 && (await page.locator('.m-error').count()) === 0, `the lost connection is said once (${times} times)`)
  await shot(page, 'offline-said-once')
  await relay.up()
  await waitFor('the connection is back', async () => !(await page.locator('.content').innerText()).includes('Нет связи с сервером'), 30000)
  check(true, 'back online, the line goes')

  // 4. a session the server no longer knows, checked once the server is reachable: signed out, with why
  await relay.down()
  const stale = await startWith('a-session-the-server-never-gave')
  await stale.locator('.auth-wait').waitFor({ timeout: HANG_MS })
  await relay.up()
  await stale.locator('.auth-error', { hasText: GONE }).waitFor({ timeout: HANG_MS })
  check((await storedToken(stale)) === null && (await stale.locator('.auth-wait').count()) === 0, 'a refused session signs out with its reason and is removed')
  await shot(stale, 'offline-start-refused')
} finally {
  await relay.down()
  await browser.close()
  await closeServer(files)
  await chat.close()
}
