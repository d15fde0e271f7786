// Rules: how much one person may keep in attachment files and how fast they may upload them, and what the
// whole server keeps: without these a few people sending full-size files could fill its disk.
import type { UploadLimits } from './context.ts'

const MIB = 1024 * 1024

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
    if (stored + bytes > storedBytes) {
      return { status: 413, text: `Место для ваших файлов закончилось: занято ${sizeText(stored)} из ${sizeText(storedBytes)}. Удалите сообщения со старыми вложениями` }
    }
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
    return {
      status: 429,
      text: `Слишком много файлов подряд: не больше ${sizeText(rateBytes)} за ${spanText(rateWindowMs)}. Попробуйте через ${spanText(waitMs)}`,
      retryAfterS: Math.max(1, Math.ceil(waitMs / 1000)),
    }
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
