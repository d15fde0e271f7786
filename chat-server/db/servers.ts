// Store layer: servers and members (servers, their channels, roles, memberships and bans).
import { sql, type Kysely, type Selectable } from 'kysely'
import type { ChannelsTable, DB, MembersTable, RolesTable, ServersTable } from './schema.ts'

export type ServerRow = Selectable<ServersTable>
export type ChannelRow = Selectable<ChannelsTable>
export type RoleRow = Selectable<RolesTable>
export type MemberRow = Selectable<MembersTable>

/** The next place in a server's list of that table (members, channels, roles, bans keep the order they were added in). */
const nextSeq = (table: 'members' | 'channels' | 'roles' | 'bans', serverId: string) =>
  sql<number>`(select coalesce(max(seq), 0) + 1 from ${sql.table(table)} where server_id = ${serverId})`

export function serversStore(db: Kysely<DB>) {
  return {
    /** Everything about servers but bans and the log, for the server's cache of who may see what. */
    async structure() {
      const [servers, channels, roles, members] = await Promise.all([
        db.selectFrom('servers').selectAll().orderBy('seq').execute(),
        db.selectFrom('channels').selectAll().orderBy('server_id').orderBy('seq').execute(),
        db.selectFrom('roles').selectAll().orderBy('server_id').orderBy('seq').execute(),
        db.selectFrom('members').select(['server_id', 'user_id', 'role_id', 'joined_at']).orderBy('server_id').orderBy('seq').execute(),
      ])
      return { servers, channels, roles, members }
    },
    /** One server as `structure` gives them all; null when it is gone. */
    async structureOf(serverId: string) {
      const [servers, channels, roles, members] = await Promise.all([
        db.selectFrom('servers').selectAll().where('id', '=', serverId).execute(),
        db.selectFrom('channels').selectAll().where('server_id', '=', serverId).orderBy('seq').execute(),
        db.selectFrom('roles').selectAll().where('server_id', '=', serverId).orderBy('seq').execute(),
        db.selectFrom('members').select(['server_id', 'user_id', 'role_id', 'joined_at']).where('server_id', '=', serverId).orderBy('seq').execute(),
      ])
      return servers.length ? { servers, channels, roles, members } : null
    },
    /** Whether another server has this name as a join compares it. */
    async nameTaken(nameKey: string, exceptId: string | null): Promise<boolean> {
      let q = db.selectFrom('servers').select('id').where('name_key', '=', nameKey)
      if (exceptId) q = q.where('id', '!=', exceptId)
      return !!(await q.executeTakeFirst())
    },
    async insert(s: Omit<ServerRow, 'seq'>) {
      await db.insertInto('servers').values({ ...s, seq: sql<number>`(select coalesce(max(seq), 0) + 1 from servers)` }).execute()
    },
    async update(id: string, change: Partial<Omit<ServerRow, 'id' | 'seq'>>) {
      await db.updateTable('servers').set(change).where('id', '=', id).execute()
    },
    /** The server with its channels, roles, members and bans (its messages go with its channels, its log with the log). */
    async delete(id: string) {
      for (const t of ['channels', 'roles', 'members', 'bans'] as const) await db.deleteFrom(t).where('server_id', '=', id).execute()
      await db.deleteFrom('servers').where('id', '=', id).execute()
    },

    async addChannel(c: Omit<ChannelRow, 'seq'>) {
      await db.insertInto('channels').values({ ...c, seq: nextSeq('channels', c.server_id) }).execute()
    },
    async updateChannel(id: string, change: Partial<Omit<ChannelRow, 'id' | 'server_id' | 'seq'>>) {
      await db.updateTable('channels').set(change).where('id', '=', id).execute()
    },
    async deleteChannel(id: string) {
      await db.updateTable('channels').set({ parent_id: null }).where('parent_id', '=', id).execute()
      await db.deleteFrom('channels').where('id', '=', id).execute()
    },

    async addRole(r: Omit<RoleRow, 'seq'>) {
      await db.insertInto('roles').values({ ...r, seq: nextSeq('roles', r.server_id) }).execute()
    },
    async updateRole(id: string, change: Partial<Omit<RoleRow, 'id' | 'server_id' | 'seq'>>) {
      await db.updateTable('roles').set(change).where('id', '=', id).execute()
    },
    /** The role goes; its members get `fallback`. */
    async deleteRole(serverId: string, id: string, fallback: string) {
      await db.updateTable('members').set({ role_id: fallback }).where('server_id', '=', serverId).where('role_id', '=', id).execute()
      await db.deleteFrom('roles').where('id', '=', id).execute()
    },

    members: (serverId: string) => db.selectFrom('members').select(['user_id', 'role_id', 'joined_at']).where('server_id', '=', serverId).orderBy('seq').execute(),
    async addMember(serverId: string, userId: string, roleId: string, joinedAt: string) {
      await db.insertInto('members').values({ server_id: serverId, user_id: userId, role_id: roleId, joined_at: joinedAt, seq: nextSeq('members', serverId) })
        .onConflict((oc) => oc.columns(['server_id', 'user_id']).doNothing()).execute()
    },
    async setRole(serverId: string, userId: string, roleId: string) {
      await db.updateTable('members').set({ role_id: roleId }).where('server_id', '=', serverId).where('user_id', '=', userId).execute()
    },
    async removeMember(serverId: string, userId: string) {
      await db.deleteFrom('members').where('server_id', '=', serverId).where('user_id', '=', userId).execute()
    },

    bans: (serverId: string) => db.selectFrom('bans').select(['user_id', 'id', 'reason']).where('server_id', '=', serverId).orderBy('seq').execute(),
    banned: async (serverId: string, userId: string) => !!(await db.selectFrom('bans').select('id').where('server_id', '=', serverId).where('user_id', '=', userId).executeTakeFirst()),
    /** Bans the person (a ban again keeps its place and takes the new reason). */
    async ban(serverId: string, userId: string, id: string, reason: string | null) {
      await db.insertInto('bans').values({ server_id: serverId, user_id: userId, id, reason, seq: nextSeq('bans', serverId) })
        .onConflict((oc) => oc.columns(['server_id', 'user_id']).doUpdateSet({ id, reason })).execute()
    },
    async unban(serverId: string, userId: string): Promise<boolean> {
      const r = await db.deleteFrom('bans').where('server_id', '=', serverId).where('user_id', '=', userId).executeTakeFirst()
      return Number(r.numDeletedRows) > 0
    },
    /** An account's memberships and bans everywhere. */
    async forgetUser(userId: string) {
      await db.deleteFrom('members').where('user_id', '=', userId).execute()
      await db.deleteFrom('bans').where('user_id', '=', userId).execute()
    },
  }
}
export type ServersStore = ReturnType<typeof serversStore>
