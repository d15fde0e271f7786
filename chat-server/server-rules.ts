// Rules: of servers, their roles and channels, as plain functions: what a name, icon or colour may
// be, how names compare, which rights a role holds and whom a member outranks, what a change changes
// and what the log says of it, what the log keeps. The server handlers (servers.ts, members.ts,
// roles.ts, channels.ts, moderation.ts) decide with these before anything is written.
import { randomBytes, timingSafeEqual } from 'node:crypto'
import type { Channel } from './context.ts'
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

/** A new key to join a server by. */
export const newJoinKey = (): string => randomBytes(9).toString('base64url')

/** Whether the key given is the server's, compared in constant time. */
export function joinKeyFits(joinKey: string | null, key: string): boolean {
  if (!joinKey) return false
  const want = Buffer.from(joinKey)
  const got = Buffer.from(key)
  return want.length === got.length && timingSafeEqual(want, got)
}

/** The channels a new server starts with. */
export const firstChannels = (serverId: string, id: () => string): Channel[] => [
  { id: id(), serverId, name: 'общий', type: 'TEXT', parentId: null, position: 0, slowmodeSec: 0 },
  { id: id(), serverId, name: 'Голосовой', type: 'VOICE', parentId: null, position: 1, slowmodeSec: 0 },
]

type Look = { name: string; iconEmoji: string | null; accentColor: string | null }
/** A change of a server's name, icon or colour: the server after it, and what the log names (only what changed). */
export function serverChange(was: Look, asked: { name?: string | null; iconEmoji?: string | null; accentColor?: string | null }): { next: Look; meta: Record<string, unknown> } {
  const meta: Record<string, unknown> = {}
  const name = typeof asked.name === 'string' ? cleanName(asked.name) : undefined
  if (name !== undefined && name !== was.name) Object.assign(meta, { oldName: was.name, newName: name })
  if (asked.iconEmoji !== undefined && asked.iconEmoji !== was.iconEmoji) Object.assign(meta, { oldIconEmoji: was.iconEmoji, newIconEmoji: asked.iconEmoji })
  if (asked.accentColor !== undefined && asked.accentColor !== was.accentColor) Object.assign(meta, { oldAccentColor: was.accentColor, newAccentColor: asked.accentColor })
  const next = {
    name: name ?? was.name,
    iconEmoji: asked.iconEmoji !== undefined ? asked.iconEmoji : was.iconEmoji,
    accentColor: asked.accentColor !== undefined ? asked.accentColor : was.accentColor,
  }
  return { next, meta }
}

/** Where a new channel goes: after its siblings (the categories, or the channels of its category or of the top level). */
export function newChannelPosition(channels: Channel[], type: Channel['type'], parentId: string | null): number {
  const siblings = channels.filter((x) => (type === 'CATEGORY' ? x.type === 'CATEGORY' : x.parentId === parentId && x.type !== 'CATEGORY'))
  return siblings.length ? Math.max(...siblings.map((x) => x.position)) + 1 : 0
}

/** A change of a channel: the channel after it, and what the log says of it. */
export function channelChange(ch: Channel, asked: { name?: string | null; slowmodeSec?: number; position?: number; parentId?: string | null }): { next: Channel; meta: Record<string, unknown> } {
  const next: Channel = { ...ch }
  const meta: Record<string, unknown> = { oldName: ch.name }
  if (typeof asked.name === 'string') next.name = cleanName(asked.name)
  if (asked.slowmodeSec !== undefined) {
    meta.slowmodeSec = { from: ch.slowmodeSec, to: asked.slowmodeSec }
    next.slowmodeSec = asked.slowmodeSec
  }
  if (asked.position !== undefined) {
    meta.position = { from: ch.position, to: asked.position }
    next.position = asked.position
  }
  if (asked.parentId !== undefined) next.parentId = asked.parentId
  if (next.name !== meta.oldName) meta.newName = next.name
  return { next, meta }
}

/** The channels a deleted category held: they stay, at the top level. */
export const childrenOf = (channels: Channel[], category: Channel): Channel[] =>
  category.type === 'CATEGORY' ? channels.filter((c) => c.parentId === category.id) : []

/** A change of a role: the role after it. */
export function roleChange(role: Role, asked: { name?: string | null; color?: string | null; permissions?: number; position?: number }): Role {
  return {
    ...role,
    name: typeof asked.name === 'string' ? cleanName(asked.name) : role.name,
    color: asked.color !== undefined ? asked.color : role.color,
    permissions: asked.permissions !== undefined ? asked.permissions : role.permissions,
    position: asked.position !== undefined ? asked.position : role.position,
  }
}

/** Why the member may not give another member the role, or null: only between roles below one's own, never the owner's. */
export function roleGiftRefusal(mine: Role, from: Role, to: Role): string | null {
  if (!outranks(mine, from)) return 'Недостаточно прав'
  if (to.kind === 'OWNER') return 'Эту роль нельзя назначить'
  if (!outranks(mine, to)) return 'Недостаточно прав'
  return null
}

/** The automoderation figures a server may set, each with its bounds. */
export const AUTOMOD_RANGES: [Exclude<keyof Automod, 'blockedWords' | 'blockLinks'>, number, number][] = [['spamMessages', 0, 20], ['spamSeconds', 1, 60], ['duplicateLimit', 0, 10], ['mentionLimit', 0, 20]]

/** Whether a list of stop words may be set: a blank word would match every message, and one of only zero-width characters can be seen by nobody. */
export const blockedWordsFit = (w: unknown): w is string[] =>
  Array.isArray(w) && w.length <= 200 && w.every((x) => typeof x === 'string' && VISIBLE.test(x) && x.length <= 64)
/** The stop words as they are kept: trimmed, in lower case, each once. */
export const keptBlockedWords = (w: string[]): string[] => [...new Set(w.map((x) => x.trim().toLowerCase()))]
