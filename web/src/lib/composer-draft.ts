// The composer's unsent text, kept per login and server/channel, so a forced sign-out (a chat server
// restart) or a reload does not lose what was being typed. Names, not ids: a server that starts
// afresh makes new ids for the same login, server and channel.
import { readString, removeKey, writeString } from './storage'

const PREFIX = 'qox_draft:'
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
