// Store layer (SQLite backend): the write-ahead log is copied into the database file by a thread of its
// own, on a connection of its own, so the copying (and its syncs) never holds up the event loop.
import { createRequire } from 'node:module'
import { Worker } from 'node:worker_threads'

const BODY = `
const { parentPort, workerData } = require('node:worker_threads')
const Database = require(workerData.addon)
const db = new Database(workerData.path, { timeout: 0, fileMustExist: true })
// this connection only copies: it never starts a checkpoint of its own at a commit
db.pragma('wal_autocheckpoint = 0')
let timer = null
let last = 0
parentPort.on('message', (m) => {
  if (m === 'close') {
    clearTimeout(timer)
    db.close()
    parentPort.close()
    return
  }
  if (timer) return
  timer = setTimeout(() => {
    timer = null
    last = Date.now()
    try {
      db.pragma('wal_checkpoint(PASSIVE)')
    } catch {
      // a full disk or a busy moment: the next round tries again, and the log keeps what was committed
    }
    parentPort.postMessage('done')
  }, Math.max(0, last + workerData.everyMs - Date.now()))
})
`

/** Commits between two copies: a lone change is left to the copy once writes pause, as before. */
const COMMITS_PER_COPY = 32

export interface Checkpoints {
  /** Tells the thread something was committed: while commits go on it copies the log at most once per `everyMs`. */
  written(): void
  close(): Promise<void>
}

/** Starts the thread; `failed` is called if it cannot run (the connection's own checkpoints then go on). */
export function backgroundCheckpoints(path: string, everyMs: number, failed: (e: unknown) => void): Checkpoints {
  const addon = createRequire(import.meta.url).resolve('better-sqlite3')
  const worker = new Worker(BODY, { eval: true, workerData: { path, everyMs, addon } })
  worker.unref()
  let asked = false
  let commits = 0
  let alive = true
  const gone = new Promise<void>((r) => worker.once('exit', () => {
    alive = false
    r()
  }))
  worker.on('message', () => {
    asked = false
  })
  worker.on('error', (e) => {
    alive = false
    failed(e)
  })
  return {
    written() {
      // one request per round: the thread answers once it has copied
      if (++commits < COMMITS_PER_COPY || asked || !alive) return
      asked = true
      commits = 0
      worker.postMessage('written')
    },
    async close() {
      // held open until it has closed its connection
      worker.ref()
      if (alive) worker.postMessage('close')
      await gone
    },
  }
}
