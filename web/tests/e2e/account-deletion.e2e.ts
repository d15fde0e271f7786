// A member deletes the account on the settings page while the server's owner watches the channel:
// the owner sees the member, the member's message and its file go, and the member's files answer 404.
// Headless Chromium against the real local chat server.
import { chatCalls, check, closeServer, createServerAs, env, joinServerAs, launch, serveDist, shot, signUp, startChat, store, waitFor } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`

const chat = await startChat(chatPort, web)
const files = await serveDist(dist, webPort)
const browser = await launch()
const { ask, socketOf } = chatCalls(api)

async function upload(path: string, token: string, data: Uint8Array, name: string): Promise<any> {
  const form = new FormData()
  form.append('file', new Blob([data]), name)
  const r = await fetch(api + path, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: form })
  if (!r.ok) throw new Error(`${path}: ${r.status}`)
  return r.json()
}
const statusOf = async (url: string) => (await fetch(url)).status
// a 1x1 red PNG
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==', 'base64')

try {
  const owner = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage()
  const leaver = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage()
  await signUp(owner, web, 'owner_a')
  const key = await createServerAs(owner, 'Прощание')
  await signUp(leaver, web, 'leaver_b')
  await joinServerAs(leaver, 'Прощание', key)
  await leaver.locator('button.tile.srv[title="Прощание"]').waitFor()

  const channelId = (await store(owner, 'servers', 's.activeChannelId')) as string
  const token = (await leaver.evaluate(() => localStorage.getItem('qox_token'))) as string
  const avatarUrl = (await upload('/users/me/avatar', token, PNG, 'me.png')).avatarUrl as string
  const file = (await upload(`/channels/${channelId}/attachments`, token, new TextEncoder().encode('отчёт за месяц'), 'отчёт.txt')).attachment
  const s = await socketOf(leaver)
  await ask(s, 'message:send', { channelId, content: 'Всем спасибо, ухожу', attachmentIds: [file.id] })
  s.disconnect()

  const row = owner.locator('.m-row', { hasText: 'leaver_b' })
  await owner.getByText('Всем спасибо, ухожу').waitFor()
  await row.waitFor()
  await owner.locator('.m-row img[src*="/uploads/"]').first().waitFor()
  check(await owner.getByText('отчёт.txt').count() > 0, 'the owner sees the member, the message and its file')
  await shot(owner, 'acctdel-owner-before')

  await leaver.click('button[title="Настройки аккаунта"]')
  await leaver.locator('.nav-entry', { hasText: 'Аккаунт' }).click()
  await leaver.fill('input[name=delete-password]', 'secret-pass-1')
  await leaver.check('input[name=delete-sure]')
  await leaver.click('button.delete-account')
  await leaver.getByText('С возвращением').waitFor()
  check(await leaver.evaluate(() => !localStorage.getItem('qox_token')), 'the member is signed out after the deletion')
  await shot(leaver, 'acctdel-leaver-after')

  await waitFor('the message leaves the owner\'s channel', async () => (await owner.getByText('Всем спасибо, ухожу').count()) === 0)
  await waitFor('the member leaves the owner\'s member list', async () => (await row.count()) === 0)
  check((await owner.getByText('отчёт.txt').count()) === 0, 'the file went with its message')
  check((await owner.locator('header.m-head').innerText()).includes('/ 1'), 'the member list counts one member')
  await shot(owner, 'acctdel-owner-after')
  check(await statusOf(avatarUrl) === 404, 'the avatar\'s address answers 404')
  check(await statusOf(file.url) === 404, 'the file\'s address answers 404')
} finally {
  await browser.close()
  await closeServer(files)
  await chat.close()
}
