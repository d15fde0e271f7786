// Lyrics from LRCLIB, cached in local storage, and the synchronised line at a moment of the track.
import { readString } from './storage'
import { clock } from './clock'
import { lrclibUrl } from './activity-settings'
import type { SpotifyTrack } from './spotify'

export interface LyricLine {
  timeMs: number
  text: string
}

export interface LyricsResult {
  synced: LyricLine[] | null
  plain: string | null
}

interface CacheEntry extends LyricsResult {
  fetchedAt: number
}

export const LYRICS_CACHE_KEY = 'qox_lyrics'
export const LYRICS_CACHE_MAX = 30

type TrackKeyed = Pick<SpotifyTrack, 'title' | 'artists' | 'durationMs'>

export const lyricsKey = (t: TrackKeyed) => [t.title, t.artists, t.durationMs].join('|')

const TAG = /^\[(\d{1,2}):(\d{2})(?:[.:](\d{1,3}))?\](.*)$/

/** LRC text to timed lines: lines without a leading time tag or without text are skipped. */
export function parseSyncedLyrics(text: string): LyricLine[] {
  const out: LyricLine[] = []
  for (const line of text.split(/\r?\n/)) {
    const m = TAG.exec(line)
    if (!m) continue
    const words = m[4].trim()
    if (!words) continue
    // a decimal fraction of the second, whatever its number of digits (".5" = 500 ms, ".345" = 345 ms)
    const fraction = m[3] ? Math.round(Number(`0.${m[3]}`) * 1000) : 0
    out.push({ timeMs: (Number(m[1]) * 60 + Number(m[2])) * 1000 + fraction, text: words })
  }
  return out
}

/** Index of the line sung at the position, or -1 before the first line and without lines. */
export function currentLineIndex(lines: LyricLine[] | null, positionMs: number): number {
  let current = -1
  for (let i = 0; i < (lines?.length ?? 0); i++) {
    if (lines![i].timeMs > positionMs) break
    current = i
  }
  return current
}

export function lineClass(index: number, current: number): 'current' | 'near' | 'far' {
  if (current < 0 || index === current) return 'current'
  return Math.abs(index - current) === 1 ? 'near' : 'far'
}

// ---- cache ----

// stored or fetched JSON of unknown shape, checked here
function isLine(v: any): v is LyricLine {
  return !!v && typeof v.timeMs === 'number' && Number.isFinite(v.timeMs) && typeof v.text === 'string'
}

function readCache(): Record<string, CacheEntry> {
  const raw = readString(LYRICS_CACHE_KEY)
  if (!raw) return {}
  try {
    const parsed = JSON.parse(raw)
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {}
    const out: Record<string, CacheEntry> = {}
    for (const [k, v] of Object.entries(parsed as Record<string, any>)) {
      if (!v || typeof v !== 'object' || typeof v.fetchedAt !== 'number') continue
      const synced = Array.isArray(v.synced) && v.synced.every(isLine) ? (v.synced as LyricLine[]) : null
      const plain = typeof v.plain === 'string' ? v.plain : null
      out[k] = { synced, plain, fetchedAt: v.fetchedAt }
    }
    return out
  } catch {
    return {}
  }
}

function writeCache(cache: Record<string, CacheEntry>): void {
  try {
    localStorage.setItem(LYRICS_CACHE_KEY, JSON.stringify(cache))
  } catch (e) {
    console.warn('[lyrics] кеш не сохранён:', e)
  }
}

// ---- LRCLIB ----

interface LrclibRecord {
  syncedLyrics?: unknown
  plainLyrics?: unknown
}

export class LyricsServiceError extends Error {
  constructor(public status: number) {
    super(`LRCLIB: HTTP ${status}`)
    this.name = 'LyricsServiceError'
  }
}

/** The answer body; null only for a real "not found". A rate limit or a server error throws. */
async function lrclib(path: string, params: Record<string, string>): Promise<unknown | null> {
  const res = await fetch(`${lrclibUrl()}${path}?${new URLSearchParams(params).toString()}`)
  if (res.status === 404) return null
  if (!res.ok) throw new LyricsServiceError(res.status)
  return res.json()
}

/** The best LRCLIB record for the track, or null when it has none. Network, service and JSON failures throw. */
export async function fetchLyrics(track: TrackKeyed): Promise<LrclibRecord | null> {
  const exact = await lrclib('/api/get', {
    track_name: track.title,
    artist_name: track.artists,
    duration: String(Math.round(track.durationMs / 1000)),
  })
  if (exact && typeof exact === 'object' && !Array.isArray(exact)) return exact as LrclibRecord
  const list = await lrclib('/api/search', { track_name: track.title, artist_name: track.artists })
  if (!Array.isArray(list)) return null
  // search results of unknown shape, checked field by field
  const has = (r: any, k: 'syncedLyrics' | 'plainLyrics') => !!r && typeof r[k] === 'string' && r[k] !== ''
  return list.find((r) => has(r, 'syncedLyrics')) ?? list.find((r) => has(r, 'plainLyrics')) ?? null
}

function resultOf(r: LrclibRecord | null): LyricsResult {
  const synced = typeof r?.syncedLyrics === 'string' && r.syncedLyrics !== '' ? parseSyncedLyrics(r.syncedLyrics) : null
  const plain = typeof r?.plainLyrics === 'string' && r.plainLyrics !== '' ? r.plainLyrics : null
  return { synced, plain }
}

/** The track's lyrics from the cache or LRCLIB; null when there are none. May throw (nothing cached then). */
export async function lookupLyrics(track: TrackKeyed): Promise<LyricsResult | null> {
  const key = lyricsKey(track)
  const cached = readCache()[key]
  if (cached) return { synced: cached.synced, plain: cached.plain }
  const result = resultOf(await fetchLyrics(track))
  // read again: another panel may have stored meanwhile
  const cache = readCache()
  cache[key] = { ...result, fetchedAt: clock.now() }
  const keys = Object.keys(cache)
  if (keys.length > LYRICS_CACHE_MAX) {
    keys.sort((a, b) => cache[a].fetchedAt - cache[b].fetchedAt)
    for (const k of keys.slice(0, keys.length - LYRICS_CACHE_MAX)) delete cache[k]
  }
  writeCache(cache)
  return result.synced || result.plain ? result : null
}
