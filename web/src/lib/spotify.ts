// Spotify: the stored link, the PKCE sign-in pieces, the token endpoint and the currently-playing
// request. Tokens never go into a log line or an error text.
import { readJson, removeKey } from './storage'
import { clock } from './clock'
import { spotifyAccountsUrl, spotifyApiUrl, spotifyClientId, spotifyImageHost, spotifyImageHostSecure } from './activity-settings'

export interface SpotifyTokens {
  accessToken: string
  refreshToken: string
  expiresAt: number
}

export interface SpotifyTrack {
  title: string
  artists: string
  album: string | null
  coverUrl: string | null
  trackUrl: string | null
  durationMs: number
}

export interface NowPlaying {
  track: SpotifyTrack
  playing: boolean
  progressMs: number
}

export interface SpotifyActivity extends NowPlaying {
  updatedAt: number
}

export const SPOTIFY_TOKENS_KEY = 'qox_spotify'
export const SPOTIFY_SCOPE = 'user-read-currently-playing'
export const MIN_COVER_WIDTH = 64

export class SpotifyTokenError extends Error {
  constructor(public status: number, message: string) {
    super(message)
    this.name = 'SpotifyTokenError'
  }
}

export class SpotifyApiError extends Error {
  constructor(public status: number, message: string, public retryAfterMs: number | null = null) {
    super(message)
    this.name = 'SpotifyApiError'
  }
}

/** Retry-After in seconds (the form the Web API sends) as milliseconds; null when absent or unusable. */
export function retryAfterMs(value: string | null): number | null {
  if (value === null || !/^\s*\d+\s*$/.test(value)) return null
  return Number(value) * 1000
}

// ---- stored link ----

const isTokens = (v: unknown): v is SpotifyTokens => {
  const t = v as Partial<SpotifyTokens> | null
  return !!t && typeof t === 'object' && typeof t.accessToken === 'string' && t.accessToken !== '' &&
    typeof t.refreshToken === 'string' && t.refreshToken !== ''
}

export function loadSpotifyTokens(): SpotifyTokens | null {
  const t = readJson<SpotifyTokens | null>(SPOTIFY_TOKENS_KEY, (v): v is SpotifyTokens | null => isTokens(v), null)
  if (!t) return null
  return { accessToken: t.accessToken, refreshToken: t.refreshToken, expiresAt: Number.isFinite(t.expiresAt) ? Number(t.expiresAt) : 0 }
}

export function saveSpotifyTokens(t: SpotifyTokens): void {
  try {
    localStorage.setItem(SPOTIFY_TOKENS_KEY, JSON.stringify({ accessToken: t.accessToken, refreshToken: t.refreshToken, expiresAt: t.expiresAt }))
  } catch (e) {
    console.warn('[spotify] токены не сохранены:', e)
  }
}

export function clearSpotifyTokens(): void {
  removeKey(SPOTIFY_TOKENS_KEY)
}

// ---- PKCE ----

export function base64Url(bytes: Uint8Array): string {
  let bin = ''
  for (const b of bytes) bin += String.fromCharCode(b)
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

export interface Pkce {
  verifier: string
  state: string
}

export function makePkce(): Pkce {
  const random = (n: number) => crypto.getRandomValues(new Uint8Array(n))
  return { verifier: base64Url(random(48)), state: base64Url(random(16)) }
}

export async function pkceChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier))
  return base64Url(new Uint8Array(digest))
}

export const spotifyRedirectUri = (port: number) => `http://127.0.0.1:${port}/callback`

export function spotifyAuthorizeUrl(port: number, pkce: Pkce, challenge: string): string {
  const q = new URLSearchParams()
  q.set('client_id', spotifyClientId())
  q.set('response_type', 'code')
  q.set('redirect_uri', spotifyRedirectUri(port))
  q.set('scope', SPOTIFY_SCOPE)
  q.set('code_challenge_method', 'S256')
  q.set('code_challenge', challenge)
  q.set('state', pkce.state)
  return `${spotifyAccountsUrl()}/authorize?${q.toString()}`
}

// ---- token endpoint ----

/** The error text of a failed answer: error_description, else error, else the status text. */
async function failureText(res: Response): Promise<string> {
  // an error body of unknown shape, read field by field
  let body: any = null
  try {
    body = await res.json()
  } catch {
    // not JSON: the status text says it
  }
  const err = body && typeof body === 'object' ? body : null
  if (err && typeof err.error_description === 'string' && err.error_description) return err.error_description
  if (err && typeof err.error === 'string' && err.error) return err.error
  // the Web API nests its error as {error: {status, message}}
  if (err && err.error && typeof err.error.message === 'string' && err.error.message) return err.error.message
  return res.statusText || `HTTP ${res.status}`
}

interface TokenAnswer {
  accessToken: string
  refreshToken: string | null
  expiresAt: number
}

export async function spotifyTokenRequest(form: Record<string, string>): Promise<TokenAnswer> {
  const res = await fetch(`${spotifyAccountsUrl()}/api/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(form).toString(),
  })
  if (!res.ok) throw new SpotifyTokenError(res.status, await failureText(res))
  const body = (await res.json()) as Record<string, unknown>
  if (typeof body?.access_token !== 'string' || !body.access_token) throw new Error('Spotify не выдал access_token')
  const expiresIn = Number(body.expires_in)
  return {
    accessToken: body.access_token,
    refreshToken: typeof body.refresh_token === 'string' && body.refresh_token ? body.refresh_token : null,
    expiresAt: clock.now() + (Number.isFinite(expiresIn) ? expiresIn : 0) * 1000,
  }
}

export async function exchangeSpotifyCode(code: string, port: number, verifier: string): Promise<SpotifyTokens> {
  const t = await spotifyTokenRequest({
    grant_type: 'authorization_code',
    code,
    redirect_uri: spotifyRedirectUri(port),
    client_id: spotifyClientId(),
    code_verifier: verifier,
  })
  if (!t.refreshToken) throw new Error('Spotify не выдал refresh_token при обмене кода')
  return { accessToken: t.accessToken, refreshToken: t.refreshToken, expiresAt: t.expiresAt }
}

/** New tokens; an answer without a new refresh token keeps the old one. */
export async function refreshSpotifyTokens(refreshToken: string): Promise<SpotifyTokens> {
  const t = await spotifyTokenRequest({ grant_type: 'refresh_token', refresh_token: refreshToken, client_id: spotifyClientId() })
  return { accessToken: t.accessToken, refreshToken: t.refreshToken ?? refreshToken, expiresAt: t.expiresAt }
}

// ---- currently playing ----

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null)
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

export function coverOf(images: unknown): string | null {
  if (!Array.isArray(images)) return null
  let best: { url: string; width: number } | null = null
  for (const im of images) {
    const url = str(im?.url)
    const width = num(im?.width)
    if (!url || width < MIN_COVER_WIDTH) continue
    if (!best || width < best.width) best = { url, width }
  }
  if (!best) return null
  const from = spotifyImageHost()
  return best.url.startsWith(from) ? spotifyImageHostSecure() + best.url.slice(from.length) : best.url
}

/** The poll's result from a currently-playing answer body; null when it carries no track. */
export function nowPlayingFrom(body: unknown): NowPlaying | null {
  const b = body as Record<string, any> | null
  const item = b && typeof b === 'object' ? b.item : null
  const title = str(item?.name)
  if (!item || typeof item !== 'object' || !title) return null
  const artists = (Array.isArray(item.artists) ? item.artists : [])
    .map((a: any) => str(a?.name) ?? '') // entries of unknown shape, read through str()
    .filter((n: string) => n !== '')
    .join(', ')
  const album = item.album && typeof item.album === 'object' ? item.album : null
  return {
    track: {
      title,
      artists,
      album: str(album?.name),
      coverUrl: coverOf(album?.images),
      trackUrl: str(item.external_urls?.spotify),
      durationMs: num(item.duration_ms),
    },
    playing: b!.is_playing === true,
    progressMs: num(b!.progress_ms),
  }
}

export async function fetchNowPlaying(accessToken: string): Promise<NowPlaying | null> {
  const res = await fetch(`${spotifyApiUrl()}/v1/me/player/currently-playing`, { headers: { Authorization: `Bearer ${accessToken}` } })
  if (res.status === 204) return null
  if (!res.ok) throw new SpotifyApiError(res.status, await failureText(res), retryAfterMs(res.headers.get('Retry-After')))
  // nothing playing also comes as a 200 with an empty body
  const text = await res.text()
  if (!text.trim()) return null
  return nowPlayingFrom(JSON.parse(text))
}
