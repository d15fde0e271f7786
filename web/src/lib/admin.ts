// Texts and request bodies of the server administration pages: member count, role form,
// automoderation form and the moderation log's sentences.
import { Permission, type PermissionName, PERMISSION_LABELS, type RoleKind } from './permissions'
import type { AuditEntry, Automod, Role } from './types'

/** "N участник" / "N участников", as the server profile's first line puts it. */
export function memberCountText(count: number | null | undefined): string {
  const n = typeof count === 'number' && Number.isFinite(count) ? count : 0
  const single = n % 10 === 1 && n % 100 !== 11
  return `${n} участник${single ? '' : 'ов'}. `
}

// ---- roles ----

export const PERMISSION_TOGGLES: readonly { name: PermissionName; bit: number; label: string }[] = (
  ['MANAGE_SERVER', 'MANAGE_CHANNELS', 'MANAGE_ROLES', 'KICK_MEMBERS', 'BAN_MEMBERS', 'VIEW_AUDIT', 'MENTION_EVERYONE', 'DELETE_MESSAGES'] as const
).map((name) => ({ name, bit: Permission[name], label: PERMISSION_LABELS[name] }))

export const ROLE_KIND_MARKS: Record<RoleKind, string | null> = { OWNER: 'владелец', ADMIN: 'админ', MEMBER: 'базовая', CUSTOM: null }

export const ROLE_NAME_MAX = 32
export const ROLE_COLOR_PLACEHOLDER = '#5865f2'

/** The highest position the user may give a role: one below their own (own taken as 1 without a role). */
export function maxRolePosition(mine: Pick<Role, 'position'> | null | undefined): number {
  return Math.max(0, (mine ? mine.position : 1) - 1)
}

export interface RoleForm {
  roleId: string | null
  kind: RoleKind
  name: string
  color: string | null
  permissions: number
  position: number
  positionLocked: boolean
}

export function newRoleForm(mine: Pick<Role, 'position'> | null | undefined): RoleForm {
  return { roleId: null, kind: 'CUSTOM', name: '', color: null, permissions: 0, position: maxRolePosition(mine), positionLocked: false }
}

export function editRoleForm(role: Role): RoleForm {
  return {
    roleId: role.id,
    kind: role.kind,
    name: role.name,
    color: role.color ?? null,
    permissions: role.permissions,
    position: role.position,
    positionLocked: role.kind !== 'CUSTOM',
  }
}

export const toggleBit = (permissions: number, bit: number): number => permissions ^ bit

/** The request body of a role save, or null when the trimmed name is empty. */
export function roleSaveBody(form: RoleForm): Record<string, unknown> | null {
  const name = form.name.trim()
  if (!name) return null
  const body: Record<string, unknown> = { name, color: form.color ?? null, permissions: form.permissions }
  if (form.roleId === null || form.kind === 'CUSTOM') body.position = form.position
  return body
}

// ---- automoderation ----

export interface AutomodFields {
  words: string
  blockLinks: boolean
  spamMessages: number
  spamSeconds: number
  duplicateLimit: number
  mentionLimit: number
}

export const AUTOMOD_BLANK: Readonly<AutomodFields> = { words: '', blockLinks: false, spamMessages: 0, spamSeconds: 10, duplicateLimit: 0, mentionLimit: 0 }

export function automodFields(a: Automod): AutomodFields {
  return {
    words: (a.blockedWords ?? []).join('\n'),
    blockLinks: !!a.blockLinks,
    spamMessages: a.spamMessages,
    spamSeconds: a.spamSeconds,
    duplicateLimit: a.duplicateLimit,
    mentionLimit: a.mentionLimit,
  }
}

export function automodPatch(f: AutomodFields): Partial<Automod> {
  const patch: Partial<Automod> = {
    blockedWords: f.words.split('\n').map((w) => w.trim()).filter(Boolean),
    blockLinks: f.blockLinks,
    spamMessages: f.spamMessages,
  }
  if (f.spamMessages > 0) patch.spamSeconds = f.spamSeconds
  patch.duplicateLimit = f.duplicateLimit
  patch.mentionLimit = f.mentionLimit
  return patch
}

export const spamLabel = (messages: number, seconds: number) =>
  `Антифлуд: ${messages > 0 ? `${messages} сообщений за ${seconds} с` : 'выключено'}`
export const duplicateLabel = (limit: number) => `Повторы: ${limit > 0 ? `блокировать с ${limit}-го повтора` : 'выключено'}`
export const mentionLabel = (limit: number) => `Упоминания: ${limit > 0 ? `не больше ${limit} в сообщении` : 'выключено'}`

// ---- moderation log ----

export type AuditIcon =
  | 'shield' | 'shield-plus' | 'pencil-line' | 'trash-2' | 'user-minus' | 'ban' | 'rotate-ccw'
  | 'message-square' | 'hash' | 'server' | 'key-round' | 'shield-alert'

export const AUDIT_ACTIONS: readonly { action: string; chip: string; icon: AuditIcon }[] = [
  { action: 'member_role', chip: 'Роли', icon: 'shield' },
  { action: 'role_create', chip: 'Роли +', icon: 'shield-plus' },
  { action: 'role_update', chip: 'Роли ~', icon: 'pencil-line' },
  { action: 'role_delete', chip: 'Роли −', icon: 'trash-2' },
  { action: 'member_kick', chip: 'Исключения', icon: 'user-minus' },
  { action: 'member_ban', chip: 'Баны', icon: 'ban' },
  { action: 'member_unban', chip: 'Разбаны', icon: 'rotate-ccw' },
  { action: 'message_delete', chip: 'Сообщения', icon: 'message-square' },
  { action: 'channel_create', chip: 'Каналы +', icon: 'hash' },
  { action: 'channel_update', chip: 'Каналы ~', icon: 'pencil-line' },
  { action: 'channel_delete', chip: 'Каналы −', icon: 'trash-2' },
  { action: 'server_update', chip: 'Сервер', icon: 'server' },
  { action: 'join_key_reset', chip: 'Ключ', icon: 'key-round' },
  { action: 'automod_block', chip: 'Автомод', icon: 'shield-alert' },
  { action: 'automod_update', chip: 'Автомод ~', icon: 'shield-alert' },
]

export const AUTOMOD_RULE_LABELS: Record<string, string> = {
  blocked_word: 'стоп-слова', link: 'ссылки', spam: 'антифлуд', duplicate: 'повторы', mentions: 'лимит упоминаний',
}
export const AUTOMOD_CHANGE_LABELS: Record<string, string> = {
  blockLinks: 'ссылки', spamMessages: 'антифлуд', spamSeconds: 'окно антифлуда', duplicateLimit: 'повторы', mentionLimit: 'упоминания', blockedWords: 'стоп-слова',
}

export function auditIcon(action: string): AuditIcon {
  return AUDIT_ACTIONS.find((a) => a.action === action)?.icon ?? 'hash'
}

type NameOf = (id: string, fallback?: string | null) => string
type Meta = Record<string, unknown>

const metaOf = (e: Pick<AuditEntry, 'meta'>): Meta => (e.meta && typeof e.meta === 'object' && !Array.isArray(e.meta) ? (e.meta as Meta) : {})
const str = (m: Meta, key: string): string => (typeof m[key] === 'string' ? (m[key] as string) : '')
const present = (m: Meta, key: string): boolean => str(m, key) !== ''
const orElse = (m: Meta, key: string, other: string): string => (present(m, key) ? str(m, key) : other)
const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v)
const range = (v: unknown): { from: number; to: number } | null =>
  isObj(v) && typeof v.from === 'number' && typeof v.to === 'number' ? { from: v.from, to: v.to } : null

export function auditTarget(e: Pick<AuditEntry, 'targetUser'>, nameOf: NameOf): string {
  const t = e.targetUser
  return t && typeof t.id === 'string' ? nameOf(t.id, t.displayName ?? null) : ''
}

/** The sentence after the actor's name and " — ". */
export function auditSentence(e: Pick<AuditEntry, 'action' | 'meta' | 'targetUser'> & Partial<Pick<AuditEntry, 'actor'>>, nameOf: NameOf): string {
  const m = metaOf(e)
  const target = auditTarget(e, nameOf)
  switch (e.action) {
    case 'member_role': return target ? `сменил роль: ${target}` : 'сменил роль'
    case 'role_create': return `создал роль «${str(m, 'name')}»`
    case 'role_update': return `изменил роль «${orElse(m, 'newName', str(m, 'name'))}»`
    case 'role_delete': return `удалил роль «${str(m, 'name')}»`
    case 'member_kick': return `исключил: ${target}`
    case 'member_ban': return `забанил: ${target}`
    case 'member_unban': return `разбанил: ${target}`
    case 'message_delete': return target ? `удалил сообщение ${target} в «${orElse(m, 'name', 'канале')}»` : 'удалил сообщение'
    case 'channel_create': return `создал канал «${str(m, 'name')}»${m.type === 'VOICE' ? ' (голосовой)' : ''}`
    case 'channel_update': return `изменил канал «${orElse(m, 'newName', str(m, 'oldName'))}»`
    case 'channel_delete': return `удалил канал «${str(m, 'name')}»`
    case 'server_update': return 'обновил сервер'
    case 'join_key_reset': return 'сменил ключ доступа'
    case 'automod_block': {
      const rule = AUTOMOD_RULE_LABELS[str(m, 'rule')] ?? 'автомодерации'
      // the author is the actor too: the line already starts with the name
      const named = target && e.targetUser?.id !== e.actor?.id
      return `${named ? `${target}: ` : ''}отклонено правилом «${rule}»${m.phase === 'edit' ? ' (в правке)' : ''}`
    }
    case 'automod_update': return 'изменил настройки автомодерации'
    default: return e.action
  }
}

const both = (m: Meta, a: string, b: string) => present(m, a) && present(m, b)
const onOff = (v: unknown) => (v ? 'вкл' : 'выкл')

/** The detail line under an entry, or null when the action has none. */
export function auditDetail(e: Pick<AuditEntry, 'action' | 'meta'>): string | null {
  const m = metaOf(e)
  const parts: string[] = []
  switch (e.action) {
    case 'member_role':
      return both(m, 'roleFrom', 'roleTo') ? `${str(m, 'roleFrom')} → ${str(m, 'roleTo')}` : null
    case 'member_ban':
      return present(m, 'reason') ? `Причина: ${str(m, 'reason')}` : null
    case 'channel_update': {
      if (both(m, 'oldName', 'newName')) parts.push(`«${str(m, 'oldName')}» → «${str(m, 'newName')}»`)
      const slow = range(m.slowmodeSec)
      if (slow) parts.push(`слоумод ${slow.from} с → ${slow.to} с`)
      const pos = range(m.position)
      if (pos) parts.push(`позиция ${pos.from} → ${pos.to}`)
      return parts.length ? parts.join(' · ') : null
    }
    case 'server_update': {
      if (both(m, 'oldName', 'newName')) parts.push(`«${str(m, 'oldName')}» → «${str(m, 'newName')}»`)
      if (present(m, 'oldIconEmoji') || present(m, 'newIconEmoji')) parts.push(`иконка: ${orElse(m, 'oldIconEmoji', '—')} → ${orElse(m, 'newIconEmoji', '—')}`)
      if (present(m, 'oldAccentColor') || present(m, 'newAccentColor'))
        parts.push(`цвет: ${orElse(m, 'oldAccentColor', 'по умолчанию')} → ${orElse(m, 'newAccentColor', 'по умолчанию')}`)
      return parts.length ? parts.join(', ') : null
    }
    case 'automod_block': {
      if (present(m, 'name')) parts.push(`в «${str(m, 'name')}»`)
      if (present(m, 'preview')) parts.push(str(m, 'preview'))
      return parts.length ? parts.join(' · ') : null
    }
    case 'automod_update': {
      const changes = isObj(m.changes) ? m.changes : {}
      for (const [key, v] of Object.entries(changes)) {
        if (!isObj(v)) continue
        const label = AUTOMOD_CHANGE_LABELS[key] ?? key
        if (key === 'blockLinks') parts.push(`${label}: ${onOff(v.from)} → ${onOff(v.to)}`)
        else if (key === 'blockedWords') parts.push(`${label}: ${v.from} → ${v.to} шт.`)
        else parts.push(`${label}: ${v.from} → ${v.to}`)
      }
      return parts.length ? parts.join(' · ') : null
    }
    default:
      return null
  }
}

const two = (n: number) => String(n).padStart(2, '0')

/** The time of a log entry: hours and minutes today, else day, short month and time; the full date as tooltip. */
export function auditTime(iso: string, now: Date = new Date()): { text: string; title: string } {
  const d = new Date(iso)
  if (Number.isNaN(d.getTime())) return { text: '', title: '' }
  const title = d.toLocaleString('ru-RU', { dateStyle: 'long', timeStyle: 'short' })
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()
  if (today) return { text: hm, title }
  const month = d.toLocaleString('ru-RU', { day: 'numeric', month: 'short' })
  return { text: `${month}, ${hm}`, title }
}
