import { defineStore } from 'pinia'
import { ref } from 'vue'
import { ackQuiet, socket } from '../lib/realtime'
import { snapshotGate } from '../lib/snapshot-gate'
import { useAuthStore } from './auth'

export type PresenceStatus = string

let listenersBound = false

export const usePresenceStore = defineStore('presence', () => {
  const statuses = ref(new Map<string, PresenceStatus>())
  const ready = ref(false)
  let followed: string | null = null
  let heartbeat: ReturnType<typeof setInterval> | null = null
  // a status told while the list is on its way is newer than the list's
  const gate = snapshotGate()

  function stopHeartbeat() {
    if (heartbeat !== null) clearInterval(heartbeat)
    heartbeat = null
  }

  function isOnline(userId: string): boolean {
    return statuses.value.get(userId) === 'online'
  }

  function countOnline(ids: string[]): number {
    let n = 0
    for (const id of ids) if (isOnline(id)) n++
    return n
  }

  function applyStatuses(map: Record<string, PresenceStatus> | null | undefined) {
    if (!map) return
    for (const [id, s] of Object.entries(map)) statuses.value.set(id, s)
  }

  async function subscribeAndList(serverId: string) {
    const sub = await ackQuiet('[presence]', 'presence:subscribe', { serverId })
    if (!sub) return
    await gate.answer(() => ackQuiet<{ serverId: string; presence: Record<string, PresenceStatus> }>('[presence]', 'presence:list', { serverId }), (list) => {
      if (!list || list.serverId !== followed) return false
      applyStatuses(list.presence)
      return true
    })
  }

  async function fetchServerPresence(serverId: string) {
    followed = serverId
    if (socket.connected) await subscribeAndList(serverId)
  }

  function unsubscribe(serverId: string) {
    if (followed === serverId) followed = null
    if (socket.connected) socket.emit('presence:unsubscribe', { serverId })
  }

  function bindListeners() {
    if (listenersBound) return
    listenersBound = true
    socket.on('presence:ready', (p: { heartbeatInterval?: number } | undefined) => {
      ready.value = true
      const me = useAuthStore().user
      if (me) statuses.value.set(me.id, 'online')
      stopHeartbeat()
      const secs = Number(p?.heartbeatInterval)
      // a missing or bad interval from the server must not become a busy loop
      const ms = Number.isFinite(secs) && secs > 0 ? secs * 1000 : 30000
      heartbeat = setInterval(() => socket.emit('presence:heartbeat'), ms)
      if (followed) void subscribeAndList(followed)
    })
    socket.on('presence:update', (p: { userId?: string; status?: string }) => {
      if (p && typeof p.userId === 'string' && typeof p.status === 'string') {
        const { userId, status } = p
        gate.event(() => statuses.value.set(userId, status))
      }
    })
    socket.on('disconnect', () => {
      ready.value = false
      stopHeartbeat()
      statuses.value = new Map()
    })
  }

  function reset() {
    statuses.value = new Map()
    ready.value = false
    followed = null
    stopHeartbeat()
  }

  /** The followed server (for tests and the servers store). */
  function followedServer(): string | null {
    return followed
  }

  return { statuses, ready, isOnline, countOnline, applyStatuses, fetchServerPresence, unsubscribe, bindListeners, reset, followedServer }
})
