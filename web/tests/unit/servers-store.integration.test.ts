// @vitest-environment node
// The servers store against the real local chat server: two people, one store (the joiner's).
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'

let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
const { rest, register } = chatClient(() => srv.origin)
let stores: {
  auth: ReturnType<typeof import('../../src/stores/auth').useAuthStore>
  servers: ReturnType<typeof import('../../src/stores/servers').useServersStore>
  msgs: ReturnType<typeof import('../../src/stores/messages').useMessagesStore>
  presence: ReturnType<typeof import('../../src/stores/presence').usePresenceStore>
  users: ReturnType<typeof import('../../src/stores/users').useUsersStore>
}


beforeAll(async () => {
  srv = await startChatServer()
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  rt = await import('../../src/lib/realtime')
  setActivePinia(createPinia())
  stores = {
    auth: (await import('../../src/stores/auth')).useAuthStore(),
    servers: (await import('../../src/stores/servers')).useServersStore(),
    msgs: (await import('../../src/stores/messages')).useMessagesStore(),
    presence: (await import('../../src/stores/presence')).usePresenceStore(),
    users: (await import('../../src/stores/users')).useUsersStore(),
  }
})
afterAll(async () => {
  rt.socket.disconnect()
  await srv.close()
})

describe('servers store against the chat server', () => {
  it('join by key, rights follow role changes, a ban takes the server away', async () => {
    const owner = await register('owner_one')
    const joiner = await register('joiner_one')
    const created = await rest('POST', '/servers', { name: 'Интеграция' }, owner.token)
    const { auth, servers, msgs, presence, users } = stores
    auth.token = joiner.token
    auth.user = joiner.user
    servers.bindListeners()
    presence.bindListeners()
    msgs.connect()
    await until(() => presence.ready)

    expect(await servers.joinServer('Интеграция', 'wrong-key')).toBe(false)
    expect(servers.error).toBe('Неверное название или ключ')
    expect(await servers.joinServer('интеграция', created.body.joinKey)).toBe(true)
    expect(servers.activeServer?.name).toBe('Интеграция')
    expect(servers.activeChannel?.type).toBe('TEXT')
    expect(servers.members.map((m) => m.user.username).sort()).toEqual(['joiner_one', 'owner_one'])
    expect(users.nameOf(owner.user.id, '')).toBe('owner_one')
    expect(servers.canManage).toBe(false)
    expect(servers.roles[0].kind).toBe('OWNER')

    // the joiner cannot act above their rank
    expect(await servers.createChannel('секрет', 'TEXT')).toBe(false)
    expect(servers.error).toBe('Недостаточно прав')

    const role = await rest('POST', `/servers/${created.body.server.id}/roles`, { name: 'Модератор', permissions: 2 | 8, position: 10 }, owner.token)
    expect(role.status).toBe(200)
    await rest('PATCH', `/servers/${created.body.server.id}/members/${joiner.user.id}`, { roleId: role.body.role.id }, owner.token)
    await until(() => servers.canManage)
    expect(servers.canKickMembers).toBe(true)
    expect(servers.canBanMembers).toBe(false)
    expect(await servers.createChannel('новости', 'TEXT')).toBe(true)
    expect(servers.activeChannel?.name).toBe('новости')
    // kicking the owner is refused on the server side: rank
    expect(await servers.kickMember(owner.user.id)).toBe(false)
    // refusals of member actions are the member list's to tell, not the channel list's line
    expect([servers.memberError, servers.error]).toEqual(['Недостаточно прав', null])
    expect(await servers.banMember(owner.user.id)).toBe(false)
    expect([servers.memberError, servers.error]).toEqual(['Недостаточно прав', null])

    const ban = await rest('POST', `/servers/${created.body.server.id}/bans/${joiner.user.id}`, { reason: 'тест' }, owner.token)
    expect(ban.status).toBe(200)
    await until(() => servers.servers.length === 0)
    expect(servers.activeServerId).toBeNull()
    expect(servers.members).toEqual([])
    expect(await servers.joinServer('Интеграция', created.body.joinKey)).toBe(false)
    expect(servers.error).toBe('Вы заблокированы на этом сервере')
  }, 120_000)

  it('a role edited while its server is not the open one: the rights there follow when it is opened', async () => {
    const owner = await register('owner_two')
    const { servers } = stores
    const first = await rest('POST', '/servers', { name: 'Первый' }, owner.token)
    const second = await rest('POST', '/servers', { name: 'Второй' }, owner.token)
    expect(await servers.joinServer('Первый', first.body.joinKey)).toBe(true)
    expect(await servers.joinServer('Второй', second.body.joinKey)).toBe(true)
    const memberRole = (await rest('GET', `/servers/${first.body.server.id}/roles`, undefined, owner.token)).body.roles.find((r: any) => r.kind === 'MEMBER')
    expect(servers.activeServer?.name).toBe('Второй')
    expect(servers.canManage).toBe(false)

    // the member role of the server not open gets MANAGE_CHANNELS and DELETE_MESSAGES, then the second loses them again
    expect((await rest('PATCH', `/servers/${first.body.server.id}/roles/${memberRole.id}`, { permissions: 2 | 128 }, owner.token)).status).toBe(200)
    const firstListed = () => servers.servers.find((s) => s.name === 'Первый')
    await until(() => firstListed()?.myRole.permissions === (2 | 128))
    await servers.selectServer(first.body.server.id)
    expect(servers.canManage).toBe(true)
    expect(servers.canDeleteMessages).toBe(true)
    await servers.selectServer(second.body.server.id)
    expect((await rest('PATCH', `/servers/${first.body.server.id}/roles/${memberRole.id}`, { permissions: 0 }, owner.token)).status).toBe(200)
    await until(() => firstListed()?.myRole.permissions === 0)
    await servers.selectServer(first.body.server.id)
    expect(servers.canManage).toBe(false)
    expect(servers.canDeleteMessages).toBe(false)
  }, 120_000)

  it('a channel made while the join is on its way: the answers read before it (held here until it is told) do not lose it', async () => {
    const owner = await register('owner_three')
    const { servers } = stores
    const made = await rest('POST', '/servers', { name: 'Гонка' }, owner.token)
    const id = made.body.server.id
    // the join's answer and the list read on `member:joined` are held in this page until the new channel's event came
    const realFetch = globalThis.fetch
    let release!: () => void
    const released = new Promise<void>((r) => (release = r))
    const held = new Set<string>()
    const read = new Set<string>()
    const spy = vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
      const res = await realFetch(input, init)
      const path = new URL(String(input)).pathname
      if (init?.method === 'POST' && path === '/servers/join') held.add('join')
      else if ((init?.method ?? 'GET') === 'GET' && path === '/servers') held.add('list')
      else return res
      await released
      const kind = path === '/servers' ? 'list' : 'join'
      const text = res.text.bind(res)
      res.text = async () => { const t = await text(); read.add(kind); return t }
      return res
    })
    let told = false
    const onUpdate = (p: any) => { if (p?.serverId === id && p.server?.channels?.some((c: any) => c.name === 'Третий')) told = true }
    rt.socket.on('server:updated', onUpdate)
    try {
      const joining = servers.joinServer('Гонка', made.body.joinKey)
      await until(() => held.has('join') && held.has('list'))
      expect((await rest('POST', `/servers/${id}/channels`, { name: 'Третий', type: 'VOICE' }, owner.token)).status).toBe(200)
      await until(() => told)
      release()
      expect(await joining).toBe(true)
      // both answers read before the channel have been taken in (the list one on its own): the channel is still there
      await until(() => read.has('join') && read.has('list'))
      expect(servers.servers.find((s) => s.id === id)?.channels.map((c) => c.name)).toContain('Третий')
    } finally {
      rt.socket.off('server:updated', onUpdate)
      spy.mockRestore()
    }
  }, 120_000)
})
