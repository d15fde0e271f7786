import { defineStore } from 'pinia'
import { ref } from 'vue'
import { ackQuiet, socket } from '../lib/realtime'
import { latestTimes } from '../lib/snapshot-gate'
import { beginSpotifyAuth, isDesktop, onSpotifyAuth, openExternal } from '../lib/desktop'
import { clock } from '../lib/clock'
import { spotifyClientId } from '../lib/activity-settings'
import {
  clearSpotifyTokens, exchangeSpotifyCode, fetchNowPlaying, loadSpotifyTokens, makePkce, pkceChallenge,
  refreshSpotifyTokens, saveSpotifyTokens, spotifyAuthorizeUrl, SpotifyApiError, SpotifyTokenError,
  type NowPlaying, type SpotifyActivity, type SpotifyTokens, type SpotifyTrack,
} from '../lib/spotify'

export type SpotifyStatus = 'off' | 'linking' | 'linked' | 'broken'

export const POLL_TRACK_MS = 10_000
export const POLL_IDLE_MS = 30_000
export const REPEAT_REPORT_MS = 30_000
export const FIRST_ERROR_DELAY_MS = 20_000
export const MAX_ERROR_DELAY_MS = 5 * 60_000
export const FORBIDDEN_WAIT_MS = 5 * 60_000
export const SIGN_IN_TIMEOUT_MS = 5 * 60_000
export const RETRY_AFTER_REFRESH_MS = 1000
export const REFRESH_AHEAD_MS = 60_000
export const ENTRY_MAX_AGE_MS = 150_000
export const SWEEP_MS = 30_000

// Once per page: the realtime listeners, and the error delay (it outlives sign-outs).
let listenersBound = false
let errorDelay = FIRST_ERROR_DELAY_MS

const isObj = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object'
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null)
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

/** A relayed entry, or null when it is not one. */
export function activityFrom(p: unknown): SpotifyActivity | null {
  if (!isObj(p) || !isObj(p.track) || typeof p.track.title !== 'string') return null
  const t = p.track
  const track: SpotifyTrack = {
    title: t.title,
    artists: text(t.artists) ?? '',
    album: text(t.album),
    coverUrl: text(t.coverUrl),
    trackUrl: text(t.trackUrl),
    durationMs: num(t.durationMs),
  }
  return { track, playing: p.playing === true, progressMs: num(p.progressMs), updatedAt: num(p.updatedAt) }
}

const reportKey = (n: NowPlaying | null) => (n ? [n.track.title, n.track.artists, n.playing].join('|') : 'null')

export const useSpotifyStore = defineStore('spotify', () => {
  const status = ref<SpotifyStatus>('off')
  const mine = ref<NowPlaying | null>(null)
  const byUser = ref<Record<string, SpotifyActivity>>({})

  let tokens: SpotifyTokens | null = null
  let pollTimer: unknown = null
  let lastReport: { key: string; at: number } | null = null
  let emptyPolls = 0
  let currentServer: string | null = null
  // a list read before a change that was told meanwhile holds the older track: the times tell
  const seenAt = latestTimes()
  let authTimer: unknown = null
  let authUnsub: (() => void) | null = null
  let sweepTimer: unknown = null
  let verifier: string | null = null
  let expectedState: string | null = null
  let authPort = 0
  // bumped when the link ends: polls and exchanges still running then drop their results
  let generation = 0

  const entryOf = (userId: string): SpotifyActivity | null => byUser.value[userId] ?? null

  // ---- reports ----
  function sendReport(n: NowPlaying | null) {
    if (!socket.connected) return
    socket.emit('activity:playing', n ? { track: n.track, playing: n.playing, progressMs: n.progressMs } : { track: null, playing: false, progressMs: 0 })
    lastReport = n ? { key: reportKey(n), at: clock.now() } : null
  }

  // ---- polling ----
  function stopPolling() {
    if (pollTimer !== null) clock.clearTimeout(pollTimer)
    pollTimer = null
  }
  function schedule(ms: number) {
    stopPolling()
    pollTimer = clock.setTimeout(() => {
      pollTimer = null
      void poll()
    }, ms)
  }
  function takeErrorDelay(): number {
    const d = errorDelay
    errorDelay = Math.min(errorDelay * 2, MAX_ERROR_DELAY_MS)
    return d
  }
  function goBroken() {
    status.value = 'broken'
    mine.value = null
    sendReport(null)
    stopPolling()
  }
  async function refresh(gen: number): Promise<void> {
    const t = await refreshSpotifyTokens(tokens!.refreshToken)
    // the link ended while the answer was on its way (sign-out, disconnect): it is nobody's now, and
    // the next account signing in here must not find it
    if (gen !== generation) return
    tokens = t
    saveSpotifyTokens(t)
  }

  async function poll(): Promise<void> {
    if (!tokens) return
    const gen = generation
    if (!socket.connected) return schedule(POLL_IDLE_MS)
    if (tokens.expiresAt - clock.now() < REFRESH_AHEAD_MS) {
      try {
        await refresh(gen)
      } catch (e) {
        if (gen !== generation) return
        if (e instanceof SpotifyTokenError && e.status >= 400 && e.status <= 499) {
          console.warn('[spotify] refresh отклонён:', e.status, e.message)
          goBroken()
        } else schedule(takeErrorDelay())
        return
      }
      if (gen !== generation) return
    }
    let now: NowPlaying | null
    try {
      now = await fetchNowPlaying(tokens!.accessToken)
    } catch (e) {
      if (gen !== generation) return
      if (e instanceof SpotifyApiError && e.status === 401) {
        try {
          await refresh(gen)
        } catch {
          if (gen === generation) goBroken()
          return
        }
        if (gen === generation) schedule(RETRY_AFTER_REFRESH_MS)
      } else if (e instanceof SpotifyApiError && e.status === 429) {
        // rate limited: ask again only when Spotify says, never sooner than the usual error delay
        schedule(Math.max(e.retryAfterMs ?? 0, takeErrorDelay()))
      } else if (e instanceof SpotifyApiError && e.status === 403) {
        console.warn('[spotify] аккаунт не допущен к приложению (dev-список Spotify)')
        schedule(FORBIDDEN_WAIT_MS)
      } else schedule(takeErrorDelay())
      return
    }
    if (gen !== generation) return
    if (!now) {
      emptyPolls++
      if (emptyPolls >= 2 && lastReport) sendReport(null)
      mine.value = null
      return schedule(POLL_IDLE_MS)
    }
    emptyPolls = 0
    mine.value = now
    if (!lastReport || lastReport.key !== reportKey(now) || clock.now() - lastReport.at >= REPEAT_REPORT_MS) sendReport(now)
    schedule(POLL_TRACK_MS)
  }

  function resumePolling() {
    if (status.value === 'linked' && tokens && pollTimer === null) void poll()
  }

  function init() {
    if (!isDesktop) return
    const t = loadSpotifyTokens()
    if (!t) return
    tokens = t
    status.value = 'linked'
    void poll()
  }

  // ---- sign-in ----
  function endSubscription() {
    authUnsub?.()
    authUnsub = null
  }
  function clearAuthTimer() {
    if (authTimer !== null) clock.clearTimeout(authTimer)
    authTimer = null
  }

  async function connect(): Promise<void> {
    if (!isDesktop || !spotifyClientId() || status.value === 'linking') return
    status.value = 'linking'
    try {
      const port = await beginSpotifyAuth()
      const pkce = makePkce()
      verifier = pkce.verifier
      expectedState = pkce.state
      authPort = port
      const url = spotifyAuthorizeUrl(port, pkce, await pkceChallenge(pkce.verifier))
      endSubscription()
      authUnsub = onSpotifyAuth((query) => void onCallback(query))
      clearAuthTimer()
      authTimer = clock.setTimeout(() => {
        authTimer = null
        endSubscription()
        if (status.value === 'linking') status.value = 'off'
      }, SIGN_IN_TIMEOUT_MS)
      await openExternal(url)
    } catch (e) {
      console.error('[spotify] вход не начался:', e)
      status.value = 'off'
      endSubscription()
    }
  }

  async function onCallback(query: string): Promise<void> {
    clearAuthTimer()
    endSubscription()
    const q = new URLSearchParams(typeof query === 'string' ? query : '')
    const want = expectedState
    const codeVerifier = verifier
    // one answer per sign-in: a replayed redirect finds nothing to match
    expectedState = null
    verifier = null
    if (want === null || q.get('state') !== want) {
      status.value = 'off'
      return
    }
    const error = q.get('error')
    if (error !== null) {
      console.warn('[spotify] вход отклонён:', error)
      status.value = 'off'
      return
    }
    const code = q.get('code')
    if (!code || !codeVerifier) {
      status.value = 'off'
      return
    }
    const gen = generation
    try {
      const t = await exchangeSpotifyCode(code, authPort, codeVerifier)
      if (gen !== generation) return
      tokens = t
      saveSpotifyTokens(t)
      status.value = 'linked'
      lastReport = null
      void poll()
    } catch (e) {
      if (gen !== generation) return
      console.error('[spotify] обмен кода не удался:', e)
      status.value = 'broken'
    }
  }

  function disconnect() {
    generation++
    clearSpotifyTokens()
    tokens = null
    mine.value = null
    status.value = 'off'
    sendReport(null)
    stopPolling()
  }

  // ---- members ----
  async function fetchServerActivity(serverId: string): Promise<void> {
    currentServer = serverId
    if (!socket.connected) return
    const data = await ackQuiet<{ serverId?: string; activity?: Record<string, unknown> }>('[spotify]', 'activity:list', { serverId })
    if (!data || data.serverId !== currentServer || !isObj(data.activity)) return
    const next = { ...byUser.value }
    for (const [id, raw] of Object.entries(data.activity)) {
      const e = activityFrom(raw)
      if (e && seenAt.take(id, e.updatedAt)) next[id] = e
    }
    byUser.value = next
  }

  function sweep() {
    const limit = clock.now() - ENTRY_MAX_AGE_MS
    const stale = Object.keys(byUser.value).filter((id) => byUser.value[id].updatedAt < limit)
    if (stale.length === 0) return
    const next = { ...byUser.value }
    for (const id of stale) delete next[id]
    byUser.value = next
  }

  function bindListeners() {
    if (!isDesktop) return
    if (sweepTimer === null) sweepTimer = clock.setInterval(sweep, SWEEP_MS)
    if (listenersBound) return
    listenersBound = true
    socket.on('activity:playing', (p: unknown) => {
      if (!isObj(p) || typeof p.userId !== 'string' || !seenAt.take(p.userId, num(p.updatedAt))) return
      const next = { ...byUser.value }
      const e = p.track === null || p.track === undefined ? null : activityFrom(p)
      if (e) next[p.userId] = e
      else if (p.track === null || p.track === undefined) delete next[p.userId]
      else return
      byUser.value = next
    })
    socket.on('presence:ready', () => {
      if (tokens) void poll()
      if (currentServer) void fetchServerActivity(currentServer)
    })
    socket.on('disconnect', () => {
      byUser.value = {}
      seenAt.clear()
      // the server forgets a user's track when the user's last connection closes: the next poll tells it again
      lastReport = null
    })
  }

  function reset() {
    generation++
    stopPolling()
    if (sweepTimer !== null) clock.clearInterval(sweepTimer)
    sweepTimer = null
    clearAuthTimer()
    endSubscription()
    byUser.value = {}
    seenAt.clear()
    mine.value = null
    lastReport = null
    emptyPolls = 0
    tokens = null
    verifier = null
    expectedState = null
    clearSpotifyTokens()
    currentServer = null
    status.value = 'off'
  }

  /** The pending poll's timer handle (tests drive the clock by hand). */
  const pendingPoll = () => pollTimer

  return { status, mine, byUser, entryOf, bindListeners, init, connect, disconnect, fetchServerActivity, resumePolling, reset, pendingPoll }
})
