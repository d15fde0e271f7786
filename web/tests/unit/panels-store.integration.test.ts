// @vitest-environment node
// The panels store against the real local chat server; the channel's owner is a raw client.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'

let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
const { rest, register } = chatClient(() => srv.origin)

beforeAll(async () => {
  // the paging test sends many messages at once; the server's caps have their own tests
  const roomy = { burst: 1e6, perMinute: 1e6 }
  srv = await startChatServer({ abuseLimits: { sendPerSocket: roomy, sendPerAccount: roomy } })
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  rt = await import('../../src/lib/realtime')
  setActivePinia(createPinia())
})
afterAll(async () => {
  rt.socket.disconnect()
  await srv.close()
})

const ask = async (s: Socket, ev: string, p: unknown) => {
  const r = await s.timeout(3000).emitWithAck(ev, p)
  if (!r?.ok) throw new Error(`${ev}: ${r?.error}`)
  return r.data
}

describe('panels store against the chat server', () => {
  it('search: results of the open channel, only the newest search counts, a blank query clears, failures show the server text', async () => {
    const owner = await register('pan_owner')
    const me = await register('pan_me')
    const created = await rest('POST', '/servers', { name: 'Панели' }, owner.token)
    await rest('POST', '/servers/join', { name: 'Панели', key: created.body.joinKey }, me.token)
    const channelId = created.body.server.channels[0].id
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const msgs = (await import('../../src/stores/messages')).useMessagesStore()
    const panels = (await import('../../src/stores/panels')).usePanelsStore()
    auth.token = me.token
    auth.user = me.user
    const o: Socket = ioc(srv.origin, { auth: { token: owner.token }, transports: ['websocket'], reconnection: false })
    await new Promise((r) => o.on('presence:ready', r))
    for (const t of ['привет всем', 'при встрече', 'пока']) await ask(o, 'message:send', { channelId, content: t })
    await msgs.openChannel(channelId)

    panels.openSearch()
    expect([panels.searchOpen, panels.pinsOpen]).toEqual([true, false])
    panels.query = '  при '
    await panels.runSearch(channelId)
    expect(panels.results?.map((m) => m.content)).toEqual(['при встрече', 'привет всем'])
    expect([panels.searching, panels.searchError]).toEqual([false, null])

    // a blank query while a search is under way: the late answer changes nothing
    panels.query = 'пока'
    const late = panels.runSearch(channelId)
    expect(panels.searching).toBe(true)
    panels.query = '   '
    await panels.runSearch(channelId)
    await late
    expect([panels.results, panels.searching, panels.searchError]).toEqual([null, false, null])

    // two searches in flight: the second one's answer stands whichever arrives last
    panels.query = 'пока'
    const first = panels.runSearch(channelId)
    panels.query = 'привет'
    const second = panels.runSearch(channelId)
    await Promise.all([first, second])
    expect(panels.results?.map((m) => m.content)).toEqual(['привет всем'])

    panels.query = 'ничего такого'
    await panels.runSearch(channelId)
    expect(panels.results).toEqual([])

    panels.query = 'x'
    await panels.runSearch('00000000-0000-4000-8000-000000000000')
    expect([panels.searchError, panels.results, panels.searching]).toEqual(['Канал не найден', null, false])

    // closing keeps the query and results; opening pins closes search and the other way round
    panels.query = 'пока'
    await panels.runSearch(channelId)
    panels.closePanels()
    panels.openSearch()
    expect([panels.query, panels.results?.length]).toEqual(['пока', 1])

    // jump goes through the messages store for the open channel
    panels.jump(panels.results![0].id)
    await until(() => msgs.jumpTarget?.messageId === panels.results![0].id)
    o.close()
  }, 120_000)

  it('search pages on past 50 results: "more" adds the next page below, the last page ends it, a new search starts over', async () => {
    const owner = await register('pan_pager')
    const created = await rest('POST', '/servers', { name: 'Страницы поиска' }, owner.token)
    const channelId = created.body.server.channels[0].id
    const so = ioc(srv.origin, { auth: { token: owner.token }, transports: ['websocket'] })
    for (let i = 0; i < 70; i++) await ask(so, 'message:send', { channelId, content: `страница ${i}` })
    so.disconnect()
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const panels = (await import('../../src/stores/panels')).usePanelsStore()
    auth.token = owner.token
    panels.query = 'страница'
    await panels.runSearch(channelId)
    expect(panels.results?.length).toBe(50)
    expect(panels.moreCursor).not.toBeNull()
    await panels.searchMore()
    expect(panels.results?.map((m) => m.content)).toEqual(Array.from({ length: 70 }, (_, i) => `страница ${69 - i}`))
    expect(panels.moreCursor).toBeNull()
    panels.query = 'страница 6'
    await panels.runSearch(channelId)
    expect(panels.results?.length).toBe(16)
    expect(panels.moreCursor).toBeNull()
  })

  it('pins: loaded on open, kept current by updates and deletes, unpin only where allowed, reset drops a late load', async () => {
    const owner = await register('pin_owner')
    const me = await register('pin_me')
    const created = await rest('POST', '/servers', { name: 'Закрепы' }, owner.token)
    await rest('POST', '/servers/join', { name: 'Закрепы', key: created.body.joinKey }, me.token)
    const channelId = created.body.server.channels[0].id
    const second = (await rest('POST', `/servers/${created.body.server.id}/channels`, { name: 'второй', type: 'TEXT' }, owner.token)).body.channel.id
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const msgs = (await import('../../src/stores/messages')).useMessagesStore()
    const panels = (await import('../../src/stores/panels')).usePanelsStore()
    msgs.reset()
    panels.reset()
    auth.token = me.token
    auth.user = me.user
    const o: Socket = ioc(srv.origin, { auth: { token: owner.token }, transports: ['websocket'], reconnection: false })
    await new Promise((r) => o.on('presence:ready', r))
    const ids: Record<string, string> = {}
    for (const t of ['первое', 'второе', 'третье']) ids[t] = (await ask(o, 'message:send', { channelId, content: t })).id
    await ask(o, 'message:pin', { messageId: ids['первое'], pinned: true })
    await msgs.openChannel(channelId)
    ids['моё'] = (await ask(rt.socket, 'message:send', { channelId, content: 'моё' })).id

    panels.openSearch()
    panels.openPins()
    expect([panels.searchOpen, panels.pinsOpen, panels.pinsLoading]).toEqual([false, true, true])
    await until(() => !panels.pinsLoading)
    expect(panels.pins.map((m) => m.content)).toEqual(['первое'])

    // pinned elsewhere: goes first; edited: replaced in place; deleted: gone
    await ask(o, 'message:pin', { messageId: ids['второе'], pinned: true })
    await ask(o, 'message:pin', { messageId: ids['моё'], pinned: true })
    await until(() => panels.pins.length === 3)
    expect(panels.pins.map((m) => m.content)).toEqual(['моё', 'второе', 'первое'])
    await ask(o, 'message:edit', { messageId: ids['второе'], content: 'второе, правка' })
    await until(() => panels.pins[1].content === 'второе, правка')
    await ask(o, 'message:delete', { messageId: ids['первое'] })
    await until(() => panels.pins.length === 2)

    // a member without the right to delete may not unpin another's message: the store's error, the entry stays
    expect(await panels.togglePin(panels.pins[1])).toBe(false)
    expect(msgs.error).toBe('Недостаточно прав')
    await new Promise((r) => setTimeout(r, 100))
    expect(panels.pins.map((m) => m.content)).toEqual(['моё', 'второе, правка'])
    // their own message they may
    expect(await panels.togglePin(panels.pins[0])).toBe(true)
    await until(() => panels.pins.length === 1)

    // another channel: the panel keeps what it holds; the listeners follow the newly opened channel
    await msgs.openChannel(second)
    expect(panels.pins.map((m) => m.content)).toEqual(['второе, правка'])
    const there = (await ask(o, 'message:send', { channelId: second, content: 'там' })).id
    await ask(o, 'message:pin', { messageId: there, pinned: true })
    await until(() => panels.pins.length === 2)
    expect(panels.pins[0].content).toBe('там')

    // a load still under way at sign-out fills nothing afterwards
    const pending = panels.loadPins(second)
    panels.reset()
    await pending
    expect([panels.pins, panels.pinsLoading, panels.pinsError, panels.pinsOpen, panels.query, panels.results]).toEqual([[], false, null, false, '', null])

    // a failing load keeps the server text
    await panels.loadPins('00000000-0000-4000-8000-000000000000')
    expect(panels.pinsError).toBe('Канал не найден')
    o.close()
  }, 120_000)
})
