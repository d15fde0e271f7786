// Handlers: servers themselves (the list, creation, settings, deletion, the join key, the demo server, a
// deleted account's servers), and the start of every server feature: the cache of the servers'
// structure is read, and each feature (members.ts, roles.ts, channels.ts, moderation.ts, presence.ts)
// registers with the context and the kit it is given (server-kit.ts), not through shared closures.
// Who may do what is decided before anything is written (server-rules.ts, server-cache.ts); each
// change is written in one transaction, and only once it is committed does the cache change and
// anyone hear of it.
import { randomUUID } from 'node:crypto'
import { Checker, HttpError } from './http.ts'
import type { Ctx } from './context.ts'
import type { UserRec } from './state.ts'
import { cleanName, nameRefusal } from './names.ts'
import { ServerCreations } from './limits.ts'
import type { Areas } from './store.ts'
import { channelRow, need, roleRow, serverView, ServerCache, type ServerRec } from './server-cache.ts'
import { ServerKit } from './server-kit.ts'
import { registerMembers } from './members.ts'
import { registerRoles } from './roles.ts'
import { registerChannels } from './channels.ts'
import { registerModeration } from './moderation.ts'
import { registerPresence } from './presence.ts'
import { COLOR, defaultAutomod, firstChannels, isServerIcon, nameKey, newJoinKey, newServerRoles, P, serverChange, SERVER_NAME } from './server-rules.ts'

export { P, isServerIcon, nameKey, AUDIT_MAX } from './server-rules.ts'

const TAKEN = 'Сервер с таким названием уже есть'

export async function registerServers(ctx: Ctx): Promise<void> {
  const cache = new ServerCache(ctx.store)
  cache.fill(await ctx.store.servers.structure())
  const kit = new ServerKit(ctx, cache)
  ctx.servers = cache.api()
  registerServerRoutes(ctx, kit)
  registerMembers(ctx, kit)
  registerRoles(ctx, kit)
  registerChannels(ctx, kit)
  registerModeration(ctx, kit)
  registerPresence(ctx, kit)
}

/** A new server as written: its owner its only member, two channels. */
async function insertServer(t: Areas, s: ServerRec) {
  await t.servers.insert({ id: s.id, name: s.name, name_key: nameKey(s.name), icon_emoji: s.iconEmoji, accent_color: s.accentColor, owner_id: s.ownerId, join_key: s.joinKey, automod: JSON.stringify(s.automod) })
  for (const r of s.roles) await t.servers.addRole(roleRow(s.id, r))
  for (const c of s.channels) await t.servers.addChannel(channelRow(c))
  for (const [id, m] of s.members) await t.servers.addMember(s.id, id, m.roleId, m.joinedAt)
}

/** Servers themselves: the list, creation, settings, deletion, the join key; the demo server; a deleted account's servers. */
function registerServerRoutes(ctx: Ctx, kit: ServerKit) {
  const { state, io, store } = ctx
  const { router, cache } = kit

  router.add('GET', '/servers', async ({ req }) => {
    const u = ctx.requireUser(req)
    return { servers: cache.serversOf(u.id).map((s) => serverView(s, u.id)) }
  })

  const creations = new ServerCreations(ctx.abuseLimits, ctx.now, ctx.live)
  router.add('POST', '/servers', async ({ req, res }) => {
    const u = ctx.requireUser(req)
    const c = new Checker(await ctx.json(req))
    const name = cleanName(c.str('name', nameRefusal(c.body.name, 'Название: от 2 до 32 символов'), SERVER_NAME))
    c.done()
    const refused = creations.refusal(u.id, cache.serversOf(u.id).filter((s) => s.ownerId === u.id).length)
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
      joinKey: newJoinKey(),
      roles,
      channels: firstChannels(id, randomUUID),
      members: new Map([[u.id, { roleId: owner.id, joinedAt: new Date().toISOString() }]]),
      automod: defaultAutomod(),
    }
    await store.write(async (t) => {
      // the check and the insert in one transaction: two creations of one name cannot both pass
      if (await t.servers.nameTaken(nameKey(name), null)) throw new HttpError(409, TAKEN, [{ message: TAKEN }])
      await insertServer(t, s)
    })
    cache.add(s)
    io.to(`user:${u.id}`).emit('server:added', { server: serverView(s, u.id) })
    return { server: serverView(s, u.id), joinKey: s.joinKey }
  })

  router.add('PATCH', '/servers/:id', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_SERVER)
    const c = new Checker(await ctx.json(req))
    const name = c.optStr('name', nameRefusal(c.body.name, 'Название: от 2 до 32 символов'), SERVER_NAME)
    const icon = c.optStr('iconEmoji', 'Значок: один эмодзи', isServerIcon)
    const accent = c.optStr('accentColor', 'Цвет: # и шесть шестнадцатеричных цифр', (v) => COLOR.test(v))
    c.done()
    const { next, meta } = serverChange(s, { name, iconEmoji: icon, accentColor: accent })
    const e = Object.keys(meta).length ? kit.entry(s, 'server_update', u.id, null, meta) : null
    await kit.commit(e, async (t) => {
      // a rename to a name another server has is refused as a creation is
      if (nameKey(next.name) !== nameKey(s.name) && (await t.servers.nameTaken(nameKey(next.name), s.id))) throw new HttpError(409, TAKEN, [{ message: TAKEN }])
      await t.servers.update(s.id, { name: next.name, name_key: nameKey(next.name), icon_emoji: next.iconEmoji, accent_color: next.accentColor })
    })
    Object.assign(s, next)
    if (e) kit.tellEntry(s, e)
    for (const id of kit.reachable(s)) io.to(`user:${id}`).emit('server:updated', { serverId: s.id, server: serverView(s, id) })
    return { server: serverView(s, u.id) }
  })

  router.add('DELETE', '/servers/:id', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    if (s.ownerId !== u.id) throw new HttpError(403, 'Удалить сервер может только владелец')
    await store.write((t) => kit.deleteServerIn(t, s))
    kit.serverGone(s)
    return { ok: true }
  })

  router.add('POST', '/servers/:id/join-key', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_SERVER)
    const joinKey = newJoinKey()
    const e = kit.entry(s, 'join_key_reset', u.id, null)
    await kit.commit(e, (t) => t.servers.update(s.id, { join_key: joinKey }))
    s.joinKey = joinKey
    kit.tellEntry(s, e)
    return { joinKey: s.joinKey }
  })

  // demo server for local runs: the first demo user owns it, the others are members
  ctx.seedHooks.push(async () => {
    const users = ['alice', 'bob', 'carol'].map((n) => state.byLogin(n)).filter((u): u is UserRec => !!u)
    if (!users.length || [...cache.servers.values()].some((x) => x.name === 'Qox')) return
    const id = randomUUID()
    const [owner, member] = newServerRoles(randomUUID, false)
    const s: ServerRec = {
      id, name: 'Qox', iconEmoji: null, accentColor: null, ownerId: users[0].id, joinKey: newJoinKey(),
      roles: [owner, member],
      channels: firstChannels(id, randomUUID),
      members: new Map(users.map((u, i) => [u.id, { roleId: i === 0 ? owner.id : member.id, joinedAt: new Date().toISOString() }])),
      automod: defaultAutomod(),
    }
    await store.write((t) => insertServer(t, s))
    cache.add(s)
    await ctx.live.tell('servers:changed', id)
  })
  // the others see the person leave; a ban of the account has nobody left to hold off
  ctx.accountDeleteWrites.push(async (u, t) => {
    for (const s of cache.serversOf(u.id)) if (s.ownerId === u.id) await kit.deleteServerIn(t, s)
    await t.servers.forgetUser(u.id)
  })
  ctx.accountDeleteHooks.push((u) => {
    for (const s of cache.serversOf(u.id)) {
      if (s.ownerId === u.id) kit.serverGone(s)
      else kit.memberGone(s, u.id)
    }
    cache.forgetUser(u.id)
    kit.judge.forgetUser(u.id)
  })
}

