// The composer's unsent text, kept per signed-in account and channel, so a forced sign-out (a chat
// server restart) or a reload does not lose what was being typed.
import { readString, removeKey, writeString } from './storage'

const PREFIX = 'qox_draft:'
const MAX_CHARS = 4000

export function draftKey(userId: string | null | undefined, serverId: string | null | undefined, channelId: string | null | undefined): string | null {
  if (!userId || !channelId) return null
  return `${PREFIX}${userId}:${serverId || 'dm'}:${channelId}`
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
