import { randomBytes, randomUUID, timingSafeEqual } from 'node:crypto'
import { Checker, HttpError } from './http.ts'
import { AckError, type Ctx } from './server.ts'
import { publicUser, type UserRec } from './state.ts'

export const P = { MANAGE_SERVER: 1, MANAGE_CHANNELS: 2, MANAGE_ROLES: 4, KICK_MEMBERS: 8, BAN_MEMBERS: 16, VIEW_AUDIT: 32, MENTION_EVERYONE: 64, DELETE_MESSAGES: 128 }
const ALL = 255

interface Role { id: string; name: string; color: string | null; kind: 'OWNER' | 'ADMIN' | 'MEMBER' | 'CUSTOM'; permissions: number; position: number }
interface Channel { id: string; serverId: string; name: string; type: 'TEXT' | 'VOICE' | 'CATEGORY'; parentId: string | null; position: number; slowmodeSec: number }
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
}

export const HEARTBEAT_INTERVAL_S = 30

export function registerServers(ctx: Ctx): void {
  const { router, state, io } = ctx
  const servers = new Map<string, ServerRec>()
  const online = new Map<string, number>() // user id -> open channels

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

  router.add('POST', '/servers', async ({ req }) => {
    const u = ctx.requireUser(req)
    const c = new Checker(await ctx.json(req))
    const name = c.str('name', 'Название: от 2 до 32 символов', (v) => v.trim().length >= 2 && v.trim().length <= 32).trim()
    c.done()
    if ([...servers.values()].some((s) => s.name.toLowerCase() === name.toLowerCase()))
      throw new HttpError(409, 'Сервер с таким названием уже есть', [{ message: 'Сервер с таким названием уже есть' }])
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
    }
    servers.set(id, s)
    return { server: view(s, u.id), joinKey: s.joinKey }
  })

  router.add('POST', '/servers/join', async ({ req }) => {
    const u = ctx.requireUser(req)
    const c = new Checker(await ctx.json(req))
    const name = c.str('name', 'Укажите название сервера').trim()
    const key = c.str('key', 'Укажите ключ')
    c.done()
    const s = [...servers.values()].find((x) => x.name.toLowerCase() === name.toLowerCase())
    const want = Buffer.from(s?.joinKey ?? '')
    const got = Buffer.from(key)
    // one answer for an unknown name and a wrong key
    if (!s || !s.joinKey || want.length !== got.length || !timingSafeEqual(want, got)) throw new HttpError(403, 'Неверное название или ключ')
    if (!s.members.has(u.id)) {
      const base = s.roles.find((r) => r.kind === 'MEMBER')!
      s.members.set(u.id, { roleId: base.id, joinedAt: new Date().toISOString() })
      io.to(`presence:${s.id}`).emit('member:joined', { serverId: s.id, member: memberView(s, u.id) })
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

  function broadcastStatus(userId: string) {
    const status = statusOf(userId)
    for (const s of serversOf(userId)) io.to(`presence:${s.id}`).emit('presence:update', { userId, status })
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
    })
  })
  ctx.accountDeleteHooks.push((u) => {
    for (const s of servers.values()) {
      if (s.ownerId === u.id) servers.delete(s.id)
      else s.members.delete(u.id)
    }
  })
}
