// Handlers: unread counts and read marks. The counts are computed from the read marks and the messages
// (so deletes and edits count right); a mark set on one device clears the count on the others.
import { HttpError } from './http.ts'
import type { Ctx } from './context.ts'
import type { MessageKit } from './message-kit.ts'

export function registerUnread(ctx: Ctx, kit: MessageKit): void {
  const { router, store } = ctx
  const { access, nowIso } = kit

  router.add('GET', '/unread', async ({ req }) => {
    const u = ctx.requireUser(req)
    const channels: { channelId: string; serverId: string | null }[] = []
    for (const s of ctx.servers ? serversOfUser(u.id) : []) {
      for (const id of ctx.servers!.channelIdsOf(s)) if (ctx.servers!.channelFor(u.id, id)?.channel.type !== 'CATEGORY') channels.push({ channelId: id, serverId: s })
    }
    for (const id of ctx.dms?.channelsOf(u.id) ?? []) channels.push({ channelId: id, serverId: null })
    const marks = new Map((await store.messages.readMarks(u.id, channels.map((c) => c.channelId))).map((r) => [r.channel_id, r.read_at]))
    const out = []
    for (const c of channels) {
      const n = await store.messages.countSince(u.id, c.channelId, marks.get(c.channelId) ?? null)
      if (n.unread > 0) out.push({ channelId: c.channelId, serverId: c.serverId, unread: n.unread, mentions: n.mentions })
    }
    return { unread: out }
  })
  const serversOfUser = (userId: string) => ctx.servers?.serversOf(userId) ?? []

  router.add('GET', '/channels/:id/read-at', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    if (!access(u.id, params.id)) throw new HttpError(404, 'Канал не найден')
    return { lastReadAt: await store.messages.readAt(u.id, params.id) }
  })

  ctx.onNotice('read:mark', (socket, user, p) => {
    if (!access(user.id, p.channelId)) return
    const channelId = p.channelId as string
    store.write((t) => t.messages.markRead(user.id, channelId, nowIso())).then(
      // the user's other devices drop the count too
      () => socket.to(`user:${user.id}`).emit('read:updated', { channelId }),
      () => {},
    )
  })
}
