// @vitest-environment node
// Changes to messages outside what the window shows, against the real local chat server: the store's
// window stays in time order and what it shows live is what a reload of the history shows.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { toRaw } from 'vue'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'

let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
const { rest, register } = chatClient(() => srv.origin)
const sockets: Socket[] = []

beforeAll(async () => {
  // these tests send many messages at once; the server's caps have their own tests
  const roomy = { burst: 1e6, perMinute: 1e6 }
  srv = await startChatServer({ abuseLimits: { sendPerSocket: roomy, sendPerAccount: roomy, registerPerAddress: roomy } })
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  rt = await import('../../src/lib/realtime')
  setActivePinia(createPinia())
})
afterAll(async () => {
  for (const s of sockets) s.close()
  rt.socket.disconnect()
  await srv.close()
})

async function person(token: string): Promise<Socket> {
  const s = ioc(srv.origin, { auth: { token }, transports: ['websocket'], reconnection: false })
  sockets.push(s)
  await new Promise((r) => s.once('presence:ready', r))
  return s
}
async function ack(s: Socket, event: string, payload: unknown): Promise<any> {
  const r: any = await s.timeout(3000).emitWithAck(event, payload)
  expect(r.ok, `${event}: ${r.error}`).toBe(true)
  return r.data
}
/** The whole history as a reload reads it, page by page. */
async function reload(channelId: string, token: string): Promise<any[]> {
  let page = (await rest('GET', `/channels/${channelId}/messages?limit=50`, undefined, token)).body
  const all = [...page.messages]
  while (page.nextCursor) {
    page = (await rest('GET', `/channels/${channelId}/messages?limit=50&before=${page.nextCursor}`, undefined, token)).body
    all.unshift(...page.messages)
  }
  return all
}
const plain = (list: unknown[]) => JSON.parse(JSON.stringify(toRaw(list)))
const inTimeOrder = (list: { createdAt: string }[]) => list.every((m, i) => i === 0 || list[i - 1].createdAt < m.createdAt)

async function stores(user: { token: string; user: any }) {
  const auth = (await import('../../src/stores/auth')).useAuthStore()
  const msgs = (await import('../../src/stores/messages')).useMessagesStore()
  msgs.reset()
  auth.token = user.token
  auth.user = user.user
  return msgs
}

describe('updates of messages the window does not show', () => {
  it('a pin, an edit, a reaction and a delete of old messages change nothing until their older page comes, which brings them in order', async () => {
    const alice = await register('old_alice')
    const bob = await register('old_bob')
    const made = await rest('POST', '/servers', { name: 'Длинный' }, alice.token)
    await rest('POST', '/servers/join', { name: 'Длинный', key: made.body.joinKey }, bob.token)
    const channelId = made.body.server.channels[0].id
    const a = await person(alice.token)
    const b = await person(bob.token)
    const ids: string[] = []
    for (let i = 0; i < 120; i++) ids.push((await ack(i === 10 ? b : a, 'message:send', { channelId, content: `№${i}` })).id)

    const msgs = await stores(bob)
    await msgs.openChannel(channelId)
    const newest = msgs.messages.map((m) => m.id)
    expect(newest).toEqual(ids.slice(70))
    expect(msgs.hasMore).toBe(true)

    await ack(a, 'message:pin', { messageId: ids[20], pinned: true })
    expect(await msgs.edit(ids[10], '№10, исправлено')).toBe(true)
    await ack(a, 'reaction:toggle', { messageId: ids[30], emoji: '👍' })
    await ack(a, 'message:delete', { messageId: ids[40] })
    // the events reach the store in the order the server sent them: once this one is in, all are
    await ack(a, 'message:send', { channelId, content: 'после' })
    await until(() => msgs.messages.at(-1)?.content === 'после')
    expect(msgs.messages.slice(0, -1).map((m) => m.id)).toEqual(newest)

    await msgs.loadMore()
    const shown = msgs.messages.map((m) => m.content)
    // the 50 before №70, №40 being gone
    expect(shown.slice(0, 3)).toEqual(['№19', '№20', '№21'])
    expect(shown.filter((c) => c === '№20')).toHaveLength(1)
    expect(shown).not.toContain('№10, исправлено')
    expect(shown).not.toContain('№40')
    expect(inTimeOrder(msgs.messages)).toBe(true)
    expect(msgs.messages[1].pinned).toBe(true)
    expect(msgs.messages.find((m) => m.content === '№30')?.reactions).toEqual([{ emoji: '👍', userId: alice.user.id }])

    while (msgs.hasMore) await msgs.loadMore()
    expect(inTimeOrder(msgs.messages)).toBe(true)
    expect(plain(msgs.messages)).toEqual(await reload(channelId, bob.token))
  }, 60000)

  it('quotes follow the edit of what they quote: the reply being composed and the sent replies read as after a reload', async () => {
    const alice = await register('quote_alice')
    const bob = await register('quote_bob')
    const carol = await register('quote_carol')
    const made = await rest('POST', '/servers', { name: 'Новости' }, bob.token)
    for (const u of [alice, carol]) await rest('POST', '/servers/join', { name: 'Новости', key: made.body.joinKey }, u.token)
    const channelId = made.body.server.channels[0].id
    const b = await person(bob.token)
    const c = await person(carol.token)
    const news: string[] = []
    for (let i = 1; i <= 3; i++) news.push((await ack(b, 'message:send', { channelId, content: `новость ${i}` })).id)
    await ack(c, 'message:send', { channelId, content: 'ответ Кэрол', replyToId: news[1] })

    const msgs = await stores(alice)
    await msgs.openChannel(channelId)
    msgs.startReply(msgs.messages.find((m) => m.id === news[2])!)
    await ack(b, 'message:edit', { messageId: news[1], content: 'новость 2, уточнено' })
    await ack(b, 'message:edit', { messageId: news[2], content: 'новость 3, уточнено' })
    await until(() => msgs.messages.find((m) => m.id === news[2])?.content === 'новость 3, уточнено')
    expect(msgs.replyingTo?.content).toBe('новость 3, уточнено')
    expect(msgs.messages.find((m) => m.content === 'ответ Кэрол')?.replyTo?.content).toBe('новость 2, уточнено')
    expect(plain(msgs.messages)).toEqual(await reload(channelId, alice.token))

    // the reply sent now quotes the edited text, and a later edit reaches it too
    expect(await msgs.send('ответ Элис')).toBe(true)
    await until(() => msgs.messages.at(-1)?.content === 'ответ Элис')
    expect(msgs.messages.at(-1)?.replyTo?.content).toBe('новость 3, уточнено')
    await ack(b, 'message:edit', { messageId: news[2], content: 'новость 3, окончательно' })
    await until(() => msgs.messages.at(-1)?.replyTo?.content === 'новость 3, окончательно')
    expect(plain(msgs.messages)).toEqual(await reload(channelId, alice.token))
  }, 60000)

  it('after a jump, a new message held back for the newest page keeps its reactions and edits; an old edit in a conversation leaves it where it is', async () => {
    const alice = await register('held_alice')
    const bob = await register('held_bob')
    const made = await rest('POST', '/servers', { name: 'Знакомство' }, alice.token)
    await rest('POST', '/servers/join', { name: 'Знакомство', key: made.body.joinKey }, bob.token)
    const channelId = (await rest('POST', `/dm/${bob.user.id}`, undefined, alice.token)).body.conversation.channelId
    const a = await person(alice.token)
    const ids: string[] = []
    for (let i = 0; i < 80; i++) ids.push((await ack(a, 'message:send', { channelId, content: `д${i}` })).id)
    const msgs = await stores(bob)
    const dm = (await import('../../src/stores/dm')).useDmStore()
    await dm.fetchConversations()
    await msgs.openChannel(channelId)
    const latest = msgs.messages.at(-1)!.createdAt
    expect(dm.byChannel(channelId)?.lastMessageAt).toBe(latest)
    // an edit of a message the window shows, well before the newest
    await ack(a, 'message:edit', { messageId: ids[40], content: 'д40, правка' })
    await until(() => msgs.messages.some((m) => m.content === 'д40, правка'))
    expect(dm.byChannel(channelId)?.lastMessageAt).toBe(latest)

    await msgs.jumpToMessage(channelId, ids[5])
    expect(msgs.hasNewer).toBe(true)
    expect(dm.byChannel(channelId)?.lastMessageAt).toBe(latest)
    const fresh = (await ack(a, 'message:send', { channelId, content: 'свежее' })).id
    await ack(a, 'reaction:toggle', { messageId: fresh, emoji: '🔥' })
    await ack(a, 'message:edit', { messageId: fresh, content: 'свежее, правка' })
    await ack(a, 'reaction:toggle', { messageId: fresh, emoji: '👀' })
    // the jumped-to window, which never shows it, has seen all of that once this arrives
    await ack(a, 'message:send', { channelId, content: 'последнее' })
    await until(() => dm.byChannel(channelId)?.lastMessageAt !== latest)
    while (msgs.hasNewer) await msgs.loadNewer()
    await until(() => msgs.messages.at(-1)?.content === 'последнее')
    expect(inTimeOrder(msgs.messages)).toBe(true)
    expect(plain(msgs.messages).slice(-10)).toEqual((await reload(channelId, bob.token)).slice(-10))
    expect(msgs.messages.find((m) => m.id === fresh)?.reactions.map((r) => r.emoji)).toEqual(['🔥', '👀'])
  }, 60000)
})
