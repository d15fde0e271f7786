// Rules: of messages, as plain functions: what a text may be, whom it mentions, who may change or
// remove a message, how many reactions and files it takes, where a page of history starts and ends,
// and how long uploads wait unsent. The message handlers decide with these before anything is written.
import { mentionedLogins, mentionsEveryone } from './mentions.ts'

export const MAX_CONTENT = 4000
export const PAGE_MAX = 50
export const ATTACHMENT_LIMIT = 26214400
export const MAX_ATTACHMENTS = 5
/** Uploads not attached to a message: how long they are kept and how many a person may hold (the oldest go first). */
export const PENDING_UPLOAD_TTL_MS = 3600_000
export const PENDING_UPLOAD_FILES = 20
export const PENDING_UPLOAD_BYTES = 128 * 1024 * 1024
/** What a multipart form adds to its file (boundaries, part headers): a declared length may exceed the file by that much. */
export const FORM_OVERHEAD = 16 * 1024
/** Different emoji one message may carry. */
export const REACTION_KINDS = 20

/** The text as it is kept (trimmed), or the refusal's reason. */
export function contentOf(raw: unknown, hasFiles: boolean): { text: string } | { refusal: string } {
  const text = typeof raw === 'string' ? raw.trim() : ''
  if (text.length > MAX_CONTENT) return { refusal: `Сообщение длиннее ${MAX_CONTENT} символов` }
  if (!text && !hasFiles) return { refusal: 'Пустое сообщение' }
  return { text }
}

/**
 * Who the text mentions among those who see the channel: persons by login, and, when the author holds
 * the right, "@everyone" (all but the author who may read the channel).
 */
export function mentionedIn(content: string, audience: Iterable<{ id: string; username: string }>, authorId: string, everyoneAllowed: boolean, reads: (id: string) => boolean): string[] {
  const names = mentionedLogins(content)
  const everyone = everyoneAllowed && mentionsEveryone(content)
  const out: string[] = []
  if (names.size === 0 && !everyone) return out
  for (const u of audience) if (names.has(u.username.toLowerCase()) || (everyone && u.id !== authorId && reads(u.id))) out.push(u.id)
  return out
}

/** The author removes their own messages; in a server, so does whoever holds the right to delete messages. */
export const mayDelete = (userId: string, authorId: string, moderates: boolean): boolean => userId === authorId || moderates
/** In a conversation either side pins; in a server the author or a moderator. */
export const mayPin = (userId: string, authorId: string, inServer: boolean, moderates: boolean): boolean => !inServer || userId === authorId || moderates
/** A new kind of reaction is refused once a message carries as many kinds as it may. */
export const reactionFits = (kinds: string[], emoji: string): boolean => kinds.length < REACTION_KINDS || kinds.includes(emoji)

/** Where a page of history starts and ends, and whether there is more on either side. */
export function pageOf<T>(older: T[], newer: T[], limit: number, mode: 'latest' | 'before' | 'after' | 'around'): { page: T[]; moreOlder: boolean; moreNewer: boolean } {
  // `older` nearest first (up to limit+1), `newer` oldest first (up to limit+1; from the anchor itself for 'around')
  const olderMore = older.length > limit
  const newerMore = newer.length > limit
  const o = older.slice(0, limit).reverse()
  const n = newer.slice(0, limit)
  if (mode === 'latest' || mode === 'before') return { page: o, moreOlder: olderMore, moreNewer: mode === 'before' }
  if (mode === 'after') return { page: n, moreOlder: true, moreNewer: newerMore }
  // around: the anchor in the middle, or the window shifted when one side is short
  const list = [...o, ...n]
  let start = Math.max(0, o.length - Math.floor(limit / 2))
  const end = Math.min(list.length, start + limit)
  start = Math.max(0, end - limit)
  return { page: list.slice(start, end), moreOlder: start > 0 || olderMore, moreNewer: end < list.length || newerMore }
}

