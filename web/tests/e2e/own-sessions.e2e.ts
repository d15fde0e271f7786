// One person in two browsers and another person, against the real chat server process. A profile
// change in one of the person's browsers shows at once in the other one's own places (top bar,
// profile page), the email kept. Two tabs of one browser: a password changed in one ends the other's
// session, and the tab that changed it stays signed in after a reload.
import { spawn, type ChildProcess } from 'node:child_process'
import type { Page } from 'playwright-core'
import { chatCalls, check, closeServer, env, HANG_MS, launch, png, serveDist, shot, store, until } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`
const devserver = new URL('../../../devserver/', import.meta.url).pathname

const child: ChildProcess = spawn(process.execPath, ['--import', 'tsx', '../chat-server/main.ts', '--port', String(chatPort), '--origin', web], { cwd: devserver, stdio: ['ignore', 'pipe', 'inherit'] })
await new Promise<void>((resolve, reject) => {
  let out = ''
  child.stdout!.on('data', (d) => {
    out += d
    if (out.includes('[chat] listening')) resolve()
  })
  child.once('exit', (code, sig) => reject(new Error(`chat server ended (${code ?? sig})`)))
})
const files = await serveDist(dist, webPort)
const browser = await launch()
const { rest, register } = chatCalls(api)

async function open(token: string): Promise<Page> {
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 700 } })
  await ctx.addInitScript((t) => localStorage.setItem('qox_token', t), token)
  const page = await ctx.newPage()
  await page.goto(web + '/')
  await page.locator('button.tile.srv').click()
  await page.locator('textarea[name=message]').waitFor()
  return page
}
const railName = (p: Page) => p.locator('.rail .me-name').innerText()

try {
  const anna = await register('own_anna')
  const boris = await register('own_boris')
  const made = await rest('POST', '/servers', { name: 'Два окна' }, anna.token)
  await rest('POST', '/servers/join', { name: 'Два окна', key: made.joinKey }, boris.token)
  const first = await open(anna.token)
  const second = await open(anna.token)
  const other = await open(boris.token)

  // the second browser renames through its profile page
  await second.click('.rail button.me')
  await second.click('button.edit-profile')
  await second.fill('input[name=nick]', 'Анна Вторая')
  await second.click('button.save')
  await other.locator('.members', { hasText: 'Анна Вторая' }).waitFor()
  check((await until(() => railName(first), (n) => n === 'Анна Вторая')) === 'Анна Вторая', 'the other browser of the same person shows the new name in its top bar')

  // an avatar set elsewhere shows on the top bar too
  const form = new FormData()
  form.append('file', new Blob([png(8, 8, [200, 40, 40])], { type: 'image/png' }), 'me.png')
  const r = await fetch(`${api}/users/me/avatar`, { method: 'POST', headers: { Authorization: `Bearer ${anna.token}` }, body: form })
  const { avatarUrl } = (await r.json()) as { avatarUrl: string }
  const railPicture = () => first.locator('.rail button.me img.avatar').getAttribute('src').catch(() => null)
  check((await until(railPicture, (src) => src === avatarUrl)) === avatarUrl, 'and the avatar set there')

  await first.click('.rail button.me')
  await first.locator('.profile-page .display-name', { hasText: 'Анна Вторая' }).waitFor()
  const info = await first.locator('.profile-page dl.info').innerText()
  check(info.includes('own_anna@example.test'), 'its own profile page shows the new name and keeps the email')
  await shot(first, 'own-1-profile-follows')

  // two tabs sharing one browser's storage
  const vera = await register('own_vera')
  const tabs = await browser.newContext({ viewport: { width: 1100, height: 700 } })
  const tab1 = await tabs.newPage()
  await tab1.goto(web + '/')
  await tab1.evaluate((t) => localStorage.setItem('qox_token', t), vera.token)
  await tab1.reload()
  await tab1.locator('.rail').waitFor()
  const tab2 = await tabs.newPage()
  await tab2.goto(web + '/')
  await tab2.locator('.rail').waitFor()
  const changed = await store(tab1, 'auth', `s.changePassword('secret-pass-1', 'secret-pass-2').then((r) => r.ok)`)
  await store(tab1, 'messages', 's.reconnect()')
  check(changed === true, 'the first tab changes the password')
  await tab2.locator('.auth-error').waitFor({ timeout: HANG_MS })
  check(true, 'the second tab, whose session the change ended, is signed out')
  const kept = await until(() => tab1.evaluate(() => localStorage.getItem('qox_token')), (t) => !!t && t !== vera.token, 5000)
  check(!!kept && kept === (await store(tab1, 'auth', 's.token')), "the browser's storage keeps the first tab's new token")
  await tab1.reload()
  await tab1.locator('.rail').waitFor({ timeout: HANG_MS })
  check(true, 'the first tab is still signed in after a reload')
  await shot(tab1, 'own-2-password-tab-reloaded')
  await shot(tab2, 'own-3-other-tab-signed-out')
} finally {
  await browser.close()
  child.kill('SIGTERM')
  await closeServer(files)
}
process.exit(0)
