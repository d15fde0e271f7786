// @vitest-environment node
// The steam store against the real chat server. The native probe answers through a stand-in of the
// desktop frame (no native side here); the store's timers run on a clock the test advances.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'
import { fakeFrame, manualClock } from './support/activity'

let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
let store: ReturnType<typeof import('../../src/stores/steam').useSteamStore>
let other: Socket
let serverId = ''
let peer = ''
let running: unknown = null
const clk = manualClock()
const frame = fakeFrame({
  steam_game: () => {
    if (running instanceof Error) throw running
    return running
  },
  gsi_setup: () => null,
})
const { rest, register } = chatClient(() => srv.origin)
const dota = (details: string | null = null) => ({ appId: 570, name: 'Dota 2', details })
const cs = { appId: 730, name: 'Counter-Strike 2', details: 'Счёт 7:5 · Competitive' }

beforeAll(async () => {
  srv = await startChatServer()
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  vi.stubGlobal('window', { __QOX_INTERNALS__: frame.internals, location: { origin: 'qox://localhost' } })
  rt = await import('../../src/lib/realtime')
  ;(await import('../../src/lib/clock')).useClock(clk)
  setActivePinia(createPinia())
  store = (await import('../../src/stores/steam')).useSteamStore()
  const a = await register('steam_a')
  const b = await register('steam_b')
  peer = b.user.id
  const created = await rest('POST', '/servers', { name: 'Игры' }, a.token)
  serverId = created.body.server.id
  await rest('POST', '/servers/join', { name: 'Игры', key: created.body.joinKey }, b.token)
  other = ioc(srv.origin, { auth: { token: b.token }, transports: ['websocket'] })
  rt.setTokenReader(() => a.token)
  rt.socket.connect()
  await until(() => rt.socket.connected && other.connected)
  store.bindListeners()
}, 120_000)
afterAll(async () => {
  store.reset()
  other.disconnect()
  rt.socket.disconnect()
  vi.unstubAllGlobals()
  vi.unstubAllEnvs()
  await srv.close()
})

let sent: any[] = []
beforeEach(() => {
  vi.restoreAllMocks()
  store.reset()
  running = null
  sent = []
  const emit = rt.socket.emit.bind(rt.socket)
  vi.spyOn(rt.socket, 'emit').mockImplementation(((event: string, ...args: any[]) => {
    if (event === 'activity:game') sent.push(args[0].game)
    return emit(event, ...args)
  }) as any)
})

/** The next game report the other member hears that matches. */
function heard(match: (p: any) => boolean): Promise<any> {
  return new Promise((resolve) => {
    const on = (p: any) => {
      if (!match(p)) return
      other.off('activity:game', on)
      resolve(p)
    }
    other.on('activity:game', on)
  })
}

/** Runs the next 15-second poll and waits until the probe was asked. */
async function tick(ms = 15_000) {
  const asked = frame.count('steam_game')
  clk.advance(ms)
  await until(() => frame.count('steam_game') > asked)
  await new Promise((r) => setTimeout(r, 20))
}

describe('game reports', () => {
  it('init polls at once, starts the receiver and reports a change of game at the next poll', async () => {
    running = dota()
    const setups = frame.count('gsi_setup')
    store.init()
    await until(() => sent.length === 1)
    expect(frame.count('gsi_setup')).toBe(setups + 1)
    expect(sent[0]).toEqual(dota())
    // a second start while polling runs adds no second poll
    store.init()
    const asked = frame.count('steam_game')
    running = cs
    await tick()
    expect(frame.count('steam_game')).toBe(asked + 1)
    expect(sent).toEqual([dota(), cs])
  })

  it('the same game with new details goes out only once 30 s have passed', async () => {
    running = dota('Pudge')
    store.init()
    await until(() => sent.length === 1)
    running = dota('Pudge · Turbo')
    await tick()
    expect(sent).toHaveLength(1)
    await tick()
    expect(sent).toEqual([dota('Pudge'), dota('Pudge · Turbo')])
  })

  it('the game ends: one report with game null, then nothing until a game runs', async () => {
    running = dota()
    store.init()
    await until(() => sent.length === 1)
    running = null
    await tick()
    await tick()
    expect(sent).toEqual([dota(), null])
    running = dota()
    await tick()
    expect(sent).toEqual([dota(), null, dota()])
  })

  it('a poll while the channel is down sends and remembers nothing; the reconnection sends the game', async () => {
    running = dota()
    store.init()
    await until(() => sent.length === 1)
    running = cs
    rt.socket.disconnect()
    const asked = frame.count('steam_game')
    clk.advance(15_000)
    await new Promise((r) => setTimeout(r, 30))
    expect(frame.count('steam_game')).toBe(asked)
    rt.socket.connect()
    await until(() => sent.length === 2)
    expect(sent[1]).toEqual(cs)
  })

  it('the channel re-opens within 30 s of a report: the same game is told again and the others see it', async () => {
    running = dota('Axe')
    const first = heard((p) => p.game?.details === 'Axe')
    store.init()
    await first
    // the server drops the game with the last connection and tells the others so
    const gone = heard((p) => p.game === null)
    rt.socket.disconnect()
    await gone
    const back = heard((p) => p.game !== null)
    rt.socket.connect()
    await until(() => sent.length === 2)
    expect(sent[1]).toEqual(dota('Axe'))
    expect((await back).game).toEqual(dota('Axe'))
    const list = await other.timeout(5000).emitWithAck('activity:list', { serverId })
    expect(Object.keys(list.data.game)).toHaveLength(1)
  })

  it('a failing probe only warns; the next poll tries again', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    running = new Error('нет реестра')
    store.init()
    await until(() => warn.mock.calls.length === 1)
    expect(warn.mock.calls[0][0]).toBe('[steam] реестр недоступен:')
    running = dota()
    await tick()
    expect(sent).toEqual([dota()])
  })
})

describe('members', () => {
  it('relayed games, the server snapshot, stale replies, disconnection and the sweep', async () => {
    clk.set(Date.now())
    store.bindListeners()
    other.emit('activity:game', { game: cs })
    await until(() => store.entryOf(peer)?.game.appId === 730)
    other.emit('activity:game', { game: null })
    await until(() => store.entryOf(peer) === null)
    other.emit('activity:game', { game: dota() })
    await until(() => store.entryOf(peer) !== null)
    rt.socket.disconnect()
    await until(() => Object.keys(store.byGame).length === 0)
    rt.socket.connect()
    await until(() => rt.socket.connected)
    await store.fetchServerGames(serverId)
    expect(store.entryOf(peer)?.game).toEqual(dota())

    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    store.byGame = {}
    await Promise.all([store.fetchServerGames(serverId), store.fetchServerGames('elsewhere')])
    expect(store.byGame).toEqual({})
    expect(error).toHaveBeenCalledWith('[steam] activity:list: Нет доступа к серверу')

    await store.fetchServerGames(serverId)
    const at = store.entryOf(peer)!.updatedAt
    clk.set(at + 150_000)
    clk.advance(0)
    expect(store.entryOf(peer)).not.toBeNull()
    clk.advance(30_000)
    expect(store.entryOf(peer)).toBeNull()
  })
})
