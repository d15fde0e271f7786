// The start page's security policy, filled from the build settings so a local build
// allows the local servers and a release build only its own hosts.

export interface CspSettings {
  apiOrigin: string
  mediaOrigins?: string[]
  extraConnect?: string[]
  extraImg?: string[]
}

function wsOf(origin: string): string {
  return origin.replace(/^http:/, 'ws:').replace(/^https:/, 'wss:')
}

function isLoopback(origin: string): boolean {
  try {
    const h = new URL(origin).hostname
    return h === '127.0.0.1' || h === 'localhost' || h === '[::1]'
  } catch {
    return false
  }
}

/** Origin of a URL, or null for anything that is not a plain http(s) origin. */
export function cleanOrigin(value: string | undefined): string | null {
  if (!value) return null
  try {
    const u = new URL(value)
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return null
    return u.origin
  } catch {
    return null
  }
}

const SPOTIFY_IMAGES = ['https://i.scdn.co', 'https://mosaic.scdn.co']
const STEAM_IMAGES = ['https://cdn.cloudflare.steamstatic.com', 'https://shared.cloudflare.steamstatic.com']
const SPOTIFY_API = ['https://accounts.spotify.com', 'https://api.spotify.com']
const LRCLIB = ['https://lrclib.net']
// the desktop frame's command bridge: its own scheme and its local pseudo-host
const BRIDGE = ['qox:', 'qox://localhost']

export function buildCsp(s: CspSettings): string {
  const api = s.apiOrigin
  const apiPair = [api, wsOf(api)]
  const media = s.mediaOrigins && s.mediaOrigins.length > 0
    ? s.mediaOrigins.flatMap((o) => [wsOf(o), o])
    : isLoopback(api)
      ? ['ws://127.0.0.1:*', 'http://127.0.0.1:*']
      : []
  const uniq = (xs: string[]) => [...new Set(xs)].join(' ')
  const directives: [string, string][] = [
    ['default-src', "'self'"],
    ['script-src', "'self' 'wasm-unsafe-eval'"],
    ['style-src', "'self' 'unsafe-inline'"],
    ['font-src', "'self'"],
    ['img-src', uniq(["'self'", 'data:', 'blob:', api, ...SPOTIFY_IMAGES, ...STEAM_IMAGES, ...(s.extraImg ?? [])])],
    ['connect-src', uniq(["'self'", ...apiPair, ...media, ...BRIDGE, ...SPOTIFY_API, ...LRCLIB, ...(s.extraConnect ?? [])])],
    ['media-src', uniq(["'self'", 'blob:', api])],
    ['frame-src', "'none'"],
    ['frame-ancestors', "'none'"],
    ['object-src', "'none'"],
    ['manifest-src', "'self'"],
    ['worker-src', "'self'"],
    ['form-action', "'none'"],
    ['base-uri', "'self'"],
  ]
  return directives.map(([k, v]) => `${k} ${v}`).join('; ')
}

function list(value: string | undefined): string[] {
  return (value ?? '').split(/[\s,]+/).map((v) => cleanOrigin(v)).filter((v): v is string => !!v)
}

/** Vite plugin: replaces %QOX_CSP% in index.html. */
export function cspPlugin(env: Record<string, string | undefined>) {
  const apiOrigin = cleanOrigin(env.VITE_API_ORIGIN) ?? 'http://127.0.0.1:8787'
  // the activity features' services when the build points them elsewhere (stand-ins in tests)
  const activityConnect = list([env.VITE_SPOTIFY_ACCOUNTS_URL, env.VITE_SPOTIFY_API_URL, env.VITE_LRCLIB_URL].join(' '))
  const activityImg = list([env.VITE_SPOTIFY_IMAGE_HOST, env.VITE_SPOTIFY_IMAGE_HOST_SECURE, env.VITE_STEAM_IMAGES_URL].join(' '))
  const csp = buildCsp({
    apiOrigin,
    mediaOrigins: list(env.VITE_MEDIA_ORIGINS),
    extraConnect: [...activityConnect, ...list(env.VITE_CSP_EXTRA_CONNECT)],
    extraImg: [...activityImg, ...list(env.VITE_CSP_EXTRA_IMG)],
  })
  return {
    name: 'qox-csp',
    transformIndexHtml(html: string) {
      return html.replace('%QOX_CSP%', csp)
    },
  }
}
