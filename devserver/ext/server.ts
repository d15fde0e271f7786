// Stand-ins for the outside services the activity features talk to: the Spotify accounts service
// (authorize + token endpoint with PKCE), the Spotify Web API's currently-playing endpoint, LRCLIB's
// lyrics API and Steam's image service and store pages. In memory; tests drive them directly.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { createHash, randomBytes } from 'node:crypto'

export interface ExtOptions {
  port?: number
  host?: string
  /** The only client identifier the accounts service accepts. */
  clientId?: string
}

export interface PlayingItem {
  name: string
  artists: string[]
  album?: string | null
  images?: { url: string; width?: number; height?: number }[]
  url?: string | null
  durationMs?: number
}

export interface LrclibRecord {
  trackName: string
  artistName: string
  albumName?: string
  duration: number
  plainLyrics: string | null
  syncedLyrics: string | null
}

interface Failure {
  status: number
  body?: unknown
  headers?: Record<string, string>
}

interface Grant {
  account: string
  clientId: string
  redirectUri: string
  challenge: string
}

export const DEFAULT_CLIENT_ID = '0123456789abcdef0123456789abcdef'
const PNG_1X1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
)

const b64url = (b: Buffer) => b.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
const LOOPBACK_CALLBACK = /^http:\/\/127\.0\.0\.1:\d{1,5}\/callback$/

export class SpotifyStandIn {
  /** The account the next sign-in approves; set it to null to make the user refuse. */
  account: string | null = 'listener'
  tokenLifetimeS = 3600
  /** Leave refresh_token out of code exchanges / refreshes. */
  omitRefreshOnExchange = false
  omitRefreshOnRefresh = false
  /** Accounts the application is not admitted for (403 on the Web API). */
  readonly notAdmitted = new Set<string>()
  readonly requests: { method: string; path: string; form?: Record<string, string>; auth?: string | null }[] = []
  private playing = new Map<string, { item: PlayingItem; isPlaying: boolean; progressMs: number } | null>()
  private codes = new Map<string, Grant>()
  private access = new Map<string, { account: string; expiresAt: number }>()
  private refresh = new Map<string, string>()
  private failures = new Map<string, Failure[]>()

  constructor(readonly clientId: string) {}

  setPlaying(account: string, item: PlayingItem | null, isPlaying = true, progressMs = 0): void {
    this.playing.set(account, item ? { item, isPlaying, progressMs } : null)
  }

  /** Answers the next requests to a path ('/api/token' or '/v1/me/player/currently-playing') with these statuses. */
  failNext(path: string, ...failures: (number | Failure)[]): void {
    const list = this.failures.get(path) ?? []
    for (const f of failures) list.push(typeof f === 'number' ? { status: f } : f)
    this.failures.set(path, list)
  }

  /** Makes every access token of the account invalid (a 401 until refreshed). */
  expireAccess(account: string): void {
    for (const [t, a] of this.access) if (a.account === account) this.access.delete(t)
  }

  /** Issues tokens without the browser round trip (tests that start linked). */
  issue(account: string, lifetimeS = this.tokenLifetimeS): { accessToken: string; refreshToken: string; expiresAt: number } {
    const t = this.mint(account, lifetimeS)
    const refreshToken = b64url(randomBytes(24))
    this.refresh.set(refreshToken, account)
    return { accessToken: t, refreshToken, expiresAt: Date.now() + lifetimeS * 1000 }
  }

  countOf(path: string): number {
    return this.requests.filter((r) => r.path === path).length
  }

  private mint(account: string, lifetimeS: number): string {
    const t = b64url(randomBytes(24))
    this.access.set(t, { account, expiresAt: Date.now() + lifetimeS * 1000 })
    return t
  }

  private takeFailure(path: string): Failure | null {
    const list = this.failures.get(path)
    return list && list.length ? list.shift()! : null
  }

  authorize(url: URL, res: ServerResponse): void {
    const q = url.searchParams
    const redirect = q.get('redirect_uri') ?? ''
    if (q.get('client_id') !== this.clientId || !LOOPBACK_CALLBACK.test(redirect)) {
      return send(res, 400, { error: 'invalid_client', error_description: 'INVALID_CLIENT: Invalid redirect URI' })
    }
    if (q.get('response_type') !== 'code' || q.get('code_challenge_method') !== 'S256' || !q.get('code_challenge')) {
      return send(res, 400, { error: 'invalid_request', error_description: 'code with S256 challenge required' })
    }
    const back = new URL(redirect)
    if (this.account === null) back.searchParams.set('error', 'access_denied')
    else {
      const code = b64url(randomBytes(18))
      this.codes.set(code, { account: this.account, clientId: this.clientId, redirectUri: redirect, challenge: q.get('code_challenge')! })
      back.searchParams.set('code', code)
    }
    const state = q.get('state')
    if (state !== null) back.searchParams.set('state', state)
    res.writeHead(302, { Location: back.toString() })
    res.end()
  }

  token(form: Record<string, string>, res: ServerResponse): void {
    const fail = this.takeFailure('/api/token')
    if (fail) return send(res, fail.status, fail.body)
    if (form.client_id !== this.clientId) return send(res, 400, { error: 'invalid_client', error_description: 'Invalid client' })
    if (form.grant_type === 'authorization_code') {
      const g = this.codes.get(form.code ?? '')
      if (!g) return send(res, 400, { error: 'invalid_grant', error_description: 'Invalid authorization code' })
      this.codes.delete(form.code)
      if (g.redirectUri !== form.redirect_uri) return send(res, 400, { error: 'invalid_grant', error_description: 'Invalid redirect URI' })
      const digest = b64url(createHash('sha256').update(form.code_verifier ?? '', 'utf8').digest())
      if (digest !== g.challenge) return send(res, 400, { error: 'invalid_grant', error_description: 'code_verifier was incorrect' })
      return send(res, 200, this.tokenAnswer(g.account, !this.omitRefreshOnExchange))
    }
    if (form.grant_type === 'refresh_token') {
      const account = this.refresh.get(form.refresh_token ?? '')
      if (!account) return send(res, 400, { error: 'invalid_grant', error_description: 'Refresh token revoked' })
      return send(res, 200, this.tokenAnswer(account, !this.omitRefreshOnRefresh))
    }
    send(res, 400, { error: 'unsupported_grant_type', error_description: 'grant_type must be authorization_code or refresh_token' })
  }

  private tokenAnswer(account: string, withRefresh: boolean) {
    const answer: Record<string, unknown> = {
      access_token: this.mint(account, this.tokenLifetimeS),
      token_type: 'Bearer',
      scope: 'user-read-currently-playing',
      expires_in: this.tokenLifetimeS,
    }
    if (withRefresh) {
      const r = b64url(randomBytes(24))
      this.refresh.set(r, account)
      answer.refresh_token = r
    }
    return answer
  }

  currentlyPlaying(auth: string | null, res: ServerResponse): void {
    const fail = this.takeFailure('/v1/me/player/currently-playing')
    if (fail) return send(res, fail.status, fail.body ?? { error: { status: fail.status, message: 'Scripted failure' } }, fail.headers)
    const token = auth?.startsWith('Bearer ') ? auth.slice(7) : ''
    const a = this.access.get(token)
    if (!a || a.expiresAt <= Date.now()) return send(res, 401, { error: { status: 401, message: 'The access token expired' } })
    if (this.notAdmitted.has(a.account)) return send(res, 403, { error: { status: 403, message: 'User not registered in the Developer Dashboard' } })
    const p = this.playing.get(a.account)
    if (!p) return send(res, 204)
    const it = p.item
    send(res, 200, {
      timestamp: Date.now(),
      progress_ms: p.progressMs,
      is_playing: p.isPlaying,
      currently_playing_type: 'track',
      item: {
        name: it.name,
        type: 'track',
        duration_ms: it.durationMs ?? 0,
        artists: it.artists.map((name) => ({ name, type: 'artist' })),
        album: { name: it.album ?? null, images: it.images ?? [] },
        external_urls: it.url ? { spotify: it.url } : {},
      },
    })
  }
}

export class LrclibStandIn {
  /** 'ok' answers; 'broken' answers 200 with a body that is not JSON; 'drop' closes the connection;
   *  'limited' answers 429 (rate limit) and 'failing' 502, as the real service does under load. */
  mode: 'ok' | 'broken' | 'drop' | 'limited' | 'failing' = 'ok'
  readonly records: LrclibRecord[] = []
  readonly requests: { path: string; query: Record<string, string> }[] = []

  add(r: LrclibRecord): void {
    this.records.push(r)
  }

  handle(url: URL, res: ServerResponse): void {
    this.requests.push({ path: url.pathname, query: Object.fromEntries(url.searchParams) })
    if (this.mode === 'drop') {
      res.socket?.destroy()
      return
    }
    if (this.mode === 'limited') return send(res, 429, { code: 429, name: 'TooManyRequests', message: 'Too many requests' }, { 'Retry-After': '5' })
    if (this.mode === 'failing') return send(res, 502, '<html>Bad Gateway</html>')
    if (this.mode === 'broken') {
      res.writeHead(200, { 'Content-Type': 'text/html' })
      res.end('<html>maintenance</html>')
      return
    }
    const q = url.searchParams
    const title = (q.get('track_name') ?? '').toLowerCase()
    const artist = (q.get('artist_name') ?? '').toLowerCase()
    const view = (r: LrclibRecord, i: number) => ({ id: i + 1, instrumental: false, albumName: r.albumName ?? '', ...r })
    if (url.pathname === '/api/get') {
      const duration = Number(q.get('duration'))
      const i = this.records.findIndex((r) => r.trackName.toLowerCase() === title && r.artistName.toLowerCase() === artist && Math.abs(r.duration - duration) <= 2)
      if (i < 0) return send(res, 404, { code: 404, name: 'TrackNotFound', message: 'Failed to find specified track' })
      return send(res, 200, view(this.records[i], i))
    }
    const found = this.records.flatMap((r, i) =>
      r.trackName.toLowerCase().includes(title) && r.artistName.toLowerCase().includes(artist) ? [view(r, i)] : [])
    send(res, 200, found)
  }
}

export class SteamStandIn {
  /** Application ids with the images they have ('logo', 'library'). */
  readonly images = new Map<number, Set<'logo' | 'library'>>()
  readonly requests: string[] = []

  handle(url: URL, res: ServerResponse): void {
    this.requests.push(url.pathname)
    const m = /^\/steam\/apps\/(\d+)\/(logo\.png|library_600x900\.jpg)$/.exec(url.pathname)
    if (m) {
      const kind = m[2] === 'logo.png' ? 'logo' : 'library'
      if (!this.images.get(Number(m[1]))?.has(kind)) return send(res, 404, 'not found')
      // the same tiny picture for both: the client only cares that it loads
      res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PNG_1X1.length })
      res.end(PNG_1X1)
      return
    }
    const app = /^\/app\/(\d+)\/$/.exec(url.pathname)
    if (app) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
      res.end(`<!doctype html><title>App ${app[1]}</title>`)
      return
    }
    send(res, 404, 'not found')
  }
}

export interface ExtServer {
  origin: string
  port: number
  spotify: SpotifyStandIn
  lrclib: LrclibStandIn
  steam: SteamStandIn
  close(): Promise<void>
}

function send(res: ServerResponse, status: number, body?: unknown, headers: Record<string, string> = {}): void {
  if (body === undefined || status === 204) {
    res.writeHead(status, headers)
    res.end()
    return
  }
  const text = typeof body === 'string' ? body : JSON.stringify(body)
  res.writeHead(status, { 'Content-Type': typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json; charset=utf-8', ...headers })
  res.end(text)
}

function readForm(req: IncomingMessage): Promise<Record<string, string>> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = []
    let size = 0
    req.on('data', (c: Buffer) => {
      size += c.length
      if (size > 16 * 1024) {
        reject(new Error('too large'))
        req.destroy()
      } else chunks.push(c)
    })
    req.on('end', () => resolve(Object.fromEntries(new URLSearchParams(Buffer.concat(chunks).toString('utf8')))))
    req.on('error', reject)
  })
}

export async function startExtServer(opts: ExtOptions = {}): Promise<ExtServer> {
  const spotify = new SpotifyStandIn(opts.clientId ?? DEFAULT_CLIENT_ID)
  const lrclib = new LrclibStandIn()
  const steam = new SteamStandIn()

  const http: Server = createServer(async (req, res) => {
    // the web client calls these from its own origin, as it does the real services
    res.setHeader('Access-Control-Allow-Origin', '*')
    res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type')
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS')
    if (req.method === 'OPTIONS') {
      res.writeHead(204)
      res.end()
      return
    }
    const url = new URL(req.url ?? '/', 'http://localhost')
    const path = url.pathname
    try {
      if (req.method === 'GET' && path === '/authorize') {
        spotify.requests.push({ method: 'GET', path })
        return spotify.authorize(url, res)
      }
      if (req.method === 'POST' && path === '/api/token') {
        const form = await readForm(req)
        spotify.requests.push({ method: 'POST', path, form })
        if (!/^application\/x-www-form-urlencoded/.test(req.headers['content-type'] ?? '')) {
          return send(res, 400, { error: 'invalid_request', error_description: 'form body required' })
        }
        return spotify.token(form, res)
      }
      if (req.method === 'GET' && path === '/v1/me/player/currently-playing') {
        const auth = req.headers.authorization ?? null
        spotify.requests.push({ method: 'GET', path, auth })
        return spotify.currentlyPlaying(auth, res)
      }
      if (req.method === 'GET' && (path === '/api/get' || path === '/api/search')) return lrclib.handle(url, res)
      if (req.method === 'GET' && /^\/image\/[\w-]+$/.test(path)) {
        res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PNG_1X1.length })
        res.end(PNG_1X1)
        return
      }
      if (req.method === 'GET') return steam.handle(url, res)
      send(res, 405, 'method not allowed')
    } catch {
      if (!res.headersSent) send(res, 400, { error: 'invalid_request' })
    }
  })
  await new Promise<void>((resolve, reject) => {
    http.once('error', reject)
    http.listen(opts.port ?? 0, opts.host ?? '127.0.0.1', () => resolve())
  })
  const addr = http.address() as AddressInfo
  return {
    origin: `http://127.0.0.1:${addr.port}`,
    port: addr.port,
    spotify,
    lrclib,
    steam,
    close: () =>
      new Promise<void>((resolve) => {
        http.closeAllConnections?.()
        http.close(() => resolve())
      }),
  }
}
