// Rules and caches of servers: the servers' structure (channels, roles, who is a member with which
// role) as every access check reads it, a cache of its tables changed only after each commit, and the
// checks of who may do what in a server, read from it.
import { HttpError } from './http.ts'
import type { Channel, ServersApi } from './context.ts'
import type { Store } from './store.ts'
import { defaultAutomod, holds, outranks, type Automod, type Role } from './server-rules.ts'

/** A server as the cache holds it. */
export interface ServerRec {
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

type Structure = NonNullable<Awaited<ReturnType<Store['servers']['structureOf']>>>

export class ServerCache {
  readonly servers = new Map<string, ServerRec>()
  private readonly ofChannel = new Map<string, string>() // channel id -> server id
  private readonly mine = new Map<string, Set<string>>() // user id -> ids of their servers

  constructor(private readonly store: Store) {}

  /** Fills the cache from rows of `structure` (all servers, or one). */
  fill(st: Structure): void {
    for (const r of st.servers) {
      this.servers.set(r.id, { id: r.id, name: r.name, iconEmoji: r.icon_emoji, accentColor: r.accent_color, ownerId: r.owner_id, joinKey: r.join_key, roles: [], channels: [], members: new Map(), automod: { ...defaultAutomod(), ...JSON.parse(r.automod) } })
    }
    for (const c of st.channels) this.servers.get(c.server_id)?.channels.push({ id: c.id, serverId: c.server_id, name: c.name, type: c.type as Channel['type'], parentId: c.parent_id, position: c.position, slowmodeSec: c.slowmode_sec })
    for (const r of st.roles) this.servers.get(r.server_id)?.roles.push({ id: r.id, name: r.name, color: r.color, kind: r.kind as Role['kind'], permissions: r.permissions, position: r.position })
    for (const m of st.members) this.servers.get(m.server_id)?.members.set(m.user_id, { roleId: m.role_id, joinedAt: m.joined_at })
    for (const r of st.servers) this.add(this.servers.get(r.id)!)
  }

  /** Reads the server again (another process changed it); what handlers still hold follows the new state. */
  async reload(serverId: string): Promise<void> {
    const old = this.servers.get(serverId)
    if (old) this.drop(old)
    const st = await this.store.servers.structureOf(serverId)
    if (st) this.fill(st)
    const now = this.servers.get(serverId)
    if (old && now) {
      Object.assign(old, now)
      this.servers.set(serverId, old)
    }
  }

  /** A committed new server (or one read again). */
  add(s: ServerRec): void {
    this.servers.set(s.id, s)
    for (const c of s.channels) this.ofChannel.set(c.id, s.id)
    for (const id of s.members.keys()) this.mineOf(id).add(s.id)
  }

  /** A committed deletion of a server. */
  drop(s: ServerRec): void {
    this.servers.delete(s.id)
    for (const c of s.channels) this.ofChannel.delete(c.id)
    for (const id of s.members.keys()) this.mine.get(id)?.delete(s.id)
  }

  /** A committed change of membership. */
  setMember(s: ServerRec, userId: string, m: { roleId: string; joinedAt: string } | null): void {
    if (m) {
      s.members.set(userId, m)
      this.mineOf(userId).add(s.id)
    } else {
      s.members.delete(userId)
      this.mine.get(userId)?.delete(s.id)
    }
  }

  addChannel(s: ServerRec, ch: Channel): void {
    s.channels.push(ch)
    this.ofChannel.set(ch.id, s.id)
  }

  dropChannel(s: ServerRec, channelId: string): void {
    s.channels = s.channels.filter((x) => x.id !== channelId)
    this.ofChannel.delete(channelId)
  }

  /** A deleted account is in no server. */
  forgetUser(userId: string): void {
    this.mine.delete(userId)
  }

  serverIdOfChannel(channelId: string): string | undefined {
    return this.ofChannel.get(channelId)
  }

  serverIdsOf(userId: string): string[] {
    return [...(this.mine.get(userId) ?? [])]
  }

  serversOf(userId: string): ServerRec[] {
    return this.serverIdsOf(userId).map((id) => this.servers.get(id)!).filter(Boolean)
  }

  /** The server when the user is a member of it, else 404. */
  memberServer(userId: string, serverId: unknown): ServerRec {
    const s = typeof serverId === 'string' ? this.servers.get(serverId) : undefined
    if (!s || !s.members.has(userId)) throw new HttpError(404, 'Сервер не найден')
    return s
  }

  /** The channel and its server when the user is a member there, else 404. */
  channelOf(userId: string, channelId: string): { s: ServerRec; ch: Channel } {
    const s = this.servers.get(this.ofChannel.get(channelId) ?? '')
    const ch = s?.channels.find((c) => c.id === channelId)
    if (!s || !ch || !s.members.has(userId)) throw new HttpError(404, 'Канал не найден')
    return { s, ch }
  }

  /** What other modules read of membership and rights. */
  api(): ServersApi {
    const servers = this.servers
    return {
      channelFor: (userId, channelId) => {
        const s = servers.get(this.ofChannel.get(channelId) ?? '')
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
      serverOfChannel: (channelId) => this.ofChannel.get(channelId) ?? null,
      serversOf: (userId) => this.serverIdsOf(userId),
      sharesServer: (a, b) => {
        const mineA = this.mine.get(a)
        if (!mineA) return false
        for (const id of mineA) if (servers.get(id)?.members.has(b)) return true
        return false
      },
    }
  }

  private mineOf(userId: string): Set<string> {
    let set = this.mine.get(userId)
    if (!set) this.mine.set(userId, (set = new Set()))
    return set
  }
}

export const roleOf = (s: ServerRec, userId: string): Role => s.roles.find((r) => r.id === s.members.get(userId)?.roleId)!
export const can = (s: ServerRec, userId: string, bit: number): boolean => holds(roleOf(s, userId), bit)
export function need(s: ServerRec, userId: string, bit: number): void {
  if (!can(s, userId, bit)) throw new HttpError(403, 'Недостаточно прав')
}
export function roleById(s: ServerRec, roleId: string): Role {
  const role = s.roles.find((r) => r.id === roleId)
  if (!role) throw new HttpError(404, 'Роль не найдена')
  return role
}
export function needOutrank(s: ServerRec, actorId: string, targetRole: Role): void {
  if (!outranks(roleOf(s, actorId), targetRole)) throw new HttpError(403, 'Недостаточно прав')
}
/** The server as its member sees it in the list. */
export const serverView = (s: ServerRec, userId: string) => ({
  id: s.id,
  name: s.name,
  iconEmoji: s.iconEmoji,
  accentColor: s.accentColor,
  channels: s.channels,
  myRole: roleOf(s, userId),
  hasJoinKey: !!s.joinKey,
  _count: { members: s.members.size },
})

// the rows of the store a cached role, channel or server is written as
export const roleRow = (serverId: string, r: Role) => ({ id: r.id, server_id: serverId, name: r.name, color: r.color, kind: r.kind, permissions: r.permissions, position: r.position })
export const channelRow = (c: Channel) => ({ id: c.id, server_id: c.serverId, name: c.name, type: c.type, parent_id: c.parentId, position: c.position, slowmode_sec: c.slowmodeSec })
