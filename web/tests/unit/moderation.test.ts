import { expect, it } from 'vitest'
import { offeredRoles, rowActions } from '../../src/lib/moderation'

const owner = { id: 'o', name: 'Владелец', kind: 'OWNER', position: 100 }
const admin = { id: 'a', name: 'Админ', kind: 'ADMIN', position: 50 }
const mod = { id: 'c', name: 'Модер', kind: 'CUSTOM', position: 20 }
const member = { id: 'm', name: 'Участник', kind: 'MEMBER', position: 0 }
const all = { manageRoles: true, kick: true, ban: true }

it.each([
  ['admin over member', admin, 'me', 'x', member, all, { changeRole: true, kick: true, ban: true }],
  ['same rank', admin, 'me', 'x', admin, all, { changeRole: false, kick: false, ban: false }],
  ['higher rank', mod, 'me', 'x', admin, all, { changeRole: false, kick: false, ban: false }],
  ['own row', owner, 'me', 'me', owner, all, { changeRole: false, kick: false, ban: false }],
  ['ban right only', mod, 'me', 'x', member, { manageRoles: false, kick: false, ban: true }, { changeRole: false, kick: false, ban: true }],
])('%s', (_, own, ownId, memberId, role, rights, want) => {
  expect(rowActions(rights, own, ownId, memberId, role)).toEqual(want)
})

it('offers the roles below the own one, never the owner role', () => {
  expect(offeredRoles([owner, admin, mod, member], admin).map((r) => r.id)).toEqual(['c', 'm'])
  expect(offeredRoles([owner, admin, mod, member], member)).toEqual([])
})
