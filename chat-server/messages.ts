import { randomUUID } from 'node:crypto'
import type { Socket } from 'socket.io'
import { HttpError } from './http.ts'
import { cleanFileName, imageSize } from './attachment-file.ts'
import { UploadQuota, type UploadRefusal } from './upload-quota.ts'
import { AckError, type Ctx } from './context.ts'
import { publicUser, type UserRec } from './state.ts'
import { FloodGuard, tooOften } from './limits.ts'
import { mentionedLogins, mentionsEveryone } from './mentions.ts'
import { isServerIcon, P } from './servers.ts'

export const MAX_CONTENT = 4000
export const PAGE_MAX = 50
export const ATTACHMENT_LIMIT = 26214400
export const MAX_ATTACHMENTS = 5
/** Uploads not attached to a message: how long they are kept and how many a person may hold (the oldest go first). */
export const PENDING_UPLOAD_TTL_MS = 3600_000
export const PENDING_UPLOAD_FILES = 20
export const PENDING_UPLOAD_BYTES = 128 * 1024 * 1024
/** What a multipart form adds to its file (boundaries, part headers): a declared length may exceed the file by that much. */
const FORM_OVERHEAD = 16 * 1024
/** Client ids of sends remembered per author, so a resend after a lost answer is not posted twice. */
export const NONCES_KEPT = 200
const DELETE_MESSAGES = 128
const MANAGE_CHANNELS = 2

interface Msg {
  id: string
  channelId: string
  authorId: string
  content: string
  createdAt: string
  updatedAt: string
  replyToId: string | null
  attachmentIds: string[]
  reactions: { emoji: string; userId: string }[]
  mentions: { userId: string }[]
  pinned: boolean
  pinnedAt: string | null
  nonce: string | null
}

interface Att { id: string; channelId: string; ownerId: string; filename: string; size: number; mimeType: string; uploadName: string; used: boolean; width: number | null; height: number | null; createdAt: number }

/** Who may read the channel; `audience()` is read on demand, as most checks never need it. */
type Access = { kind: 'server'; serverId: string; audience: () => Iterable<string>; slowmodeSec: number; name: string } | { kind: 'dm'; audience: () => Iterable<string>; name: string; closed: string | null }

let clock = 0
/** Strictly increasing ISO times, so ordering by the text never ties. */
function nowIso(): string {
  const t = Math.max(Date.now(), clock + 1)
  clock = t
  return new Date(t).toISOString()
}

export async function registerMessages(ctx: Ctx): Promise<void> {
  const now = ctx.now
  const { router, state, io, store } = ctx
  const byChannel = new Map<string, Msg[]>()
  const byId = new Map<string, Msg>()
  const atts = new Map<string, Att>()
  // channel -> user -> counts: one lookup per member and message
  const unread = new Map<string, Map<string, { unread: number; mentions: number; serverId: string | null }>>()
  // the name of each user's own room, made once (a new string per member and message costs more than the lookup)
  const userRooms = new Map<string, string>()
  const userRoom = (id: string) => {
    let r = userRooms.get(id)
    if (r === undefined) userRooms.set(id, (r = `user:${id}`))
    return r
  }
  const lastReadAt = new Map<string, string>() // `${user}|${channel}`
  const lastSent = new Map<string, number>() // `${user}|${channel}` -> ms
  const joined = new WeakMap<Socket, string>()
  const nonces = new Map<string, Map<string, string>>() // author -> `${channel}|${nonce}` -> message id, oldest first
  const remember = (authorId: string, channelId: string, nonce: string, id: string) => {
    const mine = nonces.get(authorId) ?? new Map<string, string>()
    mine.set(`${channelId}|${nonce}`, id)
    if (mine.size > NONCES_KEPT) mine.delete(mine.keys().next().value as string)
    nonces.set(authorId, mine)
  }

  // ---- what is stored: each change is written at the next commit, the answer waits for it ----
  const saveMsg = (m: Msg) => void store.put('messages', m.id, () => m).catch(() => {})
  const forgetMsg = (m: Msg) => void store.delete('messages', m.id).catch(() => {})
  const saveAtt = (a: Att) => void store.put('attachments', a.id, () => a).catch(() => {})
  // Unread counts change for every member with each message: they are written at most once a second,
  // with the time of the newest message they count; a start counts the messages after it again. Both
  // are read at the commit: a message counted between this turn and the commit is in the same
  // transaction, and a start must not count it twice.
  const unreadDirty = new Set<string>()
  const saveUnread = (channelId: string) => unreadDirty.add(channelId)
  const writeUnread = () => {
    for (const channelId of unreadDirty) {
      void store.put('unread', channelId, () => ({
        asOf: byChannel.get(channelId)?.at(-1)?.createdAt ?? null,
        counts: [...(unread.get(channelId) ?? [])],
      })).catch(() => {})
    }
    unreadDirty.clear()
  }
  const unreadWriter = setInterval(writeUnread, 1000)
  unreadWriter.unref()
  ctx.closeHooks.push(() => {
    clearInterval(unreadWriter)
    writeUnread()
  })
  const saveReadAt = (key: string) => void store.put('read_marks', key, () => lastReadAt.get(key) ?? null).catch(() => {})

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

  const attView = (a: Att) => ({ id: a.id, filename: a.filename, size: a.size, mimeType: a.mimeType, url: `${ctx.origin()}/uploads/${a.uploadName}`, width: a.width, height: a.height })
  const authorView = (id: string) => {
    const u = state.users.get(id)
    return u ? publicUser(u) : { id, username: 'deleted', displayName: null, avatarUrl: null, accentColor: null }
  }
  function view(m: Msg) {
    const r = m.replyToId ? byId.get(m.replyToId) : undefined
    const out: Record<string, unknown> = {
      id: m.id,
      channelId: m.channelId,
      author: authorView(m.authorId),
      content: m.content,
      createdAt: m.createdAt,
      updatedAt: m.updatedAt,
      replyTo: m.replyToId ? (r ? { id: r.id, author: authorView(r.authorId), content: r.content, deleted: false } : { id: m.replyToId, author: null, content: '', deleted: true }) : null,
      attachments: m.attachmentIds.map((id) => atts.get(id)).filter((a): a is Att => !!a).map(attView),
      reactions: m.reactions,
      mentions: m.mentions,
      pinned: m.pinned,
      pinnedAt: m.pinnedAt,
    }
    return out
  }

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
    readable(userId, channelId) {
      if (!access(userId, channelId)) return null
      return { messages: byChannel.get(channelId) ?? [], view: (m) => view(m as Msg) }
    },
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
    const list = byChannel.get(params.id) ?? []
    const limit = Math.min(PAGE_MAX, Math.max(1, Number(url.searchParams.get('limit')) || PAGE_MAX))
    const before = url.searchParams.get('before')
    const after = url.searchParams.get('after')
    const around = url.searchParams.get('around')
    const indexOf = (id: string) => {
      const i = list.findIndex((m) => m.id === id)
      if (i < 0) throw new HttpError(404, 'Сообщение не найдено')
      return i
    }
    let start: number
    let end: number // exclusive
    if (before) {
      end = indexOf(before)
      start = Math.max(0, end - limit)
    } else if (after) {
      start = indexOf(after) + 1
      end = Math.min(list.length, start + limit)
    } else if (around) {
      const i = indexOf(around)
      start = Math.max(0, i - Math.floor(limit / 2))
      end = Math.min(list.length, start + limit)
      start = Math.max(0, end - limit)
    } else {
      end = list.length
      start = Math.max(0, end - limit)
    }
    const page = list.slice(start, end)
    return {
      messages: page.map(view),
      nextCursor: start > 0 && page.length ? page[0].id : null,
      nextNewerCursor: end < list.length && page.length ? page[page.length - 1].id : null,
    }
  })

  // ---- attachments ----
  const quota = new UploadQuota(ctx.uploadLimits, now)
  function dropAttachment(a: Att) {
    atts.delete(a.id)
    void store.delete('attachments', a.id).catch(() => {})
    state.removeUpload(a.uploadName)
    quota.free(a.ownerId, a.size)
  }

  // what the data folder holds, in the order it was written
  for (const r of await store.all<Msg>('messages')) {
    const m = r.value
    const list = byChannel.get(m.channelId) ?? []
    list.push(m)
    byChannel.set(m.channelId, list)
    byId.set(m.id, m)
    if (m.nonce) remember(m.authorId, m.channelId, m.nonce, m.id)
    if (Date.parse(m.createdAt) > clock) clock = Date.parse(m.createdAt)
  }
  for (const r of await store.all<Att>('attachments')) {
    if (!state.uploads.has(r.value.uploadName)) continue
    atts.set(r.key, r.value)
    quota.restore(r.value.ownerId, r.value.size)
  }
  for (const r of await store.all<string | null>('read_marks')) if (r.value) lastReadAt.set(r.key, r.value)
  const asOf = new Map<string, string | null>()
  for (const r of await store.all<{ asOf: string | null; counts: [string, { unread: number; mentions: number; serverId: string | null }][] }>('unread')) {
    const counts = new Map(r.value.counts)
    // read after the counts were written: nothing of before counts any more
    for (const id of [...counts.keys()]) if ((lastReadAt.get(`${id}|${r.key}`) ?? '') > (r.value.asOf ?? '')) counts.delete(id)
    unread.set(r.key, counts)
    asOf.set(r.key, r.value.asOf)
  }
  // the messages the written counts did not see yet
  for (const [channelId, list] of byChannel) {
    const since = asOf.get(channelId) ?? ''
    if (list.length === 0 || list[list.length - 1].createdAt <= since) continue
    const serverId = ctx.servers?.serverOfChannel(channelId) ?? null
    let counts = unread.get(channelId)
    if (!counts) unread.set(channelId, (counts = new Map()))
    for (const m of list) {
      if (m.createdAt <= since) continue
      const audience = serverId ? ctx.servers!.memberIds(serverId) : (ctx.dms?.channelFor(m.authorId, channelId)?.peers ?? [])
      for (const id of audience) {
        if (id === m.authorId || (lastReadAt.get(`${id}|${channelId}`) ?? '') >= m.createdAt) continue
        let e = counts.get(id)
        if (!e) counts.set(id, (e = { unread: 0, mentions: 0, serverId }))
        e.unread += 1
        if (m.mentions.some((x) => x.userId === id)) e.mentions += 1
      }
    }
    unreadDirty.add(channelId)
  }
  /** A message's files go with it: their address answers 404 and their bytes are freed. */
  function dropFilesOf(m: Msg) {
    for (const id of m.attachmentIds) {
      const a = atts.get(id)
      if (a) dropAttachment(a)
    }
  }
  // Unsent uploads dropped (to make room, or left for the hour): the owner's sessions are told which,
  // so their composers let the chips go; a send that still names one is told the file's name.
  const droppedNames = new Map<string, { filename: string; ownerId: string }>() // the latest few thousand
  function dropUnsent(a: Att) {
    dropAttachment(a)
    droppedNames.set(a.id, { filename: a.filename, ownerId: a.ownerId })
    if (droppedNames.size > 5000) droppedNames.delete(droppedNames.keys().next().value as string)
  }
  function tellDropped(list: Att[]) {
    const byOwner = new Map<string, Att[]>()
    for (const a of list) byOwner.set(a.ownerId, [...(byOwner.get(a.ownerId) ?? []), a])
    for (const [owner, gone] of byOwner) io.to(userRoom(owner)).emit('attachments:dropped', { attachments: gone.map((a) => ({ id: a.id, channelId: a.channelId, filename: a.filename })) })
  }
  /** Uploads nobody attached within the hour are dropped. */
  function sweepUploads() {
    const old = now() - PENDING_UPLOAD_TTL_MS
    const gone = [...atts.values()].filter((a) => !a.used && a.createdAt <= old)
    for (const a of gone) dropUnsent(a)
    if (gone.length) tellDropped(gone)
  }
  const floods = new FloodGuard(ctx.abuseLimits, now, ctx.live)
  ctx.disconnectHooks.push((socket) => floods.socketGone(socket.id))
  const sweeper = setInterval(() => {
    sweepUploads()
    floods.sweep()
  }, 60_000)
  sweeper.unref()
  ctx.closeHooks.push(() => clearInterval(sweeper))
  /** Unsent uploads of one person, oldest first. */
  const pendingOf = (userId: string) => [...atts.values()].filter((a) => !a.used && a.ownerId === userId).sort((x, y) => x.createdAt - y.createdAt)
  /**
   * Room for one more unsent file of `bytes` in `channelId`: the person's oldest unsent uploads go. The
   * client forgets its drafts on a reload and does not tell the server of one removed by hand, so a
   * refusal here would block new files for the hour with nothing the user could remove. A composer
   * holds at most MAX_ATTACHMENTS files of a channel, so uploads of a channel older than its newest
   * MAX_ATTACHMENTS (the new one counted) are abandoned and go first: drafts waiting in another
   * channel stay.
   */
  function makeRoomForUpload(userId: string, channelId: string, bytes: number) {
    const pending = pendingOf(userId)
    let files = pending.length
    let held = pending.reduce((n, a) => n + a.size, 0)
    const over = () => files >= PENDING_UPLOAD_FILES || held + bytes > PENDING_UPLOAD_BYTES
    const dropped: Att[] = []
    const drop = (a: Att) => {
      files--
      held -= a.size
      dropped.push(a)
      dropUnsent(a)
    }
    const newer = new Map<string, number>()
    const abandoned: Att[] = []
    for (const a of [...pending].reverse()) {
      const n = (newer.get(a.channelId) ?? (a.channelId === channelId ? 1 : 0)) + 1
      newer.set(a.channelId, n)
      if (n > MAX_ATTACHMENTS) abandoned.push(a)
    }
    for (const a of abandoned.reverse()) if (over()) drop(a)
    for (const a of pending) if (over() && atts.has(a.id)) drop(a)
    if (dropped.length) tellDropped(dropped)
  }

  /** The server's total for stored files, beside the person's own limits. */
  const serverRefusal = (bytes: number): UploadRefusal | null =>
    ctx.files.held() + bytes > ctx.uploadLimits.serverBytes ? { status: 413, text: 'Файл слишком большой: место для файлов на сервере закончилось' } : null

  router.add('POST', '/channels/:id/attachments', async ({ req, res, params }) => {
    const u = ctx.requireUser(req)
    const where = access(u.id, params.id)
    if (!where) throw new HttpError(404, 'Канал не найден')
    if (where.kind === 'dm' && where.closed) throw new HttpError(403, where.closed, [{ message: where.closed }])
    sweepUploads()
    const refuse = (r: UploadRefusal): never => {
      if (r.retryAfterS) res.setHeader('Retry-After', String(r.retryAfterS))
      throw new HttpError(r.status, r.text, [{ message: r.text }])
    }
    // a file the declared length already rules out is not read at all; one of unknown length may be the largest
    const declared = Number(req.headers['content-length'] ?? NaN)
    const expected = Number.isFinite(declared) ? Math.max(0, Math.min(declared, ATTACHMENT_LIMIT + FORM_OVERHEAD) - FORM_OVERHEAD) : ATTACHMENT_LIMIT
    const early = quota.refusal(u.id, expected) ?? serverRefusal(expected)
    if (early) refuse(early)
    // while it comes in it counts as stored, so parallel uploads cannot all pass the check above
    const releaseOwn = quota.hold(u.id, expected)
    const releaseTotal = ctx.files.reserve(expected)
    let file
    try {
      file = await ctx.readFile(req, ATTACHMENT_LIMIT)
    } finally {
      releaseOwn()
      releaseTotal()
    }
    let name: string | null = null
    try {
      // uploads in parallel may have landed meanwhile
      const late = quota.refusal(u.id, file.size) ?? serverRefusal(file.size)
      if (late) refuse(late)
      const releaseKept = ctx.files.reserve(file.size)
      try {
        name = await file.keep()
      } finally {
        releaseKept()
      }
      // the person may have been banned or removed, or the channel deleted, while the file came in
      if (state.users.get(u.id) !== u || !access(u.id, params.id)) throw new HttpError(404, 'Канал не найден')
    } catch (e) {
      file.discard()
      if (name) store.files.remove(name)
      throw e
    }
    makeRoomForUpload(u.id, params.id, file.size)
    // the stored name is generated; the user's name is only offered on download
    const filename = cleanFileName(file.filename)
    const mime = /^[\w.+-]+\/[\w.+-]+$/.test(file.mime) ? file.mime : 'application/octet-stream'
    const up = state.addUpload(u.id, mime, file.size, filename, name)
    const px = mime.toLowerCase().startsWith('image/') ? imageSize(file.head) : null
    const a: Att = { id: randomUUID(), channelId: params.id, ownerId: u.id, filename, size: file.size, mimeType: mime, uploadName: up.name, used: false, width: px?.width ?? null, height: px?.height ?? null, createdAt: now() }
    atts.set(a.id, a)
    saveAtt(a)
    quota.add(u.id, a.size)
    try {
      await store.flush()
    } catch (e) {
      // not stored: nothing of it stays
      atts.delete(a.id)
      state.uploads.delete(up.name)
      store.files.remove(up.name)
      quota.free(u.id, a.size)
      throw e
    }
    return { attachment: attView(a) }
  })

  // ---- sending ----
  /** The mentioned ids: persons by login, and with the right the members who see the channel for "@everyone". */
  function mentionsIn(content: string, a: Access, authorId: string, channelId: string): { userId: string }[] {
    const names = mentionedLogins(content)
    const everyone = a.kind === 'server' && mentionsEveryone(content) && (ctx.servers!.permissionsIn(a.serverId, authorId) & P.MENTION_EVERYONE) === P.MENTION_EVERYONE
    const out: { userId: string }[] = []
    if (names.size === 0 && !everyone) return out
    for (const id of a.audience()) {
      const u = state.users.get(id)
      if (!u) continue
      if (names.has(u.username.toLowerCase()) || (everyone && id !== authorId && ctx.servers!.channelFor(id, channelId))) out.push({ userId: id })
    }
    return out
  }

  ctx.onSocket('message:send', async (socket, user, p) => {
    const a = needAccess(user.id, p.channelId)
    const nonce = typeof p.nonce === 'string' && p.nonce.length > 0 && p.nonce.length <= 64 ? p.nonce : null
    const seen = nonce ? nonces.get(user.id)?.get(`${p.channelId}|${nonce}`) : undefined
    // a resend of a send whose answer was lost: the first one stands
    if (seen) return { id: seen }
    if (a.kind === 'dm' && a.closed) throw new AckError(a.closed)
    const flood = floods.send(socket.id, user.id)
    if (flood) throw new AckError(tooOften(flood))
    const content = typeof p.content === 'string' ? p.content.trim() : ''
    if (content.length > MAX_CONTENT) throw new AckError(`Сообщение длиннее ${MAX_CONTENT} символов`)
    const ids: string[] = Array.isArray(p.attachmentIds) ? p.attachmentIds : []
    if (ids.length > MAX_ATTACHMENTS) throw new AckError(`К одному сообщению можно приложить не больше ${MAX_ATTACHMENTS} файлов`)
    for (const id of ids) {
      const att = typeof id === 'string' ? atts.get(id) : undefined
      const gone = !att && typeof id === 'string' ? droppedNames.get(id) : undefined
      if (gone?.ownerId === user.id) throw new AckError(`Файл «${gone.filename}» больше не хранится на сервере: уберите его и приложите снова`)
      if (!att || att.ownerId !== user.id || att.channelId !== p.channelId || att.used) throw new AckError('Вложение не найдено')
    }
    if (!content && ids.length === 0) throw new AckError('Пустое сообщение')
    let replyToId: string | null = null
    if (p.replyToId !== undefined && p.replyToId !== null) {
      const r = typeof p.replyToId === 'string' ? byId.get(p.replyToId) : undefined
      if (!r || r.channelId !== p.channelId) throw new AckError('Сообщение для ответа не найдено')
      replyToId = r.id
    }
    const key = `${user.id}|${p.channelId}`
    if (a.kind === 'server') {
      const exempt = ((ctx.servers!.permissionsIn(a.serverId, user.id) & MANAGE_CHANNELS) === MANAGE_CHANNELS)
      const last = lastSent.get(key) ?? 0
      const waitMs = a.slowmodeSec * 1000 - (Date.now() - last)
      if (!exempt && a.slowmodeSec > 0 && waitMs > 0) throw new AckError(`Слоумод: подождите ${Math.ceil(waitMs / 1000)} с`)
      const refusal = ctx.automodCheck?.(a.serverId, user.id, content, { channelId: p.channelId, phase: 'send' })
      if (refusal) throw new AckError(refusal)
    }
    const sentBefore = lastSent.get(key)
    lastSent.set(key, Date.now())
    floods.typingStopped(user.id, p.channelId)
    for (const id of ids) atts.get(id)!.used = true
    const t = nowIso()
    const m: Msg = { id: randomUUID(), channelId: p.channelId, authorId: user.id, content, createdAt: t, updatedAt: t, replyToId, attachmentIds: ids, reactions: [], mentions: mentionsIn(content, a, user.id, p.channelId), pinned: false, pinnedAt: null, nonce }
    if (nonce) remember(user.id, m.channelId, nonce, m.id)
    const list = byChannel.get(m.channelId) ?? []
    list.push(m)
    byChannel.set(m.channelId, list)
    byId.set(m.id, m)
    saveMsg(m)
    for (const id of ids) saveAtt(atts.get(id)!)
    // the counts are stored with the message
    const mentionedIds = m.mentions.map((x) => x.userId)
    const serverId = a.kind === 'server' ? a.serverId : null
    let counts = unread.get(m.channelId)
    if (!counts) unread.set(m.channelId, (counts = new Map()))
    const counted: { e: { unread: number; mentions: number }; mentioned: boolean }[] = []
    for (const id of a.audience()) {
      if (id === user.id) continue
      let e = counts.get(id)
      if (!e) counts.set(id, (e = { unread: 0, mentions: 0, serverId }))
      e.unread += 1
      if (mentionedIds.length && mentionedIds.includes(id)) e.mentions += 1
      counted.push({ e, mentioned: mentionedIds.includes(id) })
    }
    saveUnread(m.channelId)
    // nobody hears of the message before it is stored; when it cannot be, it is as if never sent
    try {
      await store.flush()
    } catch (e) {
      byId.delete(m.id)
      const at = (byChannel.get(m.channelId) ?? []).indexOf(m)
      if (at >= 0) byChannel.get(m.channelId)!.splice(at, 1)
      for (const id of ids) {
        const att = atts.get(id)
        if (att) att.used = false
      }
      if (nonce) nonces.get(user.id)?.delete(`${m.channelId}|${nonce}`)
      for (const c of counted) {
        c.e.unread -= 1
        if (c.mentioned) c.e.mentions -= 1
      }
      if (sentBefore === undefined) lastSent.delete(key)
      else lastSent.set(key, sentBefore)
      throw e
    }
    if (a.kind === 'dm') ctx.dms?.touch(m.channelId, t)
    // the client id goes out with the new message only (not in history): the author matches a send whose answer was lost
    const shown = view(m)
    if (nonce) shown.nonce = nonce
    toChannel(m.channelId, 'message:new', shown)
    ctx.onMessageSent?.(user.id, { content, mentionsSelf: m.mentions.some((x) => x.userId === user.id) })
    // the sockets viewing the channel count from "message:new"; the others of each member get "unread:new"
    const rooms = io.of('/').adapter.rooms
    const viewing = rooms.get(`chan:${m.channelId}`)
    const away: string[] = []
    for (const id of a.audience()) {
      if (id === user.id) continue
      const own = rooms.get(userRoom(id))
      if (own) for (const sid of own) if (!viewing?.has(sid)) away.push(sid)
    }
    // each socket is also a room of its own id: one broadcast to exactly those sockets
    if (away.length) io.to(away).emit('unread:new', {
      channelId: m.channelId, serverId, authorId: user.id, authorName: user.displayName || user.username,
      channelName: a.name, mentionedIds, preview: content.slice(0, 200),
    })
    // the message is stored: what follows from it (the conversation's time, achievements) turns no send into a failure
    await store.flush().catch(() => {})
    return { id: m.id }
  })

  function ownMessage(user: UserRec, messageId: unknown): { m: Msg; a: Access } {
    const m = typeof messageId === 'string' ? byId.get(messageId) : undefined
    const a = m ? access(user.id, m.channelId) : null
    if (!m || !a) throw new AckError('Сообщение не найдено')
    return { m, a }
  }
  const moderates = (user: UserRec, a: Access) => a.kind === 'server' && (ctx.servers!.permissionsIn(a.serverId, user.id) & DELETE_MESSAGES) === DELETE_MESSAGES

  ctx.onSocket('message:edit', (_s, user, p) => {
    const { m, a } = ownMessage(user, p.messageId)
    if (m.authorId !== user.id) throw new AckError('Можно править только свои сообщения')
    const content = typeof p.content === 'string' ? p.content.trim() : ''
    if (!content && m.attachmentIds.length === 0) throw new AckError('Пустое сообщение')
    if (content.length > MAX_CONTENT) throw new AckError(`Сообщение длиннее ${MAX_CONTENT} символов`)
    if (a.kind === 'server') {
      const refusal = ctx.automodCheck?.(a.serverId, user.id, content, { channelId: m.channelId, phase: 'edit' })
      if (refusal) throw new AckError(refusal)
    }
    m.content = content
    m.mentions = mentionsIn(content, a, m.authorId, m.channelId)
    m.updatedAt = nowIso()
    saveMsg(m)
    toChannel(m.channelId, 'message:updated', view(m))
    return { id: m.id }
  })

  ctx.onSocket('message:delete', (_s, user, p) => {
    const { m, a } = ownMessage(user, p.messageId)
    if (m.authorId !== user.id && !moderates(user, a)) throw new AckError('Недостаточно прав')
    byId.delete(m.id)
    byChannel.set(m.channelId, (byChannel.get(m.channelId) ?? []).filter((x) => x.id !== m.id))
    forgetMsg(m)
    dropFilesOf(m)
    if (m.authorId !== user.id) ctx.onModeratorDelete?.(a.kind === 'server' ? a.serverId : '', user.id, m.authorId, a.name)
    toChannel(m.channelId, 'message:deleted', { id: m.id, channelId: m.channelId })
    return { id: m.id }
  })

  ctx.onSocket('message:pin', (_s, user, p) => {
    const { m, a } = ownMessage(user, p.messageId)
    if (a.kind === 'server' && m.authorId !== user.id && !moderates(user, a)) throw new AckError('Недостаточно прав')
    const wasPinned = m.pinned
    m.pinned = p.pinned === true
    m.pinnedAt = m.pinned ? nowIso() : null
    saveMsg(m)
    toChannel(m.channelId, 'message:updated', view(m))
    if (m.pinned && !wasPinned) ctx.onMessagePinned?.(user.id)
    return { id: m.id, pinned: m.pinned }
  })

  ctx.onSocket('reaction:toggle', (_s, user, p) => {
    const { m } = ownMessage(user, p.messageId)
    const emoji = typeof p.emoji === 'string' ? p.emoji : ''
    // one emoji, as the picker offers: no text, markup or invisible characters
    if (!isServerIcon(emoji)) throw new AckError('Реакция — это один эмодзи')
    const at = m.reactions.findIndex((r) => r.userId === user.id && r.emoji === emoji)
    if (at >= 0) m.reactions.splice(at, 1)
    else {
      if (new Set(m.reactions.map((r) => r.emoji)).size >= 20 && !m.reactions.some((r) => r.emoji === emoji)) throw new AckError('Слишком много разных реакций')
      m.reactions.push({ emoji, userId: user.id })
    }
    saveMsg(m)
    toChannel(m.channelId, 'reaction:updated', { messageId: m.id, channelId: m.channelId, reactions: m.reactions })
    return { messageId: m.id, reactions: m.reactions.length ? m.reactions : true }
  })

  router.add('GET', '/channels/:id/pins', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    if (!access(u.id, params.id)) throw new HttpError(404, 'Канал не найден')
    return { messages: (byChannel.get(params.id) ?? []).filter((m) => m.pinned).map(view).reverse() }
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

  // ---- unread ----
  router.add('GET', '/unread', async ({ req }) => {
    const u = ctx.requireUser(req)
    const out = []
    for (const [channelId, counts] of unread) {
      const e = counts.get(u.id)
      if (e && e.unread > 0 && access(u.id, channelId)) out.push({ channelId, serverId: e.serverId, unread: e.unread, mentions: e.mentions })
    }
    return { unread: out }
  })

  router.add('GET', '/channels/:id/read-at', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    if (!access(u.id, params.id)) throw new HttpError(404, 'Канал не найден')
    return { lastReadAt: lastReadAt.get(`${u.id}|${params.id}`) ?? null }
  })

  ctx.onNotice('read:mark', (socket, user, p) => {
    if (!access(user.id, p.channelId)) return
    if (unread.get(p.channelId)?.delete(user.id)) saveUnread(p.channelId)
    lastReadAt.set(`${user.id}|${p.channelId}`, nowIso())
    saveReadAt(`${user.id}|${p.channelId}`)
    // the user's other devices drop the count too
    socket.to(`user:${user.id}`).emit('read:updated', { channelId: p.channelId })
  })

  // A deleted account takes its messages with their files, its uploads and its reactions, and each
  // goes out to those watching. First of the account's clean-ups: its servers and conversations,
  // which the others drop, still have their watchers then.
  ctx.accountDeleteHooks.unshift((u) => {
    for (const [channelId, list] of byChannel) {
      const kept: Msg[] = []
      for (const m of list) {
        if (m.authorId === u.id) {
          byId.delete(m.id)
          forgetMsg(m)
          dropFilesOf(m)
          toChannel(channelId, 'message:deleted', { id: m.id, channelId })
          continue
        }
        kept.push(m)
        const mine = m.reactions.filter((r) => r.userId === u.id)
        if (!mine.length) continue
        m.reactions = m.reactions.filter((r) => r.userId !== u.id)
        saveMsg(m)
        toChannel(channelId, 'reaction:updated', { messageId: m.id, channelId, reactions: m.reactions })
      }
      byChannel.set(channelId, kept)
    }
    for (const a of [...atts.values()]) if (a.ownerId === u.id) dropAttachment(a)
    quota.forget(u.id)
    nonces.delete(u.id)
    userRooms.delete(u.id)
    for (const [channelId, counts] of unread) if (counts.delete(u.id)) saveUnread(channelId)
    for (const key of [...lastReadAt.keys()]) if (key.startsWith(`${u.id}|`)) void store.delete('read_marks', key).catch(() => {})
    for (const kept of [lastReadAt, lastSent]) for (const key of [...kept.keys()]) if (key.startsWith(`${u.id}|`)) kept.delete(key)
  })

  ctx.channelDeleteHooks.push((channelId) => {
    for (const m of byChannel.get(channelId) ?? []) {
      byId.delete(m.id)
      forgetMsg(m)
      dropFilesOf(m)
    }
    // and the files uploaded there but not sent yet
    for (const a of atts.values()) if (a.channelId === channelId) dropAttachment(a)
    byChannel.delete(channelId)
    unread.delete(channelId)
    unreadDirty.delete(channelId)
    void store.delete('unread', channelId).catch(() => {})
    for (const key of [...lastReadAt.keys()]) if (key.endsWith(`|${channelId}`)) {
      lastReadAt.delete(key)
      void store.delete('read_marks', key).catch(() => {})
    }
    io.socketsLeave(`chan:${channelId}`)
  })
}
