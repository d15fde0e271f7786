// @vitest-environment node
// The presence store against the real local chat server.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'

let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
const { rest } = chatClient(() => srv.origin)
const post = async (path: string, body: unknown, token?: string) => (await rest('POST', path, body, token)).body
let auth: ReturnType<typeof import('../../src/stores/auth').useAuthStore>
let presence: ReturnType<typeof import('../../src/stores/presence').usePresenceStore>
let msgs: ReturnType<typeof import('../../src/stores/messages').useMessagesStore>


beforeAll(async () => {
  srv = await startChatServer()
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  rt = await import('../../src/lib/realtime')
  setActivePinia(createPinia())
  auth = (await import('../../src/stores/auth')).useAuthStore()
  presence = (await import('../../src/stores/presence')).usePresenceStore()
  msgs = (await import('../../src/stores/messages')).useMessagesStore()
})
afterAll(async () => {
  rt.socket.disconnect()
  await srv.close()
})

describe('presence store against the chat server', () => {
  it('follows a server chosen while down, marks self online, empties on disconnect', async () => {
    const a = await post('/auth/register', { username: 'pres_a', email: 'pa@x.test', password: 'password1', termsAccepted: true })
    const b = await post('/auth/register', { username: 'pres_b', email: 'pb@x.test', password: 'password1', termsAccepted: true })
    const created = await post('/servers', { name: 'Присутствие' }, a.token)
    await post('/servers/join', { name: 'Присутствие', key: created.joinKey }, b.token)
    auth.token = a.token
    auth.user = a.user
    presence.bindListeners()
    presence.bindListeners()
    await presence.fetchServerPresence(created.server.id) // channel down: nothing sent yet
    msgs.connect()
    await until(() => presence.ready && presence.statuses.has(b.user.id))
    expect(presence.isOnline(a.user.id)).toBe(true)
    expect(presence.isOnline(b.user.id)).toBe(false)
    expect(presence.countOnline([a.user.id, a.user.id, b.user.id])).toBe(2)
    expect(presence.countOnline([])).toBe(0)
    // the other member comes online: the update arrives
    const { io } = await import('socket.io-client')
    const other = io(srv.origin, { auth: { token: b.token }, transports: ['websocket'], reconnection: false })
    await until(() => presence.isOnline(b.user.id))
    other.close()
    await until(() => !presence.isOnline(b.user.id))
    // The store reconnects at once, so look at its state inside the disconnect itself
    // (its own listener was bound first and has run).
    let atDrop: { ready: boolean; selfOnline: boolean } | null = null
    rt.socket.once('disconnect', () => { atDrop = { ready: presence.ready, selfOnline: presence.isOnline(a.user.id) } })
    for (const s of srv.io.of('/').sockets.values()) s.disconnect(true)
    await until(() => atDrop !== null)
    expect(atDrop).toEqual({ ready: false, selfOnline: false })
    // reconnection (server drop): ready again and the followed server re-listed
    await until(() => presence.ready && presence.statuses.has(b.user.id))
    presence.unsubscribe(created.server.id)
    expect(presence.followedServer()).toBeNull()
    presence.reset()
    expect(presence.statuses.size).toBe(0)
  }, 120_000)
})
