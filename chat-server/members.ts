// Handlers: a server's members: the list, joining by name and key, leaving, roles given, kicks and
// bans. Who may act on whom is decided by server-rules.ts through the cache's checks; a change is
// written with its log entry in one transaction and shown once committed.
import { randomUUID } from 'node:crypto'
import { Checker, HttpError } from './http.ts'
import type { Ctx } from './context.ts'
import { publicUser } from './state.ts'
import { cleanName } from './names.ts'
import { RestCap } from './limits.ts'
import { can, need, needOutrank, roleById, roleOf, serverView, type ServerRec } from './server-cache.ts'
import type { ServerKit } from './server-kit.ts'
import { joinKeyFits, nameKey, P, roleGiftRefusal } from './server-rules.ts'

/** Members: the list, joining by key, leaving, roles given, kicks and bans. */
export function registerMembers(ctx: Ctx, kit: ServerKit) {
  const { state, io, store } = ctx
  const { router, cache } = kit

  router.add('GET', '/servers/:id/members', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    const rows = await store.servers.members(s.id)
    return {
      members: rows.filter((m) => state.users.has(m.user_id)).map((m) => ({
        userId: m.user_id, serverId: s.id, role: s.roles.find((r) => r.id === m.role_id) ?? roleOf(s, m.user_id), joinedAt: m.joined_at, user: publicUser(state.users.get(m.user_id)!),
      })),
    }
  })

  const membershipChanges = new RestCap(ctx.abuseLimits.sharedChangesPerAccount, ctx.now, ctx.live, 'membership')
  router.add('POST', '/servers/join', async ({ req, res }) => {
    const u = ctx.requireUser(req)
    const c = new Checker(await ctx.json(req))
    const name = cleanName(c.str('name', 'Укажите название сервера'))
    const key = c.str('key', 'Укажите ключ')
    c.done()
    // names are unique, but a folder of an older version may hold two of one name: the key tells them apart
    const s = [...cache.servers.values()].find((x) => nameKey(x.name) === nameKey(name) && joinKeyFits(x.joinKey, key))
    // one answer for an unknown name and a wrong key
    if (!s) throw new HttpError(403, 'Неверное название или ключ')
    if (await store.servers.banned(s.id, u.id)) throw new HttpError(403, 'Вы заблокированы на этом сервере')
    if (!s.members.has(u.id)) {
      membershipChanges.check(res, u.id)
      const base = s.roles.find((r) => r.kind === 'MEMBER')!
      const m = { roleId: base.id, joinedAt: new Date().toISOString() }
      await store.write(async (t) => {
        if (await t.servers.banned(s.id, u.id)) throw new HttpError(403, 'Вы заблокированы на этом сервере')
        await t.servers.addMember(s.id, u.id, m.roleId, m.joinedAt)
      })
      if (!cache.servers.has(s.id) || s.members.has(u.id)) return { server: serverView(s, u.id) }
      cache.setMember(s, u.id, m)
      kit.toMembers(s, 'member:joined', { serverId: s.id, member: kit.memberView(s, u.id), memberCount: s.members.size })
      // followers never heard this person's status (or hold a stale one from an earlier membership)
      io.to(`presence:${s.id}`).emit('presence:update', { userId: u.id, status: kit.statusOf(u.id) })
    }
    return { server: serverView(s, u.id) }
  })

  router.add('PATCH', '/servers/:id/members/:userId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_ROLES)
    const c = new Checker(await ctx.json(req))
    const roleId = c.str('roleId', 'Укажите роль')
    c.done()
    if (!s.members.has(params.userId)) throw new HttpError(404, 'Участник не найден')
    if (params.userId === u.id) throw new HttpError(403, 'Нельзя менять свою роль')
    const role = roleById(s, roleId)
    const from = roleOf(s, params.userId)
    const refused = roleGiftRefusal(roleOf(s, u.id), from, role)
    if (refused) throw new HttpError(403, refused)
    const e = kit.entry(s, 'member_role', u.id, params.userId, { roleFrom: from.name, roleTo: role.name })
    await kit.commit(e, (t) => t.servers.setRole(s.id, params.userId, role.id))
    const m = s.members.get(params.userId)
    if (!m) throw new HttpError(404, 'Участник не найден')
    m.roleId = role.id
    kit.tellEntry(s, e)
    kit.toMembers(s, 'member:role', { serverId: s.id, userId: params.userId, role })
    return { member: kit.memberView(s, params.userId) }
  })

  router.add('DELETE', '/servers/:id/members/:userId', async ({ req, res, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    if (!s.members.has(params.userId)) throw new HttpError(404, 'Участник не найден')
    let e: ReturnType<ServerKit['entry']> | null = null
    if (params.userId === u.id) {
      if (s.ownerId === u.id) throw new HttpError(403, 'Владелец не может покинуть сервер, только удалить его')
      membershipChanges.check(res, u.id)
    } else {
      need(s, u.id, P.KICK_MEMBERS)
      needOutrank(s, u.id, roleOf(s, params.userId))
      e = kit.entry(s, 'member_kick', u.id, params.userId)
    }
    await kit.commit(e, (t) => t.servers.removeMember(s.id, params.userId))
    if (e) kit.tellEntry(s, e)
    kit.memberGone(s, params.userId, params.userId === u.id ? 'left' : 'kicked')
    return { ok: true }
  })

  const bansView = async (s: ServerRec) => (await store.servers.bans(s.id)).map((b) => ({ id: b.id, user: kit.userView(b.user_id), reason: b.reason })).filter((b) => b.user)
  const sendBans = async (s: ServerRec) => {
    const bans = await bansView(s)
    kit.toMembers(s, 'bans:updated', { serverId: s.id, bans }, (id) => can(s, id, P.BAN_MEMBERS))
  }

  router.add('GET', '/servers/:id/bans', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.BAN_MEMBERS)
    return { bans: await bansView(s) }
  })

  router.add('POST', '/servers/:id/bans/:userId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.BAN_MEMBERS)
    const c = new Checker(await ctx.json(req))
    const reason = c.optStr('reason', 'Причина: не длиннее 200 символов', (v) => v.length <= 200)
    c.done()
    if (params.userId === u.id) throw new HttpError(403, 'Нельзя забанить себя')
    if (!state.users.has(params.userId)) throw new HttpError(404, 'Пользователь не найден')
    if (s.members.has(params.userId)) needOutrank(s, u.id, roleOf(s, params.userId))
    if (params.userId === s.ownerId) throw new HttpError(403, 'Недостаточно прав')
    const e = kit.entry(s, 'member_ban', u.id, params.userId, { reason: reason ?? null })
    const wasMember = s.members.has(params.userId)
    await kit.commit(e, async (t) => {
      await t.servers.ban(s.id, params.userId, randomUUID(), reason ?? null)
      if (wasMember) await t.servers.removeMember(s.id, params.userId)
    })
    kit.tellEntry(s, e)
    if (wasMember && s.members.has(params.userId)) kit.memberGone(s, params.userId, 'banned')
    await sendBans(s)
    return { ok: true }
  })

  router.add('DELETE', '/servers/:id/bans/:userId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.BAN_MEMBERS)
    const e = kit.entry(s, 'member_unban', u.id, params.userId)
    await kit.commit(e, async (t) => {
      if (!(await t.servers.unban(s.id, params.userId))) throw new HttpError(404, 'Бан не найден')
    })
    kit.tellEntry(s, e)
    await sendBans(s)
    return { ok: true }
  })
}
