// @vitest-environment node
// Two sessions of one person against the real local chat server: the stores are one session, the
// other session changes the profile over REST; another person changes theirs alongside.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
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

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0])

async function avatar(method: 'POST' | 'DELETE', token: string) {
  const form = new FormData()
  form.append('file', new Blob([PNG], { type: 'image/png' }), 'a.png')
  const r = await fetch(`${srv.origin}/users/me/avatar`, {
    method, headers: { Authorization: `Bearer ${token}` }, ...(method === 'POST' ? { body: form } : {}),
  })
  expect(r.status).toBe(200)
  return r.json()
}

describe('a profile changed in another session of the same user', () => {
  it('shows in this session too, the email kept; another person\'s change stays theirs', async () => {
    const me = await register('own_sync_me')
    const other = await register('own_sync_other')
    // a server in common, so that the change also goes to the presence rooms
    const made = await rest('POST', '/servers', { name: 'Свои сессии' }, me.token)
    await rest('POST', '/servers/join', { name: 'Свои сессии', key: made.body.joinKey }, other.token)

    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const users = (await import('../../src/stores/users')).useUsersStore()
    const presence = (await import('../../src/stores/presence')).usePresenceStore()
    const servers = (await import('../../src/stores/servers')).useServersStore()
    const msgs = (await import('../../src/stores/messages')).useMessagesStore()
    auth.token = me.token
    auth.user = me.user
    users.bindListeners()
    presence.bindListeners()
    servers.bindListeners()
    msgs.connect()
    await until(() => presence.ready)
    await servers.fetchServers()
    expect(auth.user?.email).toBe('own_sync_me@x.test')

    type Step = [string, () => Promise<unknown>, Record<string, unknown>]
    const steps: Step[] = [
      ['name, about and colour', () => rest('PATCH', '/users/me', { displayName: 'Новое имя', bio: 'о себе', accentColor: '#AA3311' }, me.token),
        { displayName: 'Новое имя', bio: 'о себе', accentColor: '#aa3311' }],
      ['an avatar', () => avatar('POST', me.token), { avatarUrl: expect.stringMatching(/\/uploads\//) }],
      ['the avatar removed', () => avatar('DELETE', me.token), { avatarUrl: null }],
      ['name and colour cleared', () => rest('PATCH', '/users/me', { displayName: null, accentColor: null }, me.token),
        { displayName: null, accentColor: null, bio: 'о себе' }],
    ]
    const kept = { id: me.user.id, username: 'own_sync_me', email: 'own_sync_me@x.test', publicId: me.user.publicId }
    const shows = (want: Record<string, unknown>) => {
      try {
        expect(auth.user).toMatchObject({ ...want, ...kept })
        return true
      } catch {
        return false
      }
    }
    for (const [what, change, want] of steps) {
      await change()
      await until(() => shows(want)).catch(() => undefined)
      expect(auth.user, what).toMatchObject({ ...want, ...kept })
    }

    // another person's change reaches the cache, not the signed-in user
    await rest('PATCH', '/users/me', { displayName: 'Чужое имя' }, other.token)
    await until(() => users.nameOf(other.user.id) === 'Чужое имя')
    expect(auth.user?.displayName).toBeNull()
    expect(auth.user?.id).toBe(me.user.id)
  })
})

describe('servers made or joined in another session of the same user', () => {
  it('are listed here without a reload, the open one stays open', async () => {
    const servers = (await import('../../src/stores/servers')).useServersStore()
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const token = auth.token as string
    const open = servers.activeServerId
    expect(open).not.toBeNull()
    const names = () => servers.servers.map((s) => s.name)
    expect(names()).toEqual(['Свои сессии'])

    const made = await rest('POST', '/servers', { name: 'Из другой вкладки' }, token)
    expect(made.status).toBe(200)
    await until(() => names().includes('Из другой вкладки'))
    const theirs = await register('own_sync_host')
    const key = (await rest('POST', '/servers', { name: 'Чужой клуб' }, theirs.token)).body.joinKey
    expect((await rest('POST', '/servers/join', { name: 'Чужой клуб', key }, token)).status).toBe(200)
    await until(() => names().includes('Чужой клуб'))
    expect(names()).toEqual(['Свои сессии', 'Из другой вкладки', 'Чужой клуб'])
    expect(servers.servers.find((s) => s.name === 'Из другой вкладки')?.myRole.kind).toBe('OWNER')
    expect(servers.activeServerId).toBe(open)
  })
})
