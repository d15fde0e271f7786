// Three people and a second session of the owner, against the real chat server: a server made in one
// session shows in the other at once; an edit whose message is deleted keeps its text and says so; the
// slow-mode wait follows a right given mid-countdown and, after a reload, the server's refusal counts
// down; rights taken away close the open role editor's offers; a ban refused after a demotion is told
// by the member list; several refused files are all named; names of invisible characters are refused
// with that reason.
import type { Page } from 'playwright-core'
import { chatCalls, check, createServerAs, HANG_MS, joinServerAs, msgRow, shot, signedUpPage, startFlow, store, tokenOf, waitFor } from './harness.ts'

const { web, api, browser, close } = await startFlow()
const { rest, socketOf, ask } = chatCalls(api)
const footer = (page: Page) => page.locator('.composer .footer .status')
const footerText = async (page: Page) => ((await footer(page).count()) ? (await footer(page).innerText()).trim() : '')
async function sendFrom(page: Page, text: string) {
  await page.fill('textarea[name=message]', text)
  await page.keyboard.press('Enter')
}

try {
  const alice = await signedUpPage(browser, web, 'alice_r')
  const bob = await signedUpPage(browser, web, 'bob_r')
  const carol = await signedUpPage(browser, web, 'carol_r')
  const key = await createServerAs(alice, 'Правки и права')
  for (const p of [bob, carol]) {
    await joinServerAs(p, 'Правки и права', key)
    await p.locator('textarea[name=message]').waitFor()
  }
  const serverId = (await store(alice, 'servers', 's.activeServerId')) as string
  const channelId = (await store(alice, 'messages', 's.currentChannelId')) as string
  const aliceToken = await tokenOf(alice)
  const a = await socketOf(alice)

  // ---- a server made in another session of the same person ----
  const other = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage()
  await other.goto(web + '/')
  await other.fill('input[name=login]', 'alice_r')
  await other.fill('input[name=password]', 'secret-pass-1')
  await other.click('button[type=submit]')
  await other.locator('button.tile.srv[title="Правки и права"]').waitFor({ timeout: HANG_MS })
  await createServerAs(alice, 'Из второй вкладки')
  await other.locator('button.tile.srv[title="Из второй вкладки"]').waitFor({ timeout: HANG_MS })
  check(await store(other, 'servers', 's.activeServer?.name') === 'Правки и права', 'a server made in another session shows on the rail at once; the open one stays open')
  await shot(other, 'rights-1-server-from-other-session')
  await other.context().close()
  await alice.locator('button.tile.srv[title="Правки и права"]').click()
  await alice.locator('textarea[name=message]').waitFor()

  // ---- an edit whose message is deleted meanwhile ----
  await sendFrom(bob, 'исходный текст Боба')
  const mine = msgRow(bob, 'исходный текст Боба')
  await mine.waitFor({ timeout: HANG_MS })
  await mine.hover()
  await mine.locator('button[title="Изменить"]').click()
  const edit = bob.locator('input.edit-field')
  await edit.fill('исправленный текст Боба, почти готов')
  const id = (await store(bob, 'messages', `s.messages.find((m) => m.content === 'исходный текст Боба').id`)) as string
  await ask(a, 'message:delete', { messageId: id })
  const notice = bob.locator('.place-lost')
  await notice.waitFor({ timeout: HANG_MS })
  check((await notice.locator('b').innerText()) === 'Сообщение, которое вы редактировали, удалено', 'the editor is told the message was deleted')
  check((await notice.locator('.draft').innerText()) === 'исправленный текст Боба, почти готов', 'the typed text of the edit is kept in the notice')
  check(await mine.count() === 0, 'the deleted message has left the list')
  await shot(bob, 'rights-2-edit-of-deleted-message')
  await notice.locator('button[title="Закрыть"]').click()

  // ---- slow mode: the server's refusal counts down; a right given mid-countdown ends the wait ----
  // bob sent a minute ago: once a slow mode of 6 h is on, his next message is refused by the server,
  // which this composer (knowing of no send of its own in the slow mode) hears only from the refusal
  const bobId = (await rest('GET', '/auth/me', undefined, await tokenOf(bob))).user.id as string
  await rest('PATCH', `/channels/${channelId}`, { slowmodeSec: 21600 }, aliceToken)
  await waitFor('bob sees the slow mode', () => store(bob, 'servers', 's.activeChannel?.slowmodeSec === 21600'))
  const countdown = async () => Number(/^Отправка через (\d+) с$/.exec(await footerText(bob))?.[1] ?? 0)
  async function refusedAndCounting(text: string, what: string) {
    await sendFrom(bob, text)
    const from = await waitFor(`${what}: the refusal counts down`, countdown)
    await waitFor(`${what}: the countdown moves`, async () => (await countdown()) > 0 && (await countdown()) < from)
    check((await bob.locator('textarea[name=message]').inputValue()) === text, `${what}: the refused text is back in the field, the wait counted down (from ${from} s)`)
    check(await bob.locator('.mlist .m-error').count() === 0 && await bob.locator('button.send').isDisabled(), `${what}: no static refusal line, the send button waits`)
  }
  await refusedAndCounting('первое в слоумоде', 'a refusal')
  await shot(bob, 'rights-3-slowmode-refusal-counts-down')
  const mod = (await rest('POST', `/servers/${serverId}/roles`, { name: 'Модератор', permissions: 2, position: 10 }, aliceToken)).role
  await rest('PATCH', `/servers/${serverId}/members/${bobId}`, { roleId: mod.id }, aliceToken)
  await waitFor('the countdown ends with the right to manage channels', async () => (await footerText(bob)) === '')
  check(!(await bob.locator('button.send').isDisabled()), 'given the right mid-countdown, bob may send at once')
  await shot(bob, 'rights-4-slowmode-right-given')
  await bob.keyboard.press('Enter')
  await msgRow(bob, 'первое в слоумоде').waitFor({ timeout: HANG_MS })
  check(await footerText(bob) === '', 'and no countdown after his send')
  // a plain member again, after a reload: the server's refusal still counts down
  const roles = (await rest('GET', `/servers/${serverId}/roles`, undefined, aliceToken)).roles as { id: string; kind: string }[]
  await rest('PATCH', `/servers/${serverId}/members/${bobId}`, { roleId: roles.find((r) => r.kind === 'MEMBER')!.id }, aliceToken)
  await bob.reload()
  await bob.locator('textarea[name=message]').waitFor({ timeout: HANG_MS })
  await waitFor('bob is a plain member again', () => store(bob, 'servers', 's.activeServer?.myRole.kind === "MEMBER"'))
  await refusedAndCounting('после перезагрузки', 'after a reload')
  await shot(bob, 'rights-5-slowmode-refusal-after-reload')
  await rest('PATCH', `/channels/${channelId}`, { slowmodeSec: 0 }, aliceToken)
  await waitFor('slow mode off ends the wait', async () => (await footerText(bob)) === '')
  await bob.fill('textarea[name=message]', '')

  // ---- the open role editor after its right is taken away ----
  const keeper = (await rest('POST', `/servers/${serverId}/roles`, { name: 'Ролевик', permissions: 4 | 16, position: 20 }, aliceToken)).role
  await rest('PATCH', `/servers/${serverId}/members/${bobId}`, { roleId: keeper.id }, aliceToken)
  await waitFor('bob may manage roles', () => store(bob, 'servers', 's.canManageRoles'))
  await bob.locator('button[title="Профиль сервера"]').click()
  await bob.locator('.entry.open-roles').click()
  await bob.locator('.create-role').click()
  await bob.locator('input[name=role-name]').fill('Гости')
  await rest('PATCH', `/servers/${serverId}/roles/${keeper.id}`, { permissions: 16 }, aliceToken)
  await bob.locator('.lost-rights').waitFor({ timeout: HANG_MS })
  check(await bob.locator('.role-editor form').count() === 0 && await bob.locator('.create-role').count() === 0, 'without the right the editor offers neither «Создать роль» nor the form')
  check(await bob.locator('.role-editor .edit, .role-editor .delete').count() === 0, 'nor any edit button')
  await shot(bob, 'rights-6-role-editor-right-taken')
  await bob.keyboard.press('Escape')
  await bob.keyboard.press('Escape')
  await bob.locator('.role-editor').waitFor({ state: 'detached' })
  if (await store(bob, 'pages', 's.serverProfileOpen')) await store(bob, 'pages', 's.closeServerProfile()')

  // ---- a ban refused after a demotion: told by the member list ----
  const carolRow = bob.locator('.members .m-row', { hasText: 'carol_r' })
  await carolRow.hover()
  bob.once('dialog', async (d) => {
    // the demotion reaches the server while bob is still answering the question
    await rest('PATCH', `/servers/${serverId}/roles/${keeper.id}`, { permissions: 0 }, aliceToken)
    bob.once('dialog', (p) => void p.accept(''))
    await d.accept()
  })
  await carolRow.locator('button[title="Забанить"]').click()
  const refusal = bob.locator('.members .m-refusal')
  await refusal.waitFor({ timeout: HANG_MS })
  check((await refusal.innerText()).trim() === 'Недостаточно прав', 'the refused ban is told in the member list')
  check(await bob.locator('.cl-error').count() === 0, 'and not under the channels')
  await shot(bob, 'rights-7-ban-refused-by-member-list')

  // ---- several files refused at once ----
  await bob.locator('input[type=file]').setInputFiles([
    { name: 'пустой.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) },
    { name: 'нормальный.txt', mimeType: 'text/plain', buffer: Buffer.from('текст') },
    { name: 'огромный.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(26 * 1024 * 1024) },
    { name: 'тоже-пустой.md', mimeType: 'text/markdown', buffer: Buffer.alloc(0) },
  ])
  const line = bob.locator('.mlist .m-error')
  await line.waitFor({ timeout: HANG_MS })
  const said = await line.innerText()
  for (const name of ['«пустой.txt» пустой', '«огромный.bin» больше 25 МБ', '«тоже-пустой.md» пустой']) check(said.includes(name), `the refusal names ${name}`)
  check(await bob.locator('.composer .chip').count() === 1, 'the one good file is attached')
  await line.scrollIntoViewIfNeeded()
  await shot(bob, 'rights-8-files-refused')

  // ---- names of invisible characters ----
  await alice.locator('button[title="Добавить канал"]').first().click()
  await alice.locator('.name-field').fill('\u200B\u2060\u200B')
  await alice.locator('form.add-form').press('Enter')
  await alice.locator('.cl-error').waitFor({ timeout: HANG_MS })
  check((await alice.locator('.cl-error').innerText()).trim() === 'В названии нет видимых знаков: одни пробелы и невидимые символы', 'an invisible channel name is refused with that reason')
  await shot(alice, 'rights-9-invisible-channel-name')
  await alice.keyboard.press('Escape')
  await alice.click('button[title="Создать сервер"]')
  await alice.fill('input[name=server-name]', '\u3164\u3164\u3164')
  await alice.click('.pop button[type=submit]')
  await alice.locator('.pop', { hasText: 'В названии нет видимых знаков' }).waitFor({ timeout: HANG_MS })
  check(true, 'an invisible server name is refused with that reason')
  await shot(alice, 'rights-10-invisible-server-name')
  a.close()
} finally {
  await close()
}
