// @vitest-environment node
// Live events that arrive while a history page of a channel is on its way (its first page, an older,
// a newer or a jump's), against the real local chat server. The page is computed by the server as
// usual; only its delivery is held back until the other member's events have reached the store,
// which is the order a slow network produces.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'

let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
const { rest, register } = chatClient(() => srv.origin)
// channel id → what runs after the page is computed and before it is sent
const holds = new Map<string, () => Promise<void>>()
// the same for a page before, after or around a message: channel id → the query's key and what runs
const pageHolds = new Map<string, { key: 'before' | 'after' | 'around'; run: () => Promise<void> }>()

beforeAll(async () => {
  // these tests send many messages at once; the server's caps have their own tests
  const roomy = { burst: 1e6, perMinute: 1e6 }
  srv = await startChatServer({ abuseLimits: { sendPerSocket: roomy, sendPerAccount: roomy, registerPerAddress: roomy } })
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
    const other = pageHolds.get(a.params.id)
    if (other && a.url.searchParams.has(other.key)) {
      pageHolds.delete(a.params.id)
      await other.run()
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

/** A server of two members: the store is the first one's, the realtime client the other's, in its channel. */
async function twoMembers(tag: string) {
  const me = await register(`${tag}_me`)
  const other = await register(`${tag}_other`)
  const created = await rest('POST', '/servers', { name: `Сервер ${tag}` }, me.token)
  await rest('POST', '/servers/join', { name: `Сервер ${tag}`, key: created.body.joinKey }, other.token)
  const channelId: string = created.body.server.channels[0].id
  const auth = (await import('../../src/stores/auth')).useAuthStore()
  const msgs = (await import('../../src/stores/messages')).useMessagesStore()
  msgs.reset()
  auth.token = me.token
  auth.user = me.user
  const o: Socket = ioc(srv.origin, { auth: { token: other.token }, transports: ['websocket'], reconnection: false })
  await new Promise((r) => o.on('presence:ready', r))
  await ack(o, 'channel:join', { channelId })
  return { me, channelId, msgs, o }
}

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
    const { me, channelId, msgs, o } = await twoMembers(`live_${i}`)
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

describe('messages store: a channel opened again', () => {
  it('the newest messages deleted while away go; one sent while its page is read stays', async () => {
    const { me, channelId, msgs, o } = await twoMembers('again')
    const ids: Record<string, string> = {}
    for (const text of ['n0', 'n1', 'n2']) ids[text] = (await ack(o, 'message:send', { channelId, content: text })).data.id
    await msgs.openChannel(channelId)
    expect(msgs.messages.map((m) => m.content)).toEqual(['n0', 'n1', 'n2'])
    // away in the voice channel's chat: the deletions there are not heard
    await msgs.openChannel(channelIdOf(await rest('GET', '/servers', undefined, me.token), 'VOICE'))
    await ack(o, 'message:delete', { messageId: ids.n2 })
    await ack(o, 'message:delete', { messageId: ids.n1 })
    holds.set(channelId, async () => {
      await ack(o, 'message:send', { channelId, content: 'живое' })
      await until(() => msgs.windows.get(channelId)?.messages.some((m) => m.content === 'живое'))
    })
    await msgs.openChannel(channelId)
    expect(msgs.messages.map((m) => m.content)).toEqual(['n0', 'живое'])
    o.close()
  }, 120_000)
})
const channelIdOf = (answer: any, type: string): string => answer.body.servers.find((s: any) => s.name === 'Сервер again').channels.find((c: any) => c.type === type).id

// Pages other than the newest: an older page read while scrolling up, a newer one after a jump, and
// a jump's own page. What happens to their messages meanwhile is in the window the page makes.
describe('messages store: live events while another page is on its way', () => {
  type Kind = 'before' | 'after' | 'around'
  it.each([['an older page', 'before'], ['a newer page after a jump', 'after'], ['the page of a jump', 'around']] as [string, Kind][])(
    'changes to the messages of %s are kept', async (_name, kind) => {
      const { channelId, msgs, o } = await twoMembers(`page_${kind}`)
      const ids: string[] = []
      for (let n = 0; n < 130; n++) ids.push((await ack(o, 'message:send', { channelId, content: `m${n}` })).data.id)
      await msgs.openChannel(channelId)
      // messages of the held page: the newest page holds m80…m129, the one before it m30…m79; a jump
      // to m10 brings m0…m49 and the page after it m50…m99
      if (kind === 'after') await msgs.jumpToMessage(channelId, ids[10])
      const [edited, deleted, reacted] = { before: [ids[40], ids[41], ids[42]], after: [ids[60], ids[61], ids[62]], around: [ids[5], ids[6], ids[7]] }[kind]
      expect(msgs.messages.some((m) => m.id === edited)).toBe(false)
      let held = false
      pageHolds.set(channelId, {
        key: kind,
        run: async () => {
          held = true
          // events come in order, and the store's listener runs before this later one: once this
          // message is in, the store has had the three events before it
          const liveIn = new Promise<void>((resolve) => {
            const seen = (m: { content?: string }) => {
              if (m?.content !== 'живое') return
              rt.socket.off('message:new', seen)
              resolve()
            }
            rt.socket.on('message:new', seen)
          })
          await ack(o, 'message:edit', { messageId: edited, content: 'правка' })
          await ack(o, 'message:delete', { messageId: deleted })
          await ack(o, 'reaction:toggle', { messageId: reacted, emoji: '🔥' })
          await ack(o, 'message:send', { channelId, content: 'живое' })
          await liveIn
        },
      })
      if (kind === 'before') await msgs.loadMore()
      else if (kind === 'after') await msgs.loadNewer()
      else await msgs.jumpToMessage(channelId, ids[6])
      expect(held).toBe(true)
      const got = (id: string) => msgs.messages.find((m) => m.id === id)
      expect(got(edited)?.content).toBe('правка')
      expect(got(deleted)).toBeUndefined()
      expect(got(reacted)?.reactions.map((r) => r.emoji)).toEqual(['🔥'])
      o.close()
    }, 120_000)
})
