// Sign-in flows, layouts, security policy and the offline start page, in headless Chromium
// against the real local chat server.
import { check, closeServer, env, launch, serveDist, shot, startChat } from './harness.ts'
import { smtpForTests } from '../../../chat-server/test-smtp.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`

// reset letters go through a real SMTP server of this flow's own and link to this client's reset page
const smtp = await smtpForTests()
const chat = await startChat(chatPort, web, { mail: smtp.settings(`${web}/reset-password`) })
let files = await serveDist(dist, webPort)
const browser = await launch()


try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const consoleLines: string[] = []
  const page = await context.newPage()
  page.on('console', (m) => consoleLines.push(m.text()))
  await context.addInitScript(() => {
    const w = window as any
    w.__violations = []
    document.addEventListener('securitypolicyviolation', (e) => w.__violations.push(`${e.violatedDirective} ${e.blockedURI}`))
    w.__sawSplash = false
    new MutationObserver(() => {
      if (document.querySelector('.splash')) w.__sawSplash = true
    }).observe(document, { childList: true, subtree: true })
  })

  await page.goto(web + '/')
  await page.getByText('С возвращением').waitFor()
  check(await page.locator('h1.auth-head').innerText() === 'Qox', 'sign-in card shows the product name')
  const csp = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content')
  check(csp?.includes(`connect-src 'self' http://127.0.0.1:${chatPort} ws://127.0.0.1:${chatPort}`), 'policy allows the chat origin over http and ws')
  // fonts.ready settles at once when the heading's face has not been asked for yet (a busy machine lays
  // the card out later): wait for the face itself; a bundle without it times out here
  const fontLoaded = await page
    .waitForFunction(() => document.fonts.check('500 22px Unbounded', 'Qox'), undefined, { timeout: 60_000 })
    .then(() => true, () => false)
  check(fontLoaded, 'display font loaded from the bundle')
  await shot(page, 'signin-room-wide')

  // register: the check box is required
  await page.getByRole('link', { name: 'Зарегистрироваться' }).click()
  await page.getByText('Создать аккаунт').waitFor()
  await page.fill('input[name=username]', 'alice_1')
  await page.fill('input[name=email]', 'alice@example.test')
  await page.fill('input[name=password]', 'secret-pass-1')
  await page.click('button[type=submit]')
  await page.getByText('Подтвердите согласие с условиями и возраст').waitFor()
  check(true, 'registration without the terms box is refused by the client')
  await shot(page, 'register-room-wide')
  await page.fill('input[name=password]', 'secret-pass-1')
  await page.check('input[name=terms]')
  await page.click('button[type=submit]')
  await page.getByText('Пока нет серверов').waitFor()
  check(await page.evaluate(() => !!localStorage.getItem('qox_token')), 'registered and signed in; token kept')

  // reload keeps the session: splash, then the main view
  await page.reload()
  await page.getByText('Пока нет серверов').waitFor()
  check(await page.evaluate(() => (window as any).__sawSplash), 'reload shows the splash, then the main view')
  await shot(page, 'main-room-wide')

  // sign out, then a wrong password shows the server's text
  await page.click('button[title="Выйти из аккаунта"]')
  await page.getByText('С возвращением').waitFor()
  check(await page.evaluate(() => !localStorage.getItem('qox_token')), 'signed out; token removed')
  await page.fill('input[name=login]', 'alice_1')
  await page.fill('input[name=password]', 'wrong-password')
  await page.click('button[type=submit]')
  const err = page.locator('.auth-error')
  await err.waitFor()
  const errText = await err.innerText()
  check(errText.length > 0 && errText !== 'Неизвестная ошибка', `wrong password shows the server's text: «${errText}»`)
  check(await page.inputValue('input[name=password]') === '' && await page.inputValue('input[name=login]') === 'alice_1',
    'refused sign-in empties the password and keeps the identifier')
  await shot(page, 'signin-error-room-wide')

  // forgotten password → reset link → new password
  await page.getByRole('link', { name: 'Забыли пароль?' }).click()
  check(await page.locator('.auth-error').count() === 0, 'switching mode clears the error line')
  await page.fill('input[name=email]', 'alice@example.test')
  await page.click('button[type=submit]')
  await page.locator('.auth-notice').waitFor()
  check(await page.getByText('Восстановление пароля').count() === 1, 'forgot mode shows the notice and stays')
  const letter = await smtp.next('alice@example.test')
  const link = letter.text.match(/https?:\/\/\S+/)?.[0] ?? ''
  check(link.startsWith(`${web}/reset-password?token=`), `the reset letter came through SMTP with the link to this client: ${link.replace(/token=.*/, 'token=…')}`)
  await page.goto(`${web}/reset-password`)
  await page.getByText('Ссылка неполная — токен не найден').waitFor()
  check(await page.isDisabled('input[name=new-password]'), 'reset without token disables the form')
  await page.goto(link)
  await page.fill('input[name=new-password]', '1234567')
  await page.fill('input[name=repeat-password]', '1234567')
  await page.click('button[type=submit]')
  await page.getByText('Пароль должен быть не короче 8 символов').waitFor()
  await page.fill('input[name=new-password]', 'new-secret-2')
  await page.fill('input[name=repeat-password]', 'new-secret-3')
  await page.click('button[type=submit]')
  await page.getByText('Пароли не совпадают').waitFor()
  await page.fill('input[name=repeat-password]', 'new-secret-2')
  await page.click('button[type=submit]')
  await page.getByText('Пароль успешно изменён. Войдите с новым паролем.').waitFor()
  check(true, 'reset accepted')
  await shot(page, 'reset-done-room-wide')
  await page.getByRole('link', { name: 'Перейти ко входу' }).click()
  await page.getByText('С возвращением').waitFor()
  await page.fill('input[name=login]', 'alice@example.test')
  await page.fill('input[name=password]', 'new-secret-2')
  await page.click('button[type=submit]')
  await page.getByText('Пока нет серверов').waitFor()
  check(true, 'the new password signs in')

  // layouts: 760 px is narrow, 761 px wide
  await page.setViewportSize({ width: 760, height: 800 })
  await page.waitForFunction(() => document.body.classList.contains('narrow'))
  check(true, 'narrow at 760 px')
  await shot(page, 'main-room-narrow')
  await page.setViewportSize({ width: 761, height: 800 })
  await page.waitForFunction(() => !document.body.classList.contains('narrow'))
  check(true, 'wide at 761 px')

  // black theme screenshots
  await page.evaluate(() => localStorage.setItem('qox_theme', 'black'))
  await page.setViewportSize({ width: 1280, height: 800 })
  await page.reload()
  await page.getByText('Пока нет серверов').waitFor()
  check(await page.evaluate(() => document.documentElement.dataset.theme) === 'black', 'stored theme applied at load')
  await shot(page, 'main-black-wide')
  await page.click('button[title="Выйти из аккаунта"]')
  await page.getByText('С возвращением').waitFor()
  await shot(page, 'signin-black-wide')
  await page.setViewportSize({ width: 390, height: 760 })
  await shot(page, 'signin-black-narrow')
  await page.evaluate(() => localStorage.setItem('qox_theme', 'room'))
  await page.reload()
  await page.getByText('С возвращением').waitFor()
  await shot(page, 'signin-room-narrow')

  const violations = await page.evaluate(() => (window as any).__violations as string[])
  const refused = consoleLines.filter((l) => /Content Security Policy|Refused to/i.test(l) && !/frame-ancestors.*ignored|ignored.*frame-ancestors/i.test(l))
  check(violations.length === 0 && refused.length === 0, `no policy violation (${[...violations, ...refused].join(' | ') || 'none'})`)

  // the service worker: a controlled visit stores the start page; offline it opens from the cache
  await page.evaluate(async () => { await navigator.serviceWorker.ready })
  await page.reload()
  await page.waitForFunction(() => !!navigator.serviceWorker.controller)
  await page.getByText('С возвращением').waitFor()
  await page.waitForFunction(async () => {
    const c = await caches.open('qox-v1')
    return !!(await c.match('/index.html')) && (await c.keys()).some((r) => new URL(r.url).pathname.startsWith('/assets/'))
  })
  check(true, 'a controlled visit stored the start page and the build files')
  const cachedApi = await page.evaluate(async () => (await (await caches.open('qox-v1')).keys()).filter((r) => !r.url.startsWith(location.origin)).length)
  check(cachedApi === 0, 'nothing of another origin is cached')
  await closeServer(files)
  await page.reload()
  await page.getByText('С возвращением').waitFor()
  check(true, 'with the web server gone the start page opens from the worker')
  files = await serveDist(dist, webPort)
  await context.close()
} finally {
  await browser.close()
  await closeServer(files).catch(() => {})
  await chat.close()
  await smtp.close()
}
