// Handlers: a server's roles: the list, creation, changes and deletion. Who may make or change which
// role is decided by server-rules.ts; a change is written with its log entry in one transaction and
// shown to the members once committed.
import { randomUUID } from 'node:crypto'
import { Checker, HttpError } from './http.ts'
import type { Ctx } from './context.ts'
import { cleanName, nameRefusal } from './names.ts'
import { need, needOutrank, roleById, roleOf, roleRow, type ServerRec } from './server-cache.ts'
import type { ServerKit } from './server-kit.ts'
import { COLOR, mayChangeRole, mayCreateRole, NAME, P, roleChange, type Role } from './server-rules.ts'

/** Roles: the list, creation, changes and deletion. */
export function registerRoles(ctx: Ctx, kit: ServerKit) {
  const { router, cache } = kit
  const sendRoles = (s: ServerRec) => kit.toMembers(s, 'roles:updated', { serverId: s.id, roles: [...s.roles].sort((a, b) => b.position - a.position) })
  function roleBody(c: Checker, partial: boolean) {
    const get = partial ? c.optStr.bind(c) : c.str.bind(c)
    const name = get('name', nameRefusal(c.body.name, 'Название роли: до 32 символов'), NAME)
    const color = c.optStr('color', 'Цвет: # и шесть шестнадцатеричных цифр', (v) => COLOR.test(v))
    return { name, color }
  }

  router.add('GET', '/servers/:id/roles', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    return { roles: [...cache.memberServer(u.id, params.id).roles].sort((a, b) => b.position - a.position) }
  })

  router.add('POST', '/servers/:id/roles', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_ROLES)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const { name, color } = roleBody(c, false)
    const permissions = c.optInt('permissions', 0, 255) ?? 0
    const mine = roleOf(s, u.id)
    const position = c.optInt('position', 0, 99) ?? 0
    c.done()
    // nobody creates a role at or above their own, or with bits they do not hold
    if (!mayCreateRole(mine, position, permissions)) throw new HttpError(403, 'Недостаточно прав')
    const role: Role = { id: randomUUID(), name: cleanName(name as string), color: color ?? null, kind: 'CUSTOM', permissions, position }
    const e = kit.entry(s, 'role_create', u.id, null, { name: role.name })
    await kit.commit(e, (t) => t.servers.addRole(roleRow(s.id, role)))
    s.roles.push(role)
    kit.tellEntry(s, e)
    sendRoles(s)
    return { role }
  })

  router.add('PATCH', '/servers/:id/roles/:roleId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_ROLES)
    const role = roleById(s, params.roleId)
    const mine = roleOf(s, u.id)
    if (role.kind === 'OWNER') throw new HttpError(403, 'Эту роль нельзя менять')
    needOutrank(s, u.id, role)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const { name, color } = roleBody(c, true)
    const permissions = c.optInt('permissions', 0, 255)
    const position = c.optInt('position', 0, 99)
    c.done()
    if (!mayChangeRole(mine, role, permissions, position)) throw new HttpError(403, 'Недостаточно прав')
    const next = roleChange(role, { name, color, permissions, position })
    const e = kit.entry(s, 'role_update', u.id, null, { name: role.name, newName: next.name })
    await kit.commit(e, (t) => t.servers.updateRole(role.id, { name: next.name, color: next.color, permissions: next.permissions, position: next.position }))
    Object.assign(role, next)
    kit.tellEntry(s, e)
    sendRoles(s)
    return { role }
  })

  router.add('DELETE', '/servers/:id/roles/:roleId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_ROLES)
    const role = roleById(s, params.roleId)
    if (role.kind !== 'CUSTOM') throw new HttpError(403, 'Эту роль нельзя удалить')
    needOutrank(s, u.id, role)
    const base = s.roles.find((r) => r.kind === 'MEMBER')!
    const e = kit.entry(s, 'role_delete', u.id, null, { name: role.name })
    await kit.commit(e, (t) => t.servers.deleteRole(s.id, role.id, base.id))
    s.roles = s.roles.filter((r) => r.id !== role.id)
    for (const [id, m] of s.members) if (m.roleId === role.id) {
      m.roleId = base.id
      kit.toMembers(s, 'member:role', { serverId: s.id, userId: id, role: base })
    }
    kit.tellEntry(s, e)
    sendRoles(s)
    return { ok: true }
  })
}
