// Pure pieces of the activity features: formatting, links, covers, PKCE, LRC parsing.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createHash } from 'node:crypto'
import { gameFrom, gameLine, memberLine, positionMs, progressPercent, steamCoverUrls, steamPageUrl, trackLine, trackOpenUrl } from '@/lib/activity-format'
import { base64Url, coverOf, makePkce, nowPlayingFrom, pkceChallenge, spotifyAuthorizeUrl, type SpotifyActivity, type SpotifyTrack } from '@/lib/spotify'
import { currentLineIndex, lineClass, lyricsKey, parseSyncedLyrics } from '@/lib/lyrics'

afterEach(() => vi.unstubAllEnvs())

const track = (over: Partial<SpotifyTrack> = {}): SpotifyTrack =>
  ({ title: 'Кукушка', artists: 'Кино', album: 'Чёрный альбом', coverUrl: null, trackUrl: 'https://open.spotify.com/track/9', durationMs: 400000, ...over })
const entry = (over: Partial<SpotifyActivity> = {}): SpotifyActivity => ({ track: track(), playing: true, progressMs: 1000, updatedAt: 50_000, ...over })
const game = (details: string | null = null) => ({ game: { appId: 570, name: 'Dota 2', details }, updatedAt: 1 })

describe('member list line', () => {
  it.each([
    ['a game with details', game('Pudge · Turbo'), null, 'game', 'Dota 2 — Pudge · Turbo', false],
    ['a game without details: the name only', game(), null, 'game', 'Dota 2', false],
    ['a game beats a playing track; the lyrics button stays', game(), entry(), 'game', 'Dota 2', true],
    ['a playing track', null, entry(), 'track', '♪ Кино — Кукушка', true],
    ['a paused track shows nothing', null, entry({ playing: false }), null, '', false],
    ['nothing', null, null, null, '', false],
  ] as const)('%s', (_, g, s, kind, text, lyrics) => {
    const l = memberLine(g as any, s as any)
    expect([l.kind, l.text, l.lyrics]).toEqual([kind, text, lyrics])
  })

  it('links: the Steam page by app id, the track page or a web-player search', () => {
    expect(memberLine(game(), null).url).toBe('https://store.steampowered.com/app/570/')
    expect(trackOpenUrl(track())).toBe('https://open.spotify.com/track/9')
    expect(trackOpenUrl(track({ trackUrl: null, title: 'A&B', artists: 'C D' }))).toBe('https://open.spotify.com/search/A%26B%20C%20D')
    // someone else's report cannot make the client open another scheme
    expect(trackOpenUrl(track({ trackUrl: 'javascript:alert(1)' }))).toMatch(/^https:\/\/open\.spotify\.com\/search\//)
    expect(trackOpenUrl(track({ trackUrl: 'https://phish.example/track/9' }))).toMatch(/^https:\/\/open\.spotify\.com\/search\//)
    vi.stubEnv('VITE_STEAM_STORE_URL', 'http://127.0.0.1:9/')
    vi.stubEnv('VITE_STEAM_IMAGES_URL', 'http://127.0.0.1:9')
    expect(steamPageUrl(730)).toBe('http://127.0.0.1:9/app/730/')
    expect(steamCoverUrls(730)).toEqual(['http://127.0.0.1:9/steam/apps/730/logo.png', 'http://127.0.0.1:9/steam/apps/730/library_600x900.jpg'])
  })

  it('texts', () => {
    expect(gameLine({ appId: 1, name: 'X', details: '' })).toBe('X')
    expect(trackLine(track({ artists: 'A, B' }))).toBe('♪ A, B — Кукушка')
    // an episode or a local file without artists: no stray separator
    expect(trackLine(track({ artists: '' }))).toBe('♪ Кукушка')
    expect(trackOpenUrl(track({ trackUrl: null, title: 'Выпуск 12', artists: '' }))).toBe('https://open.spotify.com/search/%D0%92%D1%8B%D0%BF%D1%83%D1%81%D0%BA%2012')
    // a game name read with a replacement character shows as it came
    expect(gameLine({ appId: 2215430, name: 'Ghost of Tsushima\uFFFD', details: null })).toBe('Ghost of Tsushima\uFFFD')
  })

  it.each([
    [{ appId: 730, name: 'CS', details: 'Счёт 7:5' }, { appId: 730, name: 'CS', details: 'Счёт 7:5' }],
    [{ appId: 730, name: ' CS ' }, { appId: 730, name: ' CS ', details: null }],
    [{ appId: '730', name: 'CS' }, null],
    [{ appId: 0, name: 'CS' }, null],
    [{ appId: 730, name: '  ' }, null],
    [null, null],
  ])('game record %j', (input, want) => expect(gameFrom(input)).toEqual(want))
})

describe('progress and position', () => {
  it.each([
    ['just reported', entry({ progressMs: 100000 }), 50_000, 25, 100000],
    ['ten seconds later', entry({ progressMs: 100000 }), 60_000, 28, 110000],
    ['past the end is capped', entry({ progressMs: 399000 }), 60_000, 100, 409000],
    ['zero duration does not divide by zero', entry({ track: track({ durationMs: 0 }), progressMs: 0 }), 50_000, 0, 0],
  ])('%s', (_, e, now, pct, pos) => {
    expect(progressPercent(e, now)).toBe(pct)
    expect(positionMs(e, now)).toBe(pos)
  })
  it('a paused track holds its position', () => {
    expect(positionMs(entry({ playing: false, progressMs: 5000 }), 999_999)).toBe(5000)
  })
})

describe('Spotify answers', () => {
  it.each([
    ['the narrowest image of at least 64 px', [{ url: 'a', width: 640 }, { url: 'b', width: 300 }, { url: 'c', width: 64 }], 'c'],
    ['narrower than 64 px and without width: none', [{ url: 'a', width: 50 }, { url: 'b' }], null],
    ['no list', undefined, null],
    ['the first image host becomes the second', [{ url: 'http://i.scdn.co/image/ab', width: 300 }], 'https://i.scdn.co/image/ab'],
  ])('cover: %s', (_, images, want) => expect(coverOf(images)).toBe(want))

  it('track fields from a currently-playing answer', () => {
    const got = nowPlayingFrom({
      is_playing: true,
      progress_ms: 1500,
      item: {
        name: 'Звезда', duration_ms: 245000, external_urls: { spotify: 'https://open.spotify.com/track/1' },
        artists: [{ name: 'Кино' }, { name: '' }, { name: 'Цой' }],
        album: { name: 'Звезда', images: [{ url: 'https://i.scdn.co/x', width: 640 }] },
      },
    })
    expect(got).toEqual({
      track: { title: 'Звезда', artists: 'Кино, Цой', album: 'Звезда', coverUrl: 'https://i.scdn.co/x', trackUrl: 'https://open.spotify.com/track/1', durationMs: 245000 },
      playing: true,
      progressMs: 1500,
    })
  })

  it.each([
    ['no item', { is_playing: true }],
    ['an item without a name', { item: { artists: [] } }],
    ['not an object', 'x'],
  ])('no track: %s', (_, body) => expect(nowPlayingFrom(body)).toBeNull())

  it('missing fields take their defaults', () => {
    expect(nowPlayingFrom({ item: { name: 'T' } })).toEqual({
      track: { title: 'T', artists: '', album: null, coverUrl: null, trackUrl: null, durationMs: 0 }, playing: false, progressMs: 0,
    })
  })
})

describe('PKCE and the authorization address', () => {
  it('base64Url replaces + and / and drops the padding', () => {
    expect(base64Url(new Uint8Array([0xfb, 0xff]))).toBe('-_8')
    expect(base64Url(new Uint8Array([0xff, 0xfe, 0xfd, 0xfc]))).toBe('__79_A')
  })
  it('verifier from 48 bytes, state from 16, fresh each time', () => {
    const a = makePkce()
    const b = makePkce()
    expect([a.verifier.length, a.state.length]).toEqual([64, 22])
    expect(a.verifier).toMatch(/^[A-Za-z0-9_-]+$/)
    expect(a.verifier).not.toBe(b.verifier)
  })
  it('the challenge is base64Url of the SHA-256 of the verifier', async () => {
    const v = makePkce().verifier
    expect(await pkceChallenge(v)).toBe(createHash('sha256').update(v, 'utf8').digest('base64url'))
  })
  it('query parameters in order, encoded as a form', () => {
    vi.stubEnv('VITE_SPOTIFY_CLIENT_ID', '0123456789abcdef0123456789abcdef')
    const url = new URL(spotifyAuthorizeUrl(41234, { verifier: 'v', state: 's t' }, 'ch'))
    expect(url.origin + url.pathname).toBe('https://accounts.spotify.com/authorize')
    expect([...url.searchParams.keys()]).toEqual(['client_id', 'response_type', 'redirect_uri', 'scope', 'code_challenge_method', 'code_challenge', 'state'])
    expect(url.searchParams.get('redirect_uri')).toBe('http://127.0.0.1:41234/callback')
    expect(url.searchParams.get('scope')).toBe('user-read-currently-playing')
    expect(url.search).toContain('state=s+t')
  })
})

describe('synchronised lyrics', () => {
  it.each([
    ['[01:02.50] раз', [{ timeMs: 62500, text: 'раз' }]],
    ['[1:02] два', [{ timeMs: 62000, text: 'два' }]],
    // the fraction is a decimal fraction of the second, whatever its length
    ['[00:05:7]три', [{ timeMs: 5700, text: 'три' }]],
    ['[00:05.5] x', [{ timeMs: 5500, text: 'x' }]],
    ['[00:05.05] x', [{ timeMs: 5050, text: 'x' }]],
    ['[00:02.345] x', [{ timeMs: 2345, text: 'x' }]],
    ['[00:02.005] x', [{ timeMs: 2005, text: 'x' }]],
    ['[00:59.999] x', [{ timeMs: 59999, text: 'x' }]],
    ['[00:03.00]   ', []],
    ['без метки', []],
    ['[00:3.00] x', []],
    ['[100:03.00] x', []],
    ['[00:01.00][00:09.00] припев', [{ timeMs: 1000, text: '[00:09.00] припев' }]],
    ['[ar:Кино]\r\n[00:01.00] a\r\n\n[00:02.00] b', [{ timeMs: 1000, text: 'a' }, { timeMs: 2000, text: 'b' }]],
  ])('%j', (text, want) => expect(parseSyncedLyrics(text)).toEqual(want))

  const lines = [{ timeMs: 1000, text: 'a' }, { timeMs: 2000, text: 'b' }, { timeMs: 3000, text: 'c' }, { timeMs: 4000, text: 'd' }]
  it.each([
    [0, -1, ['current', 'current', 'current', 'current']],
    [1000, 0, ['current', 'near', 'far', 'far']],
    [2500, 1, ['near', 'current', 'near', 'far']],
    [99999, 3, ['far', 'far', 'near', 'current']],
  ])('at %i ms the line is %i', (pos, want, classes) => {
    const i = currentLineIndex(lines, pos)
    expect(i).toBe(want)
    expect(lines.map((_, k) => lineClass(k, i))).toEqual(classes)
  })
  it('no synced lines: no current line', () => {
    expect(currentLineIndex(null, 5000)).toBe(-1)
    expect(currentLineIndex([], 5000)).toBe(-1)
  })
  it('the cache key joins title, artists and duration', () => {
    expect(lyricsKey(track())).toBe('Кукушка|Кино|400000')
  })
})
