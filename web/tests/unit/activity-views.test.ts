// The activity views inside the desktop shell: the lyrics panel, the profile card's blocks and the
// member list's line. The frame is a stand-in (no native side here); timers run on a hand clock;
// lyrics come from a filled cache, or from an address where nothing listens.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { fakeFrame, manualClock } from './support/activity'
import type { SpotifyActivity, SpotifyTrack } from '@/lib/spotify'

const frame = fakeFrame({ 'plugin:opener|open_url': () => null, spotify_begin_auth: () => 45002 })
const clk = manualClock(1_000_000)
let LyricsPanel: any
let ProfileActivity: any
let MemberList: any
let stores: { spotify: any; steam: any; auth: any; servers: any }
let pinia: Pinia
let wrapper: VueWrapper<any> | null = null

beforeAll(async () => {
  ;(window as any).__QOX_INTERNALS__ = frame.internals
  vi.resetModules()
  ;(await import('@/lib/clock')).useClock(clk)
  LyricsPanel = (await import('@/components/LyricsPanel.vue')).default
  ProfileActivity = (await import('@/components/ProfileActivity.vue')).default
  MemberList = (await import('@/components/MemberList.vue')).default
  // the first import compiles every component: slow on a loaded machine
}, 120_000)
afterAll(() => {
  delete (window as any).__QOX_INTERNALS__
})
beforeEach(async () => {
  wrapper?.unmount()
  wrapper = null
  localStorage.clear()
  frame.calls.length = 0
  vi.unstubAllEnvs()
  // never the real service from a test
  vi.stubEnv('VITE_LRCLIB_URL', 'http://127.0.0.1:9')
  pinia = createPinia()
  setActivePinia(pinia)
  stores = {
    spotify: (await import('@/stores/spotify')).useSpotifyStore(),
    steam: (await import('@/stores/steam')).useSteamStore(),
    auth: (await import('@/stores/auth')).useAuthStore(),
    servers: (await import('@/stores/servers')).useServersStore(),
  }
  stores.auth.user = { id: 'me', username: 'me' }
})

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}
const track = (over: Partial<SpotifyTrack> = {}): SpotifyTrack =>
  ({ title: 'Звезда', artists: 'Кино', album: 'Звезда', coverUrl: 'https://i.scdn.co/image/x', trackUrl: null, durationMs: 200_000, ...over })
const entry = (over: Partial<SpotifyActivity> = {}): SpotifyActivity =>
  ({ track: track(), playing: true, progressMs: 0, updatedAt: clk.now(), ...over })
const LINES = '[00:05.00] раз\n[00:10.00] два\n[00:15.00] три\n[00:20.00] четыре'
function cacheLyrics(t: SpotifyTrack, synced: string | null, plain: string | null = null) {
  const parse = (s: string) => s.split('\n').map((l) => ({ timeMs: (Number(l.slice(1, 3)) * 60 + Number(l.slice(4, 6))) * 1000, text: l.slice(10).trim() }))
  const cache = JSON.parse(localStorage.getItem('qox_lyrics') ?? '{}')
  cache[`${t.title}|${t.artists}|${t.durationMs}`] = { synced: synced ? parse(synced) : null, plain, fetchedAt: 1 }
  localStorage.setItem('qox_lyrics', JSON.stringify(cache))
}
const classes = (w: VueWrapper<any>) => w.findAll('li').map((li) => li.classes().filter((c) => c !== '').join(' '))

describe('LyricsPanel', () => {
  it('shows a spinner, then every line current before the first one, then follows the position', async () => {
    const e = entry()
    cacheLyrics(e.track, LINES)
    const scrolled: string[] = []
    ;(Element.prototype as any).scrollIntoView = function (this: HTMLElement) {
      scrolled.push(this.getAttribute('data-line') ?? '')
    }
    wrapper = mount(LyricsPanel, { props: { entry: e }, global: { plugins: [pinia] } })
    expect(wrapper.find('.state svg').exists()).toBe(true)
    await flush()
    expect(wrapper.attributes('aria-live')).toBe('polite')
    expect(classes(wrapper)).toEqual(['current', 'current', 'current', 'current'])
    clk.advance(12_000)
    await flush()
    expect(classes(wrapper)).toEqual(['near', 'current', 'near', 'far'])
    expect(scrolled.at(-1)).toBe('1')
    // a paused entry holds its place while the clock runs
    await wrapper.setProps({ entry: { ...e, playing: false, progressMs: 20_500 } })
    clk.advance(30_000)
    await flush()
    expect(classes(wrapper)).toEqual(['far', 'far', 'near', 'current'])
  })

  it.each([
    ['plain text only', null, 'первая\nвторая', '.plain', 'первая\nвторая'],
    ['nothing found', null, null, '.state', 'Текст не найден'],
  ])('%s', async (_, synced, plain, sel, text) => {
    const e = entry()
    cacheLyrics(e.track, synced, plain)
    wrapper = mount(LyricsPanel, { props: { entry: e }, global: { plugins: [pinia] } })
    await flush()
    expect(wrapper.get(sel).text()).toBe(text)
  })

  it('an unreachable service shows its text, and a new track loads again', async () => {
    const e = entry({ track: track({ title: 'Без кеша' }) })
    wrapper = mount(LyricsPanel, { props: { entry: e }, global: { plugins: [pinia] } })
    await vi.waitFor(() => expect(wrapper!.find('.state.error').exists()).toBe(true), { timeout: 4000 })
    expect(wrapper.get('.state.error').text()).toBe('LRCLIB недоступен, попробуйте позже')
    const next = entry()
    cacheLyrics(next.track, LINES)
    await wrapper.setProps({ entry: next })
    await flush()
    expect(wrapper.findAll('li')).toHaveLength(4)
  })
})

describe('profile card activity', () => {
  const card = (userId = 'peer') => (wrapper = mount(ProfileActivity, { props: { userId }, global: { plugins: [pinia] }, attachTo: document.body }))
  const opened = () => frame.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url)

  it('a game without details reads "Сейчас в игре", its title opens the store page, covers fall back to a stub', async () => {
    stores.steam.byGame = { peer: { game: { appId: 570, name: 'Dota 2', details: null }, updatedAt: 1 } }
    card()
    await flush()
    expect(wrapper!.get('.artists').text()).toBe('Сейчас в игре')
    const img = () => wrapper!.find('img.cover')
    expect(img().attributes('src')).toBe('https://cdn.cloudflare.steamstatic.com/steam/apps/570/logo.png')
    await img().trigger('error')
    expect(img().attributes('src')).toBe('https://cdn.cloudflare.steamstatic.com/steam/apps/570/library_600x900.jpg')
    await img().trigger('error')
    expect(img().exists()).toBe(false)
    expect(wrapper!.find('.cover.stub').exists()).toBe(true)
    // a new entry starts the pictures again
    stores.steam.byGame = { peer: { game: { appId: 730, name: 'CS', details: 'Счёт 7:5' }, updatedAt: 2 } }
    await flush()
    expect(img().attributes('src')).toContain('/steam/apps/730/logo.png')
    expect(wrapper!.get('.artists').text()).toBe('Счёт 7:5')
    await wrapper!.get('button.title').trigger('click')
    await vi.waitFor(() => expect(opened()).toEqual(['https://store.steampowered.com/app/730/']))
    // nobody's Spotify block on someone else's card without a track
    expect(wrapper!.findAll('.music')).toHaveLength(1)
  })

  it('a playing track: cover, bar that follows the clock, lyrics button; the album only when it differs', async () => {
    stores.spotify.byUser = { peer: entry({ progressMs: 50_000, track: track({ album: 'Группа крови' }) }) }
    cacheLyrics(track(), LINES)
    card()
    await flush()
    const b = wrapper!.get('.music.spotify')
    expect(b.get('img.cover').attributes('src')).toBe('https://i.scdn.co/image/x')
    expect(b.get('.album').text()).toBe('Группа крови')
    expect(b.get('.bar .fill').attributes('style')).toContain('width: 25%')
    clk.advance(10_000)
    await flush()
    expect(b.get('.bar .fill').attributes('style')).toContain('width: 30%')
    expect(b.find('.paused').exists()).toBe(false)
    await b.get('.lyrics-btn').trigger('click')
    await flush()
    expect(b.get('.lyrics-btn').classes()).toContain('on')
    expect(wrapper!.find('.lyrics').exists()).toBe(true)
    await b.get('button.title').trigger('click')
    await vi.waitFor(() => expect(opened()).toEqual([`https://open.spotify.com/search/${encodeURIComponent('Звезда Кино')}`]))
    await b.get('img.cover').trigger('error')
    expect(b.get('.cover.stub').text()).toBe('♪')
  })

  it('a paused track: "На паузе" and no bar; an album equal to the title is not repeated', async () => {
    stores.spotify.byUser = { peer: entry({ playing: false }) }
    card()
    await flush()
    expect(wrapper!.get('.paused').text()).toBe('На паузе')
    expect(wrapper!.find('.bar').exists()).toBe(false)
    expect(wrapper!.find('.album').exists()).toBe(false)
  })

  it.each([
    ['off', '0123456789abcdef0123456789abcdef', 'Подключить Spotify', 'Покажите в списке участников, что слушаете', false],
    ['off', '', 'Подключить Spotify', 'Интеграция Spotify не настроена в этой сборке', true],
    ['linking', '0123456789abcdef0123456789abcdef', 'Отмена', 'Открываю Spotify…', false],
    ['broken', '0123456789abcdef0123456789abcdef', 'Подключиться заново', 'Связь со Spotify истекла', false],
  ])('own card, status %s (client id %j)', async (status, id, button, hint, disabled) => {
    vi.stubEnv('VITE_SPOTIFY_CLIENT_ID', id)
    stores.spotify.status = status
    card('me')
    await flush()
    const btn = wrapper!.get('.music.spotify button')
    expect([btn.text(), wrapper!.get('.hint').text(), btn.attributes('disabled') !== undefined]).toEqual([button, hint, disabled])
    await btn.trigger('click')
    await flush()
    if (status === 'linking') expect(stores.spotify.status).toBe('off')
    else if (!disabled) await vi.waitFor(() => expect(frame.calls.some((c) => c.cmd === 'spotify_begin_auth')).toBe(true))
    else expect(frame.calls).toEqual([])
  })

  it('own card while linked without a track: an empty block', async () => {
    stores.spotify.status = 'linked'
    card('me')
    await flush()
    expect(wrapper!.get('.music.spotify').text()).toBe('')
  })
})

describe('member list activity', () => {
  const member = (id: string) => ({ userId: id, role: { id: 'r', name: 'Участник', color: null, kind: 'MEMBER', permissions: 0, position: 0 }, user: { id, username: id, displayName: null, avatarUrl: null, accentColor: null } })
  function list() {
    const s = stores.servers
    s.servers = [{ id: 's1', name: 'S', iconEmoji: null, accentColor: null, channels: [], myRole: member('me').role }]
    s.activeServerId = 's1'
    s.members = [member('gamer'), member('listener'), member('paused')]
    s.fetchMembers = vi.fn()
    stores.steam.byGame = { gamer: { game: { appId: 570, name: 'Dota 2', details: 'Pudge' }, updatedAt: 1 } }
    stores.spotify.byUser = { gamer: entry(), listener: entry({ track: track({ title: 'Кукушка' }) }), paused: entry({ playing: false }) }
    wrapper = mount(MemberList, { global: { plugins: [pinia] }, attachTo: document.body })
    return wrapper
  }
  const ORDER = ['gamer', 'listener', 'paused']
  const row = (w: VueWrapper<any>, name: string) => w.findAll('.m-row')[ORDER.indexOf(name)]

  it('the game wins over the track; a paused track shows nothing; lyrics buttons for playing tracks only', async () => {
    const w = list()
    await flush()
    expect(row(w, 'gamer').get('.track.game').text()).toBe('Dota 2 — Pudge')
    expect(row(w, 'gamer').get('.track.game').attributes('title')).toBe('Dota 2 — Pudge')
    expect(row(w, 'listener').get('.track').text()).toBe('♪ Кино — Кукушка')
    expect(row(w, 'paused').find('.track').exists()).toBe(false)
    expect(['gamer', 'listener', 'paused'].map((n) => row(w, n).find('.lyrics-btn').exists())).toEqual([true, true, false])
    // a click on the line opens the page and does not open the card
    await row(w, 'gamer').get('.track.game').trigger('click')
    await vi.waitFor(() => expect(frame.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url)).toEqual(['https://store.steampowered.com/app/570/']))
    expect(document.querySelector('.card')).toBeNull()
  })

  it('one member\'s lyrics at a time; the panel stays while the track is paused', async () => {
    const w = list()
    cacheLyrics(track(), LINES)
    cacheLyrics(track({ title: 'Кукушка' }), LINES)
    await flush()
    await row(w, 'gamer').get('.lyrics-btn').trigger('click')
    await flush()
    expect(w.findAll('.member-lyrics')).toHaveLength(1)
    await row(w, 'listener').get('.lyrics-btn').trigger('click')
    await flush()
    expect(w.findAll('.member-lyrics')).toHaveLength(1)
    expect(row(w, 'listener').get('.lyrics-btn').classes()).toContain('on')
    expect(row(w, 'gamer').get('.lyrics-btn').classes()).not.toContain('on')
    stores.spotify.byUser = { ...stores.spotify.byUser, listener: { ...stores.spotify.byUser.listener, playing: false } }
    await flush()
    expect(w.findAll('.member-lyrics')).toHaveLength(1)
    const rest = { ...stores.spotify.byUser }
    delete rest.listener
    stores.spotify.byUser = rest
    await flush()
    expect(w.findAll('.member-lyrics')).toHaveLength(0)
  })
})
