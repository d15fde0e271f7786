import { test } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { chatForTests, ROOMY_LIMITS } from './test-support.ts'

// the paging test sends many messages at once; the caps have their own tests
const chat = chatForTests('finder', { abuseLimits: ROOMY_LIMITS })
const { call, user } = chat
function sock(token: string): Promise<Socket> {
  const s = ioc(chat.srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  return new Promise((resolve) => s.on('presence:ready', () => resolve(s)))
}
const ack = (s: Socket, ev: string, p: unknown) => s.timeout(2000).emitWithAck(ev, p) as Promise<{ ok: boolean; error?: string; data?: any }>
const search = (channelId: string, q: string, token?: string) => call('GET', `/channels/${channelId}/messages/search?q=${encodeURIComponent(q)}`, undefined, token)

async function setup() {
  const a = await user()
  const b = await user()
  const outsider = await user()
  const created = await call('POST', '/servers', { name: `Поиск ${chat.n}` }, a.token)
  await call('POST', '/servers/join', { name: `Поиск ${chat.n}`, key: created.body.joinKey }, b.token)
  const channelId = created.body.server.channels[0].id as string
  const sa = await sock(a.token)
  const sb = await sock(b.token)
  return { a, b, outsider, channelId, sa, sb }
}

test('search finds every word in any case, newest first, as full messages', async () => {
  const { a, b, channelId, sa, sb } = await setup()
  const texts = ['Привет всем', 'как дела?', 'ПРИВЕТ,   мир', 'мир без привета', 'приветствую мир']
  for (const t of texts) assert.equal((await ack(sa, 'message:send', { channelId, content: t })).ok, true)
  const cases: [string, string[]][] = [
    ['привет', ['приветствую мир', 'мир без привета', 'ПРИВЕТ,   мир', 'Привет всем']],
    ['  Привет   мир ', ['приветствую мир', 'мир без привета', 'ПРИВЕТ,   мир']],
    ['дела?', ['как дела?']],
    ['пока', []],
  ]
  for (const [q, want] of cases) {
    const r = await search(channelId, q, b.token)
    assert.equal(r.status, 200, q)
    assert.deepEqual(r.body.messages.map((m: any) => m.content), want, q)
  }
  const one = (await search(channelId, 'дела', b.token)).body.messages[0]
  assert.equal(one.author.id, a.user.id)
  assert.equal(one.channelId, channelId)
  assert.deepEqual(Object.keys(one).sort(), ['attachments', 'author', 'channelId', 'content', 'createdAt', 'id', 'mentions', 'pinned', 'pinnedAt', 'reactions', 'replyTo', 'updatedAt'])
  sa.close()
  sb.close()
})

test('search takes "е" and "ё" as one letter, in either case and either direction', async () => {
  const { channelId, sa, sb, b } = await setup()
  const texts = ['Ёлка в лесу', 'елка на площади', 'ЕЩЁ РАЗ', 'еще немного', 'Всё хорошо', 'все пришли', 'ёж']
  for (const t of texts) assert.equal((await ack(sa, 'message:send', { channelId, content: t })).ok, true)
  const cases: [string, string[]][] = [
    ['елка', ['елка на площади', 'Ёлка в лесу']],
    ['ёлка', ['елка на площади', 'Ёлка в лесу']],
    ['ЁЛКА', ['елка на площади', 'Ёлка в лесу']],
    ['еще', ['еще немного', 'ЕЩЁ РАЗ']],
    ['ещё', ['еще немного', 'ЕЩЁ РАЗ']],
    ['всё', ['все пришли', 'Всё хорошо']],
    ['Ёж', ['ёж']],
    ['еж', ['ёж']],
    ['ёлка лесу', ['Ёлка в лесу']],
  ]
  for (const [q, want] of cases) {
    const r = await search(channelId, q, b.token)
    assert.equal(r.status, 200, q)
    assert.deepEqual(r.body.messages.map((m: any) => m.content), want, q)
  }
  sa.close()
  sb.close()
})

test('search passes over punctuation in the query and in the text', async () => {
  const { channelId, sa, sb, b } = await setup()
  const texts = ['Встреча перенесённая, на пятницу.', 'перенесенная-встреча', '«Отчёт» готов!', 'e-mail: bob@example.test', 'готовы?']
  for (const t of texts) assert.equal((await ack(sa, 'message:send', { channelId, content: t })).ok, true)
  const cases: [string, string[]][] = [
    ['ПЕРЕНЕСЁННАЯ!', ['перенесенная-встреча', 'Встреча перенесённая, на пятницу.']],
    ['встреча, перенесенная', ['перенесенная-встреча', 'Встреча перенесённая, на пятницу.']],
    ['пятницу?!', ['Встреча перенесённая, на пятницу.']],
    ['"отчёт"', ['«Отчёт» готов!']],
    ['готов…', ['готовы?', '«Отчёт» готов!']],
    ['e-mail', ['e-mail: bob@example.test']],
    ['bob@example.test', ['e-mail: bob@example.test']],
  ]
  for (const [q, want] of cases) {
    const r = await search(channelId, q, b.token)
    assert.equal(r.status, 200, q)
    assert.deepEqual(r.body.messages.map((m: any) => m.content), want, q)
  }
  assert.equal((await search(channelId, '?!…', b.token)).status, 422, 'nothing but punctuation is an empty query')
  sa.close()
  sb.close()
})

test('search refuses outsiders, missing sessions, empty and over-long queries; a deleted message is not found', async () => {
  const { outsider, channelId, sa, sb, b } = await setup()
  const sent = await ack(sa, 'message:send', { channelId, content: 'секретный план' })
  const refusals: [string, string | undefined, number, string | undefined][] = [
    ['план', undefined, 401, undefined],
    ['план', outsider.token, 404, 'Канал не найден'],
    ['   ', b.token, 422, 'Пустой запрос'],
    ['я'.repeat(201), b.token, 422, 'Запрос длиннее 200 символов'],
  ]
  for (const [q, token, status, error] of refusals) {
    const r = await search(channelId, q, token)
    assert.equal(r.status, status, `${q.slice(0, 10)} ${status}`)
    if (error) assert.equal(r.body.error, error)
    assert.ok(!r.text.includes('секретный'))
  }
  assert.equal((await search('no-such-channel', 'план', b.token)).status, 404)
  assert.equal((await ack(sa, 'message:delete', { messageId: sent.data.id })).ok, true)
  assert.deepEqual((await search(channelId, 'план', b.token)).body.messages, [])
  sa.close()
  sb.close()
})

test('pins: newest pinned first, unpinned dropped, outsiders refused; in a conversation either side pins', async () => {
  const { a, b, outsider, channelId, sa, sb } = await setup()
  const ids: string[] = []
  for (const t of ['один', 'два', 'три']) ids.push((await ack(sa, 'message:send', { channelId, content: t })).data.id)
  for (const id of ids) assert.equal((await ack(sa, 'message:pin', { messageId: id, pinned: true })).ok, true)
  assert.equal((await ack(sa, 'message:pin', { messageId: ids[1], pinned: false })).ok, true)
  const pins = await call('GET', `/channels/${channelId}/pins`, undefined, b.token)
  assert.deepEqual(pins.body.messages.map((m: any) => [m.content, m.pinned, typeof m.pinnedAt]), [['три', true, 'string'], ['один', true, 'string']])
  assert.equal((await call('GET', `/channels/${channelId}/pins`, undefined, outsider.token)).status, 404)
  assert.equal((await call('GET', `/channels/${channelId}/pins`)).status, 401)
  // a member without the right to delete may not unpin another's message
  assert.equal((await ack(sb, 'message:pin', { messageId: ids[0], pinned: false })).error, 'Недостаточно прав')

  const dm = await call('POST', `/dm/${b.user.id}`, undefined, a.token)
  const dmId = dm.body.conversation.channelId
  const mine = await ack(sa, 'message:send', { channelId: dmId, content: 'в личке' })
  assert.equal((await ack(sb, 'message:pin', { messageId: mine.data.id, pinned: true })).ok, true)
  assert.deepEqual((await call('GET', `/channels/${dmId}/pins`, undefined, a.token)).body.messages.map((m: any) => m.content), ['в личке'])
  assert.equal((await call('GET', `/channels/${dmId}/pins`, undefined, outsider.token)).status, 404)
  assert.equal((await search(dmId, 'личке', outsider.token)).status, 404)
  assert.equal((await search(dmId, 'личке', b.token)).body.messages.length, 1)
  sa.close()
  sb.close()
})

test('search pages on past 50 results: each page goes on from the last result, and the last page says there is no more', async () => {
  const { b, channelId, sa } = await setup()
  for (let i = 0; i < 130; i++) assert.equal((await ack(sa, 'message:send', { channelId, content: i % 3 === 2 ? `шум ${i}` : `отчёт номер ${i}` })).ok, true)
  const seen: string[] = []
  let cursor: string | null = null
  let pages = 0
  do {
    const r = await call('GET', `/channels/${channelId}/messages/search?q=${encodeURIComponent('отчёт')}${cursor ? `&before=${cursor}` : ''}`, undefined, b.token)
    assert.equal(r.status, 200)
    pages++
    seen.push(...r.body.messages.map((m: any) => m.content))
    cursor = r.body.nextCursor
    if (cursor) assert.equal(r.body.messages.length, 50)
  } while (cursor && pages < 10)
  const want = Array.from({ length: 130 }, (_, i) => i).filter((i) => i % 3 !== 2).reverse().map((i) => `отчёт номер ${i}`)
  assert.equal(pages, 2)
  assert.deepEqual(seen, want)
  assert.equal((await call('GET', `/channels/${channelId}/messages/search?q=x&before=nope`, undefined, b.token)).status, 404)
})
