// Going through many channels and back: the last channels left open at once with what they had; an
// older one, whose messages were let go, counts its unread messages meanwhile and fetches them again.
import { chatCalls, check, closeServer, env, HANG_MS, launch, serveDist, shot, startChat, store, until } from './harness.ts'

const CHANNELS = 12
const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`
const chat = await startChat(chatPort, web)
const files = await serveDist(env('DIST'), webPort)
const browser = await launch()
const { rest, register, socketFor, ask } = chatCalls(api)
const sb = await (async () => {
  const alice = await register('many_alice')
  const bob = await register('many_bob')
  const created = await rest('POST', '/servers', { name: 'Каналы' }, alice.token)
  await rest('POST', '/servers/join', { name: 'Каналы', key: created.joinKey }, bob.token)
  const channels = [created.server.channels.find((c: any) => c.type === 'TEXT')]
  for (let i = 1; i < CHANNELS; i++) channels.push((await rest('POST', `/servers/${created.server.id}/channels`, { name: `к-${i}`, type: 'TEXT' }, alice.token)).channel)
  const sb = await socketFor(bob.token)
  for (const c of channels) for (let k = 0; k < 3; k++) await ask(sb, 'message:send', { channelId: c.id, content: `${c.name}: ${k}` })
  return Object.assign(sb, { alice, channels })
})()
try {
  const { alice, channels } = sb
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript((token) => localStorage.setItem('qox_token', token), alice.token)
  const page = await ctx.newPage()
  await page.goto(web + '/')
  await page.locator('button.tile.srv[title="Каналы"]').click()
  const open = async (c: any, last: string) => {
    await page.locator('button.ch.text', { hasText: c.name }).first().click()
    await page.locator('.mlist .msg', { hasText: last }).waitFor({ timeout: HANG_MS })
  }
  for (const c of channels) await open(c, `${c.name}: 2`)
  const kept = await store(page, 'messages', '[...s.windows.keys()]')
  check(kept.length < channels.length && !kept.includes(channels[0].id) && kept.includes(channels[CHANNELS - 2].id),
    `after ${CHANNELS} channels only the last ones keep their messages (${kept.length} kept)`)

  const first = channels[0]
  await ask(sb, 'message:send', { channelId: first.id, content: 'пока тебя не было' })
  const badge = page.locator('button.ch.text', { hasText: first.name }).first().locator('.badge')
  // read once it says one (a stressed run read something else at the badge's first showing); a count
  // that stays wrong fails here with what it shows
  const count = await until(async () => (await badge.count()) ? (await badge.textContent())?.trim() ?? '' : '', (t) => t === '1')
  check(count === '1', `the channel let go counts its new message unread (${count || 'no badge'})`)
  await open(first, 'пока тебя не было')
  const shown = await page.evaluate(() => [...document.querySelectorAll('.mlist .msg .text')].map((t) => (t.textContent ?? '').trim()))
  check(JSON.stringify(shown) === JSON.stringify([`${first.name}: 0`, `${first.name}: 1`, `${first.name}: 2`, 'пока тебя не было']),
    `opened again, it shows its messages fetched anew in order (${shown.join(' | ')})`)
  check((await until(() => badge.count(), (n) => n === 0, 5000)) === 0, 'opening it clears its unread count')
  await shot(page, 'many-channels-back')
} finally {
  sb.close()
  await browser.close()
  await closeServer(files)
  await chat.close()
}
process.exit(0)
