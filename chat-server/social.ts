// Handlers: friends, friend requests and conversations between two people. The relations are few
// per person and every access check reads them, so they are kept in memory as a cache of their
// tables, changed only after the change is committed.
import { randomUUID } from 'node:crypto'
import { Checker, HttpError } from './http.ts'
import type { Ctx } from './context.ts'
import { publicUser } from './state.ts'
import { normalFriendCode } from './friend-code.ts'

export const DELETED_NAME = 'Удалённый аккаунт'
export const PEER_DELETED = 'Собеседник удалил аккаунт: написать ему нельзя'

interface Dm { channelId: string; a: string; b: string; lastMessageAt: string | null }
interface Request { id: string; from: string; to: string }

export async function registerSocial(ctx: Ctx): Promise<void> {
  const { router, state, io, store } = ctx
  const dms = new Map<string, Dm>()
  const friendships = new Set<string>() // "a|b" with a < b
  const requests = new Map<string, Request>()
  const cacheDm = (r: { channel_id: string; a: string; b: string; last_message_at: string | null }) => dms.set(r.channel_id, { channelId: r.channel_id, a: r.a, b: r.b, lastMessageAt: r.last_message_at })
  const cacheRequest = (r: { id: string; from_id: string; to_id: string }) => requests.set(r.id, { id: r.id, from: r.from_id, to: r.to_id })
  for (const r of await store.social.dms()) cacheDm(r)
  for (const r of await store.social.friendships()) friendships.add(`${r.a}|${r.b}`)
  for (const r of await store.social.requests()) cacheRequest(r)
  const split = (key: string) => key.split('|') as [string, string]
  /** Several processes: what involves these people is read again (another process changed it). */
  async function reload(ids: string[]) {
    const [d, f, r] = await Promise.all([store.social.dmsOf(ids), store.social.friendshipsOf(ids), store.social.requestsOf(ids)])
    const involved = (x: string, y: string) => ids.includes(x) || ids.includes(y)
    for (const x of [...dms.values()]) if (involved(x.a, x.b)) dms.delete(x.channelId)
    for (const p of [...friendships]) if (involved(...split(p))) friendships.delete(p)
    for (const x of [...requests.values()]) if (involved(x.from, x.to)) requests.delete(x.id)
    for (const row of d) cacheDm(row)
    for (const row of f) friendships.add(`${row.a}|${row.b}`)
    for (const row of r) cacheRequest(row)
  }
  ctx.live.listen('social:changed', reload)
  ctx.accountGoneHooks.push((id) => reload([id]))
  /** After a commit, before anyone is told: the other processes read the change, so a client told of it finds it on any of them. */
  const told = (...ids: string[]) => (ctx.live.shared ? ctx.live.tell('social:changed', ids) : Promise.resolve())
  /** The two become friends (and the request between them, if any, goes), once committed. */
  async function befriend(key: string, requestId: string | null) {
    await store.write(async (t) => {
      if (requestId) await t.social.dropRequests([requestId])
      await t.social.befriend(...split(key))
    })
    if (requestId) requests.delete(requestId)
    friendships.add(key)
    await told(...split(key))
  }

  const pair = (a: string, b: string) => (a < b ? `${a}|${b}` : `${b}|${a}`)
  const areFriends = (a: string, b: string) => friendships.has(pair(a, b))
  const requestBetween = (from: string, to: string) => [...requests.values()].find((r) => r.from === from && r.to === to)
  const userOr404 = (id: string) => {
    const u = state.users.get(id)
    if (!u) throw new HttpError(404, 'Пользователь не найден')
    return u
  }
  // one whose account is gone stays in the other's conversation, shown as deleted
  const peerView = (id: string, gone: boolean) => {
    const u = gone ? undefined : state.users.get(id)
    return u ? publicUser(u) : { id, username: 'deleted', displayName: DELETED_NAME, avatarUrl: null, accentColor: null, bio: null, createdAt: '', publicId: '', publicIdFormatted: '', deleted: true }
  }
  const conv = (d: Dm, me: string, gone = false) => ({ channelId: d.channelId, peer: peerView(d.a === me ? d.b : d.a, gone), lastMessageAt: d.lastMessageAt })
  const isOnline = (id: string) => !!ctx.isOnline?.(id)

  ctx.friendsOf = (userId) => [...friendships].map((p) => p.split('|')).filter((p) => p.includes(userId)).map((p) => (p[0] === userId ? p[1] : p[0]))

  ctx.dms = {
    channelFor(userId, channelId) {
      const d = dms.get(channelId)
      if (!d || (d.a !== userId && d.b !== userId)) return null
      return { peers: [d.a, d.b], closed: state.users.has(d.a) && state.users.has(d.b) ? null : PEER_DELETED }
    },
    async touch(channelId, time) {
      const d = dms.get(channelId)
      if (!d) return
      await store.social.touchDm(channelId, time)
      d.lastMessageAt = time
    },
    channelsOf: (userId) => [...dms.values()].filter((d) => d.a === userId || d.b === userId).map((d) => d.channelId),
  }

  router.add('GET', '/dm', async ({ req }) => {
    const u = ctx.requireUser(req)
    const mine = [...dms.values()].filter((d) => d.a === u.id || d.b === u.id)
    // messages sent through other processes moved the times on
    if (ctx.live.shared) for (const r of await store.social.dmTimes(mine.map((d) => d.channelId))) {
      const d = dms.get(r.channel_id)
      if (d) d.lastMessageAt = r.last_message_at
    }
    return { conversations: mine.map((d) => conv(d, u.id)) }
  })

  router.add('POST', '/dm/:userId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const peer = userOr404(params.userId)
    if (peer.id === u.id) throw new HttpError(422, 'Нельзя написать самому себе', [{ message: 'Нельзя написать самому себе' }])
    // only people who know each other: friends or members of a common server
    if (!areFriends(u.id, peer.id) && !ctx.servers?.sharesServer(u.id, peer.id)) throw new HttpError(403, 'Написать можно только друзьям и участникам общих серверов')
    let d = [...dms.values()].find((x) => pair(x.a, x.b) === pair(u.id, peer.id))
    if (!d) {
      d = { channelId: randomUUID(), a: u.id, b: peer.id, lastMessageAt: null }
      const made = d
      await store.social.addDm({ channel_id: made.channelId, a: made.a, b: made.b, last_message_at: null })
      dms.set(made.channelId, made)
      await told(made.a, made.b)
      io.to(`user:${peer.id}`).emit('dm:opened', { conversation: conv(d, peer.id) })
    }
    io.to(`user:${u.id}`).emit('dm:opened', { conversation: conv(d, u.id) })
    return { conversation: conv(d, u.id) }
  })

  router.add('GET', '/friends', async ({ req }) => {
    const u = ctx.requireUser(req)
    const entry = (id: string, requestId?: string) => ({ user: publicUser(userOr404(id)), online: isOnline(id), ...(requestId ? { requestId } : {}) })
    const friends = [...friendships].map((p) => p.split('|')).filter((p) => p.includes(u.id)).map((p) => (p[0] === u.id ? p[1] : p[0])).filter((id) => state.users.has(id))
    const reqs = [...requests.values()].filter((r) => state.users.has(r.from) && state.users.has(r.to))
    return {
      friends: friends.map((id) => entry(id)),
      incoming: reqs.filter((r) => r.to === u.id).map((r) => entry(r.from, r.id)),
      outgoing: reqs.filter((r) => r.from === u.id).map((r) => entry(r.to, r.id)),
    }
  })

  router.add('GET', '/users/lookup', async ({ req, url }) => {
    const u = ctx.requireUser(req)
    const code = url.searchParams.get('code') ?? ''
    const found = code.length <= 32 ? state.byPublicId(normalFriendCode(code)) : undefined
    if (!found) throw new HttpError(404, 'Пользователь с таким кодом не найден')
    if (found.id === u.id) throw new HttpError(422, 'Это ваш собственный код', [{ message: 'Это ваш собственный код' }])
    const st = areFriends(u.id, found.id) ? 'friends' : requestBetween(found.id, u.id) ? 'incoming' : requestBetween(u.id, found.id) ? 'outgoing' : 'none'
    return { user: publicUser(found), friendship: { state: st } }
  })

  // the profile card: public fields only; the status only to those who could see it anyway
  router.add('GET', '/users/:userId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const found = state.users.get(params.userId)
    if (!found) throw new HttpError(404, 'Пользователь не найден', [{ message: 'Пользователь не найден' }])
    if (found.id === u.id) return { user: publicUser(found, true), online: isOnline(found.id) }
    const known = areFriends(u.id, found.id) || !!requestBetween(u.id, found.id) || !!requestBetween(found.id, u.id) || !!ctx.servers?.sharesServer(u.id, found.id)
    return { user: publicUser(found), online: known && isOnline(found.id) }
  })

  router.add('POST', '/friends/requests', async ({ req }) => {
    const u = ctx.requireUser(req)
    const c = new Checker(await ctx.json(req))
    const code = c.str('code', 'Укажите код друга', (v) => v.trim().length > 0 && v.length <= 32)
    c.done()
    const to = state.byPublicId(normalFriendCode(code))
    if (!to) throw new HttpError(404, 'Пользователь с таким кодом не найден', [{ message: 'Пользователь с таким кодом не найден' }])
    if (to.id === u.id) throw new HttpError(422, 'Это ваш собственный код', [{ message: 'Это ваш собственный код' }])
    if (areFriends(u.id, to.id)) throw new HttpError(409, 'Вы уже друзья', [{ message: 'Вы уже друзья' }])
    const back = requestBetween(to.id, u.id)
    if (back) {
      // they asked first: asking back accepts
      await befriend(pair(u.id, to.id), back.id)
      io.to(`user:${to.id}`).emit('friend:accepted', { user: publicUser(u) })
      // the asker's other sessions still list the request they got
      io.to(`user:${u.id}`).emit('friend:accepted', { user: publicUser(to) })
      return { user: publicUser(to) }
    }
    if (requestBetween(u.id, to.id)) throw new HttpError(409, 'Заявка уже отправлена', [{ message: 'Заявка уже отправлена' }])
    const r = { id: randomUUID(), from: u.id, to: to.id }
    await store.social.addRequest({ id: r.id, from_id: r.from, to_id: r.to })
    requests.set(r.id, r)
    await told(r.from, r.to)
    io.to(`user:${to.id}`).emit('friend:request', { user: publicUser(u) })
    return { user: publicUser(to) }
  })

  router.add('POST', '/friends/requests/:id/accept', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const r = requests.get(params.id)
    if (!r || r.to !== u.id) throw new HttpError(404, 'Заявка не найдена')
    await befriend(pair(r.from, r.to), r.id)
    const from = userOr404(r.from)
    io.to(`user:${r.from}`).emit('friend:accepted', { user: publicUser(u) })
    // one's other sessions (another tab, the desktop client) still list the request
    io.to(`user:${u.id}`).emit('friend:accepted', { user: publicUser(from) })
    return { user: publicUser(from) }
  })

  router.add('POST', '/friends/requests/:id/decline', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const r = requests.get(params.id)
    if (!r || r.to !== u.id) throw new HttpError(404, 'Заявка не найдена')
    await store.social.dropRequests([r.id])
    requests.delete(r.id)
    await told(r.from, r.to)
    io.to(`user:${r.from}`).emit('friend:removed', { userId: u.id })
    io.to(`user:${u.id}`).emit('friend:removed', { userId: r.from })
    return { ok: true }
  })

  router.add('DELETE', '/friends/:userId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const other = params.userId
    const key = pair(u.id, other)
    const ended = friendships.has(key)
    const between = [...requests.values()].filter((r) => (r.from === u.id && r.to === other) || (r.from === other && r.to === u.id)).map((r) => r.id)
    if (!ended && !between.length) throw new HttpError(404, 'Нет такой дружбы или заявки')
    await store.write(async (t) => {
      if (ended) await t.social.unfriend(...split(key))
      await t.social.dropRequests(between)
    })
    friendships.delete(key)
    for (const id of between) requests.delete(id)
    await told(u.id, other)
    io.to(`user:${other}`).emit('friend:removed', { userId: u.id })
    io.to(`user:${u.id}`).emit('friend:removed', { userId: other })
    return { ok: true }
  })

  // friends and those with a request from or to the person drop them from their lists; a
  // conversation stays readable for the other, who sees the person as deleted and can no longer
  // write there; one whose both sides are gone goes with its files
  ctx.accountDeleteWrites.push(async (u, t) => {
    for (const p of friendships) if (split(p).includes(u.id)) await t.social.unfriend(...split(p))
    await t.social.dropRequests([...requests.values()].filter((r) => r.from === u.id || r.to === u.id).map((r) => r.id))
    for (const d of dms.values()) {
      if (d.a !== u.id && d.b !== u.id) continue
      const other = d.a === u.id ? d.b : d.a
      if (other !== u.id && state.users.has(other)) continue
      await t.social.dropDm(d.channelId)
      for (const w of ctx.channelDeleteWrites) await w(d.channelId, t)
    }
  })
  ctx.accountDeleteHooks.push((u) => {
    const told = new Set<string>()
    for (const p of [...friendships]) {
      const ids = split(p)
      if (!ids.includes(u.id)) continue
      friendships.delete(p)
      told.add(ids[0] === u.id ? ids[1] : ids[0])
    }
    for (const r of [...requests.values()]) {
      if (r.from !== u.id && r.to !== u.id) continue
      requests.delete(r.id)
      told.add(r.from === u.id ? r.to : r.from)
    }
    for (const id of told) io.to(`user:${id}`).emit('friend:removed', { userId: u.id })
    for (const d of [...dms.values()]) {
      if (d.a !== u.id && d.b !== u.id) continue
      const other = d.a === u.id ? d.b : d.a
      if (other !== u.id && state.users.has(other)) {
        io.to(`user:${other}`).emit('dm:opened', { conversation: conv(d, other, true) })
        continue
      }
      dms.delete(d.channelId)
      for (const hook of ctx.channelDeleteHooks) hook(d.channelId)
    }
  })
}
