// Store layer: the chat server's storage, one database and a folder of files, both in one data folder.
// The rules and handlers see only this interface: one query module per area (users and sessions,
// servers and members, audit, messages, social), and `write`, which runs a change in one transaction.
// This is the SQLite backend (better-sqlite3 through Kysely); a PostgreSQL one implements the same.
import { chmodSync, closeSync, existsSync, mkdirSync, openSync, readdirSync, rmSync, statSync, unlinkSync, createReadStream, createWriteStream, type ReadStream } from 'node:fs'
import { mkdtempSync } from 'node:fs'
import fsp from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import Database from 'better-sqlite3'
import { Kysely, SqliteDialect, type Transaction } from 'kysely'
import type { DB } from './db/schema.ts'
import { INDEX_NEW_MESSAGES, MIGRATIONS, SCHEMA_VERSION } from './db/sqlite-schema.ts'
import { usersStore, type UsersStore } from './db/users.ts'
import { serversStore, type ServersStore } from './db/servers.ts'
import { auditStore, type AuditStore } from './db/audit.ts'
import { messagesStore, type MessagesStore } from './db/messages.ts'
import { socialStore, type SocialStore } from './db/social.ts'
import { sendStatements } from './db/sqlite-send.ts'
import { backgroundCheckpoints, type Checkpoints } from './db/sqlite-checkpoints.ts'

export { SCHEMA_VERSION }

/** The store refuses the folder: its text says why, and nothing in the folder was changed. */
export class StoreError extends Error {}

/** A write that could not be committed; the answer tells the person (a full disk above all). */
export class WriteError extends Error {
  constructor(public full: boolean, message: string) {
    super(message)
  }
}
export const DISK_FULL_TEXT = 'На сервере закончилось место: изменение не сохранено'

export interface FileStore {
  /** A new file of the folder, written through `stream`; `keep` syncs it and puts it in place under `name`. */
  create(): { path: string; stream: NodeJS.WritableStream & { bytesWritten: number }; keep(name: string): Promise<void>; discard(): void }
  open(name: string): { size: number; stream: ReadStream } | null
  /** Removes the stored file of that name (after its row is gone). */
  remove(name: string): void
}

/** The query modules, over the database or over one transaction. */
export interface Areas {
  users: UsersStore
  servers: ServersStore
  audit: AuditStore
  messages: MessagesStore
  social: SocialStore
}

export interface Store extends Areas {
  readonly dir: string
  /** Runs `fn` in one transaction: everything it wrote is committed together, or (rejecting with a WriteError) nothing is. */
  write<T>(fn: (t: Areas) => Promise<T>): Promise<T>
  files: FileStore
  close(): Promise<void>
}

export type Durability = 'full' | 'normal'

export interface OpenOptions {
  /** The data folder; without one a temporary folder is made, and removed on close. */
  dir?: string | null
  /** SQLite's synchronous setting: 'full' syncs each commit (it survives a power cut), 'normal' only survives a killed process. */
  durability?: Durability
  /** How long without a write before the write-ahead log is copied into the database file. */
  checkpointIdleMs?: number
  /** While writes go on, how often at most a thread of its own copies the log into the database file; 0: SQLite does it at a commit that finds the log long. */
  checkpointEveryMs?: number
}

const codeOf = (e: unknown) => (e as { code?: string })?.code ?? ''
function isFull(e: unknown): boolean {
  const code = codeOf(e)
  return code === 'SQLITE_FULL' || code === 'ENOSPC' || code === 'SQLITE_IOERR_WRITE'
}
const isBusy = (e: unknown) => codeOf(e).startsWith('SQLITE_BUSY') || codeOf(e).startsWith('SQLITE_LOCKED')
const isCorrupt = (e: unknown) => codeOf(e).startsWith('SQLITE_CORRUPT') || codeOf(e) === 'SQLITE_NOTADB'
const why = (e: unknown) => (e instanceof Error ? e.message : String(e))

/** An area whose own functions are `own`'s, and the rest those of `make()`, made when one is first asked for. */
function lazyArea<T extends object>(own: Partial<T>, make: () => T): T {
  let made: T | undefined
  return new Proxy(own, { get: (o, k) => (Object.hasOwn(o, k) ? Reflect.get(o, k) : Reflect.get((made ??= make()), k)) }) as T
}

/** Which database the queries run on: the few that differ (full-text search) follow it. */
export type Dialect = 'sqlite' | 'postgres'

export const areasOf = (db: Kysely<DB>, dialect: Dialect = 'sqlite'): Areas => ({
  users: usersStore(db),
  servers: serversStore(db),
  audit: auditStore(db),
  messages: messagesStore(db, dialect),
  social: socialStore(db),
})

/** The folder is refused with its reason before anything in it is touched. */
function checkFolder(dir: string, dbPath: string): void {
  let names: string[]
  try {
    names = readdirSync(dir)
  } catch (e) {
    throw new StoreError(`Папка данных ${dir} не читается (${why(e)}): сервер не запущен`)
  }
  if (!existsSync(dbPath) && names.length > 0) {
    throw new StoreError(`Папка ${dir} не пуста и не похожа на папку данных чат-сервера (в ней нет chat.db): укажите пустую папку или папку данных сервера; в ней ничего не изменено`)
  }
  // a folder of ours may hold other things beside (a backup, a note): they are left alone
  // a folder the server cannot write to would refuse every change: it is refused at the start instead
  const probe = join(dir, `.write-test-${process.pid}-${randomBytes(4).toString('hex')}`)
  try {
    closeSync(openSync(probe, 'wx', 0o600))
    unlinkSync(probe)
  } catch (e) {
    throw new StoreError(`В папку данных ${dir} нельзя писать (${codeOf(e) || why(e)}): сервер не запущен`)
  }
}

/** Pages of log past which the event loop copies it itself (the default of SQLite is 1000). */
const LONG_LOG_PAGES = 16384

/** Opens (and if need be creates or migrates) the data folder; a newer, foreign, busy or unreadable one is refused untouched. */
export function openStore(opts: OpenOptions = {}): Store {
  const temporary = !opts.dir
  const dir = opts.dir ?? mkdtempSync(join(tmpdir(), 'qox-chat-'))
  const dbPath = join(dir, 'chat.db')
  const lockPath = join(dir, 'chat.lock')
  const filesDir = join(dir, 'files')
  const tmpDir = join(dir, 'files', 'incoming')
  if (!existsSync(dir)) mkdirSync(dir, { recursive: true, mode: 0o700 })
  checkFolder(dir, dbPath)
  const fresh = !existsSync(dbPath)
  const busyText = `Папка данных ${dir} уже открыта другим чат-сервером: остановите его или укажите другую папку`

  let raw: Database.Database
  let lock: Database.Database | null = null
  try {
    // read-only first: a folder we refuse is left as it was (no journal mode change, no WAL file)
    if (!fresh) {
      const probe = new Database(dbPath, { readonly: true, fileMustExist: true, timeout: 0 })
      let version: number
      try {
        version = probe.pragma('user_version', { simple: true }) as number
        probe.prepare('SELECT count(*) FROM sqlite_master').get()
      } finally {
        probe.close()
      }
      if (version > SCHEMA_VERSION) throw new StoreError(`Папка данных ${dir} записана более новой версией сервера (схема ${version}, эта версия знает до ${SCHEMA_VERSION}): обновите сервер или укажите другую папку`)
      if (version < 1) throw new StoreError(`Файл ${dbPath} не похож на базу чат-сервера`)
    } else {
      // owner-only from the first byte: SQLite gives its log files the database file's mode
      closeSync(openSync(dbPath, 'wx', 0o600))
    }
    // one server per folder: a lock held while the process lives and gone with it, on a file of its own
    // (the database stays open to the thread that copies its log); the file is never opened here once
    // it is there, as closing any descriptor of a file drops this process's locks on it
    if (!existsSync(lockPath)) closeSync(openSync(lockPath, 'a', 0o600))
    lock = new Database(lockPath, { timeout: 0 })
    lock.pragma('locking_mode = EXCLUSIVE')
    lock.exec('BEGIN EXCLUSIVE; COMMIT')
    raw = new Database(dbPath, { timeout: 0 })
  } catch (e) {
    lock?.close()
    if (e instanceof StoreError) throw e
    if (isBusy(e)) throw new StoreError(busyText)
    throw new StoreError(`База ${dbPath} не читается (${why(e)}): сервер не запущен, папка не изменена`)
  }
  try {
    raw.pragma('journal_mode = WAL')
    raw.pragma(`synchronous = ${opts.durability === 'full' ? 'FULL' : 'NORMAL'}`)
    raw.pragma('foreign_keys = OFF')
    const version = raw.pragma('user_version', { simple: true }) as number
    raw.transaction(() => {
      for (let v = version; v < SCHEMA_VERSION; v++) MIGRATIONS[v](raw)
      raw.pragma(`user_version = ${SCHEMA_VERSION}`)
    }).exclusive()
  } catch (e) {
    raw.close()
    lock!.close()
    if (fresh) for (const f of ['chat.db', 'chat.db-wal', 'chat.db-shm', 'chat.lock']) rmSync(join(dir, f), { force: true })
    if (isBusy(e)) throw new StoreError(busyText)
    if (isCorrupt(e)) throw new StoreError(`База ${dbPath} повреждена (${why(e)}): сервер не запущен; восстановите её из копии или укажите другую папку`)
    throw new StoreError(`База ${dbPath} не читается (${why(e)}): сервер не запущен`)
  }
  for (const f of ['chat.db', 'chat.db-wal', 'chat.db-shm', 'chat.lock']) {
    try {
      chmodSync(join(dir, f), 0o600)
    } catch {
      // not there (no WAL yet)
    }
  }
  if (!temporary) chmodSync(dir, 0o700)
  mkdirSync(tmpDir, { recursive: true, mode: 0o700 })
  chmodSync(filesDir, 0o700)
  chmodSync(tmpDir, 0o700)
  // what a killed process left half-written never was answered: it goes
  for (const f of readdirSync(tmpDir)) rmSync(join(tmpDir, f), { force: true })

  // Statements are prepared once per text. A failed write (a full disk) may already have ended its
  // transaction in SQLite: the rollback that follows then does nothing, so the failure itself is told.
  const prepared = new Map<string, Database.Statement>()
  const none = { reader: false, all: () => [], run: () => ({ changes: 0, lastInsertRowid: 0 }), iterate: () => [][Symbol.iterator]() }
  const database = {
    close: () => raw.close(),
    prepare(text: string) {
      if (text === 'rollback' && !raw.inTransaction) return none
      let st = prepared.get(text)
      if (!st) {
        if (prepared.size >= 1000) prepared.clear()
        st = raw.prepare(text)
        prepared.set(text, st)
      }
      return st
    },
  }
  const db = new Kysely<DB>({ dialect: new SqliteDialect({ database: database as unknown as Database.Database }) })
  let closed = false
  let lastWrite = 0
  let dirty = false
  const idleMs = opts.checkpointIdleMs ?? 5000
  // the log is copied into the database file once writes pause, so chat.db itself holds what was answered
  const checkpointer = setInterval(() => {
    if (!dirty || Date.now() - lastWrite < idleMs || closed) return
    try {
      raw.pragma('wal_checkpoint(PASSIVE)')
      dirty = false
    } catch {
      // tried again at the next pause
    }
  }, Math.max(200, Math.min(idleMs, 10_000)))
  checkpointer.unref()
  // Copying the log while writes go on is the thread's: the event loop copies only what the thread has
  // not when the log grows long all the same (a flood it cannot keep up with), which also bounds it.
  const everyMs = opts.checkpointEveryMs ?? 250
  let copier: Checkpoints | null = null
  if (everyMs > 0) {
    raw.pragma(`wal_autocheckpoint = ${LONG_LOG_PAGES}`)
    raw.pragma(`journal_size_limit = ${LONG_LOG_PAGES * 4096}`)
    copier = backgroundCheckpoints(dbPath, everyMs, (e) => {
      console.error('[chat] store: the log copier stopped:', why(e))
      copier = null
      if (raw.open) raw.pragma('wal_autocheckpoint = 1000')
    })
  }

  const files = folderFiles(filesDir, tmpDir)

  /** A failure of the database becomes the answer's text; any other error (a refusal of a rule) goes on as it is. */
  function told(e: unknown): unknown {
    if (e instanceof WriteError || (!codeOf(e).startsWith('SQLITE') && codeOf(e) !== 'ENOSPC')) return e
    if (isFull(e)) return new WriteError(true, DISK_FULL_TEXT)
    if (isCorrupt(e)) {
      console.error(`[chat] store: the database ${dbPath} is damaged: ${why(e)}`)
      return new WriteError(false, 'База данных сервера повреждена: изменение не сохранено')
    }
    console.error('[chat] store: a query failed:', why(e))
    return new WriteError(false, 'Не удалось сохранить изменение')
  }
  // Writes asked for within one turn of the event loop share one transaction, so one commit (one
  // write of the log) serves them all. Each runs in a savepoint of its own: a refused one undoes only
  // itself. Each is answered once the whole is committed.
  interface Queued { fn: (t: Areas) => Promise<unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }
  let queued: { writes: Queued[]; done: Promise<void> } | null = null
  let running: Promise<void> | null = null
  // a send's statements bypass Kysely: over the database and over a transaction alike (one connection)
  const send = sendStatements(raw)
  // the messages a batch wrote go into the search index at its end, in one statement
  const indexNew = INDEX_NEW_MESSAGES.map((text) => raw.prepare(text))
  let sent = false
  const insert: typeof send.messages.insert = (...a) => {
    sent = true
    return send.messages.insert(...a)
  }
  const areas = (q: Kysely<DB>): Areas => {
    const a = areasOf(q)
    return { ...a, messages: { ...a.messages, ...send.messages, insert }, users: { ...a.users, ...send.users } }
  }
  // Over a batch's transaction each area's queries are made when first used: making them all costs
  // more than a send's own statements, and a batch of sends uses only those prepared ones.
  const preparedAreas = { users: send.users, messages: { ...send.messages, insert } } as { [K in keyof Areas]?: Partial<Areas[K]> }
  const batchAreas = (trx: Kysely<DB>): Areas => {
    const make: { [K in keyof Areas]: () => Areas[K] } = {
      users: () => usersStore(trx),
      servers: () => serversStore(trx),
      audit: () => auditStore(trx),
      messages: () => messagesStore(trx, 'sqlite'),
      social: () => socialStore(trx),
    }
    const out = {} as Record<keyof Areas, object>
    for (const k of Object.keys(make) as (keyof Areas)[]) out[k] = lazyArea(preparedAreas[k] ?? {}, make[k])
    return out as unknown as Areas
  }
  const savepoint = raw.prepare('SAVEPOINT write')
  const release = raw.prepare('RELEASE write')
  const undo = raw.prepare('ROLLBACK TO write')
  async function runBatch(writes: Queued[]): Promise<void> {
    const stood: [Queued, unknown][] = []
    const refused = new Set<Queued>()
    try {
      await db.transaction().execute(async (trx: Transaction<DB>) => {
        const t = batchAreas(trx)
        for (const w of writes) {
          savepoint.run()
          try {
            const out = await w.fn(t)
            release.run()
            stood.push([w, out])
          } catch (e) {
            // a failure that ended the transaction itself (a full disk) takes the whole batch with it
            if (!raw.inTransaction) throw e
            undo.run()
            release.run()
            refused.add(w)
            w.reject(told(e))
          }
        }
        if (sent) {
          for (const st of indexNew) st.run()
          sent = false
        }
      })
    } catch (e) {
      // not committed: none of the batch stands
      const err = told(e)
      for (const w of writes) if (!refused.has(w)) w.reject(err)
      return
    }
    markWritten()
    copier?.written()
    for (const [w, out] of stood) w.resolve(out)
  }
  /** The end of the writes asked for so far, if some are not yet committed or refused. */
  const pending = () => queued?.done ?? running

  /** The areas over the database itself: each call is its own transaction, its failure told like a write's. */
  const direct = areas(db) as unknown as Record<string, Record<string, (...a: unknown[]) => Promise<unknown>>>
  for (const area of Object.values(direct)) {
    for (const [name, f] of Object.entries(area)) {
      area[name] = async (...a: unknown[]) => {
        try {
          // a query sees what was written before it was asked, even if that is still waiting for its
          // turn (batches run in order: the last one asked for ends last; later ones are not waited
          // for), and never what a transaction under way has not committed yet
          const before = pending()
          if (before) await before
          while (raw.inTransaction && running) await running
          const out = await f(...a)
          // reads too: a checkpoint with nothing to fold in costs nothing
          markWritten()
          return out
        } catch (e) {
          throw told(e)
        }
      }
    }
  }
  function markWritten() {
    lastWrite = Date.now()
    dirty = true
  }

  return {
    dir,
    ...(direct as unknown as Areas),
    write<T>(fn: (t: Areas) => Promise<T>): Promise<T> {
      if (closed) return Promise.reject(new WriteError(false, 'Сервер останавливается'))
      return new Promise<T>((resolve, reject) => {
        if (!queued) {
          const writes: Queued[] = []
          queued = { writes, done: new Promise<void>((r) => setImmediate(() => {
            queued = null
            const run = runBatch(writes).finally(() => {
              if (running === run) running = null
            })
            running = run
            void run.then(r)
          })) }
        }
        queued.writes.push({ fn, resolve: resolve as (v: unknown) => void, reject })
      })
    },
    files,
    async close() {
      if (closed) return
      closed = true
      for (let before = pending(); before; before = pending()) await before
      clearInterval(checkpointer)
      await copier?.close()
      await db.destroy()
      // Kysely opens its side only at the first query: a store closed before any has the file still open
      if (raw.open) raw.close()
      lock!.close()
      if (temporary) rmSync(dir, { recursive: true, force: true })
    },
  }
}

/**
 * The stored files: one file each under `filesDir`, coming in under `tmpDir` and synced and renamed
 * into place before the answer. Several processes may share the folder (their names never clash).
 */
export function folderFiles(filesDir: string, tmpDir: string): FileStore {
  const safeName = (name: string) => /^[A-Za-z0-9_-]{8,64}$/.test(name)
  return {
    create() {
      const path = join(tmpDir, randomBytes(12).toString('base64url'))
      const stream = createWriteStream(path, { flags: 'wx', mode: 0o600 })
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
}

/** Stored files no row names any more (a process killed between the two) go at the start. */
export function sweepFiles(store: Store, known: Set<string>, minAgeMs = 0): number {
  const filesDir = join(store.dir, 'files')
  let n = 0
  const young = Date.now() - minAgeMs
  for (const f of readdirSync(filesDir)) {
    if (f === 'incoming' || known.has(f)) continue
    // in a folder other processes share, a file just written may be about to get its row
    if (minAgeMs > 0 && statSync(join(filesDir, f), { throwIfNoEntry: false })!.mtimeMs > young) continue
    store.files.remove(f)
    n++
  }
  return n
}
