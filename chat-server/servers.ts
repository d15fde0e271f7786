// Handlers: servers, channels, roles, members, bans, the audit log and automoderation. Who may do what
// is decided here before anything is written; each change is written in one transaction, and only once
// it is committed does the cache of servers change and anyone hear of it. The cache holds the servers'
// structure (channels, roles, who is a member with which role), which every access check reads; bans
// and the log are read from the store when asked for.
import { randomBytes, randomUUID, timingSafeEqual } from 'node:crypto'
import { Checker, HttpError } from './http.ts'
import { AckError, type Channel, type Ctx } from './context.ts'
import { publicUser, type UserRec } from './state.ts'
import { AUTOMOD_REFUSALS, AutomodJudge } from './automod.ts'
import { cleanName, nameRefusal } from './names.ts'
import { RestCap, ServerCreations } from './limits.ts'
import type { Areas } from './store.ts'
import type { AuditRow } from './db/audit.ts'
import { AUDIT_KEEP_MS, AUDIT_MAX, automodChanges, COLOR, defaultAutomod, holds, isServerIcon, mayChangeRole, mayCreateRole, NAME, nameKey, newServerRoles, outranks, P, SERVER_NAME, VISIBLE, type Automod, type Role } from './server-rules.ts'

export { P, isServerIcon, nameKey, AUDIT_MAX } from './server-rules.ts'
export const HEARTBEAT_INTERVAL_S = 30

const TAKEN = 'Сервер с таким названием уже есть'

/** A server as the cache holds it. */
interface ServerRec {
  id: string
  name: string
  iconEmoji: string | null
  accentColor: string | null
  ownerId: string
  joinKey: string | null
  roles: Role[]
  channels: Channel[]
  members: Map<string, { roleId: string; joinedAt: string }>
  automod: Automod
}

export async function registerServers(ctx: Ctx): Promise<void> {
  const { state, io, store } = ctx
  const servers = new Map<string, ServerRec>()
  const serverOfChannel = new Map<string, string>() // channel id -> server id
  const mine = new Map<string, Set<string>>() // user id -> ids of their servers
  /** Fills the cache from rows of `structure` (all servers, or one). */
  function fill(st: Awaited<ReturnType<typeof store.servers.structure>>) {
    for (const r of st.servers) {
      servers.set(r.id, { id: r.id, name: r.name, iconEmoji: r.icon_emoji, accentColor: r.accent_color, ownerId: r.owner_id, joinKey: r.join_key, roles: [], channels: [], members: new Map(), automod: { ...defaultAutomod(), ...JSON.parse(r.automod) } })
    }
    for (const c of st.channels) servers.get(c.server_id)?.channels.push({ id: c.id, serverId: c.server_id, name: c.name, type: c.type as Channel['type'], parentId: c.parent_id, position: c.position, slowmodeSec: c.slowmode_sec })
    for (const r of st.roles) servers.get(r.server_id)?.roles.push({ id: r.id, name: r.name, color: r.color, kind: r.kind as Role['kind'], permissions: r.permissions, position: r.position })
    for (const m of st.members) servers.get(m.server_id)?.members.set(m.user_id, { roleId: m.role_id, joinedAt: m.joined_at })
    for (const r of st.servers) {
      const s = servers.get(r.id)!
      for (const c of s.channels) serverOfChannel.set(c.id, s.id)
      for (const id of s.members.keys()) mineOf(id).add(s.id)
    }
  }
  fill(await store.servers.structure())

  // Several processes: after a change of a server is committed, the others read the server again
  // (and this one waits for them) before the answer goes out.
  async function reload(serverId: string) {
    const old = servers.get(serverId)
    if (old) {
      servers.delete(serverId)
      for (const c of old.channels) serverOfChannel.delete(c.id)
      for (const id of old.members.keys()) mine.get(id)?.delete(serverId)
    }
    const st = await store.servers.structureOf(serverId)
    if (st) fill(st)
    // what handlers of this process still hold follows the new state
    const now = servers.get(serverId)
    if (old && now) {
      Object.assign(old, now)
      servers.set(serverId, old)
    }
  }
  ctx.live.listen('servers:changed', reload)
  /** The routes of this module; a change's answer goes out once the other processes know of it. */
  const router = {
    add(method: string, path: string, handler: Parameters<Ctx['router']['add']>[2]) {
      if (method === 'GET' || !ctx.live.shared) return ctx.router.add(method, path, handler)
      ctx.router.add(method, path, async (r) => {
        const before = path.startsWith('/channels/') ? serverOfChannel.get(r.params.id) : r.params.id
        const out = await handler(r)
        const id = before ?? (out as { server?: { id?: string } } | undefined)?.server?.id
        if (id) await ctx.live.tell('servers:changed', id)
        return out
      })
    },
  }
  function mineOf(userId: string): Set<string> {
    let set = mine.get(userId)
    if (!set) mine.set(userId, (set = new Set()))
    return set
  }
  // the cache follows a committed change of membership
  function cacheMember(s: ServerRec, userId: string, m: { roleId: string; joinedAt: string } | null) {
    if (m) {
      s.members.set(userId, m)
      mineOf(userId).add(s.id)
    } else {
      s.members.delete(userId)
      mine.get(userId)?.delete(s.id)
    }
  }
  // user id -> open channels, each process its own count: someone is online while any process has one
  const online = ctx.live.mirror<number>('presence', 'each')
  const judge = new AutomodJudge()

  const statusOf = (id: string) => (online.each(id).length ? 'online' : 'offline')
  const here = online.mine()
  const roleOf = (s: ServerRec, userId: string) => s.roles.find((r) => r.id === s.members.get(userId)?.roleId)!
  const view = (s: ServerRec, userId: string) => ({
    id: s.id,
    name: s.name,
    iconEmoji: s.iconEmoji,
    accentColor: s.accentColor,
    channels: s.channels,
    myRole: roleOf(s, userId),
    hasJoinKey: !!s.joinKey,
    _count: { members: s.members.size },
  })
  const serversOf = (userId: string) => [...(mine.get(userId) ?? [])].map((id) => servers.get(id)!).filter(Boolean)

  function memberServer(userId: string, serverId: unknown): ServerRec {
    const s = typeof serverId === 'string' ? servers.get(serverId) : undefined
    if (!s || !s.members.has(userId)) throw new HttpError(404, 'Сервер не найден')
    return s
  }
  const roleRow = (serverId: string, r: Role) => ({ id: r.id, server_id: serverId, name: r.name, color: r.color, kind: r.kind, permissions: r.permissions, position: r.position })
  const channelRow = (c: Channel) => ({ id: c.id, server_id: c.serverId, name: c.name, type: c.type, parent_id: c.parentId, position: c.position, slowmode_sec: c.slowmodeSec })
  /** A new server as written: its owner its only member, two channels. */
  async function insertServer(t: Areas, s: ServerRec) {
    await t.servers.insert({ id: s.id, name: s.name, name_key: nameKey(s.name), icon_emoji: s.iconEmoji, accent_color: s.accentColor, owner_id: s.ownerId, join_key: s.joinKey, automod: JSON.stringify(s.automod) })
    for (const r of s.roles) await t.servers.addRole(roleRow(s.id, r))
    for (const c of s.channels) await t.servers.addChannel(channelRow(c))
    for (const [id, m] of s.members) await t.servers.addMember(s.id, id, m.roleId, m.joinedAt)
  }
  function cacheServer(s: ServerRec) {
    servers.set(s.id, s)
    for (const c of s.channels) serverOfChannel.set(c.id, s.id)
    for (const id of s.members.keys()) mineOf(id).add(s.id)
  }

  router.add('GET', '/servers', async ({ req }) => {
    const u = ctx.requireUser(req)
    return { servers: serversOf(u.id).map((s) => view(s, u.id)) }
  })

  const creations = new ServerCreations(ctx.abuseLimits, ctx.now, ctx.live)
  router.add('POST', '/servers', async ({ req, res }) => {
    const u = ctx.requireUser(req)
    const c = new Checker(await ctx.json(req))
    const name = cleanName(c.str('name', nameRefusal(c.body.name, 'Название: от 2 до 32 символов'), SERVER_NAME))
    c.done()
    const refused = creations.refusal(u.id, serversOf(u.id).filter((s) => s.ownerId === u.id).length)
    if (refused) {
      if (refused.retryAfterS) res.setHeader('Retry-After', String(refused.retryAfterS))
      throw new HttpError(refused.status, refused.text, [{ message: refused.text }])
    }
    const id = randomUUID()
    const roles = newServerRoles(randomUUID, true)
    const owner = roles[0]
    const s: ServerRec = {
      id,
      name,
      iconEmoji: null,
      accentColor: null,
      ownerId: u.id,
      joinKey: randomBytes(9).toString('base64url'),
      roles,
      channels: [
        { id: randomUUID(), serverId: id, name: 'общий', type: 'TEXT', parentId: null, position: 0, slowmodeSec: 0 },
        { id: randomUUID(), serverId: id, name: 'Голосовой', type: 'VOICE', parentId: null, position: 1, slowmodeSec: 0 },
      ],
      members: new Map([[u.id, { roleId: owner.id, joinedAt: new Date().toISOString() }]]),
      automod: defaultAutomod(),
    }
    await store.write(async (t) => {
      // the check and the insert in one transaction: two creations of one name cannot both pass
      if (await t.servers.nameTaken(nameKey(name), null)) throw new HttpError(409, TAKEN, [{ message: TAKEN }])
      await insertServer(t, s)
    })
    cacheServer(s)
    io.to(`user:${u.id}`).emit('server:added', { server: view(s, u.id) })
    return { server: view(s, u.id), joinKey: s.joinKey }
  })

  const membershipChanges = new RestCap(ctx.abuseLimits.sharedChangesPerAccount, ctx.now, ctx.live, 'membership')
  router.add('POST', '/servers/join', async ({ req, res }) => {
    const u = ctx.requireUser(req)
    const c = new Checker(await ctx.json(req))
    const name = cleanName(c.str('name', 'Укажите название сервера'))
    const key = c.str('key', 'Укажите ключ')
    c.done()
    // names are unique, but a folder of an older version may hold two of one name: the key tells them apart
    const got = Buffer.from(key)
    const s = [...servers.values()].find((x) => {
      if (nameKey(x.name) !== nameKey(name) || !x.joinKey) return false
      const want = Buffer.from(x.joinKey)
      return want.length === got.length && timingSafeEqual(want, got)
    })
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
      if (!servers.has(s.id) || s.members.has(u.id)) return { server: view(s, u.id) }
      cacheMember(s, u.id, m)
      toMembers(s, 'member:joined', { serverId: s.id, member: memberView(s, u.id), memberCount: s.members.size })
      // followers never heard this person's status (or hold a stale one from an earlier membership)
      io.to(`presence:${s.id}`).emit('presence:update', { userId: u.id, status: statusOf(u.id) })
    }
    return { server: view(s, u.id) }
  })

  const memberView = (s: ServerRec, userId: string) => {
    const user = state.users.get(userId)!
    return { userId, serverId: s.id, role: roleOf(s, userId), joinedAt: s.members.get(userId)!.joinedAt, user: publicUser(user) }
  }

  router.add('GET', '/servers/:id/members', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    const rows = await store.servers.members(s.id)
    return {
      members: rows.filter((m) => state.users.has(m.user_id)).map((m) => ({
        userId: m.user_id, serverId: s.id, role: s.roles.find((r) => r.id === m.role_id) ?? roleOf(s, m.user_id), joinedAt: m.joined_at, user: publicUser(state.users.get(m.user_id)!),
      })),
    }
  })

  // ---- helpers for rights, events and the log ----
  /** The members who may be connected: of a large server, the connected people are the fewer to go through. */
  const reachable = (s: ServerRec): Iterable<string> =>
    // with several processes the members connected elsewhere count as well: every member's room then
    ctx.live.shared || s.members.size <= here.size ? s.members.keys() : [...here.keys()].filter((id) => s.members.has(id))
  /** One broadcast to the members' own rooms (or those the filter keeps). */
  function toMembers(s: ServerRec, event: string, payload: unknown, only?: (userId: string) => boolean) {
    const rooms: string[] = []
    for (const id of reachable(s)) if (!only || only(id)) rooms.push(`user:${id}`)
    if (rooms.length) io.to(rooms).emit(event, payload)
  }
  const can = (s: ServerRec, userId: string, bit: number) => holds(roleOf(s, userId), bit)
  function need(s: ServerRec, userId: string, bit: number) {
    if (!can(s, userId, bit)) throw new HttpError(403, 'Недостаточно прав')
  }
  function roleById(s: ServerRec, roleId: string): Role {
    const role = s.roles.find((r) => r.id === roleId)
    if (!role) throw new HttpError(404, 'Роль не найдена')
    return role
  }
  function needOutrank(s: ServerRec, actorId: string, targetRole: Role) {
    if (!outranks(roleOf(s, actorId), targetRole)) throw new HttpError(403, 'Недостаточно прав')
  }
  type Entry = Omit<AuditRow, 'seq'>
  const entry = (s: ServerRec, action: string, actorId: string, targetId: string | null, meta: Record<string, unknown> = {}): Entry =>
    ({ id: randomUUID(), server_id: s.id, action, actor_id: actorId, target_id: targetId, meta: JSON.stringify(meta), created_at: new Date().toISOString() })
  const bounds = () => ({ since: new Date(Date.now() - AUDIT_KEEP_MS).toISOString(), max: AUDIT_MAX })
  /** Writes the entry within the change's transaction. */
  const record = (t: Areas, e: Entry) => t.audit.add(e, bounds())
  /** After the commit: those who may read the log see the entry. */
  const tellEntry = (s: ServerRec, e: Entry) => toMembers(s, 'audit:new', { serverId: s.id, entry: auditView(e) }, (id) => can(s, id, P.VIEW_AUDIT))
  /** A change that is only a log entry (automod blocks, moderators' deletes). */
  async function log(s: ServerRec, action: string, actorId: string, targetId: string | null, meta: Record<string, unknown> = {}) {
    const e = entry(s, action, actorId, targetId, meta)
    await store.write((t) => record(t, e))
    tellEntry(s, e)
  }
  const userView = (id: string | null) => {
    const u = id ? state.users.get(id) : undefined
    return u ? publicUser(u) : null
  }
  const auditView = (e: Entry) => ({ id: e.id, action: e.action, actor: userView(e.actor_id), targetUser: userView(e.target_id), meta: JSON.parse(e.meta), createdAt: e.created_at })
  const bansView = async (s: ServerRec) => (await store.servers.bans(s.id)).map((b) => ({ id: b.id, user: userView(b.user_id), reason: b.reason })).filter((b) => b.user)
  const sendBans = async (s: ServerRec) => {
    const bans = await bansView(s)
    toMembers(s, 'bans:updated', { serverId: s.id, bans }, (id) => can(s, id, P.BAN_MEMBERS))
  }
  const sendRoles = (s: ServerRec) => toMembers(s, 'roles:updated', { serverId: s.id, roles: [...s.roles].sort((a, b) => b.position - a.position) })
  function channelOf(userId: string, channelId: string): { s: ServerRec; ch: Channel } {
    const s = servers.get(serverOfChannel.get(channelId) ?? '')
    const ch = s?.channels.find((c) => c.id === channelId)
    if (!s || !ch || !s.members.has(userId)) throw new HttpError(404, 'Канал не найден')
    return { s, ch }
  }
  /** Writes the server's deletion: it, its log, and its channels with what they hold. */
  async function deleteServerIn(t: Areas, s: ServerRec) {
    for (const ch of s.channels) for (const w of ctx.channelDeleteWrites) await w(ch.id, t)
    await t.audit.dropServer(s.id)
    await t.servers.delete(s.id)
  }
  /** After the commit: the server goes for everyone, and its channels with it: their messages, files, unread counts and voice rooms. */
  function serverGone(s: ServerRec) {
    servers.delete(s.id)
    for (const id of s.members.keys()) mine.get(id)?.delete(s.id)
    for (const ch of s.channels) serverOfChannel.delete(ch.id)
    judge.forget(s.id)
    for (const id of reachable(s)) io.to(`user:${id}`).emit('server:removed', { serverId: s.id, reason: 'deleted' })
    io.socketsLeave(`presence:${s.id}`)
    for (const ch of s.channels) for (const hook of ctx.channelDeleteHooks) hook(ch.id)
  }
  /** After the commit that ended a membership: the person loses the server and the others see them go. */
  function memberGone(s: ServerRec, userId: string, reason: 'left' | 'kicked' | 'banned' = 'left') {
    cacheMember(s, userId, null)
    // the person's client says which it was
    io.to(`user:${userId}`).emit('server:removed', { serverId: s.id, reason })
    io.in(`user:${userId}`).socketsLeave(`presence:${s.id}`)
    toMembers(s, 'member:removed', { serverId: s.id, userId, memberCount: s.members.size })
    for (const hook of ctx.memberLeaveHooks) hook(s.id, userId)
  }

  // ---- server settings ----
  router.add('PATCH', '/servers/:id', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_SERVER)
    const c = new Checker(await ctx.json(req))
    const name = c.optStr('name', nameRefusal(c.body.name, 'Название: от 2 до 32 символов'), SERVER_NAME)
    const icon = c.optStr('iconEmoji', 'Значок: один эмодзи', isServerIcon)
    const accent = c.optStr('accentColor', 'Цвет: # и шесть шестнадцатеричных цифр', (v) => COLOR.test(v))
    c.done()
    // the log names only what changed
    const meta: Record<string, unknown> = {}
    if (typeof name === 'string' && cleanName(name) !== s.name) Object.assign(meta, { oldName: s.name, newName: cleanName(name) })
    if (icon !== undefined && icon !== s.iconEmoji) Object.assign(meta, { oldIconEmoji: s.iconEmoji, newIconEmoji: icon })
    if (accent !== undefined && accent !== s.accentColor) Object.assign(meta, { oldAccentColor: s.accentColor, newAccentColor: accent })
    const next = {
      name: typeof name === 'string' ? cleanName(name) : s.name,
      iconEmoji: icon !== undefined ? icon : s.iconEmoji,
      accentColor: accent !== undefined ? accent : s.accentColor,
    }
    const e = Object.keys(meta).length ? entry(s, 'server_update', u.id, null, meta) : null
    await store.write(async (t) => {
      // a rename to a name another server has is refused as a creation is
      if (nameKey(next.name) !== nameKey(s.name) && (await t.servers.nameTaken(nameKey(next.name), s.id))) throw new HttpError(409, TAKEN, [{ message: TAKEN }])
      await t.servers.update(s.id, { name: next.name, name_key: nameKey(next.name), icon_emoji: next.iconEmoji, accent_color: next.accentColor })
      if (e) await record(t, e)
    })
    Object.assign(s, next)
    if (e) tellEntry(s, e)
    for (const id of reachable(s)) io.to(`user:${id}`).emit('server:updated', { serverId: s.id, server: view(s, id) })
    return { server: view(s, u.id) }
  })

  router.add('DELETE', '/servers/:id', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    if (s.ownerId !== u.id) throw new HttpError(403, 'Удалить сервер может только владелец')
    await store.write((t) => deleteServerIn(t, s))
    serverGone(s)
    return { ok: true }
  })

  router.add('POST', '/servers/:id/join-key', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_SERVER)
    const joinKey = randomBytes(9).toString('base64url')
    const e = entry(s, 'join_key_reset', u.id, null)
    await store.write(async (t) => {
      await t.servers.update(s.id, { join_key: joinKey })
      await record(t, e)
    })
    s.joinKey = joinKey
    tellEntry(s, e)
    return { joinKey: s.joinKey }
  })

  // ---- members ----
  router.add('PATCH', '/servers/:id/members/:userId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_ROLES)
    const c = new Checker(await ctx.json(req))
    const roleId = c.str('roleId', 'Укажите роль')
    c.done()
    if (!s.members.has(params.userId)) throw new HttpError(404, 'Участник не найден')
    if (params.userId === u.id) throw new HttpError(403, 'Нельзя менять свою роль')
    const role = roleById(s, roleId)
    const from = roleOf(s, params.userId)
    needOutrank(s, u.id, from)
    if (role.kind === 'OWNER') throw new HttpError(403, 'Эту роль нельзя назначить')
    needOutrank(s, u.id, role)
    const e = entry(s, 'member_role', u.id, params.userId, { roleFrom: from.name, roleTo: role.name })
    await store.write(async (t) => {
      await t.servers.setRole(s.id, params.userId, role.id)
      await record(t, e)
    })
    const m = s.members.get(params.userId)
    if (!m) throw new HttpError(404, 'Участник не найден')
    m.roleId = role.id
    tellEntry(s, e)
    toMembers(s, 'member:role', { serverId: s.id, userId: params.userId, role })
    return { member: memberView(s, params.userId) }
  })

  router.add('DELETE', '/servers/:id/members/:userId', async ({ req, res, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    if (!s.members.has(params.userId)) throw new HttpError(404, 'Участник не найден')
    let e: Entry | null = null
    if (params.userId === u.id) {
      if (s.ownerId === u.id) throw new HttpError(403, 'Владелец не может покинуть сервер, только удалить его')
      membershipChanges.check(res, u.id)
    } else {
      need(s, u.id, P.KICK_MEMBERS)
      needOutrank(s, u.id, roleOf(s, params.userId))
      e = entry(s, 'member_kick', u.id, params.userId)
    }
    await store.write(async (t) => {
      await t.servers.removeMember(s.id, params.userId)
      if (e) await record(t, e)
    })
    if (e) tellEntry(s, e)
    memberGone(s, params.userId, params.userId === u.id ? 'left' : 'kicked')
    return { ok: true }
  })

  // ---- bans ----
  router.add('GET', '/servers/:id/bans', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.BAN_MEMBERS)
    return { bans: await bansView(s) }
  })

  router.add('POST', '/servers/:id/bans/:userId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.BAN_MEMBERS)
    const c = new Checker(await ctx.json(req))
    const reason = c.optStr('reason', 'Причина: не длиннее 200 символов', (v) => v.length <= 200)
    c.done()
    if (params.userId === u.id) throw new HttpError(403, 'Нельзя забанить себя')
    if (!state.users.has(params.userId)) throw new HttpError(404, 'Пользователь не найден')
    if (s.members.has(params.userId)) needOutrank(s, u.id, roleOf(s, params.userId))
    if (params.userId === s.ownerId) throw new HttpError(403, 'Недостаточно прав')
    const e = entry(s, 'member_ban', u.id, params.userId, { reason: reason ?? null })
    const wasMember = s.members.has(params.userId)
    await store.write(async (t) => {
      await t.servers.ban(s.id, params.userId, randomUUID(), reason ?? null)
      await record(t, e)
      if (wasMember) await t.servers.removeMember(s.id, params.userId)
    })
    tellEntry(s, e)
    if (wasMember && s.members.has(params.userId)) memberGone(s, params.userId, 'banned')
    await sendBans(s)
    return { ok: true }
  })

  router.add('DELETE', '/servers/:id/bans/:userId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.BAN_MEMBERS)
    const e = entry(s, 'member_unban', u.id, params.userId)
    await store.write(async (t) => {
      if (!(await t.servers.unban(s.id, params.userId))) throw new HttpError(404, 'Бан не найден')
      await record(t, e)
    })
    tellEntry(s, e)
    await sendBans(s)
    return { ok: true }
  })

  // ---- roles ----
  function roleBody(c: Checker, partial: boolean) {
    const get = partial ? c.optStr.bind(c) : c.str.bind(c)
    const name = get('name', nameRefusal(c.body.name, 'Название роли: до 32 символов'), NAME)
    const color = c.optStr('color', 'Цвет: # и шесть шестнадцатеричных цифр', (v) => COLOR.test(v))
    return { name, color }
  }
  function intField(body: Record<string, unknown>, name: string, c: Checker, lo: number, hi: number): number | undefined {
    const v = body[name]
    if (v === undefined) return undefined
    if (typeof v !== 'number' || !Number.isInteger(v) || v < lo || v > hi) {
      c.fail(`Поле ${name}: целое от ${lo} до ${hi}`)
      return undefined
    }
    return v
  }
  router.add('POST', '/servers/:id/roles', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_ROLES)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const { name, color } = roleBody(c, false)
    const permissions = intField(body, 'permissions', c, 0, 255) ?? 0
    const mine = roleOf(s, u.id)
    const position = intField(body, 'position', c, 0, 99) ?? 0
    c.done()
    // nobody creates a role at or above their own, or with bits they do not hold
    if (!mayCreateRole(mine, position, permissions)) throw new HttpError(403, 'Недостаточно прав')
    const role: Role = { id: randomUUID(), name: cleanName(name as string), color: color ?? null, kind: 'CUSTOM', permissions, position }
    const e = entry(s, 'role_create', u.id, null, { name: role.name })
    await store.write(async (t) => {
      await t.servers.addRole(roleRow(s.id, role))
      await record(t, e)
    })
    s.roles.push(role)
    tellEntry(s, e)
    sendRoles(s)
    return { role }
  })

  router.add('PATCH', '/servers/:id/roles/:roleId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_ROLES)
    const role = roleById(s, params.roleId)
    const mine = roleOf(s, u.id)
    if (role.kind === 'OWNER') throw new HttpError(403, 'Эту роль нельзя менять')
    needOutrank(s, u.id, role)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const { name, color } = roleBody(c, true)
    const permissions = intField(body, 'permissions', c, 0, 255)
    const position = intField(body, 'position', c, 0, 99)
    c.done()
    if (!mayChangeRole(mine, role, permissions, position)) throw new HttpError(403, 'Недостаточно прав')
    const next: Role = {
      ...role,
      name: typeof name === 'string' ? cleanName(name) : role.name,
      color: color !== undefined ? color : role.color,
      permissions: permissions !== undefined ? permissions : role.permissions,
      position: position !== undefined ? position : role.position,
    }
    const e = entry(s, 'role_update', u.id, null, { name: role.name, newName: next.name })
    await store.write(async (t) => {
      await t.servers.updateRole(role.id, { name: next.name, color: next.color, permissions: next.permissions, position: next.position })
      await record(t, e)
    })
    Object.assign(role, next)
    tellEntry(s, e)
    sendRoles(s)
    return { role }
  })

  router.add('DELETE', '/servers/:id/roles/:roleId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_ROLES)
    const role = roleById(s, params.roleId)
    if (role.kind !== 'CUSTOM') throw new HttpError(403, 'Эту роль нельзя удалить')
    needOutrank(s, u.id, role)
    const base = s.roles.find((r) => r.kind === 'MEMBER')!
    const e = entry(s, 'role_delete', u.id, null, { name: role.name })
    await store.write(async (t) => {
      await t.servers.deleteRole(s.id, role.id, base.id)
      await record(t, e)
    })
    s.roles = s.roles.filter((r) => r.id !== role.id)
    for (const [id, m] of s.members) if (m.roleId === role.id) {
      m.roleId = base.id
      toMembers(s, 'member:role', { serverId: s.id, userId: id, role: base })
    }
    tellEntry(s, e)
    sendRoles(s)
    return { ok: true }
  })

  // ---- audit log and automoderation ----
  router.add('GET', '/servers/:id/audit', async ({ req, params, url }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.VIEW_AUDIT)
    const actions = (url.searchParams.get('actions') ?? '').split(',').filter(Boolean)
    const before = Number(url.searchParams.get('before') ?? '')
    const rows = await store.audit.page(s.id, { since: bounds().since, before: Number.isInteger(before) && before > 0 ? before : null, actions, limit: 51 })
    const page = rows.slice(0, 50)
    return { entries: page.map(auditView), nextCursor: rows.length > 50 ? String(page[page.length - 1].seq) : null }
  })

  router.add('GET', '/servers/:id/automod', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_SERVER)
    return { automod: s.automod }
  })

  router.add('PATCH', '/servers/:id/automod', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_SERVER)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const next = { ...s.automod }
    const ranges: [keyof typeof next, number, number][] = [['spamMessages', 0, 20], ['spamSeconds', 1, 60], ['duplicateLimit', 0, 10], ['mentionLimit', 0, 20]]
    for (const [k, lo, hi] of ranges) {
      const v = intField(body, k, c, lo, hi)
      if (v !== undefined) (next as any)[k] = v
    }
    if (body.blockLinks !== undefined) {
      if (typeof body.blockLinks !== 'boolean') c.fail('blockLinks: да или нет')
      else next.blockLinks = body.blockLinks
    }
    if (body.blockedWords !== undefined) {
      const w = body.blockedWords
      // a blank word would match every message, and one of only zero-width characters can be seen by nobody
      if (!Array.isArray(w) || w.length > 200 || !w.every((x) => typeof x === 'string' && VISIBLE.test(x) && x.length <= 64)) c.fail('Запрещённые слова: до 200 непустых слов по 64 символа')
      else next.blockedWords = [...new Set(w.map((x: string) => x.trim().toLowerCase()))]
    }
    c.done()
    const changes = automodChanges(s.automod, next)
    const e = entry(s, 'automod_update', u.id, null, { changes })
    await store.write(async (t) => {
      await t.servers.update(s.id, { automod: JSON.stringify(next) })
      await record(t, e)
    })
    s.automod = next
    tellEntry(s, e)
    toMembers(s, 'automod:updated', { serverId: s.id, automod: next }, (id) => can(s, id, P.MANAGE_SERVER))
    return { automod: next }
  })

  // ---- channels ----
  router.add('POST', '/servers/:id/channels', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_CHANNELS)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const name = cleanName(c.str('name', nameRefusal(c.body.name, 'Название канала: до 32 символов'), NAME))
    const type = body.type
    if (type !== 'TEXT' && type !== 'VOICE' && type !== 'CATEGORY') c.fail('Тип канала: TEXT, VOICE или CATEGORY')
    let parentId = typeof body.parentId === 'string' ? body.parentId : null
    if (type === 'CATEGORY') parentId = null
    if (parentId && !s.channels.some((x) => x.id === parentId && x.type === 'CATEGORY')) c.fail('Категория не найдена')
    c.done()
    const siblings = s.channels.filter((x) => (type === 'CATEGORY' ? x.type === 'CATEGORY' : x.parentId === parentId && x.type !== 'CATEGORY'))
    const ch: Channel = { id: randomUUID(), serverId: s.id, name, type: type as Channel['type'], parentId, position: siblings.length ? Math.max(...siblings.map((x) => x.position)) + 1 : 0, slowmodeSec: 0 }
    const e = entry(s, 'channel_create', u.id, null, { name, type })
    await store.write(async (t) => {
      await t.servers.addChannel(channelRow(ch))
      await record(t, e)
    })
    s.channels.push(ch)
    serverOfChannel.set(ch.id, s.id)
    tellEntry(s, e)
    toMembers(s, 'server:updated', { serverId: s.id, server: { channels: s.channels } })
    return { channel: ch }
  })

  router.add('PATCH', '/channels/:id', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const { s, ch } = channelOf(u.id, params.id)
    need(s, u.id, P.MANAGE_CHANNELS)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const name = c.optStr('name', nameRefusal(c.body.name, 'Название канала: до 32 символов'), NAME)
    const slow = intField(body, 'slowmodeSec', c, 0, 21600)
    const position = intField(body, 'position', c, 0, 10000)
    let parentId: string | null | undefined
    if (body.parentId !== undefined) {
      parentId = typeof body.parentId === 'string' ? body.parentId : null
      if (ch.type === 'CATEGORY' && parentId !== null) c.fail('Категорию нельзя вложить')
      if (parentId && !s.channels.some((x) => x.id === parentId && x.type === 'CATEGORY')) c.fail('Категория не найдена')
    }
    if (slow !== undefined && ch.type !== 'TEXT') c.fail('Слоумод бывает только у текстовых каналов')
    c.done()
    const next: Channel = { ...ch }
    const meta: Record<string, unknown> = { oldName: ch.name }
    if (typeof name === 'string') next.name = cleanName(name)
    if (slow !== undefined) {
      meta.slowmodeSec = { from: ch.slowmodeSec, to: slow }
      next.slowmodeSec = slow
    }
    if (position !== undefined) {
      meta.position = { from: ch.position, to: position }
      next.position = position
    }
    if (parentId !== undefined) next.parentId = parentId
    if (next.name !== meta.oldName) meta.newName = next.name
    const e = entry(s, 'channel_update', u.id, null, meta)
    await store.write(async (t) => {
      await t.servers.updateChannel(ch.id, { name: next.name, slowmode_sec: next.slowmodeSec, position: next.position, parent_id: next.parentId })
      await record(t, e)
    })
    Object.assign(ch, next)
    tellEntry(s, e)
    toMembers(s, 'channel:updated', { channel: ch })
    return { channel: ch }
  })

  router.add('DELETE', '/channels/:id', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const { s, ch } = channelOf(u.id, params.id)
    need(s, u.id, P.MANAGE_CHANNELS)
    const e = entry(s, 'channel_delete', u.id, null, { name: ch.name })
    await store.write(async (t) => {
      for (const w of ctx.channelDeleteWrites) await w(ch.id, t)
      await t.servers.deleteChannel(ch.id)
      await record(t, e)
    })
    s.channels = s.channels.filter((x) => x.id !== ch.id)
    serverOfChannel.delete(ch.id)
    // a deleted category's channels stay, at the top level
    if (ch.type === 'CATEGORY') {
      for (const child of s.channels) if (child.parentId === ch.id) {
        child.parentId = null
        toMembers(s, 'channel:updated', { channel: child })
      }
    }
    tellEntry(s, e)
    toMembers(s, 'channel:deleted', { serverId: s.id, channelId: ch.id })
    for (const hook of ctx.channelDeleteHooks) hook(ch.id)
    return { ok: true }
  })

  router.add('GET', '/servers/:id/roles', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    return { roles: [...memberServer(u.id, params.id).roles].sort((a, b) => b.position - a.position) }
  })

  // realtime presence: only members follow a server's presence
  function ackServer(user: UserRec, payload: any): ServerRec {
    const s = typeof payload?.serverId === 'string' ? servers.get(payload.serverId) : undefined
    if (!s || !s.members.has(user.id)) throw new AckError('Нет доступа к серверу')
    return s
  }
  ctx.onSocket('presence:subscribe', (socket, user, p) => {
    const s = ackServer(user, p)
    socket.join(`presence:${s.id}`)
    return { serverId: s.id }
  })
  ctx.onSocket('presence:list', (_socket, user, p) => {
    const s = ackServer(user, p)
    const presence: Record<string, string> = {}
    for (const id of s.members.keys()) presence[id] = statusOf(id)
    return { serverId: s.id, presence }
  })
  ctx.onNotice('presence:unsubscribe', (socket, _user, p) => {
    if (typeof p?.serverId === 'string') socket.leave(`presence:${p.serverId}`)
  })
  ctx.onNotice('presence:heartbeat', () => {})

  // to the presence rooms of the person's servers and to their friends, once per socket
  function broadcastStatus(userId: string) {
    const rooms = [...serversOf(userId).map((s) => `presence:${s.id}`), ...(ctx.friendsOf?.(userId) ?? []).map((id) => `user:${id}`)]
    if (rooms.length) io.to(rooms).emit('presence:update', { userId, status: statusOf(userId) })
  }
  ctx.connectHooks.push((_socket, user) => {
    const first = statusOf(user.id) === 'offline'
    online.set(user.id, (here.get(user.id)?.v ?? 0) + 1)
    if (first) broadcastStatus(user.id)
  })
  ctx.disconnectHooks.push((_socket, user) => {
    const n = (here.get(user.id)?.v ?? 1) - 1
    if (n <= 0) online.forget(user.id)
    else online.set(user.id, n)
    if (statusOf(user.id) === 'offline') broadcastStatus(user.id)
  })
  // the connections of a process that went away: their people are offline unless connected elsewhere
  online.onDrop((userId) => broadcastStatus(userId))
  ctx.readyPayload = () => ({ heartbeatInterval: HEARTBEAT_INTERVAL_S })

  // profile changes reach everyone who shares a server with the person, their friends and the people
  // they have a conversation with (who share no server with them, and would keep the old name)
  ctx.userChangeHooks.push((u) => {
    const peers = new Set(ctx.friendsOf?.(u.id) ?? [])
    for (const c of ctx.dms?.channelsOf(u.id) ?? []) for (const id of ctx.dms!.channelFor(u.id, c)?.peers ?? []) if (id !== u.id) peers.add(id)
    const rooms = [...serversOf(u.id).map((s) => `presence:${s.id}`), ...[...peers].map((id) => `user:${id}`)]
    const target = io.to(`user:${u.id}`)
    ;(rooms.length ? target.to(rooms) : target).emit('user:updated', { user: publicUser(u) })
  })
  ctx.servers = {
    channelFor(userId, channelId) {
      const s = servers.get(serverOfChannel.get(channelId) ?? '')
      const ch = s?.channels.find((c) => c.id === channelId)
      if (!s || !ch) return null
      return s.members.has(userId) ? { serverId: s.id, channel: ch } : null
    },
    permissionsIn: (serverId, userId) => {
      const s = servers.get(serverId)
      return s && s.members.has(userId) ? roleOf(s, userId).permissions : 0
    },
    membersOf: (serverId) => [...(servers.get(serverId)?.members.keys() ?? [])],
    memberIds: (serverId) => servers.get(serverId)?.members.keys() ?? [],
    channelIdsOf: (serverId) => (servers.get(serverId)?.channels ?? []).map((c) => c.id),
    serverOfChannel: (channelId) => serverOfChannel.get(channelId) ?? null,
    serversOf: (userId) => [...(mine.get(userId) ?? [])],
    sharesServer(a, b) {
      const mineA = mine.get(a)
      if (!mineA) return false
      for (const id of mineA) if (servers.get(id)?.members.has(b)) return true
      return false
    },
  }

  // members with the channels right are not judged, as the settings panel tells the moderators
  ctx.automodCheck = (serverId, userId, content, extra = {}) => {
    const s = servers.get(serverId)
    if (!s || can(s, userId, P.MANAGE_CHANNELS)) return null
    const phase = extra.phase ?? 'send'
    const rule = judge.judge(serverId, userId, content, s.automod, phase)
    if (!rule) return null
    const name = s.channels.find((c) => c.id === extra.channelId)?.name
    // the refusal stands whether or not its entry could be written
    void log(s, 'automod_block', userId, userId, { rule, phase, ...(name ? { name } : {}), preview: content.slice(0, 100) }).catch(() => {})
    return AUTOMOD_REFUSALS[rule]
  }
  ctx.onModeratorDelete = (serverId, actorId, authorId, channelName) => {
    const s = servers.get(serverId)
    if (s) void log(s, 'message_delete', actorId, authorId, { name: channelName }).catch(() => {})
  }

  // demo server for local runs: the first demo user owns it, the others are members
  ctx.seedHooks.push(async () => {
    const users = ['alice', 'bob', 'carol'].map((n) => state.byLogin(n)).filter((u): u is UserRec => !!u)
    if (!users.length || [...servers.values()].some((x) => x.name === 'Qox')) return
    const id = randomUUID()
    const [owner, member] = newServerRoles(randomUUID, false)
    const s: ServerRec = {
      id, name: 'Qox', iconEmoji: null, accentColor: null, ownerId: users[0].id, joinKey: randomBytes(9).toString('base64url'),
      roles: [owner, member],
      channels: [
        { id: randomUUID(), serverId: id, name: 'общий', type: 'TEXT', parentId: null, position: 0, slowmodeSec: 0 },
        { id: randomUUID(), serverId: id, name: 'Голосовой', type: 'VOICE', parentId: null, position: 1, slowmodeSec: 0 },
      ],
      members: new Map(users.map((u, i) => [u.id, { roleId: i === 0 ? owner.id : member.id, joinedAt: new Date().toISOString() }])),
      automod: defaultAutomod(),
    }
    await store.write((t) => insertServer(t, s))
    cacheServer(s)
  })
  // the others see the person leave; a ban of the account has nobody left to hold off
  ctx.accountDeleteWrites.push(async (u, t) => {
    for (const s of serversOf(u.id)) if (s.ownerId === u.id) await deleteServerIn(t, s)
    await t.servers.forgetUser(u.id)
  })
  ctx.accountDeleteHooks.push((u) => {
    for (const s of serversOf(u.id)) {
      if (s.ownerId === u.id) serverGone(s)
      else memberGone(s, u.id)
    }
    mine.delete(u.id)
    judge.forgetUser(u.id)
  })
}
