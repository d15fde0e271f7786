// Handlers: attachments: uploads into a channel, kept as unsent until a message takes them. What one
// person and the whole server may store is upload-quota.ts's; unsent uploads make room for new ones
// (the oldest and abandoned go first) and are dropped after the hour, their owners told which.
import { randomUUID } from 'node:crypto'
import { HttpError } from './http.ts'
import { cleanFileName, imageSize } from './attachment-file.ts'
import { isRefusal, type UploadRefusal } from './upload-quota.ts'
import type { Ctx } from './context.ts'
import { ATTACHMENT_LIMIT, FORM_OVERHEAD, MAX_ATTACHMENTS, PENDING_UPLOAD_BYTES, PENDING_UPLOAD_FILES, PENDING_UPLOAD_TTL_MS } from './message-rules.ts'
import { attRow, type Att, type MessageKit } from './message-kit.ts'

/** The attachment routes; gives the sweep of uploads left unsent. */
export function registerAttachments(ctx: Ctx, kit: MessageKit): { sweepUploads(): Promise<void> } {
  const now = ctx.now
  const { router, state, io, store } = ctx
  const { access, attView, quota, filesGone, unsent, claimed, droppedNames, userRoom } = kit

  // Unsent uploads dropped (to make room, or left for the hour): the owner's sessions are told which,
  // so their composers let the chips go; a send that still names one is told the file's name.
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

  return { sweepUploads }
}
