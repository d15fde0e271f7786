// Store layer: the servers' audit logs. Each entry's number is the database's; the log is bounded as it
// is written (by age and by count), so it never grows without end.
import type { Kysely, Selectable } from 'kysely'
import type { AuditTable, DB } from './schema.ts'

export type AuditRow = Selectable<AuditTable>

export interface AuditBounds {
  /** Entries older than this (ISO time) go. */
  since: string
  /** At most this many entries per server. */
  max: number
}

export function auditStore(db: Kysely<DB>) {
  return {
    /** Adds an entry and trims the server's log to its bounds; returns the entry's number. */
    async add(e: Omit<AuditRow, 'seq'>, bounds: AuditBounds): Promise<number> {
      const r = await db.insertInto('audit').values(e).executeTakeFirstOrThrow()
      const seq = Number(r.insertId)
      // every server keeps the same age: the old entries of all go (by the time index, never a scan of one server's log)
      await db.deleteFrom('audit').where('created_at', '<', bounds.since).execute()
      // the count is trimmed every so often: finding the cut walks the index
      if (seq % 64 !== 0) return seq
      const cut = await db.selectFrom('audit').select('seq').where('server_id', '=', e.server_id).orderBy('seq', 'desc').offset(bounds.max).limit(1).executeTakeFirst()
      if (cut) await db.deleteFrom('audit').where('server_id', '=', e.server_id).where('seq', '<=', cut.seq).execute()
      return seq
    },
    /** A page of a server's log, newest first: entries since `since`, before the number `before`, of the given actions. */
    page(serverId: string, o: { since: string; before: number | null; actions: string[]; limit: number }): Promise<AuditRow[]> {
      let q = db.selectFrom('audit').selectAll().where('server_id', '=', serverId).where('created_at', '>=', o.since)
      if (o.before !== null) q = q.where('seq', '<', o.before)
      if (o.actions.length) q = q.where('action', 'in', o.actions)
      return q.orderBy('seq', 'desc').limit(o.limit).execute()
    },
    async dropServer(serverId: string) {
      await db.deleteFrom('audit').where('server_id', '=', serverId).execute()
    },
  }
}
export type AuditStore = ReturnType<typeof auditStore>
