// @vitest-environment node
// The friends and dm stores against the real local chat server: the store is one person, the other is raw.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { io as ioc } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'

let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
const { rest, register } = chatClient(() => srv.origin)


beforeAll(async () => {
  srv = await startChatServer()
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  rt = await import('../../src/lib/realtime')
  setActivePinia(createPinia())
})
afterAll(async () => {
  rt.socket.disconnect()
  await srv.close()
})

describe('friends and dm against the chat server', () => {
  it('request, accept, DM on both sides, remove', async () => {
    const me = await register('friend_me')
    const other = await register('friend_other')
    const stranger = await register('friend_stranger')
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const friends = (await import('../../src/stores/friends')).useFriendsStore()
    const dm = (await import('../../src/stores/dm')).useDmStore()
    const presence = (await import('../../src/stores/presence')).usePresenceStore()
    const msgs = (await import('../../src/stores/messages')).useMessagesStore()
    auth.token = me.token
    auth.user = me.user
    friends.bindListeners()
    dm.bindListeners()
    presence.bindListeners()
    msgs.connect()
    await until(() => presence.ready)

    const otherSock = ioc(srv.origin, { auth: { token: other.token }, transports: ['websocket'], reconnection: false })
    const opened: any[] = []
    otherSock.on('dm:opened', (p) => opened.push(p))
    await new Promise((r) => otherSock.on('presence:ready', r))

    // a stranger cannot open a DM
    expect(await dm.open(stranger.user.id)).toBeNull()
    expect(dm.error).toBe('Написать можно только друзьям и участникам общих серверов')

    expect(await friends.lookup('nope')).toBeNull()
    expect(friends.error).toBe('Пользователь с таким кодом не найден')
    const found = await friends.lookup(other.user.publicIdFormatted)
    expect(found?.state).toBe('none')

    await rest('POST', '/friends/requests', { code: me.user.publicId }, other.token)
    await until(() => friends.pendingCount === 1)
    expect(friends.stateOf(other.user.id)).toBe('incoming')
    expect(presence.isOnline(other.user.id)).toBe(true)
    expect(await friends.accept(friends.incoming[0].requestId!)).toBe(true)
    expect(friends.isFriend(other.user.id)).toBe(true)

    const channelId = await dm.open(other.user.id)
    expect(channelId).toBeTruthy()
    await until(() => opened.length === 1)
    expect(opened[0].conversation.channelId).toBe(channelId)
    expect(opened[0].conversation.peer.id).toBe(me.user.id)
    expect(await dm.open(other.user.id)).toBe(channelId)
    expect(dm.conversations.length).toBe(1)

    const removed = new Promise((r) => otherSock.once('friend:removed', r))
    expect(await friends.remove(other.user.id)).toBe(true)
    expect((await removed) as any).toEqual({ userId: me.user.id })
    expect(friends.stateOf(other.user.id)).toBe('none')
    expect(await friends.remove(other.user.id)).toBe(false)
    otherSock.close()
  }, 120_000)
})
