// Which moderation actions the member list offers on a row.
export interface RoleLike {
  id: string
  name: string
  kind: string
  position: number
  color?: string | null
}

export interface Rights {
  manageRoles: boolean
  kick: boolean
  ban: boolean
}

export interface RowActions {
  changeRole: boolean
  kick: boolean
  ban: boolean
}

/** Never on oneself; only when the own role is strictly above the member's. */
export function rowActions(rights: Rights, own: RoleLike | null | undefined, ownId: string | null, memberId: string, memberRole: RoleLike | null | undefined): RowActions {
  const none = { changeRole: false, kick: false, ban: false }
  if (!own || !memberRole || ownId === memberId || own.position <= memberRole.position) return none
  return { changeRole: rights.manageRoles, kick: rights.kick, ban: rights.ban }
}

/** Roles that can be given: not the owner's and below the own role, in the store's order. */
export function offeredRoles(roles: RoleLike[], own: RoleLike | null | undefined): RoleLike[] {
  if (!own) return []
  return roles.filter((r) => r.kind !== 'OWNER' && own.position > r.position)
}
