// Handlers: reading a channel: joining its room (what typing and the unread counts relate to), pages of
// history (before, after or around a message, or the latest), the pinned messages, and typing notices.
// Pages are read from the store by its index; where a page starts and ends is message-rules.ts's.
import type { Socket } from 'socket.io'
import { HttpError } from './http.ts'
import type { Ctx } from './context.ts'
import type { UserRec } from './state.ts'
import { pageOf, PAGE_MAX } from './message-rules.ts'
import type { MessageRow } from './db/messages.ts'
import type { MessageKit } from './message-kit.ts'

export function registerHistory(ctx: Ctx, kit: MessageKit): void {
  const { router, store } = ctx
  const { access, needAccess, views, toChannel, floods, joined } = kit

  // ---- joins and history ----
  ctx.onSocket('channel:join', (socket, user, p) => {
    needAccess(user.id, p.channelId)
    const prev = joined.get(socket)
    if (prev && prev !== p.channelId) socket.leave(`chan:${prev}`)
    joined.set(socket, p.channelId)
    socket.join(`chan:${p.channelId}`)
    return { channelId: p.channelId }
  })

  router.add('GET', '/channels/:id/messages', async ({ req, params, url }) => {
    const u = ctx.requireUser(req)
    if (!access(u.id, params.id)) throw new HttpError(404, 'Канал не найден')
    const limit = Math.min(PAGE_MAX, Math.max(1, Number(url.searchParams.get('limit')) || PAGE_MAX))
    const before = url.searchParams.get('before')
    const after = url.searchParams.get('after')
    const around = url.searchParams.get('around')
    const anchorOf = async (id: string) => {
      const m = await store.messages.byId(id)
      if (!m || m.channel_id !== params.id) throw new HttpError(404, 'Сообщение не найдено')
      return m
    }
    const ms = store.messages
    let got: ReturnType<typeof pageOf<MessageRow>>
    if (before) got = pageOf(await ms.older(params.id, await anchorOf(before), limit + 1), [], limit, 'before')
    else if (after) got = pageOf([], await ms.newer(params.id, await anchorOf(after), limit + 1), limit, 'after')
    else if (around) {
      const at = await anchorOf(around)
      const [older, newer] = await Promise.all([ms.older(params.id, at, limit + 1), ms.newer(params.id, at, limit + 1, true)])
      got = pageOf(older, newer, limit, 'around')
    } else got = pageOf(await ms.latest(params.id, limit + 1), [], limit, 'latest')
    const { page } = got
    return {
      messages: await views(page),
      nextCursor: got.moreOlder && page.length ? page[0].id : null,
      nextNewerCursor: got.moreNewer && page.length ? page[page.length - 1].id : null,
    }
  })


  router.add('GET', '/channels/:id/pins', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    if (!access(u.id, params.id)) throw new HttpError(404, 'Канал не найден')
    return { messages: await views(await store.messages.pinned(params.id)) }
  })

  // ---- typing: relates to the channel this socket joined last ----
  const typingNotice = (stop: boolean) => (socket: Socket, user: UserRec) => {
    const ch = joined.get(socket)
    if (!ch || !access(user.id, ch)) return
    if (stop) {
      if (floods.typingStopped(user.id, ch)) toChannel(ch, 'typing:stopped', { channelId: ch, userId: user.id }, socket)
    } else if (floods.typing(socket.id, user.id, ch)) toChannel(ch, 'typing', { channelId: ch, userId: user.id, username: user.username }, socket)
  }
  ctx.onNotice('typing:start', typingNotice(false))
  ctx.onNotice('typing:stop', typingNotice(true))
}
