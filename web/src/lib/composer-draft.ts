// The composer's unsent text, kept per login and server/channel, so a forced sign-out (a chat server
// restart) or a reload does not lose what was being typed. Names, not ids: a server that starts
// afresh makes new ids for the same login, server and channel.
import { readString, removeKey, writeString } from './storage'

const PREFIX = 'qox_draft:'
const SENDING = 'qox_sending:'
/** Shown with a text given back after a send that ended without an answer (the session ended, the page was left). */
export const UNSENT_NOTE = 'Не отправлено: связь с сервером прервалась. Текст возвращён в поле — отправьте ещё раз.'
/** This page load: a send marked by another load can no longer be answered. */
const PAGE = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`
const MAX_CHARS = 4000

/** `place` is the server's name (null for a direct conversation), `channel` the channel's name or the peer's login. */
export function draftKey(login: string | null | undefined, place: string | null | undefined, channel: string | null | undefined): string | null {
  if (!login || !channel) return null
  return `${PREFIX}${JSON.stringify([login.toLowerCase(), place ?? null, channel])}`
}

export function readDraft(key: string | null): string {
  if (!key) return ''
  const v = readString(key)
  return v && v.length <= MAX_CHARS ? v : ''
}

/** An empty text removes the entry. */
export function writeDraft(key: string | null, text: string): void {
  if (!key) return
  if (text.trim() === '') removeKey(key)
  else writeString(key, text.slice(0, MAX_CHARS))
}

/**
 * A send under way: its text stays the stored draft until the server has it, and this mark says it
 * was sent. `session` tells sessions of one page apart (see sessionEpoch).
 */
export function markSending(key: string | null, text: string, session: number): void {
  if (!key) return
  writeString(SENDING + key.slice(PREFIX.length), JSON.stringify({ page: PAGE, session, text }))
}

/**
 * The send is over. One lost with the connection keeps its mark: whichever composer shows the channel's kept text
 * next (after a channel switch, a sign-in or a reload) says it was not sent.
 */
export function endSending(key: string | null, how: 'sent' | 'failed'): void {
  // 'sent' also stands for a refusal the server explained: nothing to say later
  if (!key) return
  const k = SENDING + key.slice(PREFIX.length)
  if (how === 'sent') return removeKey(k)
  const m = readMark(k)
  if (m) writeString(k, JSON.stringify({ ...m, page: '' }))
}

function readMark(k: string): { page: string; session: number; text: string } | null {
  try {
    const m = JSON.parse(readString(k) ?? 'null')
    return m && typeof m.page === 'string' && typeof m.session === 'number' && typeof m.text === 'string' ? m : null
  } catch {
    return null
  }
}

/**
 * The stored text when it is a send lost with the connection (the page was left, the session ended,
 * no connection or no answer); null while it may still be answered, when the text was changed since,
 * or when there is none. The mark lasts until the next send or an empty field.
 */
export function unsentText(key: string | null, session: number): string | null {
  if (!key) return null
  const m = readMark(SENDING + key.slice(PREFIX.length))
  if (!m || (m.page === PAGE && m.session === session)) return null
  const stored = readDraft(key)
  return stored !== '' && stored.trim() === m.text.trim() ? stored : null
}

/** A send of this page and session still waiting for its answer. */
export function stillSending(key: string | null, session: number): boolean {
  if (!key) return false
  const m = readMark(SENDING + key.slice(PREFIX.length))
  return !!m && m.page === PAGE && m.session === session
}
