// Whom the room service took out of a room, and since when their tokens for it are refused. With a
// state folder the list is kept in a file there, so a restarted server still refuses a token handed
// out before a kick; such a server admits tokens of a bounded lifetime only, and keeps each revocation
// that long: after it, every token it could refuse has run out.
import fs from 'node:fs'
import path from 'node:path'
import type { TokenClaims } from '../../chat-server/media-tokens.ts'

export const REVOCATIONS_FILE = 'revoked-tokens.json'
/** LiveKit's own default token lifetime. */
export const DEFAULT_MAX_TOKEN_TTL_S = 6 * 3600
// the issuer's clock and ours may differ a little: keep a revocation that much longer
const CLOCK_LEEWAY_MS = 60_000

interface Entry { room: string; identity: string; at: number }

export interface RevocationOptions {
  /** Where the list is kept; without it the list lives in memory only and nothing is pruned. */
  stateDir?: string
  /** With a state folder: the longest token lifetime admitted (s). */
  maxTokenTtlS?: number
  log: (line: string) => void
}

export class Revocations {
  // by room + identity; `at`: the time (ms) until which that identity's tokens for the room no longer admit
  private readonly entries = new Map<string, Entry>()
  private readonly file: string | null
  private readonly maxTtlS: number

  constructor(private readonly o: RevocationOptions) {
    this.file = o.stateDir ? path.join(o.stateDir, REVOCATIONS_FILE) : null
    this.maxTtlS = o.maxTokenTtlS ?? DEFAULT_MAX_TOKEN_TTL_S
  }

  /** Reads the kept list. A missing or unreadable file is logged and the server starts with none. */
  load(now = Date.now()): void {
    if (!this.file) return
    fs.mkdirSync(path.dirname(this.file), { recursive: true })
    let text: string
    try {
      text = fs.readFileSync(this.file, 'utf8')
    } catch (e) {
      const code = (e as NodeJS.ErrnoException).code
      this.o.log(code === 'ENOENT' ? `no ${this.file} yet: no token revocations kept`
        : `token revocations not read from ${this.file}: ${e instanceof Error ? e.message : e}`)
      return
    }
    let list: unknown
    try {
      list = (JSON.parse(text) as { revoked?: unknown }).revoked
    } catch { /* reported below */ }
    if (!Array.isArray(list)) {
      // kept aside for a look; the next revocation writes a sound file
      const aside = this.file + '.bad'
      try { fs.renameSync(this.file, aside) } catch { /* reported as it is */ }
      this.o.log(`token revocations in ${this.file} are unreadable (moved to ${aside}); starting with none`)
      return
    }
    let skipped = 0
    for (const e of list as Partial<Entry>[]) {
      if (!e || typeof e.room !== 'string' || !e.room || typeof e.identity !== 'string' || !e.identity
        || typeof e.at !== 'number' || !Number.isFinite(e.at)) { skipped++; continue }
      const key = keyOf(e.room, e.identity)
      this.entries.set(key, { room: e.room, identity: e.identity, at: Math.max(e.at, this.entries.get(key)?.at ?? 0) })
    }
    const pruned = this.prune(now)
    this.o.log(`${this.entries.size} token revocations read from ${this.file}` + (pruned ? `, ${pruned} past their time dropped` : '')
      + (skipped ? `, ${skipped} malformed skipped` : ''))
  }

  /** Tokens of this identity for this room issued until now are refused from here on. */
  revoke(room: string, identity: string, now = Date.now()): void {
    this.entries.set(keyOf(room, identity), { room, identity, at: now })
    if (!this.file) return
    this.prune(now)
    this.save()
  }

  /** Why this token may not open its room, or null when it may. */
  refusal(claims: TokenClaims): string | null {
    // a revocation is kept only as long as a token lives: a longer-lived one could outlast it
    if (this.file) {
      if (!(claims.issuedAt > 0 && claims.expiresAt > 0)) return 'no time of issue or of expiry'
      if (claims.expiresAt - claims.issuedAt > this.maxTtlS) return `lives longer than ${this.maxTtlS} s`
    }
    const at = this.entries.get(keyOf(claims.video.room ?? '', claims.identity))?.at
    return at === undefined || claims.issuedAt * 1000 > at ? null : 'revoked'
  }

  private prune(now: number): number {
    if (!this.file) return 0
    const keepMs = this.maxTtlS * 1000 + CLOCK_LEEWAY_MS
    let n = 0
    for (const [k, e] of this.entries) if (now - e.at > keepMs) { this.entries.delete(k); n++ }
    return n
  }

  // A new file is written whole and renamed over the old one: a crash leaves either of them, never half.
  private save(): void {
    const file = this.file!
    const revoked = [...this.entries.values()]
    const tmp = file + '.tmp'
    try {
      const fd = fs.openSync(tmp, 'w', 0o600)
      try {
        fs.writeSync(fd, JSON.stringify({ revoked }) + '\n')
        fs.fsyncSync(fd)
      } finally {
        fs.closeSync(fd)
      }
      fs.renameSync(tmp, file)
      syncDir(path.dirname(file))
    } catch (e) {
      this.o.log(`token revocations not saved to ${file}: ${e instanceof Error ? e.message : e}`)
    }
  }
}

const keyOf = (room: string, identity: string) => JSON.stringify([room, identity])

// the rename itself reaches the disk only with its folder
function syncDir(dir: string): void {
  let fd: number | undefined
  try {
    fd = fs.openSync(dir, 'r')
    fs.fsyncSync(fd)
  } catch { /* not every file system allows it; the rename still stands */ } finally {
    if (fd !== undefined) fs.closeSync(fd)
  }
}
