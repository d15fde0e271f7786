// Handlers: presence: who is online (a count of open connections per person, each process its own),
// followed by a server's members and told to them and to friends as it changes; profile changes told
// to everyone who shares a server with the person.
import { AckError, type Ctx } from './context.ts'
import { publicUser, type UserRec } from './state.ts'
import type { ServerRec } from './server-cache.ts'
import type { ServerKit } from './server-kit.ts'

export const HEARTBEAT_INTERVAL_S = 30

/** Presence: who of a server's members is online, followed by its members; profile changes told to those who share a server. */
export function registerPresence(ctx: Ctx, kit: ServerKit) {
  const { io } = ctx
  const { cache, online, here } = kit

  // realtime presence: only members follow a server's presence
  function ackServer(user: UserRec, payload: any): ServerRec {
    const s = typeof payload?.serverId === 'string' ? cache.servers.get(payload.serverId) : undefined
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
    for (const id of s.members.keys()) presence[id] = kit.statusOf(id)
    return { serverId: s.id, presence }
  })
  ctx.onNotice('presence:unsubscribe', (socket, _user, p) => {
    if (typeof p?.serverId === 'string') socket.leave(`presence:${p.serverId}`)
  })
  ctx.onNotice('presence:heartbeat', () => {})

  // to the presence rooms of the person's servers and to their friends, once per socket
  function broadcastStatus(userId: string) {
    const rooms = [...cache.serversOf(userId).map((s) => `presence:${s.id}`), ...(ctx.friendsOf?.(userId) ?? []).map((id) => `user:${id}`)]
    if (rooms.length) io.to(rooms).emit('presence:update', { userId, status: kit.statusOf(userId) })
  }
  ctx.connectHooks.push((_socket, user) => {
    const first = kit.statusOf(user.id) === 'offline'
    online.set(user.id, (here.get(user.id)?.v ?? 0) + 1)
    if (first) broadcastStatus(user.id)
  })
  ctx.disconnectHooks.push((_socket, user) => {
    const n = (here.get(user.id)?.v ?? 1) - 1
    if (n <= 0) online.forget(user.id)
    else online.set(user.id, n)
    if (kit.statusOf(user.id) === 'offline') broadcastStatus(user.id)
  })
  // the connections of a process that went away: their people are offline unless connected elsewhere
  online.onDrop((userId) => broadcastStatus(userId))
  ctx.readyPayload = () => ({ heartbeatInterval: HEARTBEAT_INTERVAL_S })

  // profile changes reach everyone who shares a server with the person, their friends and the people
  // they have a conversation with (who share no server with them, and would keep the old name)
  ctx.userChangeHooks.push((u) => {
    const peers = new Set(ctx.friendsOf?.(u.id) ?? [])
    for (const c of ctx.dms?.channelsOf(u.id) ?? []) for (const id of ctx.dms!.channelFor(u.id, c)?.peers ?? []) if (id !== u.id) peers.add(id)
    const rooms = [...cache.serversOf(u.id).map((s) => `presence:${s.id}`), ...[...peers].map((id) => `user:${id}`)]
    const target = io.to(`user:${u.id}`)
    ;(rooms.length ? target.to(rooms) : target).emit('user:updated', { user: publicUser(u) })
  })
}
