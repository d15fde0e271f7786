// @vitest-environment node
// The spotify store against the real chat server and the Spotify stand-in over HTTP. The desktop
// frame is a stand-in (no native side here) whose "system browser" follows the authorize address;
// local storage is an in-memory one; the store's timers run on a clock the test advances.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { DEFAULT_CLIENT_ID, startExtServer, type ExtServer, type PlayingItem } from '../../../devserver/ext/server.ts'
import { chatClient, until } from './support/chat'
import { authorizeInBrowser, fakeFrame, manualClock, MemoryStorage } from './support/activity'

let srv: ChatServer
let ext: ExtServer
let rt: typeof import('../../src/lib/realtime')
let store: ReturnType<typeof import('../../src/stores/spotify').useSpotifyStore>
let other: Socket
let serverId = ''
let me = ''
let peer = ''
const relayed: any[] = []
const opened: string[] = []
const storage = new MemoryStorage()
const clk = manualClock()
const frame = fakeFrame({
  spotify_begin_auth: () => 45001,
  'plugin:opener|open_url': (a: { url: string }) => void opened.push(a.url),
})
const { rest, register } = chatClient(() => srv.origin)

const song: PlayingItem = { name: 'Звезда по имени Солнце', artists: ['Кино'], album: 'Звезда по имени Солнце', images: [{ url: 'http://i.scdn.co/image/a', width: 300 }], url: 'https://open.spotify.com/track/z', durationMs: 225000 }
const wire = { title: song.name, artists: 'Кино', album: song.album, coverUrl: 'https://i.scdn.co/image/a', trackUrl: song.url, durationMs: 225000 }

beforeAll(async () => {
  srv = await startChatServer()
  ext = await startExtServer()
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  vi.stubEnv('VITE_SPOTIFY_CLIENT_ID', DEFAULT_CLIENT_ID)
  vi.stubEnv('VITE_SPOTIFY_ACCOUNTS_URL', ext.origin)
  vi.stubEnv('VITE_SPOTIFY_API_URL', ext.origin)
  vi.stubGlobal('localStorage', storage)
  vi.stubGlobal('window', { __QOX_INTERNALS__: frame.internals, location: { origin: 'qox://localhost' } })
  rt = await import('../../src/lib/realtime')
  ;(await import('../../src/lib/clock')).useClock(clk)
  setActivePinia(createPinia())
  store = (await import('../../src/stores/spotify')).useSpotifyStore()

  const a = await register('spot_a')
  const b = await register('spot_b')
  me = a.user.id
  peer = b.user.id
  const created = await rest('POST', '/servers', { name: 'Музыка' }, a.token)
  serverId = created.body.server.id
  await rest('POST', '/servers/join', { name: 'Музыка', key: created.body.joinKey }, b.token)
  other = ioc(srv.origin, { auth: { token: b.token }, transports: ['websocket'] })
  other.on('activity:playing', (p) => relayed.push(p))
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
  await Promise.all([srv.close(), ext.close()])
})

let emitted: any[] = []
beforeEach(() => {
  vi.restoreAllMocks()
  store.reset()
  storage.clear()
  opened.length = 0
  emitted = []
  const emit = rt.socket.emit.bind(rt.socket)
  vi.spyOn(rt.socket, 'emit').mockImplementation(((event: string, ...args: any[]) => {
    if (event === 'activity:playing') emitted.push(args[0])
    return emit(event, ...args)
  }) as any)
  ext.spotify.setPlaying('listener', null)
  ext.spotify.setPlaying('dj', null)
})

/** Waits for the pending poll, answers its delay and, when fire is set, runs it. */
async function nextPoll(fire = true): Promise<number> {
  await until(() => store.pendingPoll() !== null)
  const d = clk.delayOf(store.pendingPoll())!
  if (fire) clk.advance(d)
  return d
}
function linkWith(expiresInMs = 3600_000) {
  const t = ext.spotify.issue('dj')
  storage.setItem('qox_spotify', JSON.stringify({ ...t, expiresAt: clk.now() + expiresInMs }))
  store.init()
}
const tokenCalls = () => ext.spotify.countOf('/api/token')
const playCalls = () => ext.spotify.countOf('/v1/me/player/currently-playing')

describe('sign-in', () => {
  it('links through the browser and the loopback event, stores the tokens and reports the track to the others', async () => {
    ext.spotify.setPlaying('listener', song, true, 1000)
    await store.connect()
    expect(store.status).toBe('linking')
    expect(opened).toHaveLength(1)
    expect(new URL(opened[0]).origin).toBe(ext.origin)
    await until(() => frame.listening('spotify://auth') === 1)
    frame.emit('spotify://auth', await authorizeInBrowser(opened[0]))
    await until(() => store.status === 'linked' && emitted.length === 1)
    expect(emitted[0]).toEqual({ track: wire, playing: true, progressMs: 1000 })
    expect(store.mine?.track.title).toBe(song.name)
    const saved = JSON.parse(storage.getItem('qox_spotify')!)
    expect(Object.keys(saved).sort()).toEqual(['accessToken', 'expiresAt', 'refreshToken'])
    expect(frame.listening('spotify://auth')).toBe(0)
    await until(() => relayed.some((p) => p.userId === me && p.track?.title === song.name))
    // the store itself hears its own report back
    await until(() => store.entryOf(me)?.track.title === song.name)
  })

  it('connect while linking or without a client identifier does nothing', async () => {
    const begun = frame.count('spotify_begin_auth')
    await store.connect()
    await store.connect()
    expect(frame.count('spotify_begin_auth')).toBe(begun + 1)
    store.status = 'off'
    vi.stubEnv('VITE_SPOTIFY_CLIENT_ID', '')
    await store.connect()
    vi.stubEnv('VITE_SPOTIFY_CLIENT_ID', DEFAULT_CLIENT_ID)
    expect(frame.count('spotify_begin_auth')).toBe(begun + 1)
    expect(store.status).toBe('off')
  })

  it.each([
    ['another state', (q: URLSearchParams) => q.set('state', 'forged'), 'off'],
    ['no code', (q: URLSearchParams) => q.delete('code'), 'off'],
    ['an error', (q: URLSearchParams) => (q.delete('code'), q.set('error', 'access_denied')), 'off'],
    ['a code the service does not know', (q: URLSearchParams) => q.set('code', 'bogus'), 'broken'],
  ])('a callback with %s ends in %s', async (_, change, want) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await store.connect()
    const q = new URLSearchParams(await authorizeInBrowser(opened[0]))
    change(q)
    await until(() => frame.listening('spotify://auth') === 1)
    const before = tokenCalls()
    frame.emit('spotify://auth', q.toString())
    await until(() => store.status !== 'linking')
    expect(store.status).toBe(want)
    expect(tokenCalls()).toBe(before + (want === 'broken' ? 1 : 0))
    if (q.get('error')) expect(warn).toHaveBeenCalledWith('[spotify] вход отклонён:', 'access_denied')
    if (want === 'broken') expect(error.mock.calls[0][0]).toBe('[spotify] обмен кода не удался:')
    expect(storage.getItem('qox_spotify')).toBeNull()
  })

  it('an exchange without a refresh token ends broken; the sign-in times out after 5 min', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    ext.spotify.omitRefreshOnExchange = true
    await store.connect()
    await until(() => frame.listening('spotify://auth') === 1)
    frame.emit('spotify://auth', await authorizeInBrowser(opened[0]))
    await until(() => store.status === 'broken')
    ext.spotify.omitRefreshOnExchange = false
    expect(String(error.mock.calls[0][1])).toContain('Spotify не выдал refresh_token при обмене кода')

    await store.connect()
    await until(() => frame.listening('spotify://auth') === 1)
    clk.advance(5 * 60_000 - 1)
    expect(store.status).toBe('linking')
    clk.advance(1)
    expect(store.status).toBe('off')
    expect(frame.listening('spotify://auth')).toBe(0)
  })

  it('a callback after the card cancelled the sign-in still links', async () => {
    await store.connect()
    await until(() => frame.listening('spotify://auth') === 1)
    store.status = 'off'
    frame.emit('spotify://auth', await authorizeInBrowser(opened[0]))
    await until(() => store.status === 'linked')
  })
})

describe('polling', () => {
  it('reports on change, repeats after 30 s, and sends no-track only on the second empty poll', async () => {
    ext.spotify.setPlaying('dj', song, true, 0)
    linkWith()
    expect(store.status).toBe('linked')
    expect(await nextPoll()).toBe(10_000)
    expect(emitted).toHaveLength(1)
    // progress only: not again until 30 s have passed since the report
    ext.spotify.setPlaying('dj', song, true, 10_000)
    expect(await nextPoll()).toBe(10_000)
    expect(await nextPoll()).toBe(10_000)
    expect(emitted).toHaveLength(1)
    expect(await nextPoll(false)).toBe(10_000)
    expect(emitted).toHaveLength(2)
    // a pause goes out at the next poll
    ext.spotify.setPlaying('dj', song, false, 30_000)
    await nextPoll()
    await nextPoll(false)
    expect(emitted.at(-1)).toEqual({ track: wire, playing: false, progressMs: 30_000 })
    // nothing playing: first empty poll sends nothing, the second sends the no-track report
    ext.spotify.setPlaying('dj', null)
    clk.advance(10_000)
    expect(await nextPoll(false)).toBe(30_000)
    expect(store.mine).toBeNull()
    expect(emitted).toHaveLength(3)
    clk.advance(30_000)
    expect(await nextPoll(false)).toBe(30_000)
    expect(emitted.at(-1)).toEqual({ track: null, playing: false, progressMs: 0 })
    clk.advance(30_000)
    await nextPoll(false)
    expect(emitted).toHaveLength(4)
    // a track between two empty polls resets the count
    ext.spotify.setPlaying('dj', song, true, 0)
    clk.advance(30_000)
    await nextPoll(false)
    expect(emitted).toHaveLength(5)
    ext.spotify.setPlaying('dj', null)
    clk.advance(10_000)
    await nextPoll(false)
    ext.spotify.setPlaying('dj', song, true, 0)
    clk.advance(30_000)
    await nextPoll(false)
    ext.spotify.setPlaying('dj', null)
    clk.advance(10_000)
    await nextPoll(false)
    expect(emitted.filter((e) => e.track === null)).toHaveLength(1)
  })

  it('errors: 500s back off 20, 40, 80 s for the page; 401 refreshes and retries in 1 s; 403 waits 5 min', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    ext.spotify.setPlaying('dj', song, true, 0)
    ext.spotify.failNext('/v1/me/player/currently-playing', 500, 500, 500)
    linkWith()
    expect(await nextPoll()).toBe(20_000)
    expect(await nextPoll()).toBe(40_000)
    expect(await nextPoll()).toBe(80_000)
    expect(await nextPoll()).toBe(10_000)
    ext.spotify.failNext('/v1/me/player/currently-playing', 500)
    expect(await nextPoll()).toBe(160_000)
    const refreshes = tokenCalls()
    ext.spotify.expireAccess('dj')
    expect(await nextPoll()).toBe(1000)
    expect(tokenCalls()).toBe(refreshes + 1)
    expect(await nextPoll()).toBe(10_000)
    ext.spotify.failNext('/v1/me/player/currently-playing', 403)
    expect(await nextPoll()).toBe(5 * 60_000)
    expect(warn).toHaveBeenCalledWith('[spotify] аккаунт не допущен к приложению (dev-список Spotify)')
    expect(store.status).toBe('linked')
    // a network failure of the refresh also takes the (now longer) error delay
    store.reset()
    linkWith(1000)
    ext.spotify.failNext('/api/token', 503)
    expect(await nextPoll(false)).toBe(300_000)
  })

  it('a 200 with an empty body is nothing playing; a 429 waits its Retry-After', async () => {
    const path = '/v1/me/player/currently-playing'
    ext.spotify.setPlaying('dj', song, true, 0)
    ext.spotify.failNext(path, { status: 200, body: '' })
    linkWith()
    expect(await nextPoll()).toBe(30_000)
    expect(store.mine).toBeNull()
    expect(store.status).toBe('linked')
    expect(await nextPoll()).toBe(10_000)
    expect(store.mine?.track.title).toBe(song.name)
    ext.spotify.failNext(path, { status: 429, body: { error: { status: 429, message: 'API rate limit exceeded' } }, headers: { 'Retry-After': '600' } })
    expect(await nextPoll()).toBe(600_000)
    // not fired: a request still on its way would be counted by the next test
    expect(await nextPoll(false)).toBe(10_000)
  })

  it.each([
    [59_000, 1],
    [61_000, 0],
  ])('tokens expiring in %i ms: %i refresh before the request', async (ms, refreshes) => {
    const before = tokenCalls()
    const plays = playCalls()
    linkWith(ms)
    await nextPoll(false)
    expect([tokenCalls() - before, playCalls() - plays]).toEqual([refreshes, 1])
    if (refreshes) expect(JSON.parse(storage.getItem('qox_spotify')!).expiresAt).toBe(clk.now() + 3600_000)
  })

  it('a refresh answer without a refresh token keeps the old one', async () => {
    linkWith(1000)
    const old = JSON.parse(storage.getItem('qox_spotify')!).refreshToken
    ext.spotify.omitRefreshOnRefresh = true
    await nextPoll(false)
    ext.spotify.omitRefreshOnRefresh = false
    const saved = JSON.parse(storage.getItem('qox_spotify')!)
    expect(saved.refreshToken).toBe(old)
    expect(saved.expiresAt).toBeGreaterThan(clk.now())
  })

  it('a refused refresh goes broken: no-track report, no more polls, tokens kept for the next init', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    ext.spotify.setPlaying('dj', song, true, 0)
    linkWith()
    await nextPoll(false)
    clk.advance(10_000)
    ext.spotify.expireAccess('dj')
    ext.spotify.failNext('/api/token', { status: 400, body: { error: 'invalid_grant', error_description: 'Refresh token revoked' } })
    await until(() => store.status === 'broken')
    expect(emitted.at(-1)).toEqual({ track: null, playing: false, progressMs: 0 })
    expect(store.pendingPoll()).toBeNull()
    expect(store.mine).toBeNull()
    expect(storage.getItem('qox_spotify')).not.toBeNull()
    // before a poll, a 4xx refresh is logged with its status and text
    store.reset()
    linkWith(1000)
    ext.spotify.failNext('/api/token', { status: 400, body: { error: 'invalid_grant', error_description: 'Refresh token revoked' } })
    await until(() => store.status === 'broken')
    expect(warn).toHaveBeenCalledWith('[spotify] refresh отклонён:', 400, 'Refresh token revoked')
    store.init()
    expect(store.status).toBe('linked')
  })

  it('a sign-out or disconnect while a refresh is on its way: its tokens are kept nowhere, the next account is not linked', async () => {
    const realFetch = globalThis.fetch
    for (const end of ['reset', 'disconnect'] as const) {
      store.reset()
      storage.clear()
      // a slow accounts service: the refresh waits until the link has ended
      let release!: () => void
      const held = new Promise<void>((r) => (release = r))
      let answered = false
      vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
        const hold = String(input).endsWith('/api/token')
        if (hold) await held
        const res = await realFetch(input, init)
        if (hold) answered = true
        return res
      })
      linkWith(30_000)
      await until(() => vi.mocked(globalThis.fetch).mock.calls.length === 1)
      store[end]()
      release()
      await until(() => answered)
      await new Promise((r) => setTimeout(r, 20))
      expect(storage.getItem('qox_spotify')).toBeNull()
      // another account signs in on this page: no link, and a new connection asks Spotify nothing
      store.init()
      expect(store.status).toBe('off')
      const plays = playCalls()
      rt.socket.disconnect()
      rt.socket.connect()
      await until(() => rt.socket.connected)
      await new Promise((r) => setTimeout(r, 100))
      expect([playCalls(), store.pendingPoll()]).toEqual([plays, null])
      vi.mocked(globalThis.fetch).mockRestore()
    }
  })

  it('while the channel is down: a poll waits 30 s and asks nothing; the reconnection polls at once', async () => {
    ext.spotify.setPlaying('dj', song, true, 0)
    linkWith()
    await nextPoll(false)
    const sent = emitted.length
    rt.socket.disconnect()
    const plays = playCalls()
    clk.advance(10_000)
    expect(await nextPoll(false)).toBe(30_000)
    expect(playCalls()).toBe(plays)
    rt.socket.connect()
    await until(() => playCalls() === plays + 1)
    // the server dropped the track with the connection: it is told again at once, within 30 s of the
    // last report, and the others hold it again
    await until(() => emitted.length === sent + 1)
    expect(emitted.at(-1)).toEqual({ track: wire, playing: true, progressMs: 0 })
    await until(() => relayed.at(-1)?.userId === me && relayed.at(-1)?.track?.title === song.name)
    const list = await other.timeout(5000).emitWithAck('activity:list', { serverId })
    expect(list.data.activity[me]?.track.title).toBe(song.name)
  })

  it('disconnect forgets the link, sends the no-track report and stops', async () => {
    ext.spotify.setPlaying('dj', song, true, 0)
    linkWith()
    await nextPoll(false)
    store.disconnect()
    expect([store.status, store.mine, store.pendingPoll(), storage.getItem('qox_spotify')]).toEqual(['off', null, null, null])
    expect(emitted.at(-1)).toEqual({ track: null, playing: false, progressMs: 0 })
  })
})

describe('members', () => {
  const report = (track: unknown, playing = true) => other.emit('activity:playing', { track, playing, progressMs: 5 })

  it('relayed reports, the server snapshot, a stale reply and the disconnection', async () => {
    clk.set(Date.now())
    store.bindListeners()
    report(wire)
    await until(() => store.entryOf(peer)?.track.title === wire.title)
    expect(store.entryOf(peer)).toMatchObject({ playing: true, progressMs: 5 })
    report(null)
    await until(() => store.entryOf(peer) === null)
    report(wire, false)
    await until(() => store.entryOf(peer) !== null)
    rt.socket.disconnect()
    await until(() => Object.keys(store.byUser).length === 0)
    rt.socket.connect()
    await until(() => rt.socket.connected)
    await store.fetchServerActivity(serverId)
    expect(store.entryOf(peer)?.playing).toBe(false)

    // a reply for a server that is no longer current is ignored
    store.byUser = {}
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await Promise.all([store.fetchServerActivity(serverId), store.fetchServerActivity('not-mine')])
    expect(store.byUser).toEqual({})
    expect(error).toHaveBeenCalledWith('[spotify] activity:list: Нет доступа к серверу')
  })

  it('entries older than 150 s go at the next sweep, also after a sign-out and a new sign-in', async () => {
    clk.set(Date.now())
    for (let round = 0; round < 2; round++) {
      store.bindListeners()
      report(wire)
      await until(() => store.entryOf(peer) !== null)
      const at = store.entryOf(peer)!.updatedAt
      // sweeps that were due run at exactly 150 s of age: the entry stays
      clk.set(at + 150_000)
      clk.advance(0)
      expect(store.entryOf(peer)).not.toBeNull()
      clk.advance(30_000)
      expect(store.entryOf(peer)).toBeNull()
      store.reset()
      clk.set(Date.now())
    }
  })
})
