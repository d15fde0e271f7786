// @vitest-environment node
// The messages store against the real local chat server; the second person is a raw client.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { toRaw } from 'vue'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'

let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
const { rest, register } = chatClient(() => srv.origin)
let holdUser: string | null = null
const held: (() => void)[] = []


beforeAll(async () => {
  // these tests send many messages at once; the server's caps have their own tests
  const roomy = { burst: 1e6, perMinute: 1e6 }
  srv = await startChatServer({ abuseLimits: { sendPerSocket: roomy, sendPerAccount: roomy, registerPerAddress: roomy } })
  // while a user id is set, that user's handshakes wait here until the test lets them through
  srv.io.use((sock, next) => (holdUser && sock.data.userId === holdUser ? held.push(next) : next()))
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  rt = await import('../../src/lib/realtime')
  setActivePinia(createPinia())
})
afterAll(async () => {
  rt.socket.disconnect()
  await srv.close()
})

describe('messages store against the chat server', () => {
  it('send arrives once, edits/reactions/pins/deletes propagate, unread rises for the absent user, reconnect shows missed messages in order', async () => {
    const me = await register('msg_me')
    const other = await register('msg_other')
    const created = await rest('POST', '/servers', { name: 'Чат' }, me.token)
    await rest('POST', '/servers/join', { name: 'Чат', key: created.body.joinKey }, other.token)
    const channelId = created.body.server.channels[0].id
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const msgs = (await import('../../src/stores/messages')).useMessagesStore()
    auth.token = me.token
    auth.user = me.user

    const o: Socket = ioc(srv.origin, { auth: { token: other.token }, transports: ['websocket'], reconnection: false })
    await new Promise((r) => o.on('presence:ready', r))
    const oNew: any[] = []
    o.on('message:new', (m) => oNew.push(m))
    const unreadNotices: any[] = []
    o.on('unread:new', (n) => unreadNotices.push(n))

    await msgs.openChannel(channelId)
    expect(msgs.error).toBeNull()
    expect(msgs.messages).toEqual([])
    expect(await msgs.send('   ')).toBe(false)
    expect(await msgs.send(`  первое @${other.user.username} `)).toBe(true)
    await until(() => msgs.messages.length === 1)
    await new Promise((r) => setTimeout(r, 100))
    expect(msgs.messages.length).toBe(1)
    expect(msgs.messages[0].content).toBe(`первое @${other.user.username}`)
    // the other person has not joined: no message:new, but the unread notice with the mention
    expect(oNew.length).toBe(0)
    expect(unreadNotices.map((n) => [n.channelId, n.mentionedIds])).toEqual([[channelId, [other.user.id]]])
    expect((await rest('GET', '/unread', undefined, other.token)).body.unread[0]).toMatchObject({ unread: 1, mentions: 1 })

    const id = msgs.messages[0].id
    expect(await msgs.edit(id, 'правка')).toBe(true)
    expect(await msgs.toggleReaction(id, '🔥')).toBe(true)
    expect(await msgs.pin(id, true)).toBe(true)
    await until(() => msgs.messages[0].content === 'правка' && msgs.messages[0].reactions.length === 1 && msgs.messages[0].pinned)

    // the other joins, sends; typing shows up and clears on the message
    await o.timeout(2000).emitWithAck('channel:join', { channelId })
    o.emit('typing:start')
    await until(() => msgs.typingUsers.includes('msg_other'))
    await o.timeout(2000).emitWithAck('message:send', { channelId, content: 'ответ' })
    await until(() => msgs.messages.length === 2)
    expect(msgs.typingUsers).toEqual([])
    expect(oNew.map((m) => m.content)).toEqual(['ответ'])

    // over-long text: a clear refusal, nothing added
    expect(await msgs.send('x'.repeat(4001))).toBe(false)
    expect(msgs.error).toBe('Сообщение длиннее 4000 символов')

    expect(await msgs.remove(id)).toBe(true)
    await until(() => msgs.messages.length === 1)

    // drop our connection; messages sent meanwhile arrive after the reconnect, in order
    await new Promise((r) => setTimeout(r, 50))
    for (const s of srv.io.of('/').sockets.values()) if (s.data.userId === me.user.id) s.disconnect(true)
    for (const text of ['пока', 'тебя', 'не было']) await o.timeout(2000).emitWithAck('message:send', { channelId, content: text })
    await until(() => msgs.messages.length === 4)
    expect(msgs.messages.map((m) => m.content)).toEqual(['ответ', 'пока', 'тебя', 'не было'])
    o.close()
  }, 120_000)

  it('a send while the connection is down is refused at once with its reason, and nothing queued reaches the server later', async () => {
    const me = await register('offline_me')
    const created = await rest('POST', '/servers', { name: 'Без связи' }, me.token)
    const channelId = created.body.server.channels[0].id
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const { useMessagesStore, NOT_SENT_OFFLINE } = await import('../../src/stores/messages')
    const msgs = useMessagesStore()
    msgs.reset()
    auth.token = me.token
    auth.user = me.user
    await msgs.openChannel(channelId)
    expect(msgs.connected).toBe(true)
    // the server drops the connection; the client reconnects by itself a moment later
    for (const s of srv.io.of('/').sockets.values()) if (s.data.userId === me.user.id) s.conn.close()
    await until(() => !msgs.connected)
    expect(await msgs.send('без связи')).toBe(false)
    expect(msgs.error).toBe(NOT_SENT_OFFLINE)
    await until(() => msgs.connected)
    await rest('GET', '/health')
    await new Promise((r) => setTimeout(r, 200))
    expect((await rest('GET', `/channels/${channelId}/messages`, undefined, me.token)).body.messages).toEqual([])
    expect(msgs.error).toBe(NOT_SENT_OFFLINE)
    expect(await msgs.send('со связью')).toBe(true)
    expect(msgs.error).toBeNull()
  }, 120_000)

  it('the message being answered is deleted: seen live, found by the re-sync or at the send, the reply goes with a notice and the send goes plain', async () => {
    const me = await register('reply_me')
    const other = await register('reply_other')
    const created = await rest('POST', '/servers', { name: 'Ответы' }, me.token)
    await rest('POST', '/servers/join', { name: 'Ответы', key: created.body.joinKey }, other.token)
    const channelId = created.body.server.channels[0].id
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const { useMessagesStore, REPLY_GONE } = await import('../../src/stores/messages')
    const { PAGE_SIZE } = await import('../../src/lib/history')
    const msgs = useMessagesStore()
    msgs.reset()
    auth.token = me.token
    auth.user = me.user
    const o: Socket = ioc(srv.origin, { auth: { token: other.token }, transports: ['websocket'], reconnection: false })
    await new Promise((r) => o.on('presence:ready', r))
    const post = async (content: string) => ((await o.timeout(2000).emitWithAck('message:send', { channelId, content })) as any).data.id as string
    const del = (messageId: string) => o.timeout(2000).emitWithAck('message:delete', { messageId })
    await msgs.openChannel(channelId)
    const live = await post('удалят при тебе')
    await until(() => msgs.messages.some((m) => m.id === live))
    msgs.startReply(msgs.messages.find((m) => m.id === live)!)
    await del(live)
    await until(() => msgs.replyingTo === null)
    expect(msgs.error).toBe(REPLY_GONE)

    // deleted while the connection is down, no event comes: the reconnect's newest page reaches back
    // past it and lacks it; a second time far back, beyond that page: only the send finds out
    const whileDown = async (target: string, before: () => Promise<void>) => {
      await until(() => msgs.messages.some((m) => m.id === target))
      await before()
      msgs.startReply(msgs.messages.find((m) => m.id === target)!)
      msgs.error = null
      holdUser = me.user.id
      try {
        for (const s of srv.io.of('/').sockets.values()) if (s.data.userId === me.user.id) s.conn.close()
        await until(() => !msgs.connected && held.length > 0)
        await del(target)
      } finally {
        holdUser = null
        for (const go of held.splice(0)) go()
      }
      await until(() => msgs.connected)
    }
    await whileDown(await post('удалят без тебя'), async () => {})
    await until(() => msgs.replyingTo === null)
    expect(msgs.error).toBe(REPLY_GONE)
    const farBack = await post('удалят давно')
    await whileDown(farBack, async () => {
      for (let i = 0; i < PAGE_SIZE; i++) await post(`потом ${i}`)
      await until(() => msgs.messages.some((m) => m.content === `потом ${PAGE_SIZE - 1}`))
    })
    // the re-sync cannot tell it from an old message kept: the reply stays until the send
    expect(msgs.replyingTo?.id).toBe(farBack)
    expect(await msgs.send('мой ответ')).toBe(false)
    expect(msgs.error).toBe(REPLY_GONE)
    expect(msgs.replyingTo).toBeNull()
    expect(await msgs.send('мой ответ')).toBe(true)
    await until(() => msgs.messages.some((m) => m.content === 'мой ответ'))
    expect(msgs.messages.find((m) => m.content === 'мой ответ')!.replyTo ?? null).toBeNull()
    expect(msgs.error).toBeNull()
    o.close()
  }, 120_000)

  it('history paging: older pages and a jump around an old message', async () => {
    const me = await register('page_me')
    const created = await rest('POST', '/servers', { name: 'Страницы' }, me.token)
    const [text] = created.body.server.channels
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const msgs = (await import('../../src/stores/messages')).useMessagesStore()
    msgs.reset()
    auth.token = me.token
    auth.user = me.user
    const s: Socket = ioc(srv.origin, { auth: { token: me.token }, transports: ['websocket'], reconnection: false })
    await new Promise((r) => s.on('presence:ready', r))
    for (let i = 0; i < 120; i++) await s.timeout(2000).emitWithAck('message:send', { channelId: text.id, content: `n${i}` })
    await msgs.openChannel(text.id)
    expect(msgs.messages.length).toBe(50)
    expect(msgs.hasMore).toBe(true)
    await msgs.loadMore()
    await msgs.loadMore()
    expect(msgs.messages.length).toBe(120)
    expect(msgs.hasMore).toBe(false)
    expect(msgs.messages[0].content).toBe('n0')
    // jump into a fresh window around an old message
    msgs.reset()
    await msgs.openChannel(text.id)
    const page = (await rest('GET', `/channels/${text.id}/messages?limit=50&before=${msgs.messages[0].id}`, undefined, me.token)).body
    const target = page.messages[5]
    await msgs.jumpToMessage(text.id, target.id)
    expect(msgs.jumpTarget?.messageId).toBe(target.id)
    expect(msgs.hasNewer).toBe(true)
    await msgs.loadNewer()
    expect(msgs.messages.length).toBeGreaterThan(50)
    s.close()
  }, 120_000)

  it('switching through 50 channels keeps the messages of the last few left; a channel dropped fetches again, counts unread and jumps', async () => {
    const me = await register('many_me')
    const other = await register('many_other')
    const created = await rest('POST', '/servers', { name: 'Много каналов' }, me.token)
    await rest('POST', '/servers/join', { name: 'Много каналов', key: created.body.joinKey }, other.token)
    const ids: string[] = [created.body.server.channels[0].id]
    for (let i = 1; i < 50; i++)
      ids.push((await rest('POST', `/servers/${created.body.server.id}/channels`, { name: `к-${i}`, type: 'TEXT' }, me.token)).body.channel.id)
    const o: Socket = ioc(srv.origin, { auth: { token: other.token }, transports: ['websocket'], reconnection: false })
    await new Promise((r) => o.on('presence:ready', r))
    const say = (channelId: string, content: string) => o.timeout(2000).emitWithAck('message:send', { channelId, content })
    for (const [i, id] of ids.entries()) await say(id, `в ${i}`)
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const { useMessagesStore, KEPT_CHANNELS } = await import('../../src/stores/messages')
    const unread = (await import('../../src/stores/unread')).useUnreadStore()
    const msgs = useMessagesStore()
    msgs.reset()
    auth.token = me.token
    auth.user = me.user
    unread.bindListeners()
    for (const [i, id] of ids.entries()) {
      await msgs.openChannel(id)
      expect(msgs.messages.map((m) => m.content)).toEqual([`в ${i}`])
      expect(msgs.windows.size).toBeLessThanOrEqual(KEPT_CHANNELS + 1)
    }
    // the channel open and the last ones left, nothing older
    expect([...msgs.windows.keys()].sort()).toEqual(ids.slice(-(KEPT_CHANNELS + 1)).sort())
    // a message in a channel whose messages went is counted unread, and shows when it is opened again
    const first = ids[0]
    await say(first, 'пока вас не было')
    await until(() => unread.unreadOf(first) === 1)
    await msgs.openChannel(first)
    expect(msgs.messages.map((m) => m.content)).toEqual(['в 0', 'пока вас не было'])
    expect(msgs.windows.size).toBeLessThanOrEqual(KEPT_CHANNELS + 1)
    expect(unread.unreadOf(first)).toBe(0)
    await msgs.jumpToMessage(first, msgs.messages[0].id)
    expect(msgs.jumpTarget?.messageId).toBe(msgs.messages[0].id)
    // a channel still kept opens at once with what it had
    const kept = ids[ids.length - 2]
    const had = [...toRaw(msgs.windows.get(kept)!).messages]
    const opening = msgs.openChannel(kept)
    expect(msgs.messages.map((m) => m.content)).toEqual([`в ${ids.length - 2}`])
    expect(msgs.loading).toBe(false)
    await opening
    // the newest page brought the same message again: the object stays, and so does its row
    expect(msgs.messages.map((m) => toRaw(m) === had[0])).toEqual([true])
    o.close()
  }, 120_000)

  it('the re-sync after a reconnect moves the direct conversation to the time of the messages missed meanwhile', async () => {
    const me = await register('dmsync_me')
    const other = await register('dmsync_other')
    const created = await rest('POST', '/servers', { name: 'Общий для лички' }, me.token)
    await rest('POST', '/servers/join', { name: 'Общий для лички', key: created.body.joinKey }, other.token)
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const msgs = (await import('../../src/stores/messages')).useMessagesStore()
    const dm = (await import('../../src/stores/dm')).useDmStore()
    msgs.reset()
    auth.token = me.token
    auth.user = me.user
    const channelId = (await rest('POST', `/dm/${other.user.id}`, undefined, me.token)).body.conversation.channelId
    await dm.fetchConversations()
    const o: Socket = ioc(srv.origin, { auth: { token: other.token }, transports: ['websocket'], reconnection: false })
    await new Promise((r) => o.on('presence:ready', r))
    await msgs.openChannel(channelId)
    await o.timeout(2000).emitWithAck('message:send', { channelId, content: 'раз' })
    await until(() => msgs.messages.length === 1)
    // no events while we are away; the page brought by the reconnect is all there is
    for (const s of srv.io.of('/').sockets.values()) if (s.data.userId === me.user.id) s.disconnect(true)
    await new Promise((r) => setTimeout(r, 30))
    await o.timeout(2000).emitWithAck('message:send', { channelId, content: 'пока тебя не было' })
    await until(() => msgs.messages.length === 2)
    expect(msgs.messages[1].content).toBe('пока тебя не было')
    expect(dm.byChannel(channelId)?.lastMessageAt).toBe(msgs.messages[1].createdAt)
    o.close()
  }, 120_000)

  it('after a jump, new messages wait for the newest page and then come in order; scrolling down trims the window', async () => {
    const me = await register('jump_me')
    const created = await rest('POST', '/servers', { name: 'Прыжок' }, me.token)
    const [text] = created.body.server.channels
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const msgs = (await import('../../src/stores/messages')).useMessagesStore()
    msgs.reset()
    auth.token = me.token
    auth.user = me.user
    const s: Socket = ioc(srv.origin, { auth: { token: me.token }, transports: ['websocket'], reconnection: false })
    await new Promise((r) => s.on('presence:ready', r))
    const ids: string[] = []
    for (let i = 0; i < 400; i++) ids.push(((await s.timeout(2000).emitWithAck('message:send', { channelId: text.id, content: `j${i}` })) as any).data.id)
    await msgs.openChannel(text.id)
    await msgs.jumpToMessage(text.id, ids[10])
    expect(msgs.hasNewer).toBe(true)
    const fresh = ((await s.timeout(2000).emitWithAck('message:send', { channelId: text.id, content: 'свежее' })) as any).data.id
    await new Promise((r) => setTimeout(r, 300))
    expect(msgs.messages.some((m) => m.id === fresh)).toBe(false)
    for (let n = 0; n < 20 && msgs.hasNewer; n++) await msgs.loadNewer()
    const contents = msgs.messages.map((m) => m.content)
    expect(contents.at(-1)).toBe('свежее')
    expect(contents.filter((c) => c === 'свежее').length).toBe(1)
    expect(contents.at(-2)).toBe('j399')
    expect(msgs.messages.length).toBeLessThanOrEqual(300)
    expect([...msgs.messages].sort((a, b) => (a.createdAt < b.createdAt ? -1 : 1))).toEqual(msgs.messages)
    expect(msgs.hasMore).toBe(true)
    // a message sent after the window reached the newest page is appended as usual
    await s.timeout(2000).emitWithAck('message:send', { channelId: text.id, content: 'ещё одно' })
    await until(() => msgs.messages.at(-1)?.content === 'ещё одно')
    // one's own send from a window left behind by a jump brings the newest page with it
    await msgs.jumpToMessage(text.id, ids[10])
    expect(msgs.hasNewer).toBe(true)
    const returns = msgs.backToPresent
    expect(await msgs.send('моё из прошлого')).toBe(true)
    expect(msgs.hasNewer).toBe(false)
    expect(msgs.messages.at(-1)?.content).toBe('моё из прошлого')
    expect(msgs.messages.filter((m) => m.content === 'моё из прошлого').length).toBe(1)
    expect(msgs.backToPresent).toBe(returns + 1)
    s.close()
  }, 120_000)
})
