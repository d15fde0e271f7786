// Pure pieces of the search and pins panels: entry texts, dates, the unpin rule, the pin list rule.
import type { Message } from './types'

export const SNIPPET_MAX = 110
/** The pause after the last keystroke before the search runs. */
export const SEARCH_PAUSE_MS = 300

/** The message text on one line, cut after 110 characters; attachments only read as such. */
export function snippet(content: string | null | undefined, max = SNIPPET_MAX): string {
  const s = (content ?? '').replace(/\s+/g, ' ').trim()
  if (!s) return '📎 вложение'
  // counted in code points, so an emoji is never cut in half
  const chars = Array.from(s)
  return chars.length > max ? chars.slice(0, max).join('') + '…' : s
}

/** "5 мар., 14:03" */
export function resultTime(iso: string): string {
  const d = new Date(iso)
  if (Number.isNaN(d.getTime())) return ''
  return `${d.toLocaleDateString('ru-RU', { day: 'numeric', month: 'short' })}, ${d.toLocaleTimeString('ru-RU', { hour: '2-digit', minute: '2-digit' })}`
}

/** The day a message was pinned (or written, when the server gives no pin time), with the year. */
export function pinDate(m: Pick<Message, 'pinnedAt' | 'createdAt'>): string {
  const d = new Date(m.pinnedAt || m.createdAt)
  if (Number.isNaN(d.getTime())) return ''
  return d.toLocaleDateString('ru-RU', { day: 'numeric', month: 'short', year: 'numeric' })
}

/** The rule by which the message list offers pinning: any message of a conversation; in a server own ones, or all with the right to delete. */
export function mayUnpin(m: Pick<Message, 'author'>, ctx: { isDm: boolean; ownId: string | null | undefined; canDeleteMessages: boolean }): boolean {
  if (ctx.isDm) return true
  if (ctx.ownId && m.author?.id === ctx.ownId) return true
  return ctx.canDeleteMessages
}

/** The pin list after an update of a message: pinned ones are replaced in place or put first, others removed. */
export function applyPinUpdate(pins: Message[], m: Message): Message[] {
  const at = pins.findIndex((p) => p.id === m.id)
  if (!m.pinned) return at < 0 ? pins : pins.filter((p) => p.id !== m.id)
  if (at < 0) return [m, ...pins]
  const next = pins.slice()
  next[at] = m
  return next
}
