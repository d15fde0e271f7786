// How members' activity reads and where its links go: pure helpers for the member list, the
// profile card and the lyrics panel.
import type { SpotifyActivity, SpotifyTrack } from './spotify'
import { spotifyWebPlayerUrl, steamImagesUrl, steamStoreUrl } from './activity-settings'

export interface SteamGameInfo {
  appId: number
  name: string
  details: string | null
}

export interface SteamActivity {
  game: SteamGameInfo
  updatedAt: number
}

/** A game record from the native probe or the server, or null when it is not one. */
export function gameFrom(v: unknown): SteamGameInfo | null {
  const g = v as Record<string, unknown> | null
  if (!g || typeof g !== 'object') return null
  const appId = g.appId
  if (typeof appId !== 'number' || !Number.isInteger(appId) || appId <= 0 || appId > 0xffffffff) return null
  if (typeof g.name !== 'string' || !g.name.trim()) return null
  return { appId, name: g.name, details: typeof g.details === 'string' ? g.details : null }
}

export const GAME_JOINER = ' — '

export function gameLine(g: SteamGameInfo): string {
  return g.details ? g.name + GAME_JOINER + g.details : g.name
}

export function trackLine(t: SpotifyTrack): string {
  // episodes and local files may come without artists: no stray separator then
  return t.artists ? `♪ ${t.artists} — ${t.title}` : `♪ ${t.title}`
}

/** Only web addresses are opened or shown: reports come from other people. */
export function isWebUrl(v: string | null | undefined): v is string {
  if (!v) return false
  try {
    const u = new URL(v)
    return u.protocol === 'https:' || u.protocol === 'http:'
  } catch {
    return false
  }
}

/** The track's page when it is on the Spotify web player (reports come from other people), else a search there. */
export function trackOpenUrl(t: SpotifyTrack): string {
  const player = spotifyWebPlayerUrl()
  if (isWebUrl(t.trackUrl) && new URL(t.trackUrl).origin === new URL(player).origin) return t.trackUrl
  return `${player}/search/${encodeURIComponent(t.artists ? `${t.title} ${t.artists}` : t.title)}`
}

export const steamPageUrl = (appId: number) => `${steamStoreUrl()}/app/${appId}/`

/** The game's pictures in the order they are tried. */
export function steamCoverUrls(appId: number): string[] {
  const base = `${steamImagesUrl()}/steam/apps/${appId}`
  return [`${base}/logo.png`, `${base}/library_600x900.jpg`]
}

/** Where the track is now, in milliseconds. */
export function positionMs(e: Pick<SpotifyActivity, 'playing' | 'progressMs' | 'updatedAt'>, now: number): number {
  return e.playing ? e.progressMs + (now - e.updatedAt) : e.progressMs
}

/** The progress bar's width in whole percent, at most 100. */
export function progressPercent(e: SpotifyActivity, now: number): number {
  const p = Math.round(((e.progressMs + now - e.updatedAt) / Math.max(1, e.track.durationMs)) * 100)
  return Math.min(100, p)
}

export interface MemberLine {
  /** The line after the name: a game, a playing track, or nothing. */
  kind: 'game' | 'track' | null
  text: string
  url: string | null
  /** Whether the lyrics button belongs on the row. */
  lyrics: boolean
}

export function memberLine(game: SteamActivity | null, spotify: SpotifyActivity | null): MemberLine {
  const playing = !!spotify && spotify.playing
  if (game) return { kind: 'game', text: gameLine(game.game), url: steamPageUrl(game.game.appId), lyrics: playing }
  if (spotify && playing) return { kind: 'track', text: trackLine(spotify.track), url: trackOpenUrl(spotify.track), lyrics: true }
  return { kind: null, text: '', url: null, lyrics: false }
}
