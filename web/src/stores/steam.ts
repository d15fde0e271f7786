import { defineStore } from 'pinia'
import { ref } from 'vue'
import { ackQuiet, socket } from '../lib/realtime'
import { latestTimes } from '../lib/snapshot-gate'
import { gsiSetup, isDesktop, steamGame } from '../lib/desktop'
import { clock } from '../lib/clock'
import { gameFrom, type SteamActivity, type SteamGameInfo } from '../lib/activity-format'

export const STEAM_POLL_MS = 15_000
export const STEAM_REPEAT_MS = 30_000
export const STEAM_ENTRY_MAX_AGE_MS = 150_000
export const STEAM_SWEEP_MS = 30_000

let listenersBound = false

const isObj = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object'
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

export const useSteamStore = defineStore('steam', () => {
  const byGame = ref<Record<string, SteamActivity>>({})

  let pollTimer: unknown = null
  let lastReport: { appId: number; at: number } | null = null
  let currentServer: string | null = null
  // a list read before a change that was told meanwhile holds the older game: the times tell
  const seenAt = latestTimes()
  let sweepTimer: unknown = null
  let generation = 0

  const entryOf = (userId: string): SteamActivity | null => byGame.value[userId] ?? null

  function send(game: SteamGameInfo | null) {
    if (!socket.connected) return
    socket.emit('activity:game', { game })
    lastReport = game ? { appId: game.appId, at: clock.now() } : null
  }

  async function poll(): Promise<void> {
    if (!socket.connected) return
    const gen = generation
    let answer: unknown
    try {
      answer = await steamGame()
    } catch (e) {
      console.warn('[steam] реестр недоступен:', e)
      return
    }
    if (gen !== generation || !socket.connected) return
    const game = answer === null || answer === undefined ? null : gameFrom(answer)
    if (!game) {
      if (lastReport) send(null)
      return
    }
    if (!lastReport || lastReport.appId !== game.appId || clock.now() - lastReport.at >= STEAM_REPEAT_MS) send(game)
  }

  function init() {
    if (!isDesktop) return
    if (pollTimer === null) {
      pollTimer = clock.setInterval(() => void poll(), STEAM_POLL_MS)
      void poll()
    }
    // the native side starts the receiver once per run; asking again is harmless
    void gsiSetup().catch(() => undefined)
  }

  async function fetchServerGames(serverId: string): Promise<void> {
    currentServer = serverId
    if (!socket.connected) return
    const data = await ackQuiet<{ serverId?: string; game?: Record<string, unknown> }>('[steam]', 'activity:list', { serverId })
    if (!data || data.serverId !== currentServer || !isObj(data.game)) return
    const next = { ...byGame.value }
    for (const [id, raw] of Object.entries(data.game)) {
      if (!seenAt.take(id, isObj(raw) ? num(raw.updatedAt) : 0)) continue
      const game = isObj(raw) ? gameFrom(raw.game) : null
      if (game) next[id] = { game, updatedAt: num((raw as Record<string, unknown>).updatedAt) }
      else delete next[id]
    }
    byGame.value = next
  }

  function sweep() {
    const limit = clock.now() - STEAM_ENTRY_MAX_AGE_MS
    const stale = Object.keys(byGame.value).filter((id) => byGame.value[id].updatedAt < limit)
    if (stale.length === 0) return
    const next = { ...byGame.value }
    for (const id of stale) delete next[id]
    byGame.value = next
  }

  function bindListeners() {
    if (!isDesktop) return
    if (sweepTimer === null) sweepTimer = clock.setInterval(sweep, STEAM_SWEEP_MS)
    if (listenersBound) return
    listenersBound = true
    socket.on('activity:game', (p: unknown) => {
      if (!isObj(p) || typeof p.userId !== 'string' || !seenAt.take(p.userId, num(p.updatedAt))) return
      const next = { ...byGame.value }
      const game = p.game === null ? null : gameFrom(p.game)
      if (game) next[p.userId] = { game, updatedAt: num(p.updatedAt) }
      else if (p.game === null) delete next[p.userId]
      else return
      byGame.value = next
    })
    socket.on('presence:ready', () => {
      if (pollTimer !== null) void poll()
      if (currentServer) void fetchServerGames(currentServer)
    })
    socket.on('disconnect', () => {
      byGame.value = {}
      seenAt.clear()
      // the server forgets a user's game when the user's last connection closes: the next poll tells it again
      lastReport = null
    })
  }

  function reset() {
    generation++
    if (pollTimer !== null) clock.clearInterval(pollTimer)
    pollTimer = null
    if (sweepTimer !== null) clock.clearInterval(sweepTimer)
    sweepTimer = null
    byGame.value = {}
    seenAt.clear()
    lastReport = null
    currentServer = null
  }

  return { byGame, entryOf, bindListeners, init, reset, fetchServerGames }
})
