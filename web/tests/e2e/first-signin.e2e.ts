// First contact in headless Chromium against the real local chat server whose handshake answers
// 3 s late (a cold start): sign-ins show no error and the presence and activity requests are
// answered; a request the server really leaves unanswered still shows its text.
import { startChatServer } from '../../../chat-server/server.ts'
import { seedPassword } from '../../../chat-server/seed.ts'
import { check, closeServer, env, HANG_MS, launch, serveDist, shot, store, until } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const web = `http://127.0.0.1:${webPort}`

const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', extraOrigins: [web], seed: true, handshakeDelayMs: 3000 })
const files = await serveDist(env('DIST'), webPort)
const browser = await launch()
const quietFailure = /сервер не ответил/i

try {
  for (const [round, user] of [[1, 'alice'], [2, 'bob'], [3, 'alice']] as const) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    const page = await context.newPage()
    const lines: string[] = []
    page.on('console', (m) => lines.push(m.text()))
    await page.goto(web + '/')
    await page.getByText('С возвращением').waitFor()
    await page.fill('input[name=login]', user)
    await page.fill('input[name=password]', seedPassword())
    await page.click('button[type=submit]')
    // open the channel at once, while the handshake is still under way
    await page.locator('button.tile.srv[title="Qox"]').click({ timeout: HANG_MS })
    await page.locator('textarea[name=message]').waitFor()
    const connected = await until(() => store(page, 'messages', 's.connected'), (v) => v === true, 15000)
    check(connected, `${user} (sign-in ${round}): connected after the slow handshake`)
    // past the quiet requests' 5 s budget
    await page.waitForTimeout(5500)
    const errorLine = await page.locator('.m-error').count()
    const failed = lines.filter((l) => quietFailure.test(l))
    check(errorLine === 0 && failed.length === 0, `${user} (sign-in ${round}): no error line, no unanswered request (${failed.join(' | ') || 'none'})`)
    const sockets = chat.io.of('/').sockets.size
    check(sockets === 1, `${user} (sign-in ${round}): one connection on the server (${sockets})`)
    if (round === 1) await shot(page, 'first-signin-cold')

    if (round === 3) {
      // sign out and in again on the same page: nothing of the last session is shown
      await page.evaluate(() => (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia._s.get('auth').logout())
      await page.getByText('С возвращением').waitFor()
      await page.fill('input[name=login]', 'bob')
      await page.fill('input[name=password]', seedPassword())
      await page.click('button[type=submit]')
      await page.locator('button.tile.srv[title="Qox"]').click({ timeout: HANG_MS })
      await until(() => store(page, 'messages', 's.connected'), (v) => v === true, 15000)
      await page.waitForTimeout(5500)
      const after = lines.filter((l) => quietFailure.test(l))
      check((await page.locator('.m-error').count()) === 0 && after.length === 0, `sign-out then sign-in: no stale or new error (${after.join(' | ') || 'none'})`)

      // a request the server leaves unanswered still fails with its text
      chat.ctx.onSocket('message:send', () => new Promise(() => {}))
      await page.fill('textarea[name=message]', 'не дойдёт')
      await page.keyboard.press('Enter')
      await page.locator('.m-error', { hasText: 'Сервер не ответил' }).waitFor({ timeout: HANG_MS })
      check(true, 'an unanswered send shows "Сервер не ответил"')
      await shot(page, 'first-signin-timeout')
    }
    await context.close()
    await until(async () => chat.io.of('/').sockets.size, (n) => n === 0, 10000)
  }
  console.log('first-signin: all passed')
} finally {
  await browser.close()
  await closeServer(files)
  await chat.close()
}
