// Role permission bits and the two rules that evaluate them.

export const Permission = {
  MANAGE_SERVER: 1,
  MANAGE_CHANNELS: 2,
  MANAGE_ROLES: 4,
  KICK_MEMBERS: 8,
  BAN_MEMBERS: 16,
  VIEW_AUDIT: 32,
  MENTION_EVERYONE: 64,
  DELETE_MESSAGES: 128,
} as const

export type PermissionName = keyof typeof Permission

export const PERMISSION_LABELS: Record<PermissionName, string> = {
  MANAGE_SERVER: 'Управлять сервером',
  MANAGE_CHANNELS: 'Каналы и слоумод',
  MANAGE_ROLES: 'Роли',
  KICK_MEMBERS: 'Исключать участников',
  BAN_MEMBERS: 'Банить и разбанивать',
  VIEW_AUDIT: 'Журнал модерации',
  MENTION_EVERYONE: 'Звать @everyone',
  DELETE_MESSAGES: 'Удалять чужие сообщения',
}

export type RoleKind = 'OWNER' | 'ADMIN' | 'MEMBER' | 'CUSTOM'

export interface RoleLike {
  permissions: number
  position: number
  kind?: RoleKind
}

/** True when every bit of `bit` is set. */
export function hasPermission(permissions: number, bit: number): boolean {
  return (permissions & bit) === bit
}

/** Strictly higher position; equal positions outrank neither way. */
export function outranks(a: Pick<RoleLike, 'position'>, b: Pick<RoleLike, 'position'>): boolean {
  return a.position > b.position
}

export interface Rights {
  canManage: boolean
  canManageServer: boolean
  canManageRoles: boolean
  canKickMembers: boolean
  canBanMembers: boolean
  canViewAudit: boolean
  canDeleteMessages: boolean
  isOwner: boolean
}

export function rightsOf(mine: RoleLike | null | undefined): Rights {
  const p = mine ? mine.permissions : 0
  const has = (bit: number) => !!mine && hasPermission(p, bit)
  return {
    canManage: has(Permission.MANAGE_CHANNELS),
    canManageServer: has(Permission.MANAGE_SERVER),
    canManageRoles: has(Permission.MANAGE_ROLES),
    canKickMembers: has(Permission.KICK_MEMBERS),
    canBanMembers: has(Permission.BAN_MEMBERS),
    canViewAudit: has(Permission.VIEW_AUDIT),
    canDeleteMessages: has(Permission.DELETE_MESSAGES),
    isOwner: !!mine && mine.kind === 'OWNER',
  }
}

/** A role the signed-in user may edit in the role editor. */
export function canEditRole(mine: RoleLike | null | undefined, role: RoleLike): boolean {
  return !!mine && role.kind !== 'OWNER' && outranks(mine, role)
}

/** Roles offered when changing a member's role. */
export function assignableRoles<R extends RoleLike>(mine: RoleLike | null | undefined, roles: R[]): R[] {
  return mine ? roles.filter((r) => r.kind !== 'OWNER' && outranks(mine, r)) : []
}

// the member list's actions: the right, never on oneself, and only over a lower rank
function actsOnMember(mine: RoleLike | null | undefined, bit: number, selfId: string | null, memberId: string, memberRole: RoleLike | null | undefined): boolean {
  return !!mine && !!memberRole && hasPermission(mine.permissions, bit) && memberId !== selfId && outranks(mine, memberRole)
}

export const canChangeMemberRole = (mine: RoleLike | null | undefined, selfId: string | null, memberId: string, memberRole: RoleLike | null | undefined) =>
  actsOnMember(mine, Permission.MANAGE_ROLES, selfId, memberId, memberRole)
export const canKick = (mine: RoleLike | null | undefined, selfId: string | null, memberId: string, memberRole: RoleLike | null | undefined) =>
  actsOnMember(mine, Permission.KICK_MEMBERS, selfId, memberId, memberRole)
export const canBan = (mine: RoleLike | null | undefined, selfId: string | null, memberId: string, memberRole: RoleLike | null | undefined) =>
  actsOnMember(mine, Permission.BAN_MEMBERS, selfId, memberId, memberRole)
