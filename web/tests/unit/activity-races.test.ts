import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { fakeFrame } from './support/activity'

// Activity told while a server's activity list is on its way, and told late after it. The stores are
// the real code; the desktop frame and the socket are stand-ins (the socket is never connected: events
// are fed to its listeners and its acknowledged requests are held until the test answers them).
let realtime: typeof import('../../src/lib/realtime')
type Ack = { event: string; reply: (data: unknown) => void }
let acks: Ack[] = []

beforeEach(async () => {
  vi.resetModules()
  ;(window as any).__QOX_INTERNALS__ = fakeFrame().internals
  setActivePinia(createPinia())
  realtime = await import('../../src/lib/realtime')
  acks = []
  const s = realtime.socket as any
  s.connected = true
  s.timeout = () => ({ emit: (event: string, _payload: unknown, cb: (err: unknown, reply: unknown) => void) => void acks.push({ event, reply: (data) => cb(null, { ok: true, data }) }) })
})
afterEach(() => delete (window as any).__QOX_INTERNALS__)

const fire = (event: string, payload: unknown) => (realtime.socket.listeners(event) as ((p: unknown) => void)[]).forEach((l) => l(payload))
async function listAsked(): Promise<Ack> {
  await vi.waitFor(() => expect(acks.map((a) => a.event)).toContain('activity:list'))
  return acks.splice(0, 1)[0]
}
const t0 = Date.now()
const track = (title: string) => ({ title, artists: 'Кино', album: null, coverUrl: null, trackUrl: null, durationMs: 200000 })
const game = (appId: number, name: string) => ({ appId, name, details: null })

describe('activity lists and the events told meanwhile or late (stand-in socket and frame)', () => {
  it('music: a stop and a new track told meanwhile win over the list; an older stop told after it does not undo it', async () => {
    const spotify = (await import('../../src/stores/spotify')).useSpotifyStore()
    spotify.bindListeners()
    const done = spotify.fetchServerActivity('a')
    const list = await listAsked()
    fire('activity:playing', { userId: 'x', track: null, playing: false, progressMs: 0, updatedAt: t0 + 2 })
    fire('activity:playing', { userId: 'y', track: track('Новая'), playing: true, progressMs: 0, updatedAt: t0 + 2 })
    const old = { track: track('Старая'), playing: true, progressMs: 0, updatedAt: t0 + 1 }
    list.reply({ serverId: 'a', activity: { x: old, y: old, z: old } })
    await done
    fire('activity:playing', { userId: 'z', track: null, playing: false, progressMs: 0, updatedAt: t0 })
    expect(['x', 'y', 'z'].map((id) => spotify.entryOf(id)?.track.title ?? null)).toEqual([null, 'Новая', 'Старая'])
  })

  it('games: the same for a game stopped and one started meanwhile, and an older start told late', async () => {
    const steam = (await import('../../src/stores/steam')).useSteamStore()
    steam.bindListeners()
    const done = steam.fetchServerGames('a')
    const list = await listAsked()
    fire('activity:game', { userId: 'x', game: null, updatedAt: t0 + 2 })
    fire('activity:game', { userId: 'y', game: game(730, 'CS'), updatedAt: t0 + 2 })
    const old = { game: game(570, 'Dota 2'), updatedAt: t0 + 1 }
    list.reply({ serverId: 'a', game: { x: old, y: old, z: old } })
    await done
    fire('activity:game', { userId: 'z', game: game(440, 'TF2'), updatedAt: t0 })
    expect(['x', 'y', 'z'].map((id) => steam.entryOf(id)?.game.name ?? null)).toEqual([null, 'CS', 'Dota 2'])
  })
})
