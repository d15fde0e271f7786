// Store layer: users and sessions (accounts, session and reset-link hashes, stored files, achievements).
import type { Kysely, Selectable } from 'kysely'
import type { DB, UsersTable } from './schema.ts'

export type UserRow = Selectable<UsersTable>
export interface UploadRow { name: string; type: string; size: number; download_name: string | null; owner_id: string }
export interface ProgressRow { achievement_id: string; value: number; tier: number; unlocked_at: string | null }

export function usersStore(db: Kysely<DB>) {
  return {
    all: () => db.selectFrom('users').selectAll().orderBy('created_at').orderBy('id').execute(),
    byId: (id: string) => db.selectFrom('users').selectAll().where('id', '=', id).executeTakeFirst(),
    /** The session of a token hash, if it is open. */
    session: (key: string) => db.selectFrom('sessions').select(['key', 'user_id']).where('key', '=', key).executeTakeFirst(),
    sessionKeysOf: async (userId: string) => (await db.selectFrom('sessions').select('key').where('user_id', '=', userId).execute()).map((r) => r.key),
    upload: (name: string): Promise<UploadRow | undefined> => db.selectFrom('uploads').selectAll().where('name', '=', name).executeTakeFirst(),
    /** The account whose login or email this is (without case). */
    byLogin: (login: string) => db.selectFrom('users').selectAll().where((eb) => eb.or([eb('username_key', '=', login.toLowerCase()), eb('email_key', '=', login.toLowerCase())])).executeTakeFirst(),
    insert: async (u: UserRow) => {
      await db.insertInto('users').values(u).execute()
    },
    update: async (u: UserRow) => {
      const { id, ...rest } = u
      await db.updateTable('users').set(rest).where('id', '=', id).execute()
    },
    /** The account and what only it had: sessions, reset links, achievements. */
    delete: async (id: string) => {
      await db.deleteFrom('sessions').where('user_id', '=', id).execute()
      await db.deleteFrom('reset_tokens').where('user_id', '=', id).execute()
      await db.deleteFrom('achievements').where('user_id', '=', id).execute()
      await db.deleteFrom('users').where('id', '=', id).execute()
    },

    sessions: () => db.selectFrom('sessions').select(['key', 'user_id']).execute(),
    addSession: async (key: string, userId: string) => {
      await db.insertInto('sessions').values({ key, user_id: userId }).execute()
    },
    dropSessions: async (keys: string[]) => {
      if (keys.length) await db.deleteFrom('sessions').where('key', 'in', keys).execute()
    },

    resetTokens: () => db.selectFrom('reset_tokens').selectAll().execute(),
    resetTokensOf: (userId: string) => db.selectFrom('reset_tokens').selectAll().where('user_id', '=', userId).execute(),
    resetToken: (key: string) => db.selectFrom('reset_tokens').selectAll().where('key', '=', key).executeTakeFirst(),
    addResetToken: async (key: string, userId: string, expires: number) => {
      await db.insertInto('reset_tokens').values({ key, user_id: userId, expires }).execute()
    },
    dropResetTokens: async (keys: string[]) => {
      if (keys.length) await db.deleteFrom('reset_tokens').where('key', 'in', keys).execute()
    },

    uploads: (): Promise<UploadRow[]> => db.selectFrom('uploads').selectAll().execute(),
    /** Bytes of every stored file, attachments and avatars. */
    uploadBytes: async () => Number((await db.selectFrom('uploads').select((eb) => eb.fn.sum<number>('size').as('bytes')).executeTakeFirst())?.bytes ?? 0),
    /** Drops the person's files; gives their names. */
    dropUploadsOf: async (ownerId: string): Promise<string[]> => (await db.deleteFrom('uploads').where('owner_id', '=', ownerId).returning('name').execute()).map((r) => r.name),
    addUpload: async (u: UploadRow) => {
      await db.insertInto('uploads').values(u).execute()
    },
    dropUploads: async (names: string[]) => {
      if (names.length) await db.deleteFrom('uploads').where('name', 'in', names).execute()
    },

    progress: (userId: string): Promise<ProgressRow[]> => db.selectFrom('achievements').select(['achievement_id', 'value', 'tier', 'unlocked_at']).where('user_id', '=', userId).execute(),
    /** Adds to progresses in one statement; gives what each stands at now. */
    addProgress: async (userId: string, amounts: [achievementId: string, amount: number][]): Promise<ProgressRow[]> => {
      if (!amounts.length) return []
      return db.insertInto('achievements').values(amounts.map(([achievementId, amount]) => ({ user_id: userId, achievement_id: achievementId, value: amount, tier: 0, unlocked_at: null })))
        .onConflict((oc) => oc.columns(['user_id', 'achievement_id']).doUpdateSet((eb) => ({ value: eb('achievements.value', '+', eb.ref('excluded.value')) })))
        .returning(['achievement_id', 'value', 'tier', 'unlocked_at']).execute()
    },
    setTier: async (userId: string, achievementId: string, tier: number, unlockedAt: string) => {
      await db.updateTable('achievements').set({ tier, unlocked_at: unlockedAt }).where('user_id', '=', userId).where('achievement_id', '=', achievementId).execute()
    },
    setProgress: async (userId: string, p: ProgressRow) => {
      await db.insertInto('achievements').values({ user_id: userId, ...p })
        .onConflict((oc) => oc.columns(['user_id', 'achievement_id']).doUpdateSet({ value: p.value, tier: p.tier, unlocked_at: p.unlocked_at })).execute()
    },
  }
}
export type UsersStore = ReturnType<typeof usersStore>
