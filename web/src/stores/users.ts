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

  // A profile told by `user:updated` after a list's request went out is newer than what that list brings
  // of the person: lists pass the mark taken when they were asked for, and such people are left as told.
  let told = 0
  const toldAt = new Map<string, number>()
  /** The mark to take before asking for a list that brings people. */
  const mark = () => told

  function remember(u: (Partial<User> & { id?: string }) | null | undefined, since?: number) {
    if (!u || typeof u.id !== 'string' || !u.id) return
    if (since !== undefined && (toldAt.get(u.id) ?? 0) > since) return
    const had = byId.value.get(u.id)
    const next = mergeUser(u as Partial<User> & { id: string }, had)
    // every message of a page brings its author again: an unchanged entry is kept, or every row and
    // avatar showing that user would be checked again
    if (had && had.username === next.username && had.displayName === next.displayName &&
      had.accentColor === next.accentColor && had.avatarUrl === next.avatarUrl) return
    byId.value.set(u.id, next)
  }

  function rememberAll(list: (Partial<User> & { id?: string })[] | null | undefined, since?: number) {
    for (const u of list ?? []) remember(u, since)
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
      if (typeof p?.user?.id === 'string') toldAt.set(p.user.id, ++told)
      remember(p?.user)
      // a change made in another session of the same user: this one shows it too
      auth.takeOwnUpdate(p?.user)
    })
  }

  function reset() {
    byId.value = new Map()
    toldAt.clear()
  }

  return { byId, mark, remember, rememberAll, get, nameOf, avatarOf, byLogin, bindListeners, reset }
})
