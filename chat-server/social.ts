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
  const online = new Set<string>()
  for (const r of await store.all<Dm>('dms')) dms.set(r.key, r.value)
  for (const r of await store.all<true>('friendships')) friendships.add(r.key)
  for (const r of await store.all<Request>('friend_requests')) requests.set(r.key, r.value)
  const saveDm = (d: Dm) => void store.put('dms', d.channelId, () => d).catch(() => {})
  const befriend = (key: string) => {
    friendships.add(key)
    void store.put('friendships', key, true).catch(() => {})
  }
  const unfriend = (key: string) => {
    if (!friendships.delete(key)) return false
    void store.delete('friendships', key).catch(() => {})
    return true
  }
  const addRequest = (r: Request) => {
    requests.set(r.id, r)
    void store.put('friend_requests', r.id, r).catch(() => {})
  }
  const dropRequest = (id: string) => {
    if (!requests.delete(id)) return false
    void store.delete('friend_requests', id).catch(() => {})
    return true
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
  const isOnline = (id: string) => online.has(id)

  ctx.connectHooks.push((_s, u) => online.add(u.id))
  ctx.disconnectHooks.push((_s, u) => {
    io.in(`user:${u.id}`).fetchSockets().then((list) => {
      if (list.length === 0) online.delete(u.id)
    })
  })

  ctx.friendsOf = (userId) => [...friendships].map((p) => p.split('|')).filter((p) => p.includes(userId)).map((p) => (p[0] === userId ? p[1] : p[0]))

  ctx.dms = {
    channelFor(userId, channelId) {
      const d = dms.get(channelId)
      if (!d || (d.a !== userId && d.b !== userId)) return null
      return { peers: [d.a, d.b], closed: state.users.has(d.a) && state.users.has(d.b) ? null : PEER_DELETED }
    },
    touch(channelId, time) {
      const d = dms.get(channelId)
      if (d) {
        d.lastMessageAt = time
        saveDm(d)
      }
    },
  }

  router.add('GET', '/dm', async ({ req }) => {
    const u = ctx.requireUser(req)
    return { conversations: [...dms.values()].filter((d) => d.a === u.id || d.b === u.id).map((d) => conv(d, u.id)) }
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
      dms.set(d.channelId, d)
      saveDm(d)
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
      dropRequest(back.id)
      befriend(pair(u.id, to.id))
      io.to(`user:${to.id}`).emit('friend:accepted', { user: publicUser(u) })
      // the asker's other sessions still list the request they got
      io.to(`user:${u.id}`).emit('friend:accepted', { user: publicUser(to) })
      return { user: publicUser(to) }
    }
    if (requestBetween(u.id, to.id)) throw new HttpError(409, 'Заявка уже отправлена', [{ message: 'Заявка уже отправлена' }])
    const r = { id: randomUUID(), from: u.id, to: to.id }
    addRequest(r)
    io.to(`user:${to.id}`).emit('friend:request', { user: publicUser(u) })
    return { user: publicUser(to) }
  })

  router.add('POST', '/friends/requests/:id/accept', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const r = requests.get(params.id)
    if (!r || r.to !== u.id) throw new HttpError(404, 'Заявка не найдена')
    dropRequest(r.id)
    befriend(pair(r.from, r.to))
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
    dropRequest(r.id)
    io.to(`user:${r.from}`).emit('friend:removed', { userId: u.id })
    io.to(`user:${u.id}`).emit('friend:removed', { userId: r.from })
    return { ok: true }
  })

  router.add('DELETE', '/friends/:userId', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const other = params.userId
    let changed = unfriend(pair(u.id, other))
    for (const r of [...requests.values()]) if ((r.from === u.id && r.to === other) || (r.from === other && r.to === u.id)) changed = dropRequest(r.id) || changed
    if (!changed) throw new HttpError(404, 'Нет такой дружбы или заявки')
    io.to(`user:${other}`).emit('friend:removed', { userId: u.id })
    io.to(`user:${u.id}`).emit('friend:removed', { userId: other })
    return { ok: true }
  })

  // friends and those with a request from or to the person drop them from their lists; a
  // conversation stays readable for the other, who sees the person as deleted and can no longer
  // write there; one whose both sides are gone goes with its files
  ctx.accountDeleteHooks.push((u) => {
    const told = new Set<string>()
    for (const p of [...friendships]) {
      const ids = p.split('|')
      if (!ids.includes(u.id)) continue
      unfriend(p)
      told.add(ids[0] === u.id ? ids[1] : ids[0])
    }
    for (const r of [...requests.values()]) {
      if (r.from !== u.id && r.to !== u.id) continue
      dropRequest(r.id)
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
      void store.delete('dms', d.channelId).catch(() => {})
      for (const hook of ctx.channelDeleteHooks) hook(d.channelId)
    }
    online.delete(u.id)
  })
}
