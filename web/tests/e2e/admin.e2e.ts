// The owner runs a server from its profile page: creates and edits a role, sets the tile colour
// and the stop words, reads the log; then changes their nickname and the theme. A member's own
// view of the server shows the new colour and role.
import type { Browser, Page } from 'playwright-core'
import { check, closeServer, env, HANG_MS, launch, serveDist, shot, signUp, startChat } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`

const chat = await startChat(chatPort, web)
const files = await serveDist(dist, webPort)
const browser = await launch()

async function rest(method: string, path: string, token: string, body?: unknown): Promise<any> {
  const res = await fetch(api + path, {
    method,
    headers: { Authorization: `Bearer ${token}`, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`)
  return text ? JSON.parse(text) : null
}

async function register(b: Browser, name: string): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await ctx.newPage()
  await signUp(page, web, name)
  return page
}

const tokenOf = (page: Page) => page.evaluate(() => localStorage.getItem('qox_token') as string)
const started = Date.now()
try {
  const owner = await register(browser, 'owner_a')
  const ownerToken = await tokenOf(owner)
  const created = await rest('POST', '/servers', ownerToken, { name: 'Штаб' })
  const serverId = created.server.id as string
  const bob = await register(browser, 'bob_a')
  const bobToken = await tokenOf(bob)
  await rest('POST', '/servers/join', bobToken, { name: 'Штаб', key: created.joinKey })
  await bob.reload()
  await bob.locator('button.server-name', { hasText: 'Штаб' }).click()
  const bobPage = bob.getByRole('dialog', { name: 'Профиль сервера' })
  await bobPage.waitFor()
  const bobSections = await bobPage.locator('section h2, section h3').allInnerTexts()
  check(JSON.stringify(bobSections) === JSON.stringify(['Штаб', 'Участие']), 'a plain member sees only the heading and leaving')
  await bob.keyboard.press('Escape')
  await bobPage.waitFor({ state: 'detached' })
  await owner.reload()
  await owner.locator('button.server-name', { hasText: 'Штаб' }).click()
  const page = owner.getByRole('dialog', { name: 'Профиль сервера' })
  await page.waitFor()
  check((await page.locator('.count').innerText()).trim() === '2 участников.', 'the server profile counts both members')

  // a role: created, then edited
  await page.getByRole('button', { name: 'Открыть редактор ролей' }).click()
  const roles = owner.getByRole('dialog', { name: 'Роли сервера' })
  await roles.getByRole('button', { name: 'Создать роль' }).click()
  check(await roles.locator('input[name=role-position]').inputValue() === '99', 'a new role starts one below the owner')
  await roles.locator('input[name=role-name]').fill('Модераторы')
  await roles.locator('input[name=role-position]').fill('20')
  await roles.getByLabel('Исключать участников').check()
  await roles.getByRole('button', { name: 'Создать', exact: true }).click()
  await roles.locator('[data-role="Модераторы"]').waitFor()
  await roles.locator('[data-role="Модераторы"] .edit').click()
  await roles.locator('input[name=role-name]').fill('Стража')
  await roles.getByLabel('Журнал модерации').check()
  await roles.getByRole('button', { name: 'Сохранить' }).click()
  await roles.locator('[data-role="Стража"]').waitFor()
  const stored = (await rest('GET', `/servers/${serverId}/roles`, ownerToken)).roles.find((r: any) => r.name === 'Стража')
  check(stored && stored.permissions === (8 | 32) && stored.position === 20, 'the edited role is stored with its rights and position')
  await shot(owner, 'admin-roles')
  await roles.getByRole('button', { name: 'Закрыть' }).first().click()

  // the tile colour: saved, and seen by the member
  await page.getByRole('button', { name: 'Цвет #476b8c' }).click()
  await page.locator('.swatch.on[aria-label="Цвет #476b8c"]').waitFor()
  const recoloured = await bob
    .waitForFunction(() => (document.querySelector('.rail .tile.srv') as HTMLElement | null)?.style.getPropertyValue('--srv') === '#476b8c', null, { timeout: HANG_MS })
    .then(() => true, () => false)
  check(recoloured, 'the member\'s rail shows the new tile colour at once')

  // stop words
  await page.getByRole('button', { name: 'Открыть настройки автомодерации' }).click()
  const automod = owner.getByRole('dialog', { name: 'Автомодерация' })
  await automod.locator('textarea[name=blocked-words]').fill('казино\n\n  ставки ')
  await automod.locator('input[name=block-links]').check()
  await automod.getByRole('button', { name: 'Сохранить' }).click()
  await automod.waitFor({ state: 'detached' })
  const am = (await rest('GET', `/servers/${serverId}/automod`, ownerToken)).automod
  check(JSON.stringify(am.blockedWords) === '["казино","ставки"]' && am.blockLinks === true, 'stop words and the link rule are stored')

  // the log tells what happened, filtered by a chip
  await page.getByRole('button', { name: 'Открыть журнал' }).click()
  const log = owner.getByRole('dialog', { name: 'Журнал модерации' })
  await log.getByText('создал роль «Модераторы»').waitFor()
  check(await log.getByText('изменил роль «Стража»').count() === 1, 'the log shows the role edit')
  await log.locator('.chip[data-action="server_update"]').click()
  await log.locator('.entry-row[data-action="role_create"]').waitFor({ state: 'detached' })
  check(await log.locator('.entry-row .detail').first().innerText() === 'цвет: по умолчанию → #476b8c', 'the colour change reads from → to')
  await shot(owner, 'admin-log')
  await owner.keyboard.press('Escape')
  await log.waitFor({ state: 'detached' })
  await owner.keyboard.press('Escape')
  await page.waitFor({ state: 'detached' })

  // own profile: a new nickname
  await owner.locator('button[title="Профиль"]').click()
  const profile = owner.getByRole('dialog', { name: 'Профиль' })
  await profile.getByRole('button', { name: 'Редактировать профиль' }).click()
  await profile.locator('input[name=nick]').fill('Командир')
  await profile.getByRole('button', { name: 'Сохранить' }).click()
  await profile.locator('.save-notice').waitFor()
  const meNow = (await rest('GET', '/auth/me', ownerToken)).user
  check(meNow.displayName === 'Командир', 'the nickname is stored')
  check((await profile.locator('.display-name').innerText()) === 'Командир', 'the profile shows the new nickname')
  await profile.getByRole('button', { name: 'Назад' }).click()
  await profile.waitFor({ state: 'detached' })

  // settings: the theme applies at once
  await owner.locator('button[title="Настройки аккаунта"]').click()
  const settings = owner.getByRole('dialog', { name: 'Настройки' })
  await settings.getByRole('button', { name: 'Тема' }).click()
  await settings.getByRole('radio', { name: 'Чёрная' }).click()
  check(await owner.evaluate(() => document.documentElement.dataset.theme) === 'black', 'the black theme is applied')
  check(await owner.evaluate(() => localStorage.getItem('qox_theme')) === 'black', 'the theme is stored')
  await shot(owner, 'settings-theme')
  console.log(`flow took ${((Date.now() - started) / 1000).toFixed(1)} s`)
} finally {
  await browser.close()
  await closeServer(files)
  await chat.close()
}
