// Handlers: changes of a message: edits (judged again by automoderation), deletes (with their files),
// pins and reactions. Who may change or remove which message is message-rules.ts's; each change is
// written in one transaction and shown to the channel once committed.
import { AckError, type Ctx } from './context.ts'
import type { UserRec } from './state.ts'
import { contentOf, mayDelete, mayPin, reactionFits } from './message-rules.ts'
import { isServerIcon, P } from './server-rules.ts'
import { fold } from './search-text.ts'
import type { MessageRow } from './db/messages.ts'
import type { Access, MessageKit } from './message-kit.ts'

export function registerMessageChanges(ctx: Ctx, kit: MessageKit): void {
  const { store } = ctx
  const { access, view, reactionsOf, toChannel, filesGone, nowIso, mentionsIn } = kit

  async function ownMessage(user: UserRec, messageId: unknown): Promise<{ m: MessageRow; a: Access }> {
    const m = typeof messageId === 'string' ? await store.messages.byId(messageId) : undefined
    const a = m ? access(user.id, m.channel_id) : null
    if (!m || !a) throw new AckError('Сообщение не найдено')
    return { m, a }
  }
  const moderates = (user: UserRec, a: Access) => a.kind === 'server' && (ctx.servers!.permissionsIn(a.serverId, user.id) & P.DELETE_MESSAGES) === P.DELETE_MESSAGES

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
}
