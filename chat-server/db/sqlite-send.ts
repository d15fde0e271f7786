// Store layer (SQLite backend): the statements of a send, prepared once and run by better-sqlite3
// itself. A send is the most frequent write, and building, compiling and running a query through
// Kysely costs several times what SQLite spends on it. Each function does what the one of the same
// name in messages.ts or users.ts does (PostgreSQL runs those); the store suite runs on both.
import type Database from 'better-sqlite3'
import { AttachmentGone, type MessageRow } from './messages.ts'
import type { ProgressRow } from './users.ts'

export function sendStatements(raw: Database.Database) {
  const byNonce = raw.prepare('SELECT id FROM messages WHERE author_id = ? AND nonce = ? AND channel_id = ?').pluck()
  const insertMessage = raw.prepare(
    'INSERT INTO messages (id, channel_id, author_id, content, search_text, created_at, updated_at, reply_to_id, pinned_at, nonce) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
  )
  const insertMention = raw.prepare('INSERT INTO mentions (message_id, user_id, channel_id, author_id, created_at, ord) VALUES (?, ?, ?, ?, ?, ?)')
  const attach = raw.prepare('UPDATE attachments SET message_id = ?, ord = ? WHERE id = ? AND message_id IS NULL')
  const addProgress = raw.prepare(
    'INSERT INTO achievements (user_id, achievement_id, value, tier, unlocked_at) VALUES (?, ?, ?, 0, NULL) ' +
      'ON CONFLICT (user_id, achievement_id) DO UPDATE SET value = achievements.value + excluded.value RETURNING achievement_id, value, tier, unlocked_at',
  )
  return {
    messages: {
      byNonce: async (authorId: string, channelId: string, nonce: string): Promise<string | undefined> => byNonce.get(authorId, nonce, channelId) as string | undefined,
      async insert(m: Omit<MessageRow, 'seq'>, mentions: string[], attachmentIds: string[]) {
        insertMessage.run(m.id, m.channel_id, m.author_id, m.content, m.search_text, m.created_at, m.updated_at, m.reply_to_id, m.pinned_at, m.nonce)
        for (const [ord, userId] of mentions.entries()) insertMention.run(m.id, userId, m.channel_id, m.author_id, m.created_at, ord)
        // only a file not sent yet: another send may have taken it, or it was dropped, just now
        for (const [ord, id] of attachmentIds.entries()) if (attach.run(m.id, ord, id).changes !== 1) throw new AttachmentGone(id)
      },
    },
    users: {
      /** Adds to progresses; gives what each stands at now. */
      addProgress: async (userId: string, amounts: [achievementId: string, amount: number][]): Promise<ProgressRow[]> =>
        amounts.map(([achievementId, amount]) => addProgress.get(userId, achievementId, amount) as ProgressRow),
    },
  }
}
