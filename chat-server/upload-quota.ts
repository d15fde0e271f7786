// Rules: how much one person may keep in attachment files and how fast they may upload them, and what the
// whole server keeps: without these a few people sending full-size files could fill its disk.
import { randomBytes } from 'node:crypto'
import type { Live } from './live.ts'

const MIB = 1024 * 1024

/** Per-user limits on attachment files: what one person may keep stored and upload within a window. */
export interface UploadLimits {
  /** Bytes of attachment files one user may have stored, sent or not. */
  storedBytes: number
  /** Bytes one user may upload within `rateWindowMs`. */
  rateBytes: number
  rateWindowMs: number
  /** Bytes of files (attachments and avatars) the whole server keeps. */
  serverBytes: number
}

export const DEFAULT_UPLOAD_LIMITS: UploadLimits = {
  storedBytes: 500 * MIB,
  rateBytes: 250 * MIB,
  rateWindowMs: 10 * 60_000,
  serverBytes: 20 * 1024 * MIB,
}

/** The limits from QOX_UPLOAD_STORED_MB, QOX_UPLOAD_RATE_MB and QOX_UPLOAD_RATE_MINUTES; a missing or unusable value keeps its default. */
export function uploadLimitsFromEnv(env: NodeJS.ProcessEnv = process.env): UploadLimits {
  const positive = (name: string, unit: number, fallback: number) => {
    const v = Number(env[name])
    return env[name] && Number.isFinite(v) && v > 0 ? Math.round(v * unit) : fallback
  }
  const d = DEFAULT_UPLOAD_LIMITS
  return {
    storedBytes: positive('QOX_UPLOAD_STORED_MB', MIB, d.storedBytes),
    rateBytes: positive('QOX_UPLOAD_RATE_MB', MIB, d.rateBytes),
    rateWindowMs: positive('QOX_UPLOAD_RATE_MINUTES', 60_000, d.rateWindowMs),
    serverBytes: positive('QOX_FILES_TOTAL_MB', MIB, d.serverBytes),
  }
}

/** Sizes as the client writes them: bytes, whole kilobytes, megabytes with at most one decimal. */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} Б`
  if (bytes < MIB) return `${Math.round(bytes / 1024)} КБ`
  return `${(bytes / MIB).toFixed(1).replace(/\.0$/, '')} МБ`
}

const spanText = (ms: number) => (ms >= 60_000 ? `${Math.ceil(ms / 60_000)} мин` : `${Math.max(1, Math.ceil(ms / 1000))} с`)

export interface UploadRefusal {
  status: number
  text: string
  /** Seconds until the upload would be taken (rate refusals). */
  retryAfterS?: number
}

const storedText = (stored: number, limit: number) => `Место для ваших файлов закончилось: занято ${sizeText(stored)} из ${sizeText(limit)}. Удалите сообщения со старыми вложениями`
const rateRefusal = ({ rateBytes, rateWindowMs }: UploadLimits, waitMs: number): UploadRefusal => ({
  status: 429,
  text: `Слишком много файлов подряд: не больше ${sizeText(rateBytes)} за ${spanText(rateWindowMs)}. Попробуйте через ${spanText(waitMs)}`,
  retryAfterS: Math.max(1, Math.ceil(waitMs / 1000)),
})

export class UploadQuota {
  private stored = new Map<string, number>()
  private recent = new Map<string, { at: number; bytes: number }[]>()

  constructor(private limits: UploadLimits, private now: () => number) {}

  private incoming = new Map<string, number>()

  /** Stored and still coming in. */
  storedBy(userId: string): number {
    return (this.stored.get(userId) ?? 0) + (this.incoming.get(userId) ?? 0)
  }

  /** Counts an upload that is coming in as stored until the returned function is called. */
  hold(userId: string, bytes: number): () => void {
    this.incoming.set(userId, (this.incoming.get(userId) ?? 0) + bytes)
    let done = false
    return () => {
      if (done) return
      done = true
      const left = (this.incoming.get(userId) ?? 0) - bytes
      if (left > 0) this.incoming.set(userId, left)
      else this.incoming.delete(userId)
    }
  }

  /** A file stored before the server started. */
  restore(userId: string, bytes: number): void {
    this.stored.set(userId, (this.stored.get(userId) ?? 0) + bytes)
  }

  private uploadsWithinWindow(userId: string) {
    const since = this.now() - this.limits.rateWindowMs
    const list = (this.recent.get(userId) ?? []).filter((e) => e.at > since)
    if (list.length) this.recent.set(userId, list)
    else this.recent.delete(userId)
    return list
  }

  /** Why a file of `bytes` may not be taken from the user now, or null when it may. */
  refusal(userId: string, bytes: number): UploadRefusal | null {
    const { storedBytes, rateBytes, rateWindowMs } = this.limits
    const stored = this.storedBy(userId)
    if (stored + bytes > storedBytes) return { status: 413, text: storedText(stored, storedBytes) }
    const recent = this.uploadsWithinWindow(userId)
    // what is still coming in counts as uploaded now: parallel uploads cannot all pass the rate together
    let used = recent.reduce((sum, e) => sum + e.bytes, 0) + (this.incoming.get(userId) ?? 0)
    if (used + bytes <= rateBytes) return null
    // the upload fits once enough of the oldest ones have left the window
    let waitMs = rateWindowMs
    for (const e of recent) {
      used -= e.bytes
      if (used + bytes <= rateBytes) {
        waitMs = e.at + rateWindowMs - this.now()
        break
      }
    }
    return rateRefusal(this.limits, waitMs)
  }

  /** A file the user uploaded is stored now. */
  add(userId: string, bytes: number): void {
    this.stored.set(userId, (this.stored.get(userId) ?? 0) + bytes)
    const list = this.uploadsWithinWindow(userId)
    list.push({ at: this.now(), bytes })
    this.recent.set(userId, list)
  }

  /** The user is gone: nothing of theirs is counted any longer. */
  forget(userId: string): void {
    this.stored.delete(userId)
    this.recent.delete(userId)
  }

  /** A stored file of the user is gone (its message or channel was deleted, or it was never sent). */
  free(userId: string, bytes: number): void {
    const left = (this.stored.get(userId) ?? 0) - bytes
    if (left > 0) this.stored.set(userId, left)
    else this.stored.delete(userId)
  }
}

const SERVER_FULL = 'Файл слишком большой: место для файлов на сервере закончилось'
/** How long an upload in flight counts at most (a process killed mid-upload releases nothing). */
const HOLD_MS = 10 * 60_000

/** Room held for one file while it comes in and until it is committed. */
export interface UploadHold { release(): void }

/**
 * The per-person limits and the server's total as the upload routes meet them. One process counts in
 * memory; several count together: what is stored from the database, what is coming in and what was
 * uploaded within the window in the shared state, so a limit holds whichever process takes the file.
 */
export interface UploadGate {
  /**
   * Holds room for a file of `bytes` from the user (own limits and the server's total), or says why
   * not; a hold it replaces (the file's expected size, now it is known) goes at once, or stays on a refusal.
   */
  admit(userId: string, bytes: number, replacing?: UploadHold): Promise<UploadHold | UploadRefusal>
  /** Holds room in the server's total only (avatars); null when the file would pass it. */
  room(bytes: number): Promise<UploadHold | null>
  /** The file under `hold` is kept now (counted for the rate from now); the hold is released after its commit. */
  add(userId: string, bytes: number, hold: UploadHold): Promise<void>
  /** Bytes of files kept and coming in, over the whole server. */
  held(): Promise<number>
  /** One process only: a file stored before the start, one gone, a person gone (several read the database). */
  restore(userId: string, bytes: number): void
  free(userId: string, bytes: number): void
  forget(userId: string): void
}

export const isRefusal = (r: UploadHold | UploadRefusal): r is UploadRefusal => 'status' in r

/** One process: the quota above and the stored files it knows, counted in memory. */
export function memoryUploadGate(limits: UploadLimits, now: () => number, storedFiles: () => Iterable<{ size: number }>): UploadGate {
  const quota = new UploadQuota(limits, now)
  let inFlight = 0
  const held = () => {
    let n = inFlight
    for (const f of storedFiles()) n += f.size
    return n
  }
  const reserve = (bytes: number) => {
    inFlight += bytes
    let done = false
    return () => {
      if (!done) inFlight -= bytes
      done = true
    }
  }
  const own = new WeakMap<UploadHold, () => void>()
  const take = (bytes: number): UploadHold | null => {
    if (held() + bytes > limits.serverBytes) return null
    return { release: reserve(bytes) }
  }
  return {
    async admit(userId, bytes, replacing) {
      replacing?.release()
      const r = quota.refusal(userId, bytes)
      if (r) return r
      const total = take(bytes)
      if (!total) return { status: 413, text: SERVER_FULL }
      // while it comes in it counts as stored, so parallel uploads cannot all pass the check above
      const mine = quota.hold(userId, bytes)
      const h = { release: () => (mine(), total.release()) }
      own.set(h, mine)
      return h
    },
    room: async (bytes) => take(bytes),
    async add(userId, bytes, hold) {
      // stored from now on, instead of coming in
      own.get(hold)?.()
      quota.add(userId, bytes)
    },
    held: async () => held(),
    restore: (userId, bytes) => quota.restore(userId, bytes),
    free: (userId, bytes) => quota.free(userId, bytes),
    forget: (userId) => quota.forget(userId),
  }
}

/** What the gate of several processes reads from the database. */
export interface StoredBytes {
  /** Bytes of the person's attachments, sent or not. */
  of(userId: string): Promise<number>
  /** Bytes of every stored file. */
  total(): Promise<number>
}

/**
 * Several processes: the bytes stored from the database, the rest tallied in the shared state under
 * `up:in:<user>` (coming in), `up:kept:<user>` (kept, its commit under way), `up:rate:<user>` (uploaded
 * within the window) and `up:all` (coming in or kept, anyone's).
 */
export function sharedUploadGate(limits: UploadLimits, now: () => number, live: Live, db: StoredBytes): UploadGate {
  const keys = (userId: string) => ({ incoming: `up:in:${userId}`, kept: `up:kept:${userId}`, rate: `up:rate:${userId}`, all: 'up:all' })
  const holds = new WeakMap<UploadHold, { handle: string; keys: string[] }>()
  const hold = (handle: string, keys: string[]): UploadHold => {
    let done = false
    const h = {
      release() {
        if (done) return
        done = true
        live.untally(handle, keys).catch((e) => console.error('[chat] uploads: a hold not released (it runs out):', e instanceof Error ? e.message : e))
      },
    }
    holds.set(h, { handle, keys })
    return h
  }
  const sum = async (key: string, t: number) => (await live.tallied(key, t)).reduce((n, e) => n + e.amount, 0)
  return {
    async admit(userId, bytes, replacing) {
      const k = keys(userId)
      const [stored, total] = await Promise.all([db.of(userId), db.total()])
      const t = now()
      const handle = randomBytes(9).toString('base64url')
      const failed = await live.tally(handle, bytes, t, [{ key: k.incoming, until: t + HOLD_MS }, { key: k.all, until: t + HOLD_MS }], [
        { keys: [k.incoming, k.kept], base: stored, limit: limits.storedBytes },
        // what is still coming in counts as uploaded now
        { keys: [k.rate, k.incoming], base: 0, limit: limits.rateBytes },
        { keys: [k.all], base: total, limit: limits.serverBytes },
      ], replacing && { handle: holds.get(replacing)!.handle, keys: [k.incoming, k.all] })
      if (failed < 0) return hold(handle, [k.incoming, k.kept, k.all])
      if (failed === 0) {
        const used = stored + (await sum(k.incoming, t)) + (await sum(k.kept, t))
        return { status: 413, text: storedText(used, limits.storedBytes) }
      }
      if (failed === 2) return { status: 413, text: SERVER_FULL }
      const recent = await live.tallied(k.rate, t)
      let used = recent.reduce((n, e) => n + e.amount, 0) + (await sum(k.incoming, t))
      let waitMs = limits.rateWindowMs
      for (const e of recent) {
        used -= e.amount
        if (used + bytes <= limits.rateBytes) {
          waitMs = e.until - t
          break
        }
      }
      return rateRefusal(limits, waitMs)
    },
    async room(bytes) {
      const t = now()
      const handle = randomBytes(9).toString('base64url')
      const failed = await live.tally(handle, bytes, t, [{ key: 'up:all', until: t + HOLD_MS }], [{ keys: ['up:all'], base: await db.total(), limit: limits.serverBytes }])
      return failed < 0 ? hold(handle, ['up:all']) : null
    },
    async add(userId, bytes, h) {
      const k = keys(userId)
      const t = now()
      const { handle } = holds.get(h)!
      // out of "coming in" (the rate's) into "kept" (the stored bytes' until the commit) and the rate's window, at once
      await live.tally(handle, bytes, t, [{ key: k.kept, until: t + HOLD_MS }, { key: k.rate, until: t + limits.rateWindowMs }], [], { handle, keys: [k.incoming] })
    },
    held: async () => (await db.total()) + (await sum('up:all', now())),
    restore() {},
    free() {},
    forget() {},
  }
}
