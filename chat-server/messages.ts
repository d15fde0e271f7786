// Handlers: sending messages, and the start of every message feature: what they share (message-kit.ts:
// access to a channel, how stored messages are shown, the broadcast to a channel, unsent uploads) is
// made here and handed to each (message-history.ts, attachments.ts, message-changes.ts, unread.ts).
// Each change is written in one transaction, and only once it is committed does anyone hear of it.
// Memory holds what is about live connections (who views which channel, typing, slow mode, floods)
// and the few uploads not sent yet. A deleted account or channel takes its messages and files along.
import { randomUUID } from 'node:crypto'
import type { Socket } from 'socket.io'
import { AckError, type Ctx } from './context.ts'
import { publicUser, type UserRec } from './state.ts'
import { FloodGuard, tooOften } from './limits.ts'
import { contentOf, MAX_ATTACHMENTS, mentionedIn } from './message-rules.ts'
import { P } from './server-rules.ts'
import { fold } from './search-text.ts'
import { AttachmentGone, type MessageRow } from './db/messages.ts'
import { fromAttRow, type Access, type Att, type MessageKit, type Reaction } from './message-kit.ts'
import { registerHistory } from './message-history.ts'
import { registerAttachments } from './attachments.ts'
import { registerMessageChanges } from './message-changes.ts'
import { registerUnread } from './unread.ts'

export { ATTACHMENT_LIMIT, MAX_ATTACHMENTS, MAX_CONTENT, PAGE_MAX, PENDING_UPLOAD_BYTES, PENDING_UPLOAD_FILES, PENDING_UPLOAD_TTL_MS } from './message-rules.ts'
const MANAGE_CHANNELS = 2

let clock = 0
const isSubset = <T>(a: Set<T>, b: Set<T>) => {
  for (const x of a) if (!b.has(x)) return false
  return true
}
/** Strictly increasing ISO times, so ordering by the text never ties. */
function nowIso(): string {
  const t = Math.max(Date.now(), clock + 1)
  clock = t
  return new Date(t).toISOString()
}

export async function registerMessages(ctx: Ctx): Promise<void> {
  const now = ctx.now
  const { state, io, store } = ctx
  // the name of each user's own room, made once (a new string per member and message costs more than the lookup)
  const userRooms = new Map<string, string>()
  const userRoom = (id: string) => {
    let r = userRooms.get(id)
    if (r === undefined) userRooms.set(id, (r = `user:${id}`))
    return r
  }
  const lastSent = new Map<string, number>() // `${user}|${channel}` -> ms
  const joined = new WeakMap<Socket, string>()
  // sends under way by client id: a resend that comes before the first is stored waits for it
  const sending = new Map<string, Promise<string | null>>()
  // uploads named by a send under way: no second send takes them meanwhile
  const claimed = new Set<string>()
  const unsent = new Map<string, Att>()
  const last = await store.messages.lastTime()
  if (last && Date.parse(last) > clock) clock = Date.parse(last)

  function access(userId: string, channelId: unknown): Access | null {
    if (typeof channelId !== 'string') return null
    const sc = ctx.servers?.channelFor(userId, channelId)
    if (sc) {
      if (sc.channel.type === 'CATEGORY') return null
      const servers = ctx.servers!
      return { kind: 'server', serverId: sc.serverId, audience: () => servers.memberIds(sc.serverId), slowmodeSec: sc.channel.slowmodeSec, name: sc.channel.name }
    }
    const dm = ctx.dms?.channelFor(userId, channelId)
    if (dm) return { kind: 'dm', audience: () => dm.peers, name: 'личные сообщения', closed: dm.closed }
    return null
  }
  const needAccess = (userId: string, channelId: unknown) => {
    const a = access(userId, channelId)
    if (!a) throw new AckError('Канал не найден или недоступен')
    return a
  }

  const attView = (a: { id: string; filename: string; size: number; mimeType: string; uploadName: string; width: number | null; height: number | null }) =>
    ({ id: a.id, filename: a.filename, size: a.size, mimeType: a.mimeType, url: `${ctx.origin()}/uploads/${a.uploadName}`, width: a.width, height: a.height })
  const authorView = (id: string) => {
    const u = state.users.get(id)
    return u ? publicUser(u) : { id, username: 'deleted', displayName: null, avatarUrl: null, accentColor: null }
  }
  /** How the client sees stored messages: with their replies, files, reactions and mentions, read in a few queries. */
  async function views(rows: MessageRow[]): Promise<Record<string, unknown>[]> {
    if (!rows.length) return []
    const ids = rows.map((m) => m.id)
    const replyIds = [...new Set(rows.map((m) => m.reply_to_id).filter((x): x is string => !!x))]
    const [replies, files, reactions, mentions] = await Promise.all([store.messages.byIds(replyIds), store.messages.attachmentsOf(ids), store.messages.reactionsOf(ids), store.messages.mentionsOf(ids)])
    const group = <T extends { message_id: string | null }>(list: T[]) => {
      const by = new Map<string, T[]>()
      for (const x of list) if (x.message_id) by.set(x.message_id, [...(by.get(x.message_id) ?? []), x])
      return by
    }
    // files stored through another process are known from their rows
    if (ctx.live.shared) await Promise.all(files.filter((f) => !state.uploads.has(f.upload_name)).map((f) => state.findUpload(f.upload_name)))
    const replyBy = new Map(replies.map((r) => [r.id, r]))
    const filesBy = group(files)
    const reactionsBy = group(reactions)
    const mentionsBy = group(mentions)
    return rows.map((m) => {
      const r = m.reply_to_id ? replyBy.get(m.reply_to_id) : undefined
      return {
        id: m.id,
        channelId: m.channel_id,
        author: authorView(m.author_id),
        content: m.content,
        createdAt: m.created_at,
        updatedAt: m.updated_at,
        replyTo: m.reply_to_id ? (r ? { id: r.id, author: authorView(r.author_id), content: r.content, deleted: false } : { id: m.reply_to_id, author: null, content: '', deleted: true }) : null,
        attachments: (filesBy.get(m.id) ?? []).filter((a) => state.uploads.has(a.upload_name)).map((a) => attView(fromAttRow(a))),
        reactions: (reactionsBy.get(m.id) ?? []).map((x): Reaction => ({ emoji: x.emoji, userId: x.user_id })),
        mentions: (mentionsBy.get(m.id) ?? []).map((x) => ({ userId: x.user_id })),
        pinned: m.pinned_at !== null,
        pinnedAt: m.pinned_at,
      }
    })
  }
  const view = async (m: MessageRow) => (await views([m]))[0]
  const reactionsOf = async (id: string): Promise<Reaction[]> => (await store.messages.reactionsOf([id])).map((x) => ({ emoji: x.emoji, userId: x.user_id }))

  /** One broadcast to the sockets that joined the channel; those who lose access leave its room then. */
  function toChannel(channelId: string, event: string, payload: unknown, except?: Socket) {
    ;(except ? except.to(`chan:${channelId}`) : io.to(`chan:${channelId}`)).emit(event, payload)
  }
  ctx.memberLeaveHooks.push((serverId, userId) => {
    const ids = ctx.servers?.channelIdsOf(serverId) ?? []
    if (!ids.length) return
    // one who goes while typing would show as typing until the notice ran out
    for (const id of ids) io.to(`chan:${id}`).emit('typing:stopped', { channelId: id, userId })
    io.in(`user:${userId}`).socketsLeave(ids.map((id) => `chan:${id}`))
  })

  ctx.messages = {
    canRead: (userId, channelId) => !!access(userId, channelId),
    views,
  }

  // ---- stored files and uploads not sent yet (their routes: attachments.ts) ----
  const quota = ctx.files
  for (const r of await store.messages.storedBytes()) quota.restore(r.owner_id, Number(r.bytes))
  for (const r of await store.messages.unsent()) if (state.uploads.has(r.upload_name)) unsent.set(r.id, fromAttRow(r))
  /** After the commit that deleted their rows: the files' bytes go and their owners' quota is freed. */
  function filesGone(list: { upload_name: string; owner_id: string; size: number }[]) {
    for (const f of list) {
      state.forgetUpload(f.upload_name)
      quota.free(f.owner_id, f.size)
    }
  }
  const droppedNames = new Map<string, { filename: string; ownerId: string }>() // the latest few thousand dropped unsent
  const floods = new FloodGuard(ctx.abuseLimits, now, ctx.live)
  ctx.disconnectHooks.push((socket) => floods.socketGone(socket.id))

  // ---- the other message features, each with what they share ----
  const kit: MessageKit = { access, needAccess, views, view, reactionsOf, attView, toChannel, nowIso, mentionsIn, floods, quota, filesGone, joined, unsent, claimed, droppedNames, userRoom }
  registerHistory(ctx, kit)
  const { sweepUploads } = registerAttachments(ctx, kit)
  registerMessageChanges(ctx, kit)
  registerUnread(ctx, kit)
  const sweeper = setInterval(() => {
    sweepUploads().catch(() => {})
    floods.sweep()
  }, 60_000)
  sweeper.unref()
  ctx.closeHooks.push(() => clearInterval(sweeper))

  // ---- sending ----
  /** The mentioned ids: persons by login, and with the right the members who see the channel for "@everyone". */
  function mentionsIn(content: string, a: Access, authorId: string, channelId: string): string[] {
    const everyone = a.kind === 'server' && (ctx.servers!.permissionsIn(a.serverId, authorId) & P.MENTION_EVERYONE) === P.MENTION_EVERYONE
    const audience = function* () {
      for (const id of a.audience()) {
        const u = state.users.get(id)
        if (u) yield u
      }
    }
    return mentionedIn(content, audience(), authorId, everyone, (id) => !!ctx.servers!.channelFor(id, channelId))
  }

  /**
   * The rooms of the members but the author to tell of a new message beside the channel. With one
   * process, only of those with a socket here that does not view the channel: most often everyone
   * connected views it, and a broadcast that reaches nobody still walks every member's sockets.
   */
  function awayRooms(a: Access, authorId: string, channelRoom: string): string[] {
    const rooms = ctx.live.shared ? null : io.of('/').adapter.rooms
    const viewing = rooms?.get(channelRoom)
    const away: string[] = []
    for (const id of a.audience()) {
      if (id === authorId) continue
      const room = userRoom(id)
      if (rooms) {
        const sockets = rooms.get(room)
        if (!sockets || (viewing && isSubset(sockets, viewing))) continue
      }
      away.push(room)
    }
    return away
  }

  ctx.onSocket('message:send', async (socket, user, p) => {
    const a = needAccess(user.id, p.channelId)
    const nonce = typeof p.nonce === 'string' && p.nonce.length > 0 && p.nonce.length <= 64 ? p.nonce : null
    const nonceKey = nonce ? `${user.id}|${p.channelId}|${nonce}` : null
    if (!nonceKey) return { id: await send(socket, user, p, a, null) }
    // a resend of a send whose answer was lost: the first one stands. One still under way is waited
    // for; it is taken as under way from this turn on, before the store is asked, so two that come
    // together are one send.
    const under = sending.get(nonceKey)
    if (under) {
      const id = await under.catch(() => null)
      if (id) return { id }
    }
    const work = (async () => {
      const first = await store.messages.byNonce(user.id, p.channelId, nonce!)
      if (first) return first
      try {
        return await send(socket, user, p, a, nonce)
      } catch (e) {
        // the same send through another process at the same moment: the database keeps one (a unique key), and that one is the answer
        const other = await store.messages.byNonce(user.id, p.channelId, nonce!).catch(() => undefined)
        if (other) return other
        throw e
      }
    })()
    sending.set(nonceKey, work)
    try {
      return { id: await work }
    } finally {
      if (sending.get(nonceKey) === work) sending.delete(nonceKey)
    }
  })

  async function send(socket: Socket, user: UserRec, p: any, a: Access, nonce: string | null): Promise<string> {
    if (a.kind === 'dm' && a.closed) throw new AckError(a.closed)
    const flood = floods.send(socket.id, user.id)
    if (flood) throw new AckError(tooOften(flood))
    const ids: string[] = Array.isArray(p.attachmentIds) ? p.attachmentIds : []
    const checked = contentOf(p.content, true)
    if ('refusal' in checked) throw new AckError(checked.refusal)
    const content = checked.text
    if (ids.length > MAX_ATTACHMENTS) throw new AckError(`К одному сообщению можно приложить не больше ${MAX_ATTACHMENTS} файлов`)
    // a file uploaded through another process is known from its row
    const unknown = ids.filter((id) => typeof id === 'string' && !unsent.has(id) && !droppedNames.has(id))
    if (unknown.length) for (const r of await store.messages.unsentByIds(unknown)) if (!unsent.has(r.id)) unsent.set(r.id, fromAttRow(r))
    for (const id of ids) {
      const att = typeof id === 'string' ? unsent.get(id) : undefined
      const gone = !att && typeof id === 'string' ? droppedNames.get(id) : undefined
      if (gone?.ownerId === user.id) throw new AckError(`Файл «${gone.filename}» больше не хранится на сервере: уберите его и приложите снова`)
      if (!att || att.ownerId !== user.id || att.channelId !== p.channelId || claimed.has(id)) throw new AckError('Вложение не найдено')
    }
    if (new Set(ids).size !== ids.length) throw new AckError('Вложение не найдено')
    if (!content && ids.length === 0) throw new AckError('Пустое сообщение')
    let reply: MessageRow | undefined
    if (p.replyToId !== undefined && p.replyToId !== null) {
      reply = typeof p.replyToId === 'string' ? await store.messages.byId(p.replyToId) : undefined
      if (!reply || reply.channel_id !== p.channelId) throw new AckError('Сообщение для ответа не найдено')
    }
    const replyToId = reply?.id ?? null
    const key = `${user.id}|${p.channelId}`
    let slowStamp = false
    if (a.kind === 'server') {
      const exempt = ((ctx.servers!.permissionsIn(a.serverId, user.id) & MANAGE_CHANNELS) === MANAGE_CHANNELS)
      const lastAt = lastSent.get(key) ?? 0
      const waitMs = a.slowmodeSec * 1000 - (Date.now() - lastAt)
      if (!exempt && a.slowmodeSec > 0 && waitMs > 0) throw new AckError(`Слоумод: подождите ${Math.ceil(waitMs / 1000)} с`)
      const refusal = ctx.automodCheck?.(a.serverId, user.id, content, { channelId: p.channelId, phase: 'send' })
      if (refusal) throw new AckError(refusal)
      if (!exempt && a.slowmodeSec > 0 && ctx.live.shared) {
        // the person's sends through the other processes count too: the time is taken where they all see it
        const t0 = Date.now()
        const stood = await ctx.live.stamp(`slow:${key}`, t0, a.slowmodeSec * 1000)
        if (stood !== t0) throw new AckError(`Слоумод: подождите ${Math.ceil((a.slowmodeSec * 1000 - (t0 - stood)) / 1000)} с`)
        slowStamp = true
      }
    }
    // taken now, so that a second send in the meantime is held to slow mode and cannot take the same files
    const sentBefore = lastSent.get(key)
    lastSent.set(key, Date.now())
    for (const id of ids) claimed.add(id)
    const t = nowIso()
    const m: MessageRow = { seq: 0, id: randomUUID(), channel_id: p.channelId, author_id: user.id, content, search_text: fold(content), created_at: t, updated_at: t, reply_to_id: replyToId, pinned_at: null, nonce }
    const mentioned = mentionsIn(content, a, user.id, p.channelId)
    const files = ids.map((id) => unsent.get(id)!)
    // nobody hears of the message before it is stored; when it cannot be, it is as if never sent
    let tellAwards: () => void = () => {}
    try {
      const { seq: _, ...row } = m
      // what the message adds to its author's achievements is written with it
      tellAwards = await store.write(async (tx) => {
        await tx.messages.insert(row, mentioned, ids)
        return (await ctx.onMessageWrite?.(tx, user.id, { content, mentionsSelf: mentioned.includes(user.id) })) ?? (() => {})
      })
    } catch (e) {
      if (sentBefore === undefined) lastSent.delete(key)
      else lastSent.set(key, sentBefore)
      if (slowStamp) await ctx.live.unstamp(`slow:${key}`, null).catch(() => {})
      if (e instanceof AttachmentGone) {
        unsent.delete(e.id)
        throw new AckError('Вложение не найдено')
      }
      throw e
    } finally {
      for (const id of ids) claimed.delete(id)
    }
    for (const id of ids) unsent.delete(id)
    floods.typingStopped(user.id, p.channelId)
    // the message is stored: what follows from it (the conversation's time, achievements) turns no send into a failure
    if (a.kind === 'dm') await ctx.dms?.touch(m.channel_id, t).catch(() => {})
    // as history will show it, made from what is at hand: a new message has no reactions yet
    const shown: Record<string, unknown> = {
      id: m.id,
      channelId: m.channel_id,
      author: authorView(user.id),
      content,
      createdAt: t,
      updatedAt: t,
      replyTo: reply ? { id: reply.id, author: authorView(reply.author_id), content: reply.content, deleted: false } : null,
      attachments: files.map(attView),
      reactions: [],
      mentions: mentioned.map((userId) => ({ userId })),
      pinned: false,
      pinnedAt: null,
    }
    // the client id goes out with the new message only (not in history): the author matches a send whose answer was lost
    if (nonce) shown.nonce = nonce
    toChannel(m.channel_id, 'message:new', shown)
    tellAwards()
    // the sockets viewing the channel count from "message:new"; the others of each member get "unread:new"
    // (rooms, not this process's sockets: the adapter reaches the members connected to other processes)
    const away = awayRooms(a, user.id, `chan:${m.channel_id}`)
    if (away.length) io.to(away).except(`chan:${m.channel_id}`).emit('unread:new', {
      channelId: m.channel_id, serverId: a.kind === 'server' ? a.serverId : null, authorId: user.id, authorName: user.displayName || user.username,
      channelName: a.name, mentionedIds: mentioned, preview: content.slice(0, 200),
    })
    return m.id
  }

  // A deleted account takes its messages with their files, its uploads and its reactions, and each
  // goes out to those watching. First of the account's clean-ups: its servers and conversations,
  // which the others drop, still have their watchers then.
  const goneWith = new Map<string, { messages: { id: string; channel_id: string }[]; reacted: { id: string; channel_id: string }[]; files: { upload_name: string; owner_id: string; size: number }[] }>()
  ctx.accountDeleteWrites.unshift(async (u, t) => {
    const messages = await t.messages.ofAuthor(u.id)
    const reacted = (await t.messages.reactedBy(u.id)).filter((r) => !messages.some((m) => m.id === r.id))
    const files = await t.messages.delete(messages.map((m) => m.id))
    await t.messages.forgetUser(u.id)
    const mine = [...unsent.values()].filter((a) => a.ownerId === u.id)
    await t.messages.dropAttachments(mine.map((a) => a.id))
    goneWith.set(u.id, { messages, reacted, files: [...files, ...mine.map((a) => ({ upload_name: a.uploadName, owner_id: a.ownerId, size: a.size }))] })
  })
  ctx.accountDeleteHooks.unshift((u) => {
    const gone = goneWith.get(u.id)
    goneWith.delete(u.id)
    if (!gone) return
    for (const m of gone.messages) toChannel(m.channel_id, 'message:deleted', { id: m.id, channelId: m.channel_id })
    for (const m of gone.reacted) void reactionsOf(m.id).then((reactions) => toChannel(m.channel_id, 'reaction:updated', { messageId: m.id, channelId: m.channel_id, reactions }), () => {})
    for (const a of [...unsent.values()]) if (a.ownerId === u.id) unsent.delete(a.id)
    filesGone(gone.files)
    quota.forget(u.id)
    userRooms.delete(u.id)
    for (const key of [...lastSent.keys()]) if (key.startsWith(`${u.id}|`)) lastSent.delete(key)
  })

  const channelFiles = new Map<string, { upload_name: string; owner_id: string; size: number }[]>()
  ctx.channelDeleteWrites.push(async (channelId, t) => {
    const files = await t.messages.deleteChannel(channelId)
    await t.users.dropUploads(files.map((f) => f.upload_name))
    channelFiles.set(channelId, files)
  })
  ctx.channelDeleteHooks.push((channelId) => {
    filesGone(channelFiles.get(channelId) ?? [])
    channelFiles.delete(channelId)
    for (const a of [...unsent.values()]) if (a.channelId === channelId) unsent.delete(a.id)
    io.socketsLeave(`chan:${channelId}`)
  })
}
