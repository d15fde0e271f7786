// Build settings of the activity features: the Spotify application and the outside services'
// addresses (the real services by default; tests and local runs point them at stand-ins).
// Read at each use so a test can change them.

const env = () => import.meta.env as Record<string, string | undefined>

/** An http(s) address without trailing slashes, or the fallback. */
function base(value: string | undefined, fallback: string): string {
  const v = (value ?? '').trim().replace(/\/+$/, '')
  return /^https?:\/\/[^\s]+$/i.test(v) ? v : fallback
}

/** The Spotify application's public client identifier; empty when the build has none. */
export function spotifyClientId(): string {
  const v = (env().VITE_SPOTIFY_CLIENT_ID ?? '').trim()
  return /^[0-9a-f]{32}$/.test(v) ? v : ''
}

export const spotifyAccountsUrl = () => base(env().VITE_SPOTIFY_ACCOUNTS_URL, 'https://accounts.spotify.com')
export const spotifyApiUrl = () => base(env().VITE_SPOTIFY_API_URL, 'https://api.spotify.com')
/** Covers from the first host are loaded from the second (the Web API may hand out plain http). */
export const spotifyImageHost = () => base(env().VITE_SPOTIFY_IMAGE_HOST, 'http://i.scdn.co')
export const spotifyImageHostSecure = () => base(env().VITE_SPOTIFY_IMAGE_HOST_SECURE, 'https://i.scdn.co')
export const spotifyWebPlayerUrl = () => base(env().VITE_SPOTIFY_WEB_PLAYER_URL, 'https://open.spotify.com')
export const lrclibUrl = () => base(env().VITE_LRCLIB_URL, 'https://lrclib.net')
export const steamStoreUrl = () => base(env().VITE_STEAM_STORE_URL, 'https://store.steampowered.com')
export const steamImagesUrl = () => base(env().VITE_STEAM_IMAGES_URL, 'https://cdn.cloudflare.steamstatic.com')
