// Store layer: messages (history, search, reactions, pins, mentions, attachments and read marks).
// History is read by the index (channel, time, id): every page is one range of it.
import { sql, type Kysely, type Selectable } from 'kysely'
import type { AttachmentsTable, DB, MessagesTable } from './schema.ts'

export type MessageRow = Selectable<MessagesTable>
export type AttachmentRow = Selectable<AttachmentsTable>
/** An attachment's stored file, as its deletion frees it. */
export type StoredFile = { upload_name: string; owner_id: string; size: number }
/** A message's place in its channel's history. */
export type Place = { created_at: string; id: string }

/** A send named a file that is no longer there to attach (sent or dropped meanwhile): the send is undone. */
export class AttachmentGone extends Error {
  constructor(public id: string) {
    super('attachment gone')
  }
}

export function messagesStore(db: Kysely<DB>, dialect: 'sqlite' | 'postgres' = 'sqlite') {
  const inChannel = (channelId: string) => db.selectFrom('messages').selectAll().where('channel_id', '=', channelId)
  return {
    byId: (id: string) => db.selectFrom('messages').selectAll().where('id', '=', id).executeTakeFirst(),
    byIds: (ids: string[]) => (ids.length ? db.selectFrom('messages').selectAll().where('id', 'in', ids).execute() : Promise.resolve([] as MessageRow[])),
    /** The newest `n`, newest first. */
    latest: (channelId: string, n: number) => inChannel(channelId).orderBy('created_at', 'desc').orderBy('id', 'desc').limit(n).execute(),
    /** Up to `n` before the place, nearest first. */
    older: (channelId: string, at: Place, n: number) =>
      inChannel(channelId).where((eb) => eb(eb.refTuple('created_at', 'id'), '<', eb.tuple(at.created_at, at.id))).orderBy('created_at', 'desc').orderBy('id', 'desc').limit(n).execute(),
    /** Up to `n` after the place (or from it, with `from`), nearest first. */
    newer: (channelId: string, at: Place, n: number, from = false) =>
      inChannel(channelId).where((eb) => eb(eb.refTuple('created_at', 'id'), from ? '>=' : '>', eb.tuple(at.created_at, at.id))).orderBy('created_at').orderBy('id').limit(n).execute(),
    /** The channel's pinned messages, newest first. */
    pinned: (channelId: string) => inChannel(channelId).where('pinned_at', 'is not', null).orderBy('created_at', 'desc').orderBy('id', 'desc').execute(),
    /**
     * Messages of the channel whose folded text holds every word, newest first, up to `n`, before `before`.
     * The full-text index finds the candidates by the words of three characters and more; each
     * candidate is then checked for every word as it stands.
     */
    async search(channelId: string, words: string[], before: MessageRow | null, n: number): Promise<MessageRow[]> {
      const indexed = words.filter((w) => [...w].length >= 3)
      const holdsAll = <Q extends { where: (e: any) => Q }>(q: Q) => words.reduce((acc, w) => acc.where(sql<boolean>`instr(messages.search_text, ${w}) > 0`), q)
      if (!indexed.length) {
        // words too short for the index: the channel is read newest first until the page is full
        let q = inChannel(channelId)
        if (before) q = q.where((eb) => eb(eb.refTuple('created_at', 'id'), '<', eb.tuple(before.created_at, before.id)))
        return holdsAll(q).orderBy('created_at', 'desc').orderBy('id', 'desc').limit(n).execute()
      }
      // each word a phrase of its three-letter pieces, so the index finds exactly the texts holding it
      // (with positions kept: without them a word absent but made of common pieces would be looked for
      // in every message holding the pieces); it yields them newest first (its numbers follow the order
      // messages were written in)
      if (dialect === 'postgres') {
        // PostgreSQL's trigram index answers LIKE with the word inside: the same candidates, in the order messages were written
        let q = inChannel(channelId)
        for (const w of indexed) q = q.where('search_text', 'like', `%${w.replace(/[\\%_]/g, (c) => `\\${c}`)}%`)
        if (before) q = q.where('seq', '<', before.seq)
        return holdsAll(q).orderBy('seq', 'desc').limit(n).execute()
      }
      const match = indexed.map((w) => `"${w.replace(/"/g, '""')}"`).join(' AND ')
      let q = db.selectFrom('message_search').innerJoin('messages', 'messages.seq', 'message_search.rowid').selectAll('messages')
        .where(sql<boolean>`message_search match ${match}`).where('messages.channel_id', '=', channelId)
      if (before) q = q.where('message_search.rowid', '<', before.seq)
      return holdsAll(q).orderBy('message_search.rowid', 'desc').limit(n).execute()
    },
    /** The id of the author's message sent with that client id, if any. */
    byNonce: async (authorId: string, channelId: string, nonce: string) =>
      (await db.selectFrom('messages').select('id').where('author_id', '=', authorId).where('nonce', '=', nonce).where('channel_id', '=', channelId).executeTakeFirst())?.id,
    /** The time of the message written last (the clock goes on from it); by the row number, not a scan. */
    lastTime: async () => (await db.selectFrom('messages').select('created_at').orderBy('seq', 'desc').limit(1).executeTakeFirst())?.created_at ?? null,

    // what a message shows besides itself
    reactionsOf: (ids: string[]) => (ids.length ? db.selectFrom('reactions').select(['message_id', 'emoji', 'user_id']).where('message_id', 'in', ids).orderBy('seq').execute() : Promise.resolve([])),
    mentionsOf: (ids: string[]) => (ids.length ? db.selectFrom('mentions').select(['message_id', 'user_id']).where('message_id', 'in', ids).orderBy('message_id').orderBy('ord').execute() : Promise.resolve([])),
    attachmentsOf: (ids: string[]) => (ids.length ? db.selectFrom('attachments').selectAll().where('message_id', 'in', ids).orderBy('message_id').orderBy('ord').execute() : Promise.resolve([] as AttachmentRow[])),

    async insert(m: Omit<MessageRow, 'seq'>, mentions: string[], attachmentIds: string[]) {
      await db.insertInto('messages').values(m).execute()
      if (mentions.length) await db.insertInto('mentions').values(mentions.map((userId, ord) => ({ message_id: m.id, user_id: userId, channel_id: m.channel_id, author_id: m.author_id, created_at: m.created_at, ord }))).execute()
      for (const [ord, id] of attachmentIds.entries()) {
        // only a file not sent yet: another process may have sent it, or dropped it, just now
        const r = await db.updateTable('attachments').set({ message_id: m.id, ord }).where('id', '=', id).where('message_id', 'is', null).executeTakeFirst()
        if (Number(r.numUpdatedRows) !== 1) throw new AttachmentGone(id)
      }
    },
    async edit(m: MessageRow, change: { content: string; search_text: string; updated_at: string }, mentions: string[]) {
      await db.updateTable('messages').set(change).where('id', '=', m.id).execute()
      await db.deleteFrom('mentions').where('message_id', '=', m.id).execute()
      if (mentions.length) await db.insertInto('mentions').values(mentions.map((userId, ord) => ({ message_id: m.id, user_id: userId, channel_id: m.channel_id, author_id: m.author_id, created_at: m.created_at, ord }))).execute()
    },
    setPinned: async (id: string, pinnedAt: string | null) => {
      await db.updateTable('messages').set({ pinned_at: pinnedAt }).where('id', '=', id).execute()
    },
    /** Deletes the messages with their reactions, mentions and attachments; returns the stored files' names. */
    async delete(ids: string[]): Promise<StoredFile[]> {
      if (!ids.length) return []
      const files = await db.selectFrom('attachments').select(['upload_name', 'owner_id', 'size']).where('message_id', 'in', ids).execute()
      await db.deleteFrom('attachments').where('message_id', 'in', ids).execute()
      await db.deleteFrom('reactions').where('message_id', 'in', ids).execute()
      await db.deleteFrom('mentions').where('message_id', 'in', ids).execute()
      await db.deleteFrom('messages').where('id', 'in', ids).execute()
      return files
    },
    /** Everything of a channel: its messages and what they hold, its unsent files, its read marks; returns the stored files' names. */
    async deleteChannel(channelId: string): Promise<StoredFile[]> {
      const ofChannel = db.selectFrom('messages').select('id').where('channel_id', '=', channelId)
      const files = await db.selectFrom('attachments').select(['upload_name', 'owner_id', 'size']).where('channel_id', '=', channelId).execute()
      await db.deleteFrom('attachments').where('channel_id', '=', channelId).execute()
      await db.deleteFrom('reactions').where('message_id', 'in', ofChannel).execute()
      await db.deleteFrom('mentions').where('channel_id', '=', channelId).execute()
      await db.deleteFrom('messages').where('channel_id', '=', channelId).execute()
      await db.deleteFrom('read_marks').where('channel_id', '=', channelId).execute()
      return files
    },
    /** The author's messages (id and channel), for their deletion with the account. */
    ofAuthor: (authorId: string) => db.selectFrom('messages').select(['id', 'channel_id']).where('author_id', '=', authorId).orderBy('seq').execute(),
    /** Messages the user reacted to (id and channel). */
    reactedBy: (userId: string) => db.selectFrom('reactions').innerJoin('messages', 'messages.id', 'reactions.message_id').select(['messages.id', 'messages.channel_id']).distinct().where('reactions.user_id', '=', userId).execute(),
    async forgetUser(userId: string) {
      await db.deleteFrom('reactions').where('user_id', '=', userId).execute()
      await db.deleteFrom('read_marks').where('user_id', '=', userId).execute()
    },

    hasReaction: async (messageId: string, emoji: string, userId: string) =>
      !!(await db.selectFrom('reactions').select('seq').where('message_id', '=', messageId).where('emoji', '=', emoji).where('user_id', '=', userId).executeTakeFirst()),
    emojisOn: async (messageId: string) => (await db.selectFrom('reactions').select('emoji').distinct().where('message_id', '=', messageId).execute()).map((r) => r.emoji),
    addReaction: async (messageId: string, emoji: string, userId: string) => {
      await db.insertInto('reactions').values({ message_id: messageId, emoji, user_id: userId }).execute()
    },
    dropReaction: async (messageId: string, emoji: string, userId: string) => {
      await db.deleteFrom('reactions').where('message_id', '=', messageId).where('emoji', '=', emoji).where('user_id', '=', userId).execute()
    },

    // attachments not sent yet (the server keeps them in memory too: they are few and short-lived)
    unsent: () => db.selectFrom('attachments').selectAll().where('message_id', 'is', null).orderBy('created_at').execute(),
    unsentByIds: (ids: string[]) => (ids.length ? db.selectFrom('attachments').selectAll().where('id', 'in', ids).where('message_id', 'is', null).execute() : Promise.resolve([] as AttachmentRow[])),
    addAttachment: async (a: AttachmentRow) => {
      await db.insertInto('attachments').values(a).execute()
    },
    /** Drops files not sent (a sent one stays, whoever thought it unsent); gives the ids dropped. */
    dropAttachments: async (ids: string[]): Promise<string[]> =>
      ids.length ? (await db.deleteFrom('attachments').where('id', 'in', ids).where('message_id', 'is', null).returning('id').execute()).map((r) => r.id) : [],
    /** Bytes of attachment files each person keeps (sent or not). */
    storedBytes: () => db.selectFrom('attachments').select((eb) => ['owner_id', eb.fn.sum<number>('size').as('bytes')]).groupBy('owner_id').execute(),
    /** The same for one person. */
    storedBytesOf: async (ownerId: string) => Number((await db.selectFrom('attachments').select((eb) => eb.fn.sum<number>('size').as('bytes')).where('owner_id', '=', ownerId).executeTakeFirst())?.bytes ?? 0),

    // unread counts, counted from the read marks and the messages
    readAt: async (userId: string, channelId: string) => (await db.selectFrom('read_marks').select('read_at').where('user_id', '=', userId).where('channel_id', '=', channelId).executeTakeFirst())?.read_at ?? null,
    readMarks: async (userId: string, channelIds: string[]) =>
      channelIds.length ? db.selectFrom('read_marks').select(['channel_id', 'read_at']).where('user_id', '=', userId).where('channel_id', 'in', channelIds).execute() : [],
    markRead: async (userId: string, channelId: string, at: string) => {
      await db.insertInto('read_marks').values({ user_id: userId, channel_id: channelId, read_at: at })
        .onConflict((oc) => oc.columns(['user_id', 'channel_id']).doUpdateSet({ read_at: at })).execute()
    },
    /** Messages of others after `since` in the channel, and how many of them mention the user. */
    async countSince(userId: string, channelId: string, since: string | null): Promise<{ unread: number; mentions: number }> {
      const after = since ?? ''
      const u = await db.selectFrom('messages').select((eb) => eb.fn.countAll<number>().as('n')).where('channel_id', '=', channelId).where('created_at', '>', after).where('author_id', '!=', userId).executeTakeFirst()
      const unread = Number(u?.n ?? 0)
      if (!unread) return { unread: 0, mentions: 0 }
      const m = await db.selectFrom('mentions').select((eb) => eb.fn.countAll<number>().as('n')).where('user_id', '=', userId).where('channel_id', '=', channelId).where('created_at', '>', after).where('author_id', '!=', userId).executeTakeFirst()
      return { unread, mentions: Number(m?.n ?? 0) }
    },
  }
}
export type MessagesStore = ReturnType<typeof messagesStore>
