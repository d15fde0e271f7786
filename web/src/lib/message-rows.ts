// Rows of the message list: grouping, day separators, the unread line and the values derived from each
// message, kept apart from the component.
import { toRaw } from 'vue'
import { linkify, type Token } from './linkify'

export const GROUP_WINDOW_MS = 5 * 60 * 1000

export interface RowInput {
  id: string
  authorId: string
  createdAt: string
  replyTo?: unknown
  attachments?: unknown[] | null
}

export interface RowShape {
  grouped: boolean
  daySeparator: string | null
  firstUnread: boolean
}

function dayKey(d: Date): number {
  return d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate()
}

export function dayLabel(t: Date, now: Date = new Date()): string {
  if (dayKey(t) === dayKey(now)) return 'Сегодня'
  const y = new Date(now)
  y.setDate(now.getDate() - 1)
  if (dayKey(t) === dayKey(y)) return 'Вчера'
  return t.toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' })
}

interface Stamp {
  ms: number
  day: number
  authorId: string | null | undefined
}

// The decisions of one row from its own and the previous message's time, day and author.
function decide(
  cur: Stamp, prev: Stamp | null, isOwn: boolean, dividerMs: number | null, standalone: boolean, label: (ms: number) => string,
): RowShape {
  const daySeparator = !prev || prev.day !== cur.day ? label(cur.ms) : null
  const firstUnread = dividerMs !== null && !isOwn && cur.ms > dividerMs && (!prev || prev.ms <= dividerMs)
  const grouped =
    !!prev && !daySeparator && !firstUnread && !standalone && prev.authorId === cur.authorId && cur.ms - prev.ms < GROUP_WINDOW_MS
  return { grouped, daySeparator, firstUnread }
}

function labeller(now: Date): (ms: number) => string {
  const seen = new Map<number, string>()
  return (ms) => {
    const t = new Date(ms)
    const key = dayKey(t)
    let s = seen.get(key)
    if (s === undefined) seen.set(key, (s = dayLabel(t, now)))
    return s
  }
}

export function shapeRows(messages: RowInput[], ownId: string | null, dividerMs: number | null, now: Date = new Date()): RowShape[] {
  const label = labeller(now)
  const out: RowShape[] = []
  let prev: Stamp | null = null
  for (const m of messages) {
    const t = new Date(m.createdAt)
    const cur: Stamp = { ms: t.getTime(), day: dayKey(t), authorId: m.authorId }
    const standalone = !!m.replyTo || !!(m.attachments && m.attachments.length > 0)
    out.push(decide(cur, prev, m.authorId === ownId, dividerMs, standalone, label))
    prev = cur
  }
  return out
}

export interface RowMessage {
  id: string
  author?: { id: string } | null
  content?: string | null
  createdAt: string
  updatedAt?: string | null
  replyTo?: unknown
  attachments?: unknown[] | null
  reactions?: { emoji: string; userId: string }[] | null
  mentions?: { userId: string }[] | null
}

export interface FoldedReaction {
  emoji: string
  count: number
  mine: boolean
}

export interface MessageRow<M extends RowMessage = RowMessage> extends RowShape {
  /** the message's id, read without going through the message (a reactive object in the list) */
  id: string
  message: M
  tokens: Token[]
  reactions: FoldedReaction[]
  /** hours and minutes of the creation time */
  time: string
  /** changed more than a second after it was written */
  edited: boolean
}

export function foldReactions(reactions: readonly { emoji: string; userId: string }[], ownId: string | null): FoldedReaction[] {
  const out: FoldedReaction[] = []
  const byEmoji = new Map<string, FoldedReaction>()
  for (const r of reactions) {
    let e = byEmoji.get(r.emoji)
    if (!e) {
      byEmoji.set(r.emoji, (e = { emoji: r.emoji, count: 0, mine: false }))
      out.push(e)
    }
    e.count++
    if (r.userId === ownId) e.mine = true
  }
  return out
}

interface Derived extends Stamp {
  content: string | null | undefined
  time: string
  edited: boolean
  username: string | null
  ownId: string | null
  mentioned: boolean
  reactionsFrom: unknown
  tokens: Token[]
  reactions: FoldedReaction[]
}

const NO_REACTIONS: readonly { emoji: string; userId: string }[] = Object.freeze([])
// one formatter for all rows: building one per call made every render of a long list take seconds
const timeFormat = new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit' })

export interface RowBuilder {
  /** The rows of a list in order; a message whose values and decisions did not change keeps its row object. */
  build<M extends RowMessage>(messages: readonly M[], own: { id: string | null; username: string | null }, dividerMs: number | null, now?: Date): MessageRow<M>[]
  /** How many times a message's values were derived (for tests and measurements). */
  readonly derivations: number
}

/** What builders sharing it remember per message object (weakly: it goes with the message). */
export interface RowCache {
  derived: WeakMap<object, Derived>
  lastRow: WeakMap<object, MessageRow<any>>
}
export const createRowCache = (): RowCache => ({ derived: new WeakMap(), lastRow: new WeakMap() })
/** The message lists' own: the list is mounted anew for each channel opened, and one opened again reuses its rows. */
export const listRowCache = createRowCache()

// Derived values live per message object in a weak map: a message replaced by an edit, or whose reactions
// list was swapped, is derived again, and every other message reuses what it had. Lists given the same
// cache (one per channel opened, each its own component) reuse each other's rows.
export function createRowBuilder(cache: RowCache = createRowCache()): RowBuilder {
  const { derived, lastRow } = cache
  let derivations = 0

  // Messages are read past their reactive proxies: an edit or a reaction replaces the whole object
  // (and so changes the list), and reading fields of thousands of messages through their proxies was
  // most of a build. The quote is marked deleted in place: the row reads it itself, tracked.
  function mentions(raw: RowMessage, ownId: string | null): boolean {
    if (ownId === null || !raw.mentions) return false
    for (const x of raw.mentions) if (x.userId === ownId) return true
    return false
  }
  // `was`: the values of the object this message replaces (same id), whose text may be reused
  function derive(raw: RowMessage, username: string | null, ownId: string | null, was?: Derived): Derived {
    const mentioned = mentions(raw, ownId)
    const reactionsFrom = raw.reactions ?? NO_REACTIONS
    const had = derived.get(raw) ?? (was && was.content === raw.content ? was : undefined)
    if (had && had.username === username && had.ownId === ownId && had.mentioned === mentioned && had.reactionsFrom === reactionsFrom) {
      derived.set(raw, had)
      return had
    }
    derivations++
    const t = new Date(raw.createdAt)
    const ms = t.getTime()
    const d: Derived = {
      ms,
      day: had && had.ms === ms ? had.day : dayKey(t),
      authorId: raw.author?.id,
      content: raw.content,
      time: had && had.ms === ms ? had.time : timeFormat.format(t),
      edited: (raw.updatedAt ? Date.parse(raw.updatedAt) : ms) - ms > 1000,
      username,
      ownId,
      mentioned,
      reactionsFrom,
      tokens: had && had.username === username && had.mentioned === mentioned ? had.tokens : linkify(raw.content ?? '', username, mentioned),
      reactions: had && had.reactionsFrom === reactionsFrom && had.ownId === ownId ? had.reactions : foldReactions(reactionsFrom, ownId),
    }
    derived.set(raw, d)
    return d
  }

  function rowFor<M extends RowMessage>(
    m: M, raw: RowMessage, was: Derived | undefined, prev: Derived | null, own: { id: string | null; username: string | null }, dividerMs: number | null, label: (ms: number) => string,
  ): [MessageRow<M>, Derived] {
    const d = derive(raw, own.username, own.id, was)
    const standalone = !!raw.replyTo || !!(raw.attachments && raw.attachments.length > 0)
    const shape = decide(d, prev, d.authorId === own.id, dividerMs, standalone, label)
    const last = lastRow.get(raw)
    if (
      last && last.tokens === d.tokens && last.reactions === d.reactions && last.time === d.time && last.edited === d.edited &&
      last.grouped === shape.grouped && last.daySeparator === shape.daySeparator && last.firstUnread === shape.firstUnread
    )
      return [last, d]
    const row: MessageRow<M> = { id: raw.id, message: m, ...shape, tokens: d.tokens, reactions: d.reactions, time: d.time, edited: d.edited }
    lastRow.set(raw, row)
    return [row, d]
  }

  // The last build: its messages as they stood (a copy: the list may change in place), their
  // reaction lists and the rows made of them.
  let prior: { items: RowMessage[]; reactions: unknown[]; derived: Derived[]; rows: MessageRow<any>[]; key: string } | null = null

  return {
    get derivations() {
      return derivations
    },
    build(messages, own, dividerMs, now = new Date()) {
      const label = labeller(now)
      // the list's order and length as one dependency of a caller that watches (its iterator is
      // tracked as a whole), not one per message
      messages.values()
      const items = toRaw(messages) as readonly RowMessage[]
      const key = `${own.id}\u0000${own.username}\u0000${dividerMs}\u0000${dayKey(now)}`
      // An older page, a new message or an edit changes the list at one place: the rows before and
      // after it that are the same messages, with the same reaction lists, stay as they were, so a
      // page costs its own rows however long the list already is. The first row after the change
      // is decided again (its previous message may be another one).
      let head = 0
      let tail = 0
      const p = prior
      if (p && p.key === key) {
        const n = Math.min(p.items.length, items.length)
        while (head < n && items[head] === p.items[head] && items[head].reactions === p.reactions[head]) head++
        const pl = p.items.length
        const il = items.length
        while (tail < n - head && items[il - 1 - tail] === p.items[pl - 1 - tail] && items[il - 1 - tail].reactions === p.reactions[pl - 1 - tail]) tail++
        if (tail > 0) tail--
      }
      const out: MessageRow<any>[] = p && head ? p.rows.slice(0, head) : []
      const ds: Derived[] = p && head ? p.derived.slice(0, head) : []
      let prev: Derived | null = head ? ds[head - 1] : null
      // a message replaced at the same place (an edit, a reaction) keeps what did not change
      const replaced = p && p.items.length === items.length ? p : null
      for (let i = head; i < items.length - tail; i++) {
        const raw = toRaw(items[i])
        const was = replaced && replaced.items[i].id === raw.id ? replaced.derived[i] : undefined
        const [row, d] = rowFor(messages[i], raw, was, prev, own, dividerMs, label)
        out.push(row)
        ds.push(d)
        prev = d
      }
      if (p && tail) {
        const from = p.items.length - tail
        for (let i = from; i < p.items.length; i++) out.push(p.rows[i])
        for (let i = from; i < p.items.length; i++) ds.push(p.derived[i])
      }
      const reactions: unknown[] = new Array(items.length)
      for (let i = 0; i < items.length; i++) reactions[i] = items[i].reactions
      prior = { items: items.slice(), reactions, derived: ds, rows: out, key }
      return out
    },
  }
}
