// Store layer: social (conversations between two people, friendships, friend requests).
import { sql, type Kysely } from 'kysely'
import type { DB } from './schema.ts'

const next = (table: 'dms' | 'friendships' | 'friend_requests') => sql<number>`(select coalesce(max(seq), 0) + 1 from ${sql.table(table)})`

export function socialStore(db: Kysely<DB>) {
  return {
    dms: () => db.selectFrom('dms').selectAll().orderBy('seq').execute(),
    addDm: async (d: { channel_id: string; a: string; b: string; last_message_at: string | null }) => {
      await db.insertInto('dms').values({ ...d, seq: next('dms') }).execute()
    },
    touchDm: async (channelId: string, at: string) => {
      await db.updateTable('dms').set({ last_message_at: at }).where('channel_id', '=', channelId).execute()
    },
    dropDm: async (channelId: string) => {
      await db.deleteFrom('dms').where('channel_id', '=', channelId).execute()
    },
    friendships: () => db.selectFrom('friendships').select(['a', 'b']).orderBy('seq').execute(),
    befriend: async (a: string, b: string) => {
      await db.insertInto('friendships').values({ a, b, seq: next('friendships') }).onConflict((oc) => oc.columns(['a', 'b']).doNothing()).execute()
    },
    unfriend: async (a: string, b: string) => {
      await db.deleteFrom('friendships').where('a', '=', a).where('b', '=', b).execute()
    },
    requests: () => db.selectFrom('friend_requests').select(['id', 'from_id', 'to_id']).orderBy('seq').execute(),
    addRequest: async (r: { id: string; from_id: string; to_id: string }) => {
      await db.insertInto('friend_requests').values({ ...r, seq: next('friend_requests') }).execute()
    },
    dropRequests: async (ids: string[]) => {
      if (ids.length) await db.deleteFrom('friend_requests').where('id', 'in', ids).execute()
    },
    // what involves the given people (another process changed it)
    dmsOf: (ids: string[]) => db.selectFrom('dms').selectAll().where((eb) => eb.or([eb('a', 'in', ids), eb('b', 'in', ids)])).orderBy('seq').execute(),
    friendshipsOf: (ids: string[]) => db.selectFrom('friendships').select(['a', 'b']).where((eb) => eb.or([eb('a', 'in', ids), eb('b', 'in', ids)])).orderBy('seq').execute(),
    requestsOf: (ids: string[]) => db.selectFrom('friend_requests').select(['id', 'from_id', 'to_id']).where((eb) => eb.or([eb('from_id', 'in', ids), eb('to_id', 'in', ids)])).orderBy('seq').execute(),
    dmTimes: (channelIds: string[]) => (channelIds.length ? db.selectFrom('dms').select(['channel_id', 'last_message_at']).where('channel_id', 'in', channelIds).execute() : Promise.resolve([])),
  }
}
export type SocialStore = ReturnType<typeof socialStore>
