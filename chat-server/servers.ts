import { randomBytes, randomUUID, timingSafeEqual } from 'node:crypto'
import { Checker, HttpError } from './http.ts'
import { AckError, type Channel, type Ctx } from './context.ts'
import { publicUser, type UserRec } from './state.ts'
import { AUTOMOD_REFUSALS, AutomodJudge } from './automod.ts'
import { cleanName, nameRefusal } from './names.ts'
import { RestCap, ServerCreations } from './limits.ts'

export const P = { MANAGE_SERVER: 1, MANAGE_CHANNELS: 2, MANAGE_ROLES: 4, KICK_MEMBERS: 8, BAN_MEMBERS: 16, VIEW_AUDIT: 32, MENTION_EVERYONE: 64, DELETE_MESSAGES: 128 }
const ALL = 255

interface Role { id: string; name: string; color: string | null; kind: 'OWNER' | 'ADMIN' | 'MEMBER' | 'CUSTOM'; permissions: number; position: number }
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
  bans: Map<string, { id: string; reason: string | null }>
  audit: { id: string; seq: number; action: string; actorId: string; targetId: string | null; meta: Record<string, unknown>; createdAt: string }[]
  automod: { blockedWords: string[]; blockLinks: boolean; spamMessages: number; spamSeconds: number; duplicateLimit: number; mentionLimit: number }
}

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
const NAME = (v: string) => cleanName(v).length >= 1 && cleanName(v).length <= 32
const SERVER_NAME = (v: string) => cleanName(v).length >= 2 && cleanName(v).length <= 32
const COLOR = /^#[0-9a-fA-F]{6}$/
/** Something one sees: a letter, digit, punctuation or symbol (not only white space, joiners or other zero-width characters). */
const VISIBLE = /[\p{L}\p{N}\p{P}\p{S}]/u
const defaultAutomod = () => ({ blockedWords: [] as string[], blockLinks: false, spamMessages: 0, spamSeconds: 10, duplicateLimit: 0, mentionLimit: 0 })

export const HEARTBEAT_INTERVAL_S = 30
const AUDIT_KEEP_MS = 90 * 24 * 3600_000
let auditSeq = 0

type StoredServer = Omit<ServerRec, 'members' | 'bans'> & { members: [string, { roleId: string; joinedAt: string }][]; bans: [string, { id: string; reason: string | null }][] }

export async function registerServers(ctx: Ctx): Promise<void> {
  const { router, state, io, store } = ctx
  const servers = new Map<string, ServerRec>()
  // a server is written whole, as it stands at the next commit
  const saveServer = (s: ServerRec) => void store.put('servers', s.id, (): StoredServer => ({ ...s, members: [...s.members], bans: [...s.bans] })).catch(() => {})
  for (const r of await store.all<StoredServer>('servers')) {
    const v = r.value
    servers.set(r.key, { ...v, members: new Map(v.members), bans: new Map(v.bans) })
    for (const e of v.audit) auditSeq = Math.max(auditSeq, e.seq)
  }
  const online = new Map<string, number>() // user id -> open channels
  const judge = new AutomodJudge()

  const statusOf = (id: string) => ((online.get(id) ?? 0) > 0 ? 'online' : 'offline')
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
  const serversOf = (userId: string) => [...servers.values()].filter((s) => s.members.has(userId))

  function memberServer(userId: string, serverId: unknown): ServerRec {
    const s = typeof serverId === 'string' ? servers.get(serverId) : undefined
    if (!s || !s.members.has(userId)) throw new HttpError(404, 'Сервер не найден')
    return s
  }

  router.add('GET', '/servers', async ({ req }) => {
    const u = ctx.requireUser(req)
    return { servers: serversOf(u.id).map((s) => view(s, u.id)) }
  })

  const creations = new ServerCreations(ctx.abuseLimits, ctx.now)
  router.add('POST', '/servers', async ({ req, res }) => {
    const u = ctx.requireUser(req)
    const c = new Checker(await ctx.json(req))
    const name = cleanName(c.str('name', nameRefusal(c.body.name, 'Название: от 2 до 32 символов'), SERVER_NAME))
    c.done()
    if ([...servers.values()].some((s) => s.name.toLowerCase() === name.toLowerCase()))
      throw new HttpError(409, 'Сервер с таким названием уже есть', [{ message: 'Сервер с таким названием уже есть' }])
    const refused = creations.refusal(u.id, serversOf(u.id).filter((s) => s.ownerId === u.id).length)
    if (refused) {
      if (refused.retryAfterS) res.setHeader('Retry-After', String(refused.retryAfterS))
      throw new HttpError(refused.status, refused.text, [{ message: refused.text }])
    }
    const id = randomUUID()
    const owner: Role = { id: randomUUID(), name: 'Владелец', color: null, kind: 'OWNER', permissions: ALL, position: 100 }
    const admin: Role = { id: randomUUID(), name: 'Администратор', color: null, kind: 'ADMIN', permissions: ALL, position: 50 }
    const member: Role = { id: randomUUID(), name: 'Участник', color: null, kind: 'MEMBER', permissions: 0, position: 0 }
    const s: ServerRec = {
      id,
      name,
      iconEmoji: null,
      accentColor: null,
      ownerId: u.id,
      joinKey: randomBytes(9).toString('base64url'),
      roles: [owner, admin, member],
      channels: [
        { id: randomUUID(), serverId: id, name: 'общий', type: 'TEXT', parentId: null, position: 0, slowmodeSec: 0 },
        { id: randomUUID(), serverId: id, name: 'Голосовой', type: 'VOICE', parentId: null, position: 1, slowmodeSec: 0 },
      ],
      members: new Map([[u.id, { roleId: owner.id, joinedAt: new Date().toISOString() }]]),
      bans: new Map(),
      audit: [],
      automod: defaultAutomod(),
    }
    servers.set(id, s)
    saveServer(s)
    io.to(`user:${u.id}`).emit('server:added', { server: view(s, u.id) })
    return { server: view(s, u.id), joinKey: s.joinKey }
  })

  const membershipChanges = new RestCap(ctx.abuseLimits.sharedChangesPerAccount, ctx.now)
  router.add('POST', '/servers/join', async ({ req, res }) => {
    const u = ctx.requireUser(req)
    const c = new Checker(await ctx.json(req))
    const name = cleanName(c.str('name', 'Укажите название сервера'))
    const key = c.str('key', 'Укажите ключ')
    c.done()
    const s = [...servers.values()].find((x) => x.name.toLowerCase() === name.toLowerCase())
    const want = Buffer.from(s?.joinKey ?? '')
    const got = Buffer.from(key)
    // one answer for an unknown name and a wrong key
    if (s && s.bans.has(u.id)) throw new HttpError(403, 'Вы заблокированы на этом сервере')
    if (!s || !s.joinKey || want.length !== got.length || !timingSafeEqual(want, got)) throw new HttpError(403, 'Неверное название или ключ')
    if (!s.members.has(u.id)) {
      membershipChanges.check(res, u.id)
      const base = s.roles.find((r) => r.kind === 'MEMBER')!
      s.members.set(u.id, { roleId: base.id, joinedAt: new Date().toISOString() })
      saveServer(s)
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
    return { members: [...s.members.keys()].filter((id) => state.users.has(id)).map((id) => memberView(s, id)) }
  })

  // ---- helpers for rights, events and the log ----
  /** One broadcast to the members' own rooms (or those the filter keeps). */
  function toMembers(s: ServerRec, event: string, payload: unknown, only?: (userId: string) => boolean) {
    const rooms: string[] = []
    for (const id of s.members.keys()) if (!only || only(id)) rooms.push(`user:${id}`)
    if (rooms.length) io.to(rooms).emit(event, payload)
  }
  const can = (s: ServerRec, userId: string, bit: number) => (roleOf(s, userId).permissions & bit) === bit
  function need(s: ServerRec, userId: string, bit: number) {
    if (!can(s, userId, bit)) throw new HttpError(403, 'Недостаточно прав')
  }
  function roleById(s: ServerRec, roleId: string): Role {
    const role = s.roles.find((r) => r.id === roleId)
    if (!role) throw new HttpError(404, 'Роль не найдена')
    return role
  }
  function needOutrank(s: ServerRec, actorId: string, targetRole: Role) {
    if (!(roleOf(s, actorId).position > targetRole.position)) throw new HttpError(403, 'Недостаточно прав')
  }
  function log(s: ServerRec, action: string, actorId: string, targetId: string | null, meta: Record<string, unknown> = {}) {
    const e = { id: randomUUID(), seq: ++auditSeq, action, actorId, targetId, meta, createdAt: new Date().toISOString() }
    s.audit.unshift(e)
    saveServer(s)
    toMembers(s, 'audit:new', { serverId: s.id, entry: auditView(e) }, (id) => can(s, id, P.VIEW_AUDIT))
  }
  const userView = (id: string | null) => {
    const u = id ? state.users.get(id) : undefined
    return u ? publicUser(u) : null
  }
  const auditView = (e: ServerRec['audit'][number]) => ({ id: e.id, action: e.action, actor: userView(e.actorId), targetUser: userView(e.targetId), meta: e.meta, createdAt: e.createdAt })
  const bansView = (s: ServerRec) => [...s.bans].map(([userId, b]) => ({ id: b.id, user: userView(userId), reason: b.reason })).filter((b) => b.user)
  const sendBans = (s: ServerRec) => toMembers(s, 'bans:updated', { serverId: s.id, bans: bansView(s) }, (id) => can(s, id, P.BAN_MEMBERS))
  const sendRoles = (s: ServerRec) => toMembers(s, 'roles:updated', { serverId: s.id, roles: [...s.roles].sort((a, b) => b.position - a.position) })
  function channelOf(userId: string, channelId: string): { s: ServerRec; ch: Channel } {
    for (const s of servers.values()) {
      const ch = s.channels.find((c) => c.id === channelId)
      if (ch) {
        if (!s.members.has(userId)) break
        return { s, ch }
      }
    }
    throw new HttpError(404, 'Канал не найден')
  }
  /** The server goes for everyone, and its channels with it: their messages, files, unread counts and voice rooms. */
  function removeServer(s: ServerRec) {
    servers.delete(s.id)
    void store.delete('servers', s.id).catch(() => {})
    judge.forget(s.id)
    for (const id of s.members.keys()) io.to(`user:${id}`).emit('server:removed', { serverId: s.id, reason: 'deleted' })
    io.socketsLeave(`presence:${s.id}`)
    for (const ch of s.channels) for (const hook of ctx.channelDeleteHooks) hook(ch.id)
  }
  /** Ends a membership: the person loses the server and the others see them go. */
  function dropMember(s: ServerRec, userId: string, reason: 'left' | 'kicked' | 'banned' = 'left') {
    s.members.delete(userId)
    saveServer(s)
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
    if (typeof name === 'string') s.name = cleanName(name)
    if (icon !== undefined) s.iconEmoji = icon
    if (accent !== undefined) s.accentColor = accent
    if (Object.keys(meta).length) log(s, 'server_update', u.id, null, meta)
    for (const id of s.members.keys()) io.to(`user:${id}`).emit('server:updated', { serverId: s.id, server: view(s, id) })
    return { server: view(s, u.id) }
  })

  router.add('DELETE', '/servers/:id', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    if (s.ownerId !== u.id) throw new HttpError(403, 'Удалить сервер может только владелец')
    removeServer(s)
    return { ok: true }
  })

  router.add('POST', '/servers/:id/join-key', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_SERVER)
    s.joinKey = randomBytes(9).toString('base64url')
    log(s, 'join_key_reset', u.id, null)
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
    s.members.get(params.userId)!.roleId = role.id
    log(s, 'member_role', u.id, params.userId, { roleFrom: from.name, roleTo: role.name })
    toMembers(s, 'member:role', { serverId: s.id, userId: params.userId, role })
    return { member: memberView(s, params.userId) }
  })

  router.add('DELETE', '/servers/:id/members/:userId', async ({ req, res, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    if (!s.members.has(params.userId)) throw new HttpError(404, 'Участник не найден')
    if (params.userId === u.id) {
      if (s.ownerId === u.id) throw new HttpError(403, 'Владелец не может покинуть сервер, только удалить его')
      membershipChanges.check(res, u.id)
    } else {
      need(s, u.id, P.KICK_MEMBERS)
      needOutrank(s, u.id, roleOf(s, params.userId))
      log(s, 'member_kick', u.id, params.userId)
    }
    dropMember(s, params.userId, params.userId === u.id ? 'left' : 'kicked')
    return { ok: true }
  })

  // ---- bans ----
  router.add('GET', '/servers/:id/bans', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.BAN_MEMBERS)
    return { bans: bansView(s) }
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
    s.bans.set(params.userId, { id: randomUUID(), reason: reason ?? null })
    log(s, 'member_ban', u.id, params.userId, { reason: reason ?? null })
    if (s.members.has(params.userId)) dropMember(s, params.userId, 'banned')
    sendBans(s)
    return { ok: true }
  })

  router.add('DELETE', '/servers/:id/bans/:userId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = memberServer(u.id, params.id)
    need(s, u.id, P.BAN_MEMBERS)
    if (!s.bans.delete(params.userId)) throw new HttpError(404, 'Бан не найден')
    log(s, 'member_unban', u.id, params.userId)
    sendBans(s)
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
    if (position >= mine.position || (permissions & ~mine.permissions) !== 0) throw new HttpError(403, 'Недостаточно прав')
    const role: Role = { id: randomUUID(), name: cleanName(name as string), color: color ?? null, kind: 'CUSTOM', permissions, position }
    s.roles.push(role)
    log(s, 'role_create', u.id, null, { name: role.name })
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
    if (permissions !== undefined && (permissions & ~mine.permissions) !== 0) throw new HttpError(403, 'Недостаточно прав')
    if (position !== undefined && (role.kind !== 'CUSTOM' || position >= mine.position)) throw new HttpError(403, 'Недостаточно прав')
    const old = role.name
    if (typeof name === 'string') role.name = cleanName(name)
    if (color !== undefined) role.color = color
    if (permissions !== undefined) role.permissions = permissions
    if (position !== undefined) role.position = position
    log(s, 'role_update', u.id, null, { name: old, newName: role.name })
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
    s.roles = s.roles.filter((r) => r.id !== role.id)
    for (const [id, m] of s.members) if (m.roleId === role.id) {
      m.roleId = base.id
      toMembers(s, 'member:role', { serverId: s.id, userId: id, role: base })
    }
    log(s, 'role_delete', u.id, null, { name: role.name })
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
    const since = Date.now() - AUDIT_KEEP_MS
    s.audit = s.audit.filter((e) => Date.parse(e.createdAt) >= since)
    let list = s.audit
    if (actions.length) list = list.filter((e) => actions.includes(e.action))
    if (Number.isInteger(before) && before > 0) list = list.filter((e) => e.seq < before)
    const page = list.slice(0, 50)
    return { entries: page.map(auditView), nextCursor: list.length > 50 ? String(page[page.length - 1].seq) : null }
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
    const changes: Record<string, { from: number | boolean; to: number | boolean }> = {}
    for (const k of Object.keys(next) as (keyof typeof next)[]) {
      if (k === 'blockedWords') {
        if (next.blockedWords.join('\n') !== s.automod.blockedWords.join('\n')) changes.blockedWords = { from: s.automod.blockedWords.length, to: next.blockedWords.length }
      } else if (next[k] !== s.automod[k]) changes[k] = { from: s.automod[k] as number, to: next[k] as number }
    }
    s.automod = next
    log(s, 'automod_update', u.id, null, { changes })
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
    s.channels.push(ch)
    log(s, 'channel_create', u.id, null, { name, type })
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
    const meta: Record<string, unknown> = { oldName: ch.name }
    if (typeof name === 'string') ch.name = cleanName(name)
    if (slow !== undefined) {
      meta.slowmodeSec = { from: ch.slowmodeSec, to: slow }
      ch.slowmodeSec = slow
    }
    if (position !== undefined) {
      meta.position = { from: ch.position, to: position }
      ch.position = position
    }
    if (parentId !== undefined) ch.parentId = parentId
    if (ch.name !== meta.oldName) meta.newName = ch.name
    log(s, 'channel_update', u.id, null, meta)
    toMembers(s, 'channel:updated', { channel: ch })
    return { channel: ch }
  })

  router.add('DELETE', '/channels/:id', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const { s, ch } = channelOf(u.id, params.id)
    need(s, u.id, P.MANAGE_CHANNELS)
    s.channels = s.channels.filter((x) => x.id !== ch.id)
    // a deleted category's channels stay, at the top level
    if (ch.type === 'CATEGORY') {
      for (const child of s.channels) if (child.parentId === ch.id) {
        child.parentId = null
        toMembers(s, 'channel:updated', { channel: child })
      }
    }
    log(s, 'channel_delete', u.id, null, { name: ch.name })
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
    online.set(user.id, (online.get(user.id) ?? 0) + 1)
    if (online.get(user.id) === 1) broadcastStatus(user.id)
  })
  ctx.disconnectHooks.push((_socket, user) => {
    const n = (online.get(user.id) ?? 1) - 1
    if (n <= 0) online.delete(user.id)
    else online.set(user.id, n)
    if (n <= 0) broadcastStatus(user.id)
  })
  ctx.readyPayload = () => ({ heartbeatInterval: HEARTBEAT_INTERVAL_S })

  // profile changes reach everyone who shares a server with the person
  ctx.userChangeHooks.push((u) => {
    const rooms = serversOf(u.id).map((s) => `presence:${s.id}`)
    const target = io.to(`user:${u.id}`)
    ;(rooms.length ? target.to(rooms) : target).emit('user:updated', { user: publicUser(u) })
  })
  ctx.servers = {
    channelFor(userId, channelId) {
      for (const s of servers.values()) {
        const ch = s.channels.find((c) => c.id === channelId)
        if (ch) return s.members.has(userId) ? { serverId: s.id, channel: ch } : null
      }
      return null
    },
    permissionsIn: (serverId, userId) => {
      const s = servers.get(serverId)
      return s && s.members.has(userId) ? roleOf(s, userId).permissions : 0
    },
    membersOf: (serverId) => [...(servers.get(serverId)?.members.keys() ?? [])],
    memberIds: (serverId) => servers.get(serverId)?.members.keys() ?? [],
    channelIdsOf: (serverId) => (servers.get(serverId)?.channels ?? []).map((c) => c.id),
    serverOfChannel(channelId) {
      for (const s of servers.values()) if (s.channels.some((c) => c.id === channelId)) return s.id
      return null
    },
    sharesServer: (a, b) => [...servers.values()].some((s) => s.members.has(a) && s.members.has(b)),
    serversOf: (userId) => serversOf(userId).map((s) => s.id),
  }

  // members with the channels right are not judged, as the settings panel tells the moderators
  ctx.automodCheck = (serverId, userId, content, extra = {}) => {
    const s = servers.get(serverId)
    if (!s || can(s, userId, P.MANAGE_CHANNELS)) return null
    const phase = extra.phase ?? 'send'
    const rule = judge.judge(serverId, userId, content, s.automod, phase)
    if (!rule) return null
    const name = s.channels.find((c) => c.id === extra.channelId)?.name
    log(s, 'automod_block', userId, userId, { rule, phase, ...(name ? { name } : {}), preview: content.slice(0, 100) })
    return AUTOMOD_REFUSALS[rule]
  }
  ctx.onModeratorDelete = (serverId, actorId, authorId, channelName) => {
    const s = servers.get(serverId)
    if (s) log(s, 'message_delete', actorId, authorId, { name: channelName })
  }

  // demo server for local runs: the first demo user owns it, the others are members
  ctx.seedHooks.push(() => {
    const users = ['alice', 'bob', 'carol'].map((n) => state.byLogin(n)).filter((u): u is UserRec => !!u)
    if (!users.length || [...servers.values()].some((x) => x.name === 'Qox')) return
    const id = randomUUID()
    const owner: Role = { id: randomUUID(), name: 'Владелец', color: null, kind: 'OWNER', permissions: ALL, position: 100 }
    const member: Role = { id: randomUUID(), name: 'Участник', color: null, kind: 'MEMBER', permissions: 0, position: 0 }
    servers.set(id, {
      id, name: 'Qox', iconEmoji: null, accentColor: null, ownerId: users[0].id, joinKey: randomBytes(9).toString('base64url'),
      roles: [owner, member],
      channels: [
        { id: randomUUID(), serverId: id, name: 'общий', type: 'TEXT', parentId: null, position: 0, slowmodeSec: 0 },
        { id: randomUUID(), serverId: id, name: 'Голосовой', type: 'VOICE', parentId: null, position: 1, slowmodeSec: 0 },
      ],
      members: new Map(users.map((u, i) => [u.id, { roleId: i === 0 ? owner.id : member.id, joinedAt: new Date().toISOString() }])),
      bans: new Map(),
      audit: [],
      automod: defaultAutomod(),
    })
    saveServer(servers.get(id)!)
  })
  // the others see the person leave; a ban of the account has nobody left to hold off
  ctx.accountDeleteHooks.push((u) => {
    for (const s of [...servers.values()]) {
      if (s.ownerId === u.id) removeServer(s)
      else if (s.members.has(u.id)) dropMember(s, u.id)
      if (s.bans.delete(u.id) && servers.has(s.id)) saveServer(s)
    }
    judge.forgetUser(u.id)
  })
}
