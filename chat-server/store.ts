// The chat server's storage: one SQLite database and a folder of files, both in one data folder.
// Routes never see SQL: they put and delete rows of named tables and await `flush()`; a second
// backend (another database shared by several processes) implements the same interface. Writes
// asked for within one turn of the event loop are committed together, in one transaction.
import { existsSync, mkdirSync, readdirSync, rmSync, statSync, unlinkSync, createReadStream, createWriteStream, type ReadStream } from 'node:fs'
import { mkdtempSync } from 'node:fs'
import fsp from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import Database from 'better-sqlite3'

/** The tables rows live in; each row is a key and a JSON document. */
export const TABLES = ['users', 'sessions', 'reset_tokens', 'uploads', 'servers', 'messages', 'attachments', 'dms', 'friendships', 'friend_requests', 'read_marks', 'unread', 'achievements'] as const
export type Table = (typeof TABLES)[number]

/** What a folder must be brought up to; each step takes a folder of the version before it one further. */
export const MIGRATIONS: ((db: Database.Database) => void)[] = [
  // 1: every table as key and document, kept in the order the rows were first written (rowid)
  (db) => {
    for (const t of TABLES) db.exec(`CREATE TABLE ${t} (key TEXT PRIMARY KEY, data TEXT NOT NULL)`)
  },
  // 2: messages carry their channel in a column of its own, so one channel is read without the others
  (db) => {
    db.exec('ALTER TABLE messages ADD COLUMN channel_id TEXT')
    db.exec("UPDATE messages SET channel_id = json_extract(data, '$.channelId')")
    db.exec('CREATE INDEX messages_by_channel ON messages (channel_id)')
  },
]
export const SCHEMA_VERSION = MIGRATIONS.length

/** The store refuses the folder: its text says why, and nothing in the folder was changed. */
export class StoreError extends Error {}

/** A write that could not be committed; the answer tells the person (a full disk above all). */
export class WriteError extends Error {
  constructor(public full: boolean, message: string) {
    super(message)
  }
}
export const DISK_FULL_TEXT = 'На сервере закончилось место: изменение не сохранено'

type Value = unknown | (() => unknown)
type Op = { table: Table; key: string; value: Value | undefined; del: boolean }

export interface FileStore {
  /** A new file of the folder, written through `stream`; `keep` syncs it and puts it in place under `name`. */
  create(): { path: string; stream: NodeJS.WritableStream & { bytesWritten: number }; keep(name: string): Promise<void>; discard(): void }
  open(name: string): { size: number; stream: ReadStream } | null
  /** Removes the stored file of that name (after its row is gone). */
  remove(name: string): void
}

export interface Store {
  readonly dir: string
  /** Every row of a table, in the order the rows were first written. */
  all<T>(table: Table): Promise<{ key: string; value: T }[]>
  /** Writes a row; a function as the value is read at the commit, so a thing changed several times in a turn is written once as it ends up. */
  put(table: Table, key: string, value: Value): Promise<void>
  delete(table: Table, key: string): Promise<void>
  /** Resolves once everything asked for so far is committed; rejects with a WriteError when it could not be. */
  flush(): Promise<void>
  files: FileStore
  close(): Promise<void>
}

export type Durability = 'full' | 'normal'

export interface OpenOptions {
  /** The data folder; without one a temporary folder is made, and removed on close. */
  dir?: string | null
  /** SQLite's synchronous setting: 'full' syncs each commit (it survives a power cut), 'normal' only survives a killed process. */
  durability?: Durability
}

function isFull(e: unknown): boolean {
  const code = (e as { code?: string })?.code ?? ''
  return code === 'SQLITE_FULL' || code === 'ENOSPC' || code === 'SQLITE_IOERR_WRITE'
}

/** Opens (and if need be creates or migrates) the data folder; a newer or unreadable one is refused untouched. */
export function openStore(opts: OpenOptions = {}): Store {
  const temporary = !opts.dir
  const dir = opts.dir ?? mkdtempSync(join(tmpdir(), 'qox-chat-'))
  mkdirSync(dir, { recursive: true })
  const dbPath = join(dir, 'chat.db')
  const filesDir = join(dir, 'files')
  const tmpDir = join(dir, 'files', 'incoming')
  const fresh = !existsSync(dbPath)

  let db: Database.Database
  try {
    // read-only first: a folder we refuse is left as it was (no journal mode change, no WAL file)
    if (!fresh) {
      const probe = new Database(dbPath, { readonly: true, fileMustExist: true })
      let version: number
      try {
        version = probe.pragma('user_version', { simple: true }) as number
        probe.prepare('SELECT count(*) FROM sqlite_master').get()
      } finally {
        probe.close()
      }
      if (version > SCHEMA_VERSION) throw new StoreError(`Папка данных ${dir} записана более новой версией сервера (схема ${version}, эта версия знает до ${SCHEMA_VERSION}): обновите сервер или укажите другую папку`)
      if (version < 1) throw new StoreError(`Файл ${dbPath} не похож на базу чат-сервера`)
    }
    db = new Database(dbPath)
  } catch (e) {
    if (e instanceof StoreError) throw e
    throw new StoreError(`База ${dbPath} не читается (${e instanceof Error ? e.message : e}): сервер не запущен, папка не изменена`)
  }
  try {
    db.pragma('journal_mode = WAL')
    db.pragma(`synchronous = ${opts.durability === 'full' ? 'FULL' : 'NORMAL'}`)
    db.pragma('foreign_keys = OFF')
    const version = db.pragma('user_version', { simple: true }) as number
    if (version < SCHEMA_VERSION) {
      db.transaction(() => {
        for (let v = version; v < SCHEMA_VERSION; v++) MIGRATIONS[v](db)
        db.pragma(`user_version = ${SCHEMA_VERSION}`)
      }).immediate()
    }
  } catch (e) {
    db.close()
    throw new StoreError(`База ${dbPath} не читается (${e instanceof Error ? e.message : e}): сервер не запущен`)
  }
  mkdirSync(tmpDir, { recursive: true })
  // what a killed process left half-written never was answered: it goes
  for (const f of readdirSync(tmpDir)) rmSync(join(tmpDir, f), { force: true })

  const puts = new Map<Table, Database.Statement>()
  const dels = new Map<Table, Database.Statement>()
  for (const t of TABLES) {
    puts.set(t, db.prepare(t === 'messages'
      ? 'INSERT INTO messages (key, data, channel_id) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET data = excluded.data, channel_id = excluded.channel_id'
      : `INSERT INTO ${t} (key, data) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET data = excluded.data`))
    dels.set(t, db.prepare(`DELETE FROM ${t} WHERE key = ?`))
  }

  let pending = new Map<string, Op>()
  let waiting: { resolve: () => void; reject: (e: unknown) => void }[] = []
  let scheduled: NodeJS.Immediate | null = null
  let closed = false

  const commit = db.transaction((ops: Op[]) => {
    for (const op of ops) {
      if (op.del) dels.get(op.table)!.run(op.key)
      else {
        const v = typeof op.value === 'function' ? (op.value as () => unknown)() : op.value
        const json = JSON.stringify(v)
        if (op.table === 'messages') puts.get(op.table)!.run(op.key, json, (v as { channelId?: string }).channelId ?? null)
        else puts.get(op.table)!.run(op.key, json)
      }
    }
  })

  function runBatch() {
    scheduled = null
    const ops = [...pending.values()]
    const told = waiting
    pending = new Map()
    waiting = []
    try {
      if (ops.length) commit(ops)
      for (const w of told) w.resolve()
    } catch (e) {
      const full = isFull(e)
      if (!full) console.error('[chat] store: commit failed:', e instanceof Error ? e.message : e)
      const err = new WriteError(full, full ? DISK_FULL_TEXT : 'Не удалось сохранить изменение')
      for (const w of told) w.reject(err)
    }
  }
  function schedule() {
    if (!scheduled && !closed) scheduled = setImmediate(runBatch)
  }
  function queue(table: Table, key: string, value: Value | undefined, del: boolean): Promise<void> {
    if (closed) return Promise.reject(new WriteError(false, 'Сервер останавливается'))
    const id = `${table}\u0000${key}`
    pending.delete(id)
    pending.set(id, { table, key, value, del })
    return flush()
  }
  function flush(): Promise<void> {
    if (pending.size === 0 && !scheduled) return Promise.resolve()
    schedule()
    return new Promise((resolve, reject) => waiting.push({ resolve, reject }))
  }

  const safeName = (name: string) => /^[A-Za-z0-9_-]{8,64}$/.test(name)
  const files: FileStore = {
    create() {
      const path = join(tmpDir, randomBytes(12).toString('base64url'))
      const stream = createWriteStream(path, { flags: 'wx' })
      let done = false
      return {
        path,
        stream,
        async keep(name) {
          if (!safeName(name)) throw new Error('bad file name')
          const fh = await fsp.open(path, 'r+')
          try {
            await fh.sync()
          } finally {
            await fh.close()
          }
          await fsp.rename(path, join(filesDir, name))
          done = true
          const dh = await fsp.open(filesDir, 'r')
          try {
            await dh.sync()
          } finally {
            await dh.close()
          }
        },
        discard() {
          if (done) return
          done = true
          stream.destroy()
          rmSync(path, { force: true })
        },
      }
    },
    open(name) {
      if (!safeName(name)) return null
      const p = join(filesDir, name)
      try {
        const st = statSync(p)
        return { size: st.size, stream: createReadStream(p) }
      } catch {
        return null
      }
    },
    remove(name) {
      if (!safeName(name)) return
      try {
        unlinkSync(join(filesDir, name))
      } catch {
        // already gone
      }
    },
  }

  return {
    dir,
    async all<T>(table: Table) {
      const rows = db.prepare(`SELECT key, data FROM ${table} ORDER BY rowid`).all() as { key: string; data: string }[]
      return rows.map((r) => ({ key: r.key, value: JSON.parse(r.data) as T }))
    },
    put: (table, key, value) => queue(table, key, value, false),
    delete: (table, key) => queue(table, key, undefined, true),
    flush,
    files,
    async close() {
      if (closed) return
      if (scheduled) {
        clearImmediate(scheduled)
        runBatch()
      }
      closed = true
      db.close()
      if (temporary) rmSync(dir, { recursive: true, force: true })
    },
  }
}

/** Stored files no row names any more (a process killed between the two) go at the start. */
export function sweepFiles(store: Store, known: Set<string>): number {
  const filesDir = join(store.dir, 'files')
  let n = 0
  for (const f of readdirSync(filesDir)) {
    if (f === 'incoming' || known.has(f)) continue
    store.files.remove(f)
    n++
  }
  return n
}
