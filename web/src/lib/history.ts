// History windows: pure operations on a channel's contiguous stretch of messages.
import { toRaw } from 'vue'
import type { HistoryPage, Message } from './types'

export const PAGE_SIZE = 50
export const KEEP_ON_LEAVE = 300

export interface Window {
  messages: Message[]
  /** undefined: never synced; null: the window starts at the channel's first message */
  older: string | null | undefined
  /** null: the window reaches the newest message */
  newer: string | null
}

// The store's windows are reactive: their lists are read raw, so that a new list holds the messages
// themselves and not their proxies (the message list compares and reads them raw).
const own = (win: Window): Message[] => toRaw(win.messages)

/** Replace by id in place, else insert by createdAt (after equal times). Returns whether it was new. */
export function upsert(list: Message[], m: Message): boolean {
  const at = list.findIndex((x) => x.id === m.id)
  if (at >= 0) {
    list[at] = m
    return false
  }
  if (list.length === 0 || list[list.length - 1].createdAt <= m.createdAt) {
    list.push(m)
    return true
  }
  const before = list.findIndex((x) => x.createdAt > m.createdAt)
  list.splice(before, 0, m)
  return true
}

/**
 * Where a message the window does not hold belongs: "newer" past the end of a window left behind by a
 * jump, "older" before its start while older pages precede it (the newer or older page brings it, with
 * its latest values), or null: at its place in the window.
 */
export function outside(win: Window | undefined, m: Pick<Message, 'createdAt'>): 'newer' | 'older' | null {
  const list = win ? own(win) : []
  if (!win || !list.length) return null
  if (win.newer && list[list.length - 1].createdAt < m.createdAt) return 'newer'
  if (win.older !== null && m.createdAt < list[0].createdAt) return 'older'
  return null
}

/** Whether two values read from the server's JSON are the same (plain objects, arrays and scalars). */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false
    return true
  }
  if (Array.isArray(b)) return false
  const ka = Object.keys(a)
  if (ka.length !== Object.keys(b).length) return false
  for (const k of ka) if (!Object.prototype.hasOwnProperty.call(b, k) || !sameJson((a as any)[k], (b as any)[k])) return false
  return true
}

/**
 * The newest-page sync: merge when the page overlaps the window, else the page replaces it. A message
 * the page brings unchanged keeps the object the window had, so what was derived from it (its row,
 * its tokens) stays valid: opening a channel again builds nothing for the messages it already had.
 */
export function mergeNewest(win: Window | undefined, page: HistoryPage, onUpsert: (m: Message) => void = () => {}): Window {
  const msgs = page.messages ?? []
  const ids = new Set(msgs.map((m) => m.id))
  const have = win ? own(win) : []
  if (!win || !have.some((m) => ids.has(m.id))) {
    return { messages: [...msgs], older: page.nextCursor ?? null, newer: null }
  }
  // the page ends at the newest message there is: what the window has past it was deleted meanwhile
  // (one that comes while the page is read is replayed onto the result)
  const first = msgs[0].createdAt
  const kept = have.filter((m) => m.createdAt < first || ids.has(m.id))
  const had = new Map<string, Message>()
  for (const m of kept) if (ids.has(m.id)) had.set(m.id, m)
  for (const m of msgs) {
    const old = had.get(m.id)
    if (!old || !sameJson(old, m)) upsert(kept, m)
    onUpsert(m)
  }
  return { messages: kept, older: win.older === undefined ? (page.nextCursor ?? null) : win.older, newer: null }
}

export function prependOlder(win: Window, page: HistoryPage): Window {
  // the window is in time order and the page ends where it starts: a message both hold can only be
  // among the window's first ones, up to the page's newest time (not the whole, long, window)
  const newest = page.messages.reduce((a, m) => (m.createdAt > a ? m.createdAt : a), '')
  const list = own(win)
  const have = new Set<string>()
  for (const m of list) {
    if (m.createdAt > newest) break
    have.add(m.id)
  }
  return { messages: [...page.messages.filter((m) => !have.has(m.id)), ...list], older: page.nextCursor ?? null, newer: win.newer }
}

export function appendNewer(win: Window, page: HistoryPage): Window {
  const list = own(win)
  const have = new Set(list.map((m) => m.id))
  const fresh = page.messages.filter((m) => !have.has(m.id))
  return { messages: fresh.length ? [...list, ...fresh] : win.messages, older: win.older, newer: page.nextNewerCursor ?? null }
}

export function trim(win: Window, keep = KEEP_ON_LEAVE): Window {
  if (win.messages.length <= keep) return win
  const list = own(win)
  const messages = list.slice(list.length - keep)
  return { messages, older: messages[0].id, newer: win.newer }
}
