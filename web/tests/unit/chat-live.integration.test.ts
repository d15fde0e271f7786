// @vitest-environment node
// What live use with several people broke, against the real local chat server: one person is the
// web client's stores, the others talk to the server over REST and their own realtime connections.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'

let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
const { rest, register } = chatClient(() => srv.origin)
const others: Socket[] = []
let s: {
  auth: ReturnType<typeof import('../../src/stores/auth').useAuthStore>
  servers: ReturnType<typeof import('../../src/stores/servers').useServersStore>
  friends: ReturnType<typeof import('../../src/stores/friends').useFriendsStore>
  presence: ReturnType<typeof import('../../src/stores/presence').usePresenceStore>
  msgs: ReturnType<typeof import('../../src/stores/messages').useMessagesStore>
}
let me: { token: string; user: any }

function connectOther(token: string): Promise<Socket> {
  const c = ioc(srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  others.push(c)
  return new Promise((resolve) => c.once('presence:ready', () => resolve(c)))
}

beforeAll(async () => {
  srv = await startChatServer()
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  rt = await import('../../src/lib/realtime')
  setActivePinia(createPinia())
  s = {
    auth: (await import('../../src/stores/auth')).useAuthStore(),
    servers: (await import('../../src/stores/servers')).useServersStore(),
    friends: (await import('../../src/stores/friends')).useFriendsStore(),
    presence: (await import('../../src/stores/presence')).usePresenceStore(),
    msgs: (await import('../../src/stores/messages')).useMessagesStore(),
  }
  me = await register('live_me')
  s.auth.token = me.token
  s.auth.user = me.user
  s.servers.bindListeners()
  s.friends.bindListeners()
  s.presence.bindListeners()
  s.msgs.connect()
  await until(() => s.presence.ready)
})
afterAll(async () => {
  others.forEach((c) => c.disconnect())
  rt.socket.disconnect()
  await srv.close()
})

const count = <T>(list: T[], test: (x: T) => boolean) => list.filter(test).length

describe('several people against the chat server', () => {
  it('a created channel and category appear once for the creator and for a member; a moved channel leaves no copy', async () => {
    expect(await s.servers.createServer('Живой')).toBeTruthy()
    const serverId = s.servers.activeServerId!
    const key = (await rest('POST', `/servers/${serverId}/join-key`, {}, me.token)).body.joinKey
    const bob = await register('live_bob')
    await rest('POST', '/servers/join', { name: 'Живой', key }, bob.token)
    expect(count(s.servers.servers, (x) => x.id === serverId)).toBe(1)

    expect(await s.servers.createChannel('новости', 'TEXT')).toBe(true)
    expect(await s.servers.createChannel('Раздел', 'CATEGORY')).toBe(true)
    // the realtime copy of the list may come before or after the REST answer; give it time either way
    await new Promise((r) => setTimeout(r, 150))
    const mine = () => s.servers.activeServer!.channels
    expect(count(mine(), (c) => c.name === 'новости')).toBe(1)
    expect(count(mine(), (c) => c.name === 'Раздел')).toBe(1)
    const theirs = (await rest('GET', '/servers', undefined, bob.token)).body.servers.find((x: any) => x.id === serverId).channels
    expect(count(theirs, (c: any) => c.name === 'новости')).toBe(1)

    const news = mine().find((c) => c.name === 'новости')!
    const cat = mine().find((c) => c.name === 'Раздел')!
    expect(await s.servers.moveChannel(news.id, cat.id)).toBe(true)
    expect(s.servers.channelsOf(cat.id).map((c) => c.name)).toEqual(['новости'])
    expect(count(mine(), (c) => c.name === 'новости')).toBe(1)
    expect(s.servers.rootTextChannels.map((c) => c.name)).toEqual(['общий'])
  })

  it('a category deleted by someone else keeps its channels, uncategorised, live', async () => {
    const owner = await register('live_owner')
    const made = await rest('POST', '/servers', { name: 'Категории' }, owner.token)
    const serverId = made.body.server.id
    const cat = await rest('POST', `/servers/${serverId}/channels`, { name: 'Архив', type: 'CATEGORY' }, owner.token)
    const kept = await rest('POST', `/servers/${serverId}/channels`, { name: 'старое', type: 'TEXT', parentId: cat.body.channel.id }, owner.token)
    expect(await s.servers.joinServer('Категории', made.body.joinKey)).toBe(true)
    expect(s.servers.channelsOf(cat.body.channel.id).map((c) => c.id)).toEqual([kept.body.channel.id])

    await rest('DELETE', `/channels/${cat.body.channel.id}`, undefined, owner.token)
    await until(() => s.servers.categories.length === 0)
    await until(() => s.servers.rootTextChannels.some((c) => c.id === kept.body.channel.id))
    // and after a reload
    await s.servers.fetchServers()
    expect(s.servers.servers.find((x) => x.id === serverId)!.channels.find((c) => c.id === kept.body.channel.id)?.parentId).toBeNull()
  })

  it('a friend request by the code the server gave; the friend, with no shared server, is seen going offline and online', async () => {
    const pal = await register('live_pal')
    const palMe = (await rest('GET', '/auth/me', undefined, pal.token)).body.user
    expect(palMe.publicId).toMatch(/^\d{8}$/)
    expect(await s.friends.lookup(s.auth.user!.publicIdFormatted)).toBeNull()
    expect(s.friends.error).toBe('Это ваш собственный код')
    expect(await s.friends.sendRequest(palMe.publicIdFormatted)).toBe(true)
    const incoming = (await rest('GET', '/friends', undefined, pal.token)).body.incoming
    await rest('POST', `/friends/requests/${incoming[0].requestId}/accept`, undefined, pal.token)
    await until(() => s.friends.isFriend(pal.user.id))

    const palSocket = await connectOther(pal.token)
    await until(() => s.presence.isOnline(pal.user.id))
    palSocket.disconnect()
    await until(() => !s.presence.isOnline(pal.user.id))
    await connectOther(pal.token)
    await until(() => s.presence.isOnline(pal.user.id))

    // the friend ends the friendship: it leaves the list at once
    await rest('DELETE', `/friends/${me.user.id}`, undefined, pal.token)
    await until(() => !s.friends.isFriend(pal.user.id))
  })

  it('member counts stay true after join, leave, kick and ban, for the open server and one on the rail', async () => {
    const owner = await register('live_boss')
    const made = await rest('POST', '/servers', { name: 'Счёт' }, owner.token)
    const side = await rest('POST', '/servers', { name: 'Сбоку' }, owner.token)
    expect(await s.servers.joinServer('Сбоку', side.body.joinKey)).toBe(true)
    expect(await s.servers.joinServer('Счёт', made.body.joinKey)).toBe(true)
    const open = () => s.servers.servers.find((x) => x.id === made.body.server.id)!._count.members
    const rail = () => s.servers.servers.find((x) => x.id === side.body.server.id)!._count.members
    expect([open(), rail()]).toEqual([2, 2])

    const people = [await register('live_p1'), await register('live_p2'), await register('live_p3')]
    for (const p of people) {
      await rest('POST', '/servers/join', { name: 'Счёт', key: made.body.joinKey }, p.token)
      await rest('POST', '/servers/join', { name: 'Сбоку', key: side.body.joinKey }, p.token)
    }
    await until(() => open() === 5 && rail() === 5)
    await until(() => s.servers.members.length === 5)
    await rest('DELETE', `/servers/${made.body.server.id}/members/${people[0].user.id}`, undefined, people[0].token)
    await rest('DELETE', `/servers/${side.body.server.id}/members/${people[0].user.id}`, undefined, people[0].token)
    await until(() => open() === 4 && rail() === 4)
    await rest('DELETE', `/servers/${made.body.server.id}/members/${people[1].user.id}`, undefined, owner.token)
    await rest('DELETE', `/servers/${side.body.server.id}/members/${people[1].user.id}`, undefined, owner.token)
    await until(() => open() === 3 && rail() === 3)
    await rest('POST', `/servers/${made.body.server.id}/bans/${people[2].user.id}`, {}, owner.token)
    await rest('POST', `/servers/${side.body.server.id}/bans/${people[2].user.id}`, {}, owner.token)
    await until(() => open() === 2 && rail() === 2)
    expect(s.servers.members.map((m) => m.userId).sort()).toEqual([me.user.id, owner.user.id].sort())
  })
})
