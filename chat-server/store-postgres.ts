// Store layer (PostgreSQL backend): the same query modules over a pool of connections to one database
// that several processes share; the files in a folder they all share (--data-dir, then only files).
import { existsSync, mkdirSync, readdirSync, rmSync, statSync } from 'node:fs'
import { join } from 'node:path'
import pg from 'pg'
import { Kysely, PostgresDialect, type Transaction } from 'kysely'
import type { DB } from './db/schema.ts'
import { migratePostgres, PG_SCHEMA_VERSION } from './db/postgres-schema.ts'
import { areasOf, folderFiles, StoreError, WriteError, DISK_FULL_TEXT, type Areas, type Store } from './store.ts'

// BIGINT columns (times in milliseconds, sizes, counts) are read back as numbers, as SQLite gives them
pg.types.setTypeParser(20, (v: string) => Number(v))

const why = (e: unknown) => (e instanceof Error ? e.message : String(e))

export interface PostgresOptions {
  /** postgres://user@host:port/database */
  url: string
  /** The folder of the files, shared by every process. */
  dir: string
  /** Connections this process keeps open at most. */
  poolSize?: number
  /** The files' folder is removed on close (a folder made for tests). */
  temporary?: boolean
}

export async function openPostgresStore(opts: PostgresOptions): Promise<Store> {
  if (!existsSync(opts.dir)) mkdirSync(opts.dir, { recursive: true, mode: 0o700 })
  const pool = new pg.Pool({ connectionString: opts.url, max: opts.poolSize ?? 10 })
  // a connection lost while idle is reported here; the pool opens another for the next query
  pool.on('error', (e) => console.error('[chat] store: a database connection failed:', e.message))
  const db = new Kysely<DB>({ dialect: new PostgresDialect({ pool }) })
  try {
    const { from } = await migratePostgres(db)
    if (from > PG_SCHEMA_VERSION) throw new StoreError(`База ${redacted(opts.url)} записана более новой версией сервера (схема ${from}, эта версия знает до ${PG_SCHEMA_VERSION}): обновите сервер`)
  } catch (e) {
    await db.destroy().catch(() => {})
    if (e instanceof StoreError) throw e
    throw new StoreError(`База ${redacted(opts.url)} недоступна (${why(e)}): сервер не запущен`)
  }
  const filesDir = join(opts.dir, 'files')
  const tmpDir = join(filesDir, 'incoming')
  mkdirSync(tmpDir, { recursive: true, mode: 0o700 })
  // what a killed process left half-written goes; other processes' uploads under way are young
  const stale = Date.now() - 3600_000
  for (const f of readdirSync(tmpDir)) if ((statSync(join(tmpDir, f), { throwIfNoEntry: false })?.mtimeMs ?? Infinity) < stale) rmSync(join(tmpDir, f), { force: true })
  const files = folderFiles(filesDir, tmpDir)

  function told(e: unknown): unknown {
    if (e instanceof WriteError || !(e instanceof pg.DatabaseError)) return e
    // 53100: the database's disk is full
    if (e.code === '53100') return new WriteError(true, DISK_FULL_TEXT)
    console.error('[chat] store: a query failed:', e.message)
    return new WriteError(false, 'Не удалось сохранить изменение')
  }
  // This process's writes go one after the other, and a query waits for the writes asked for before
  // it, as on SQLite's one connection: a handler that wrote without waiting (an audit entry, a read
  // mark) is read back by the next request. Other processes write alongside.
  let writes: Promise<unknown> = Promise.resolve()
  const after = <T>(run: () => Promise<T>): Promise<T> => {
    const p = writes.then(run, run)
    writes = p.catch(() => {})
    return p
  }
  const direct = areasOf(db, 'postgres') as unknown as Record<string, Record<string, (...a: unknown[]) => Promise<unknown>>>
  for (const area of Object.values(direct)) {
    for (const [name, f] of Object.entries(area)) {
      area[name] = async (...a: unknown[]) => {
        try {
          await writes
          return await f(...a)
        } catch (e) {
          throw told(e)
        }
      }
    }
  }
  let closed = false
  return {
    dir: opts.dir,
    ...(direct as unknown as Areas),
    async write<T>(fn: (t: Areas) => Promise<T>): Promise<T> {
      if (closed) throw new WriteError(false, 'Сервер останавливается')
      try {
        return await after(() => db.transaction().execute((trx: Transaction<DB>) => fn(areasOf(trx, 'postgres'))))
      } catch (e) {
        throw told(e)
      }
    },
    files,
    async close() {
      if (closed) return
      closed = true
      await db.destroy()
      if (opts.temporary) rmSync(opts.dir, { recursive: true, force: true })
    },
  }
}

/** The address without its password, for messages. */
export function redacted(url: string): string {
  try {
    const u = new URL(url)
    if (u.password) u.password = '***'
    return u.toString()
  } catch {
    return 'postgres://…'
  }
}
