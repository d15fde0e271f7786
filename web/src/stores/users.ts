import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { socket } from '../lib/realtime'
import type { User } from '../lib/types'
import { useAuthStore } from './auth'

export interface CachedUser {
  id: string
  username: string
  displayName: string
  accentColor: string | null
  avatarUrl: string | null
}

let listenersBound = false

/** The merge rule of the cache; exported for tests. */
export function mergeUser(u: Partial<User> & { id: string }, c: CachedUser | undefined): CachedUser {
  const pick = (v: string | null | undefined) => (v === undefined || v === null ? undefined : v)
  return {
    id: u.id,
    username: pick(u.username) ?? c?.username ?? '',
    displayName: pick(u.displayName) ?? c?.displayName ?? pick(u.username) ?? '',
    accentColor: 'accentColor' in u ? (u.accentColor ?? null) : (c?.accentColor ?? null),
    avatarUrl: 'avatarUrl' in u ? (u.avatarUrl ?? null) : (c?.avatarUrl ?? null),
  }
}

export const useUsersStore = defineStore('users', () => {
  const byId = ref(new Map<string, CachedUser>())
  const loginIndex = computed(() => {
    const m = new Map<string, string>()
    for (const u of byId.value.values()) m.set(u.username.toLowerCase(), u.id)
    return m
  })

  function remember(u: (Partial<User> & { id?: string }) | null | undefined) {
    if (!u || typeof u.id !== 'string' || !u.id) return
    const had = byId.value.get(u.id)
    const next = mergeUser(u as Partial<User> & { id: string }, had)
    // every message of a page brings its author again: an unchanged entry is kept, or every row and
    // avatar showing that user would be checked again
    if (had && had.username === next.username && had.displayName === next.displayName &&
      had.accentColor === next.accentColor && had.avatarUrl === next.avatarUrl) return
    byId.value.set(u.id, next)
  }

  function rememberAll(list: (Partial<User> & { id?: string })[] | null | undefined) {
    for (const u of list ?? []) remember(u)
  }

  function get(id: string): CachedUser | null {
    return byId.value.get(id) ?? null
  }

  function nameOf(id: string, fallback?: string | null): string {
    const c = byId.value.get(id)
    if (c && c.displayName) return c.displayName
    if (fallback) return fallback
    return 'неизвестный'
  }

  function avatarOf(id: string, fallback?: string | null): string | null {
    const c = byId.value.get(id)
    if (c) return c.avatarUrl
    return fallback || null
  }

  function byLogin(login: string): CachedUser | null {
    const id = loginIndex.value.get(login.toLowerCase())
    return id ? (byId.value.get(id) ?? null) : null
  }

  function bindListeners() {
    if (listenersBound) return
    listenersBound = true
    const auth = useAuthStore()
    socket.on('user:updated', (p: { user?: Partial<User> & { id?: string } }) => {
      remember(p?.user)
      // a change made in another session of the same user: this one shows it too
      auth.takeOwnUpdate(p?.user)
    })
  }

  function reset() {
    byId.value = new Map()
  }

  return { byId, remember, rememberAll, get, nameOf, avatarOf, byLogin, bindListeners, reset }
})
