// Handlers: messages (history, sending, edits, deletes, pins, reactions, attachments, typing, unread
// counts). History, reactions, pins, mentions and read marks are read from the store by query; each
// change is written in one transaction, and only once it is committed does anyone hear of it. Memory
// holds what is about live connections (who views which channel, typing, slow mode, floods) and the
// few uploads not sent yet.
import { randomUUID } from 'node:crypto'
import type { Socket } from 'socket.io'
import { HttpError } from './http.ts'
import { cleanFileName, imageSize } from './attachment-file.ts'
import { isRefusal, type UploadRefusal } from './upload-quota.ts'
import { AckError, type Ctx } from './context.ts'
import { publicUser, type UserRec } from './state.ts'
import { FloodGuard, tooOften } from './limits.ts'
import { contentOf, mayDelete, mayPin, mentionedIn, pageOf, PAGE_MAX, reactionFits } from './message-rules.ts'
import { isServerIcon, P } from './server-rules.ts'
import { fold } from './search-text.ts'
import { AttachmentGone, type AttachmentRow, type MessageRow } from './db/messages.ts'

export { MAX_CONTENT, PAGE_MAX } from './message-rules.ts'
export const ATTACHMENT_LIMIT = 26214400
export const MAX_ATTACHMENTS = 5
/** Uploads not attached to a message: how long they are kept and how many a person may hold (the oldest go first). */
export const PENDING_UPLOAD_TTL_MS = 3600_000
export const PENDING_UPLOAD_FILES = 20
export const PENDING_UPLOAD_BYTES = 128 * 1024 * 1024
/** What a multipart form adds to its file (boundaries, part headers): a declared length may exceed the file by that much. */
const FORM_OVERHEAD = 16 * 1024
const DELETE_MESSAGES = 128
const MANAGE_CHANNELS = 2

/** An upload not sent yet. */
interface Att { id: string; channelId: string; ownerId: string; filename: string; size: number; mimeType: string; uploadName: string; width: number | null; height: number | null; createdAt: number }

/** Who may read the channel; `audience()` is read on demand, as most checks never need it. */
type Access = { kind: 'server'; serverId: string; audience: () => Iterable<string>; slowmodeSec: number; name: string } | { kind: 'dm'; audience: () => Iterable<string>; name: string; closed: string | null }

let clock = 0
/** Strictly increasing ISO times, so ordering by the text never ties. */
function nowIso(): string {
  const t = Math.max(Date.now(), clock + 1)
  clock = t
  return new Date(t).toISOString()
}

const attRow = (a: Att): AttachmentRow => ({
  id: a.id, channel_id: a.channelId, owner_id: a.ownerId, message_id: null, ord: 0, filename: a.filename, size: a.size, mime_type: a.mimeType,
  upload_name: a.uploadName, width: a.width, height: a.height, created_at: a.createdAt,
})
const fromAttRow = (r: AttachmentRow): Att => ({
  id: r.id, channelId: r.channel_id, ownerId: r.owner_id, filename: r.filename, size: r.size, mimeType: r.mime_type, uploadName: r.upload_name, width: r.width, height: r.height, createdAt: r.created_at,
})

export async function registerMessages(ctx: Ctx): Promise<void> {
  const now = ctx.now
  const { router, state, io, store } = ctx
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
  type Reaction = { emoji: string; userId: string }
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

  // ---- attachments ----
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
  // Unsent uploads dropped (to make room, or left for the hour): the owner's sessions are told which,
  // so their composers let the chips go; a send that still names one is told the file's name.
  const droppedNames = new Map<string, { filename: string; ownerId: string }>() // the latest few thousand
  async function dropUnsent(list: Att[]) {
    list = list.filter((a) => unsent.has(a.id) && !claimed.has(a.id))
    if (!list.length) return
    const gone = await store.write(async (t) => {
      const dropped = new Set(await t.messages.dropAttachments(list.map((a) => a.id)))
      // one sent meanwhile (through another process) stays with its file
      const out = list.filter((a) => dropped.has(a.id))
      await t.users.dropUploads(out.map((a) => a.uploadName))
      return out
    })
    for (const a of list) if (!gone.includes(a)) unsent.delete(a.id)
    list = gone
    if (!list.length) return
    for (const a of list) {
      unsent.delete(a.id)
      droppedNames.set(a.id, { filename: a.filename, ownerId: a.ownerId })
      if (droppedNames.size > 5000) droppedNames.delete(droppedNames.keys().next().value as string)
    }
    filesGone(list.map((a) => ({ upload_name: a.uploadName, owner_id: a.ownerId, size: a.size })))
    const byOwner = new Map<string, Att[]>()
    for (const a of list) byOwner.set(a.ownerId, [...(byOwner.get(a.ownerId) ?? []), a])
    for (const [owner, gone] of byOwner) io.to(userRoom(owner)).emit('attachments:dropped', { attachments: gone.map((a) => ({ id: a.id, channelId: a.channelId, filename: a.filename })) })
  }
  /** Uploads nobody attached within the hour are dropped. */
  async function sweepUploads() {
    const old = now() - PENDING_UPLOAD_TTL_MS
    await dropUnsent([...unsent.values()].filter((a) => a.createdAt <= old))
  }
  const floods = new FloodGuard(ctx.abuseLimits, now, ctx.live)
  ctx.disconnectHooks.push((socket) => floods.socketGone(socket.id))
  const sweeper = setInterval(() => {
    sweepUploads().catch(() => {})
    floods.sweep()
  }, 60_000)
  sweeper.unref()
  ctx.closeHooks.push(() => clearInterval(sweeper))
  /** Unsent uploads of one person, oldest first. */
  const pendingOf = (userId: string) => [...unsent.values()].filter((a) => a.ownerId === userId).sort((x, y) => x.createdAt - y.createdAt)
  /**
   * Room for one more unsent file of `bytes` in `channelId`: the person's oldest unsent uploads go. The
   * client forgets its drafts on a reload and does not tell the server of one removed by hand, so a
   * refusal here would block new files for the hour with nothing the user could remove. A composer
   * holds at most MAX_ATTACHMENTS files of a channel, so uploads of a channel older than its newest
   * MAX_ATTACHMENTS (the new one counted) are abandoned and go first: drafts waiting in another
   * channel stay.
   */
  async function makeRoomForUpload(userId: string, channelId: string, bytes: number) {
    const pending = pendingOf(userId)
    let files = pending.length
    let held = pending.reduce((n, a) => n + a.size, 0)
    const over = () => files >= PENDING_UPLOAD_FILES || held + bytes > PENDING_UPLOAD_BYTES
    const dropped = new Set<Att>()
    const drop = (a: Att) => {
      files--
      held -= a.size
      dropped.add(a)
    }
    const newer = new Map<string, number>()
    const abandoned: Att[] = []
    for (const a of [...pending].reverse()) {
      const n = (newer.get(a.channelId) ?? (a.channelId === channelId ? 1 : 0)) + 1
      newer.set(a.channelId, n)
      if (n > MAX_ATTACHMENTS) abandoned.push(a)
    }
    for (const a of abandoned.reverse()) if (over()) drop(a)
    for (const a of pending) if (over() && !dropped.has(a)) drop(a)
    await dropUnsent([...dropped])
  }

  router.add('POST', '/channels/:id/attachments', async ({ req, res, params }) => {
    const u = ctx.requireUser(req)
    const where = access(u.id, params.id)
    if (!where) throw new HttpError(404, 'Канал не найден')
    if (where.kind === 'dm' && where.closed) throw new HttpError(403, where.closed, [{ message: where.closed }])
    await sweepUploads()
    const refuse = (r: UploadRefusal): never => {
      if (r.retryAfterS) res.setHeader('Retry-After', String(r.retryAfterS))
      throw new HttpError(r.status, r.text, [{ message: r.text }])
    }
    // a file the declared length already rules out is not read at all; one of unknown length may be the largest
    const declared = Number(req.headers['content-length'] ?? NaN)
    const expected = Number.isFinite(declared) ? Math.max(0, Math.min(declared, ATTACHMENT_LIMIT + FORM_OVERHEAD) - FORM_OVERHEAD) : ATTACHMENT_LIMIT
    // the room is held while the file comes in, so parallel uploads cannot all pass together
    const early = await quota.admit(u.id, expected)
    if (isRefusal(early)) return refuse(early)
    let file
    try {
      file = await ctx.readFile(req, ATTACHMENT_LIMIT)
    } catch (e) {
      early.release()
      throw e
    }
    let name: string | null = null
    // uploads in parallel may have landed meanwhile; the file's own size is held instead, until its commit
    const late = await quota.admit(u.id, file.size, early).catch((e) => (file.discard(), Promise.reject(e)))
    early.release()
    if (isRefusal(late)) {
      file.discard()
      return refuse(late)
    }
    try {
      name = await file.keep()
      // the person may have been banned or removed, or the channel deleted, while the file came in
      if (state.users.get(u.id) !== u || !access(u.id, params.id)) throw new HttpError(404, 'Канал не найден')
    } catch (e) {
      late.release()
      file.discard()
      if (name) store.files.remove(name)
      throw e
    }
    await makeRoomForUpload(u.id, params.id, file.size)
    // the stored name is generated; the user's name is only offered on download
    const filename = cleanFileName(file.filename)
    const mime = /^[\w.+-]+\/[\w.+-]+$/.test(file.mime) ? file.mime : 'application/octet-stream'
    const up = state.uploadRecord(u.id, mime, file.size, filename, name)
    const px = mime.toLowerCase().startsWith('image/') ? imageSize(file.head) : null
    const a: Att = { id: randomUUID(), channelId: params.id, ownerId: u.id, filename, size: file.size, mimeType: mime, uploadName: up.name, width: px?.width ?? null, height: px?.height ?? null, createdAt: now() }
    try {
      await quota.add(u.id, a.size, late)
      await store.write(async (t) => {
        await state.addUploadIn(t, up)
        await t.messages.addAttachment(attRow(a))
      })
    } catch (e) {
      // not stored: nothing of it stays
      store.files.remove(up.name)
      quota.free(u.id, a.size)
      throw e
    } finally {
      late.release()
    }
    state.knowUpload(up)
    unsent.set(a.id, a)
    return { attachment: attView(a) }
  })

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
    const away: string[] = []
    for (const id of a.audience()) if (id !== user.id) away.push(userRoom(id))
    if (away.length) io.to(away).except(`chan:${m.channel_id}`).emit('unread:new', {
      channelId: m.channel_id, serverId: a.kind === 'server' ? a.serverId : null, authorId: user.id, authorName: user.displayName || user.username,
      channelName: a.name, mentionedIds: mentioned, preview: content.slice(0, 200),
    })
    return m.id
  }

  async function ownMessage(user: UserRec, messageId: unknown): Promise<{ m: MessageRow; a: Access }> {
    const m = typeof messageId === 'string' ? await store.messages.byId(messageId) : undefined
    const a = m ? access(user.id, m.channel_id) : null
    if (!m || !a) throw new AckError('Сообщение не найдено')
    return { m, a }
  }
  const moderates = (user: UserRec, a: Access) => a.kind === 'server' && (ctx.servers!.permissionsIn(a.serverId, user.id) & DELETE_MESSAGES) === DELETE_MESSAGES

  ctx.onSocket('message:edit', async (_s, user, p) => {
    const { m, a } = await ownMessage(user, p.messageId)
    if (m.author_id !== user.id) throw new AckError('Можно править только свои сообщения')
    const hasFiles = typeof p.content === 'string' && p.content.trim() ? true : (await store.messages.attachmentsOf([m.id])).length > 0
    const checked = contentOf(p.content, hasFiles)
    if ('refusal' in checked) throw new AckError(checked.refusal)
    const content = checked.text
    if (a.kind === 'server') {
      const refusal = ctx.automodCheck?.(a.serverId, user.id, content, { channelId: m.channel_id, phase: 'edit' })
      if (refusal) throw new AckError(refusal)
    }
    const change = { content, search_text: fold(content), updated_at: nowIso() }
    await store.write((t) => t.messages.edit(m, change, mentionsIn(content, a, m.author_id, m.channel_id)))
    const now = await store.messages.byId(m.id)
    if (now) toChannel(m.channel_id, 'message:updated', await view(now))
    return { id: m.id }
  })

  ctx.onSocket('message:delete', async (_s, user, p) => {
    const { m, a } = await ownMessage(user, p.messageId)
    if (!mayDelete(user.id, m.author_id, moderates(user, a))) throw new AckError('Недостаточно прав')
    const files = await store.write(async (t) => {
      const list = await t.messages.delete([m.id])
      await t.users.dropUploads(list.map((f) => f.upload_name))
      return list
    })
    filesGone(files)
    if (m.author_id !== user.id) ctx.onModeratorDelete?.(a.kind === 'server' ? a.serverId : '', user.id, m.author_id, a.name)
    toChannel(m.channel_id, 'message:deleted', { id: m.id, channelId: m.channel_id })
    return { id: m.id }
  })

  ctx.onSocket('message:pin', async (_s, user, p) => {
    const { m, a } = await ownMessage(user, p.messageId)
    if (!mayPin(user.id, m.author_id, a.kind === 'server', moderates(user, a))) throw new AckError('Недостаточно прав')
    const wasPinned = m.pinned_at !== null
    const pinned = p.pinned === true
    const pinnedAt = pinned ? nowIso() : null
    await store.write((t) => t.messages.setPinned(m.id, pinnedAt))
    toChannel(m.channel_id, 'message:updated', await view({ ...m, pinned_at: pinnedAt }))
    if (pinned && !wasPinned) ctx.onMessagePinned?.(user.id)
    return { id: m.id, pinned }
  })

  ctx.onSocket('reaction:toggle', async (_s, user, p) => {
    const { m } = await ownMessage(user, p.messageId)
    const emoji = typeof p.emoji === 'string' ? p.emoji : ''
    // one emoji, as the picker offers: no text, markup or invisible characters
    if (!isServerIcon(emoji)) throw new AckError('Реакция — это один эмодзи')
    await store.write(async (t) => {
      if (await t.messages.hasReaction(m.id, emoji, user.id)) return t.messages.dropReaction(m.id, emoji, user.id)
      const emojis = await t.messages.emojisOn(m.id)
      if (!reactionFits(emojis, emoji)) throw new AckError('Слишком много разных реакций')
      await t.messages.addReaction(m.id, emoji, user.id)
    })
    const reactions = await reactionsOf(m.id)
    toChannel(m.channel_id, 'reaction:updated', { messageId: m.id, channelId: m.channel_id, reactions })
    return { messageId: m.id, reactions: reactions.length ? reactions : true }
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

  // ---- unread: counted from the read marks and the messages, so deletes and edits count right ----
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
