import { describe, expect, it } from 'vitest'
import { assignableRoles, canBan, canEditRole, hasPermission, outranks, Permission, rightsOf, type RoleLike } from '../../src/lib/permissions'

describe('permission rules', () => {
  it.each([
    [0, 0, true], [3, 2, true], [4, 2, false], [255, 128, true], [127, 128, false], [6, 6, true], [2, 6, false],
  ])('hasPermission(%i, %i) = %s', (p, bit, want) => expect(hasPermission(p, bit)).toBe(want))

  it('outranks is strict both ways', () => {
    expect(outranks({ position: 1 }, { position: 1 })).toBe(false)
    expect(outranks({ position: 2 }, { position: 1 })).toBe(true)
    expect(outranks({ position: 1 }, { position: 2 })).toBe(false)
  })

  const owner: RoleLike = { kind: 'OWNER', permissions: 255, position: 100 }
  const mod: RoleLike = { kind: 'CUSTOM', permissions: Permission.BAN_MEMBERS | Permission.MANAGE_ROLES, position: 10 }
  const peer: RoleLike = { kind: 'CUSTOM', permissions: 0, position: 10 }
  const base: RoleLike = { kind: 'MEMBER', permissions: 0, position: 0 }

  it('rights come from the bits alone; no server means no rights', () => {
    expect(rightsOf(null)).toEqual({ canManage: false, canManageServer: false, canManageRoles: false, canKickMembers: false, canBanMembers: false, canViewAudit: false, canDeleteMessages: false, isOwner: false })
    expect(rightsOf({ kind: 'OWNER', permissions: 0, position: 100 }).canManage).toBe(false)
    expect(rightsOf(mod)).toMatchObject({ canBanMembers: true, canManageRoles: true, canKickMembers: false, isOwner: false })
  })

  it('member actions need the bit, another person and a higher rank', () => {
    expect(canBan(mod, 'me', 'other', base)).toBe(true)
    expect(canBan(mod, 'me', 'me', base)).toBe(false)
    expect(canBan(mod, 'me', 'other', peer)).toBe(false)
    expect(canBan(peer, 'me', 'other', base)).toBe(false)
    expect(canEditRole(owner, owner)).toBe(false)
    expect(canEditRole(mod, base)).toBe(true)
    expect(assignableRoles(mod, [owner, mod, peer, base])).toEqual([base])
  })
})
