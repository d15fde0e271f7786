import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { apiFetch, ApiError, errorText } from '../lib/api'
import { socket } from '../lib/realtime'
import { snapshotGate } from '../lib/snapshot-gate'
import { playSound } from '../lib/sounds'
import type { FriendEntry, FriendState, User } from '../lib/types'
import { useAuthStore } from './auth'
import { usePresenceStore } from './presence'
import { useUsersStore } from './users'

let listenersBound = false

export const useFriendsStore = defineStore('friends', () => {
  const friends = ref<FriendEntry[]>([])
  const incoming = ref<FriendEntry[]>([])
  const outgoing = ref<FriendEntry[]>([])
  const loading = ref(false)
  const error = ref<string | null>(null)
  const pendingCount = computed(() => incoming.value.length)
  const auth = useAuthStore()
  const users = useUsersStore()
  const presence = usePresenceStore()

  const has = (list: FriendEntry[], id: string) => list.some((e) => e.user.id === id)
  const isFriend = (userId: string) => has(friends.value, userId)
  function stateOf(userId: string): FriendState {
    if (has(friends.value, userId)) return 'friends'
    if (has(incoming.value, userId)) return 'incoming'
    if (has(outgoing.value, userId)) return 'outgoing'
    return 'none'
  }

  async function run<T>(request: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false }> {
    loading.value = true
    error.value = null
    try {
      return { ok: true, value: await request() }
    } catch (e) {
      error.value = errorText(e)
      return { ok: false }
    } finally {
      loading.value = false
    }
  }
  const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object'

  // a friendship ended while the list is on its way stays ended
  const gate = snapshotGate()
  async function fetchFriends(): Promise<boolean> {
    const since = users.mark()
    return gate.answer(() => run(() => apiFetch<{ friends: FriendEntry[]; incoming: FriendEntry[]; outgoing: FriendEntry[] }>('/friends', { token: auth.token })), (r) => {
      if (!r.ok || !isObject(r.value)) return false
      friends.value = r.value.friends ?? []
      incoming.value = r.value.incoming ?? []
      outgoing.value = r.value.outgoing ?? []
      const statuses: Record<string, string> = {}
      for (const e of [...friends.value, ...incoming.value, ...outgoing.value]) {
        users.remember(e.user, since)
        statuses[e.user.id] = e.online ? 'online' : 'offline'
      }
      presence.applyStatuses(statuses)
      return true
    })
  }

  async function lookup(code: string): Promise<{ user: User; state: FriendState } | null> {
    error.value = null
    try {
      const answer = await apiFetch<{ user: User; friendship: { state: FriendState } }>(`/users/lookup?code=${encodeURIComponent(code)}`, { token: auth.token })
      if (!answer?.user) throw new Error('empty answer')
      if (answer.user.id === auth.user?.id) {
        error.value = 'Это ваш собственный код'
        return null
      }
      users.remember(answer.user)
      return { user: answer.user, state: answer.friendship?.state ?? 'none' }
    } catch (e) {
      error.value = e instanceof ApiError ? e.message : 'Не удалось найти'
      return null
    }
  }

  async function sendRequest(code: string): Promise<boolean> {
    const r = await run(() => apiFetch<{ user: User }>('/friends/requests', { method: 'POST', body: { code }, token: auth.token }))
    if (!r.ok || !isObject(r.value)) return false
    users.remember(r.value.user)
    await fetchFriends()
    return true
  }

  async function accept(requestId: string): Promise<boolean> {
    const r = await run(() => apiFetch<{ user: User }>(`/friends/requests/${encodeURIComponent(requestId)}/accept`, { method: 'POST', token: auth.token }))
    if (!r.ok || !isObject(r.value)) return false
    users.remember(r.value.user)
    await fetchFriends()
    return true
  }

  async function decline(requestId: string): Promise<boolean> {
    const r = await run(() => apiFetch(`/friends/requests/${encodeURIComponent(requestId)}/decline`, { method: 'POST', token: auth.token }))
    if (!r.ok) return false
    incoming.value = incoming.value.filter((e) => e.requestId !== requestId)
    return true
  }

  function dropUser(userId: string) {
    friends.value = friends.value.filter((e) => e.user.id !== userId)
    incoming.value = incoming.value.filter((e) => e.user.id !== userId)
    outgoing.value = outgoing.value.filter((e) => e.user.id !== userId)
  }

  async function remove(userId: string): Promise<boolean> {
    const r = await run(() => apiFetch(`/friends/${encodeURIComponent(userId)}`, { method: 'DELETE', token: auth.token }))
    if (!r.ok) return false
    dropUser(userId)
    return true
  }

  function bindListeners() {
    if (listenersBound) return
    listenersBound = true
    socket.on('friend:request', (p: { user?: User }) => {
      users.remember(p?.user)
      void fetchFriends()
      void playSound('mention').catch(() => undefined)
    })
    socket.on('friend:accepted', (p: { user?: User }) => {
      users.remember(p?.user)
      void fetchFriends()
    })
    socket.on('friend:removed', (p: { userId?: string }) => {
      const userId = p?.userId
      if (typeof userId === 'string') gate.event(() => dropUser(userId))
    })
    socket.on('presence:ready', () => {
      if (auth.isAuthenticated) void fetchFriends()
    })
  }

  function reset() {
    friends.value = []
    incoming.value = []
    outgoing.value = []
    error.value = null
  }

  return { friends, incoming, outgoing, loading, error, pendingCount, isFriend, stateOf, fetchFriends, lookup, sendRequest, accept, decline, remove, bindListeners, reset }
})
