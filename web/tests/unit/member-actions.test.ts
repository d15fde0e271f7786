// The member list's row actions, from the one set of rank rules in lib/permissions.
import { expect, it } from 'vitest'
import { assignableRoles, canBan, canChangeMemberRole, canKick, Permission } from '../../src/lib/permissions'

const ALL = 255
const owner = { id: 'o', name: 'Владелец', kind: 'OWNER' as const, position: 100, permissions: ALL }
const admin = { id: 'a', name: 'Админ', kind: 'ADMIN' as const, position: 50, permissions: ALL }
const mod = { id: 'c', name: 'Модер', kind: 'CUSTOM' as const, position: 20, permissions: ALL }
const banOnly = { ...mod, permissions: Permission.BAN_MEMBERS }
const member = { id: 'm', name: 'Участник', kind: 'MEMBER' as const, position: 0, permissions: 0 }

const actions = (own: any, ownId: string, memberId: string, role: any) => ({
  changeRole: canChangeMemberRole(own, ownId, memberId, role),
  kick: canKick(own, ownId, memberId, role),
  ban: canBan(own, ownId, memberId, role),
})

it.each([
  ['admin over member', admin, 'me', 'x', member, { changeRole: true, kick: true, ban: true }],
  ['same rank', admin, 'me', 'x', admin, { changeRole: false, kick: false, ban: false }],
  ['higher rank', mod, 'me', 'x', admin, { changeRole: false, kick: false, ban: false }],
  ['own row', owner, 'me', 'me', owner, { changeRole: false, kick: false, ban: false }],
  ['ban right only', banOnly, 'me', 'x', member, { changeRole: false, kick: false, ban: true }],
  ['no role known for the member', admin, 'me', 'x', null, { changeRole: false, kick: false, ban: false }],
  ['no own role', null, 'me', 'x', member, { changeRole: false, kick: false, ban: false }],
])('%s', (_, own, ownId, memberId, role, want) => {
  expect(actions(own, ownId, memberId, role)).toEqual(want)
})

it('offers the roles below the own one, never the owner role', () => {
  expect(assignableRoles(admin, [owner, admin, mod, member]).map((r) => r.id)).toEqual(['c', 'm'])
  expect(assignableRoles(member, [owner, admin, mod, member])).toEqual([])
})
