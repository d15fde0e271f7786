// Three people in one channel of the real chat server process; it is killed (SIGKILL) mid-conversation
// and started again. Its state lives in memory, so every session ends: each client must say why it is
// signed out and keep its composer text, and a message sent while the server is down or starting is
// never silently lost: after signing in again it is in the composer, marked as not sent.
import { spawn, type ChildProcess } from 'node:child_process'
import type { Browser, Page } from 'playwright-core'
import { seedPassword } from '../../../chat-server/seed.ts'
import { check, closeServer, env, HANG_MS, launch, serveDist, shot, store, until } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const devserver = new URL('../../../devserver/', import.meta.url).pathname

/** The chat server as its own process, seeded; resolves once it listens. */
function startProcess(): { child: ChildProcess; listening: Promise<void> } {
  const child = spawn(process.execPath, ['--import', 'tsx', '../chat-server/main.ts', '--port', String(chatPort), '--seed', '--origin', web], { cwd: devserver, stdio: ['ignore', 'pipe', 'inherit'] })
  const listening = new Promise<void>((resolve, reject) => {
    let out = ''
    child.stdout!.on('data', (d) => {
      out += d
      if (out.includes('[chat] listening')) resolve()
    })
    child.once('exit', (code, sig) => reject(new Error(`chat server ended (${code ?? sig})`)))
  })
  listening.catch(() => undefined)
  return { child, listening }
}
const ended = (child: ChildProcess) => new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r(null) : child.once('exit', r)))

let server = startProcess()
await server.listening
const files = await serveDist(dist, webPort)
const browser: Browser = await launch()

async function signIn(page: Page, login: string) {
  await page.fill('input[name=login]', login)
  await page.fill('input[name=password]', seedPassword())
  await page.click('button[type=submit]')
  await page.locator('textarea[name=message]').waitFor()
}
async function open(login: string): Promise<Page> {
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 760 } })
  const page = await ctx.newPage()
  await page.goto(web + '/')
  await signIn(page, login)
  await page.locator('.channel-list .ch', { hasText: 'общий' }).first().click()
  return page
}
const composer = (page: Page) => page.inputValue('textarea[name=message]')
async function say(page: Page, text: string) {
  await page.fill('textarea[name=message]', text)
  await page.press('textarea[name=message]', 'Enter')
}

const NOT_SENT = 'Не отправлено: нет связи с сервером. Текст остался в поле ввода.'
const UNSENT = 'Не отправлено: связь с сервером прервалась. Текст возвращён в поле — отправьте ещё раз.'
const REASON = 'Сессия завершена: сервер её больше не знает (возможно, он перезапускался). Войдите снова.'
const TEXTS = { alice: 'Алиса пишет зависшему серверу', bob: 'Боб пишет без сервера', carol: 'Кэрол пишет во время запуска' }

try {
  const alice = await open('alice')
  const bob = await open('bob')
  const carol = await open('carol')
  const people = [['alice', alice], ['bob', bob], ['carol', carol]] as const
  await say(alice, 'привет всем')
  await say(bob, 'привет, Алиса')
  for (const [, p] of people) await p.locator('.mlist .msg', { hasText: 'привет, Алиса' }).waitFor({ timeout: HANG_MS })

  // alice sends to a server that hangs, then it is killed before it answers
  server.child.kill('SIGSTOP')
  await say(alice, TEXTS.alice)
  await until(() => composer(alice), (v) => v === '', 3000)
  await new Promise((r) => setTimeout(r, 1000)) // the send is out and unanswered
  server.child.kill('SIGKILL')
  await ended(server.child)
  for (const [name, p] of people) {
    const offline = await until(() => store(p, 'messages', 's.connected'), (v) => v === false, 10000)
    check(offline === false, `${name} notices the server is gone`)
  }

  // bob sends while it is down: nothing is queued, the text stays and the page says it was not sent
  await say(bob, TEXTS.bob)
  await bob.locator('.m-error', { hasText: NOT_SENT }).waitFor({ timeout: HANG_MS })
  await new Promise((r) => setTimeout(r, 1500)) // a reconnection attempt or two
  check((await composer(bob)) === TEXTS.bob, 'a send while the server is down keeps its text in the composer')
  check((await bob.locator('.m-error').innerText()).includes(NOT_SENT), 'and stays marked as not sent while the client retries')
  await shot(bob, 'restart-1-bob-sent-while-down')

  // the server starts again; carol sends while it is starting
  server = startProcess()
  await say(carol, TEXTS.carol)
  check((await composer(carol)) === TEXTS.carol, 'a send while the server is starting keeps its text in the composer')
  await server.listening

  for (const [name, page] of people) {
    const reason = page.locator('.auth-error')
    await reason.waitFor({ timeout: HANG_MS })
    const text = (await reason.innerText()).trim()
    check(text === REASON, `${name}'s sign-in page says why: ${text}`)
    await shot(page, `restart-2-${name}-signed-out`)
  }
  for (const [name, page] of people) {
    await signIn(page, name)
    const back = await until(() => composer(page), (v) => v === TEXTS[name], 10000)
    check(back === TEXTS[name], `${name}'s composer gives back the text that was not sent: ${JSON.stringify(back)}`)
    const note = page.locator('.composer .status', { hasText: UNSENT })
    await note.waitFor({ timeout: HANG_MS })
    check(true, `${name}'s composer marks it as not sent`)
    await shot(page, `restart-3-${name}-given-back`)
  }

  // nothing was posted behind anyone's back; sent now, each arrives once for everyone
  for (const [name, page] of people) {
    await page.press('textarea[name=message]', 'Enter')
    await until(() => composer(page), (v) => v === '', 10000)
    check(!(await page.locator('.composer .status', { hasText: UNSENT }).count()), `${name}'s note goes once the text is sent`)
  }
  for (const [name, page] of people) {
    const count = (list: string[]) => Object.values(TEXTS).map((t) => list.filter((c) => c === t).length)
    await until(() => store(page, 'messages', 's.messages.map((m) => m.content)'), (l) => count(l as string[]).every((n) => n >= 1), 15000)
    await new Promise((r) => setTimeout(r, 300)) // a late second copy would show by now
    const counts = count((await store(page, 'messages', 's.messages.map((m) => m.content)')) as string[])
    check(counts.every((n) => n === 1), `${name} holds each resent message once: ${JSON.stringify(counts)}`)
  }
  await shot(carol, 'restart-4-carol-after-resend')
} finally {
  await browser.close()
  server.child.kill('SIGTERM')
  await ended(server.child)
  await closeServer(files)
}
process.exit(0)
