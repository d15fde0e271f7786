// Handlers (shared by the server features: servers, members, roles, channels, moderation, presence):
// what each of them does around a change: routes whose committed change the other processes learn
// before the answer goes, broadcasts to a server's members, log entries written in the change's
// transaction and shown after its commit, and a server or a member going once that is committed.
import { randomUUID } from 'node:crypto'
import type { Ctx } from './context.ts'
import type { Mirror } from './live.ts'
import { publicUser } from './state.ts'
import { AutomodJudge } from './automod.ts'
import type { Areas } from './store.ts'
import type { AuditRow } from './db/audit.ts'
import { can, roleOf, type ServerCache, type ServerRec } from './server-cache.ts'
import { AUDIT_KEEP_MS, AUDIT_MAX, P } from './server-rules.ts'

export type Entry = Omit<AuditRow, 'seq'>

export class ServerKit {
  // user id -> open channels, each process its own count: someone is online while any process has one
  readonly online: Mirror<number>
  readonly here: ReturnType<Mirror<number>['mine']>
  readonly judge = new AutomodJudge()
  /** The routes of the server features; a change's answer goes out once the other processes know of it. */
  readonly router: { add: Ctx['router']['add'] }

  constructor(private readonly ctx: Ctx, readonly cache: ServerCache) {
    this.online = ctx.live.mirror<number>('presence', 'each')
    this.here = this.online.mine()
    // several processes: after a change of a server is committed, the others read the server again
    // (and this one waits for them) before the answer goes out
    ctx.live.listen('servers:changed', (id: string) => cache.reload(id))
    this.router = {
      add(method, path, handler) {
        if (method === 'GET' || !ctx.live.shared) return ctx.router.add(method, path, handler)
        ctx.router.add(method, path, async (r) => {
          const before = path.startsWith('/channels/') ? cache.serverIdOfChannel(r.params.id) : r.params.id
          const out = await handler(r)
          const id = before ?? (out as { server?: { id?: string } } | undefined)?.server?.id
          if (id) await ctx.live.tell('servers:changed', id)
          return out
        })
      },
    }
  }

  statusOf(id: string): 'online' | 'offline' {
    return this.online.each(id).length ? 'online' : 'offline'
  }

  /** The members who may be connected: of a large server, the connected people are the fewer to go through. */
  reachable(s: ServerRec): Iterable<string> {
    // with several processes the members connected elsewhere count as well: every member's room then
    return this.ctx.live.shared || s.members.size <= this.here.size ? s.members.keys() : [...this.here.keys()].filter((id) => s.members.has(id))
  }

  /** One broadcast to the members' own rooms (or those the filter keeps). */
  toMembers(s: ServerRec, event: string, payload: unknown, only?: (userId: string) => boolean): void {
    const rooms: string[] = []
    for (const id of this.reachable(s)) if (!only || only(id)) rooms.push(`user:${id}`)
    if (rooms.length) this.ctx.io.to(rooms).emit(event, payload)
  }

  memberView(s: ServerRec, userId: string) {
    const user = this.ctx.state.users.get(userId)!
    return { userId, serverId: s.id, role: roleOf(s, userId), joinedAt: s.members.get(userId)!.joinedAt, user: publicUser(user) }
  }

  entry(s: ServerRec, action: string, actorId: string, targetId: string | null, meta: Record<string, unknown> = {}): Entry {
    return { id: randomUUID(), server_id: s.id, action, actor_id: actorId, target_id: targetId, meta: JSON.stringify(meta), created_at: new Date().toISOString() }
  }

  bounds() {
    return { since: new Date(Date.now() - AUDIT_KEEP_MS).toISOString(), max: AUDIT_MAX }
  }

  /** Writes the entry within the change's transaction. */
  record(t: Areas, e: Entry) {
    return t.audit.add(e, this.bounds())
  }

  /** Writes the change and its log entry (if any) in one transaction. */
  commit(e: Entry | null, write: (t: Areas) => Promise<unknown>): Promise<void> {
    return this.ctx.store.write(async (t) => {
      await write(t)
      if (e) await this.record(t, e)
    })
  }

  /** After the commit: those who may read the log see the entry. */
  tellEntry(s: ServerRec, e: Entry): void {
    this.toMembers(s, 'audit:new', { serverId: s.id, entry: this.auditView(e) }, (id) => can(s, id, P.VIEW_AUDIT))
  }

  /** A change that is only a log entry (automod blocks, moderators' deletes). */
  async log(s: ServerRec, action: string, actorId: string, targetId: string | null, meta: Record<string, unknown> = {}): Promise<void> {
    const e = this.entry(s, action, actorId, targetId, meta)
    await this.ctx.store.write((t) => this.record(t, e))
    this.tellEntry(s, e)
  }

  userView(id: string | null) {
    const u = id ? this.ctx.state.users.get(id) : undefined
    return u ? publicUser(u) : null
  }

  auditView(e: Entry) {
    return { id: e.id, action: e.action, actor: this.userView(e.actor_id), targetUser: this.userView(e.target_id), meta: JSON.parse(e.meta), createdAt: e.created_at }
  }

  /** Writes the server's deletion: it, its log, and its channels with what they hold. */
  async deleteServerIn(t: Areas, s: ServerRec): Promise<void> {
    for (const ch of s.channels) for (const w of this.ctx.channelDeleteWrites) await w(ch.id, t)
    await t.audit.dropServer(s.id)
    await t.servers.delete(s.id)
  }

  /** After the commit: the server goes for everyone, and its channels with it: their messages, files, unread counts and voice rooms. */
  serverGone(s: ServerRec): void {
    const { io } = this.ctx
    this.cache.drop(s)
    this.judge.forget(s.id)
    for (const id of this.reachable(s)) io.to(`user:${id}`).emit('server:removed', { serverId: s.id, reason: 'deleted' })
    io.socketsLeave(`presence:${s.id}`)
    for (const ch of s.channels) for (const hook of this.ctx.channelDeleteHooks) hook(ch.id)
  }

  /** After the commit that ended a membership: the person loses the server and the others see them go. */
  memberGone(s: ServerRec, userId: string, reason: 'left' | 'kicked' | 'banned' = 'left'): void {
    const { io } = this.ctx
    this.cache.setMember(s, userId, null)
    // the person's client says which it was
    io.to(`user:${userId}`).emit('server:removed', { serverId: s.id, reason })
    io.in(`user:${userId}`).socketsLeave(`presence:${s.id}`)
    this.toMembers(s, 'member:removed', { serverId: s.id, userId, memberCount: s.members.size })
    for (const hook of this.ctx.memberLeaveHooks) hook(s.id, userId)
  }
}
