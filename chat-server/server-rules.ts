// Rules: of servers, their roles and channels, as plain functions: what a name, icon or colour may
// be, how names compare, which rights a role holds and whom a member outranks, what the log keeps.
// The handlers (servers.ts) decide with these before anything is written.
import { cleanName } from './names.ts'

export const P = { MANAGE_SERVER: 1, MANAGE_CHANNELS: 2, MANAGE_ROLES: 4, KICK_MEMBERS: 8, BAN_MEMBERS: 16, VIEW_AUDIT: 32, MENTION_EVERYONE: 64, DELETE_MESSAGES: 128 }
export const ALL = 255

export interface Role { id: string; name: string; color: string | null; kind: 'OWNER' | 'ADMIN' | 'MEMBER' | 'CUSTOM'; permissions: number; position: number }
export type Automod = { blockedWords: string[]; blockLinks: boolean; spamMessages: number; spamSeconds: number; duplicateLimit: number; mentionLimit: number }

/** Server names are compared as a join compares them: as shown, without case. */
export const nameKey = (name: string): string => cleanName(name).toLowerCase()

const graphemes = new Intl.Segmenter('ru', { granularity: 'grapheme' })
const RGI_EMOJI = /^\p{RGI_Emoji}$/v

/** A server icon is exactly one emoji (with its modifiers and joiners), as the client's picker offers:
 * one grapheme cluster, and that one a recommended emoji, so neither eight emoji nor joiners before
 * one pass for one. */
export function isServerIcon(v: string): boolean {
  // the longest recommended emoji are 15 code units: longer is no single emoji, and is not segmented
  if (v.length === 0 || v.length > 32) return false
  let count = 0
  for (const _ of graphemes.segment(v)) if (++count > 1) return false
  return RGI_EMOJI.test(v)
}

// names are judged and stored as they will show: without hidden controls and outer white space
export const NAME = (v: string) => cleanName(v).length >= 1 && cleanName(v).length <= 32
export const SERVER_NAME = (v: string) => cleanName(v).length >= 2 && cleanName(v).length <= 32
export const COLOR = /^#[0-9a-fA-F]{6}$/
/** Something one sees: a letter, digit, punctuation or symbol (not only white space, joiners or other zero-width characters). */
export const VISIBLE = /[\p{L}\p{N}\p{P}\p{S}]/u
export const defaultAutomod = (): Automod => ({ blockedWords: [], blockLinks: false, spamMessages: 0, spamSeconds: 10, duplicateLimit: 0, mentionLimit: 0 })

/** How long log entries are kept, and the most entries one server's log keeps besides. */
export const AUDIT_KEEP_MS = 90 * 24 * 3600_000
export const AUDIT_MAX = 100_000

/** Whether the role holds every bit asked for. */
export const holds = (role: Role, bit: number): boolean => (role.permissions & bit) === bit
/** Whether one of the first role may act on one of the second: only on those below. */
export const outranks = (actor: Role, target: Role): boolean => actor.position > target.position
/** Nobody makes a role at or above their own, or with rights they do not hold. */
export const mayCreateRole = (mine: Role, position: number, permissions: number): boolean => position < mine.position && (permissions & ~mine.permissions) === 0
/** A change of a role may give only rights one holds, and move only a custom role, below one's own. */
export const mayChangeRole = (mine: Role, role: Role, permissions: number | undefined, position: number | undefined): boolean =>
  (permissions === undefined || (permissions & ~mine.permissions) === 0) && (position === undefined || (role.kind === 'CUSTOM' && position < mine.position))

/** The roles a new server starts with. */
export function newServerRoles(id: () => string, withAdmin: boolean): Role[] {
  const owner: Role = { id: id(), name: 'Владелец', color: null, kind: 'OWNER', permissions: ALL, position: 100 }
  const admin: Role = { id: id(), name: 'Администратор', color: null, kind: 'ADMIN', permissions: ALL, position: 50 }
  const member: Role = { id: id(), name: 'Участник', color: null, kind: 'MEMBER', permissions: 0, position: 0 }
  return withAdmin ? [owner, admin, member] : [owner, member]
}

/** What an automoderation change changed, as the log tells it. */
export function automodChanges(was: Automod, next: Automod): Record<string, { from: number | boolean; to: number | boolean }> {
  const changes: Record<string, { from: number | boolean; to: number | boolean }> = {}
  for (const k of Object.keys(next) as (keyof Automod)[]) {
    if (k === 'blockedWords') {
      if (next.blockedWords.join('\n') !== was.blockedWords.join('\n')) changes.blockedWords = { from: was.blockedWords.length, to: next.blockedWords.length }
    } else if (next[k] !== was[k]) changes[k] = { from: was[k] as number, to: next[k] as number }
  }
  return changes
}
