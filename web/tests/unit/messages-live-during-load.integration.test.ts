// @vitest-environment node
// Live events that arrive while the first history page of a channel is on its way, against the real
// local chat server. The page is computed by the server as usual; only its delivery is held back until
// the other member's events have reached the store, which is the order a slow network produces.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../devserver/chat/server.ts'
import { chatClient, until } from './support/chat'

let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
const { rest, register } = chatClient(() => srv.origin)
// channel id → what runs after the page is computed and before it is sent
const holds = new Map<string, () => Promise<void>>()

beforeAll(async () => {
  srv = await startChatServer()
  const routes = (srv.ctx.router as any).routes as { method: string; parts: string[]; handler: (a: any) => Promise<unknown> }[]
  const route = routes.find((r) => r.method === 'GET' && r.parts.join('/') === 'channels/:id/messages')!
  const plain = route.handler
  route.handler = async (a) => {
    const out = await plain(a)
    const hold = !a.url.searchParams.has('before') && !a.url.searchParams.has('after') && holds.get(a.params.id)
    if (hold) {
      holds.delete(a.params.id)
      await hold()
    }
    return out
  }
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  rt = await import('../../src/lib/realtime')
  setActivePinia(createPinia())
})
afterAll(async () => {
  rt.socket.disconnect()
  await srv.close()
})

interface Case {
  name: string
  seeded: string[]
  // the other member's actions while the page is held; ids by seeded text
  during: (o: Socket, channelId: string, ids: Record<string, string>) => Promise<void>
  contents: string[]
  reactionsOn?: Record<string, string[]>
}

const ack = (o: Socket, event: string, payload: unknown) => o.timeout(2000).emitWithAck(event, payload)

const cases: Case[] = [
  {
    name: 'a new message in an empty channel',
    seeded: [],
    during: async (o, channelId) => void (await ack(o, 'message:send', { channelId, content: 'живое' })),
    contents: ['живое'],
  },
  {
    name: 'a new message in a channel with history',
    seeded: ['n0', 'n1', 'n2'],
    during: async (o, channelId) => void (await ack(o, 'message:send', { channelId, content: 'живое' })),
    contents: ['n0', 'n1', 'n2', 'живое'],
  },
  {
    name: 'an edit, a deletion and a reaction, then a new message',
    seeded: ['n0', 'n1', 'n2'],
    during: async (o, channelId, ids) => {
      await ack(o, 'message:edit', { messageId: ids.n1, content: 'n1 правка' })
      await ack(o, 'message:delete', { messageId: ids.n0 })
      await ack(o, 'reaction:toggle', { messageId: ids.n2, emoji: '🔥' })
      await ack(o, 'message:send', { channelId, content: 'живое' })
    },
    contents: ['n1 правка', 'n2', 'живое'],
    reactionsOn: { n2: ['🔥'] },
  },
]

describe('messages store: live events during the first page load', () => {
  it.each(cases.map((c, i) => [c.name, c, i] as const))('%s is kept', async (_name, c, i) => {
    const me = await register(`live_me${i}`)
    const other = await register(`live_other${i}`)
    const created = await rest('POST', '/servers', { name: `Живой ${i}` }, me.token)
    await rest('POST', '/servers/join', { name: `Живой ${i}`, key: created.body.joinKey }, other.token)
    const channelId = created.body.server.channels[0].id
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const msgs = (await import('../../src/stores/messages')).useMessagesStore()
    msgs.reset()
    auth.token = me.token
    auth.user = me.user

    const o: Socket = ioc(srv.origin, { auth: { token: other.token }, transports: ['websocket'], reconnection: false })
    await new Promise((r) => o.on('presence:ready', r))
    await ack(o, 'channel:join', { channelId })
    const ids: Record<string, string> = {}
    for (const text of c.seeded) ids[text] = (await ack(o, 'message:send', { channelId, content: text })).data.id

    let held = false
    holds.set(channelId, async () => {
      held = true
      await c.during(o, channelId, ids)
      // the last action's event has reached the store before the page does
      await until(() => msgs.messages.some((m) => m.content === 'живое'))
    })
    await msgs.openChannel(channelId)
    expect(held).toBe(true)
    expect(msgs.error).toBeNull()
    expect(msgs.messages.map((m) => m.content)).toEqual(c.contents)
    for (const [text, emojis] of Object.entries(c.reactionsOn ?? {}))
      expect(msgs.messages.find((m) => m.content === text)?.reactions.map((r) => r.emoji)).toEqual(emojis)
    // and the server agrees
    const page = (await rest('GET', `/channels/${channelId}/messages?limit=50`, undefined, me.token)).body
    expect(page.messages.map((m: any) => m.content)).toEqual(c.contents)
    o.close()
  }, 120_000)
})
