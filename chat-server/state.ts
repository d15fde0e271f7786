// Rules and caches of accounts: passwords, tokens, and the users, sessions, reset links and stored
// files as every handler reads them (caches of their tables, changed after each commit).
import { createHash, randomBytes, randomInt, randomUUID, scrypt, timingSafeEqual } from 'node:crypto'
import type { Areas, Store } from './store.ts'
import type { UserRow } from './db/users.ts'

export interface UserRec {
  id: string
  username: string
  email: string
  passwordHash: string
  displayName: string | null
  avatarUrl: string | null
  avatarName: string | null
  accentColor: string | null
  bio: string | null
  createdAt: string
  publicId: string
}

/** A stored file; its bytes are in the data folder under `name`. */
export interface Upload {
  name: string
  type: string
  size: number
  // file name offered when downloaded (attachments); avatars are shown inline
  downloadName: string | null
  ownerId: string
}

const SCRYPT_N = 16384

function scryptAsync(password: string, salt: Buffer): Promise<Buffer> {
  return new Promise((resolve, reject) =>
    scrypt(password, salt, 32, { N: SCRYPT_N, r: 8, p: 1 }, (err, key) => (err ? reject(err) : resolve(key))),
  )
}

export async function hashPassword(password: string): Promise<string> {
  const salt = randomBytes(16)
  const key = await scryptAsync(password, salt)
  return `scrypt$${SCRYPT_N}$${salt.toString('base64')}$${key.toString('base64')}`
}

export async function verifyPassword(password: string, stored: string): Promise<boolean> {
  const [kind, , salt, key] = stored.split('$')
  if (kind !== 'scrypt' || !salt || !key) return false
  const want = Buffer.from(key, 'base64')
  const got = await scryptAsync(password, Buffer.from(salt, 'base64'))
  return got.length === want.length && timingSafeEqual(got, want)
}

export function newToken(): string {
  return randomBytes(32).toString('base64url')
}


/** What is stored of a token: its SHA-256, so a copy of the database opens no session. */
export const tokenKey = (token: string): string => createHash('sha256').update(token).digest('base64url')

/** Sessions by token, kept by the token's hash: a cache of the sessions table, changed after each commit. */
export class Sessions {
  private byKey = new Map<string, string>() // token hash -> user id
  get(token: string): string | undefined {
    return this.byKey.get(tokenKey(token))
  }
  /** Hashes of the user's sessions. */
  keysOf(userId: string): string[] {
    return [...this.byKey].filter(([, id]) => id === userId).map(([k]) => k)
  }
  get size(): number {
    return this.byKey.size
  }
  load(key: string, userId: string): void {
    this.byKey.set(key, userId)
  }
  forget(keys: string[]): void {
    for (const k of keys) this.byKey.delete(k)
  }
  /** Ends the session here at once (tests of a session ended elsewhere); its row goes with `State.closeSession`. */
  delete(token: string): boolean {
    return this.byKey.delete(tokenKey(token))
  }
}

/** Password reset links by token hash: a cache of their table, like sessions. */
export class ResetTokens {
  private byKey = new Map<string, { userId: string; expires: number }>()
  get(token: string) {
    return this.byKey.get(tokenKey(token))
  }
  /** Entries by token hash. */
  [Symbol.iterator]() {
    return this.byKey[Symbol.iterator]()
  }
  values() {
    return this.byKey.values()
  }
  load(key: string, e: { userId: string; expires: number }): void {
    this.byKey.set(key, e)
  }
  forget(keys: string[]): void {
    for (const k of keys) this.byKey.delete(k)
  }
}

const toRow = (u: UserRec): UserRow => ({
  id: u.id, username: u.username, username_key: u.username.toLowerCase(), email: u.email, email_key: u.email.toLowerCase(), password_hash: u.passwordHash,
  display_name: u.displayName, avatar_url: u.avatarUrl, avatar_name: u.avatarName, accent_color: u.accentColor, bio: u.bio, created_at: u.createdAt, public_id: u.publicId,
})
const fromRow = (r: UserRow): UserRec => ({
  id: r.id, username: r.username, email: r.email, passwordHash: r.password_hash, displayName: r.display_name, avatarUrl: r.avatar_url,
  avatarName: r.avatar_name, accentColor: r.accent_color, bio: r.bio, createdAt: r.created_at, publicId: r.public_id,
})

/**
 * Accounts, sessions and stored files as the handlers read them: caches of their tables, loaded at the
 * start and changed only after the change is committed (every method that changes one writes first).
 */
export class State {
  /** Where changes are written; set by the server that uses this state. */
  store: Store | null = null
  users = new Map<string, UserRec>()
  private byKey = new Map<string, UserRec>() // lower-case login and email -> user
  private byCode = new Map<string, UserRec>()
  sessions = new Sessions()
  resetTokens = new ResetTokens()
  uploads = new Map<string, Upload>()
  /** Several processes: told after each committed change of an account, so the others read it again. */
  changed: ((userId: string) => Promise<void>) | null = null

  private index(u: UserRec): void {
    this.users.set(u.id, u)
    this.byKey.set(u.username.toLowerCase(), u)
    this.byKey.set(u.email.toLowerCase(), u)
    this.byCode.set(u.publicId, u)
  }
  private unindex(u: UserRec): void {
    this.users.delete(u.id)
    if (this.byKey.get(u.username.toLowerCase()) === u) this.byKey.delete(u.username.toLowerCase())
    if (this.byKey.get(u.email.toLowerCase()) === u) this.byKey.delete(u.email.toLowerCase())
    if (this.byCode.get(u.publicId) === u) this.byCode.delete(u.publicId)
  }

  byLogin(login: string): UserRec | undefined {
    return this.byKey.get(login.toLowerCase())
  }

  /** Accepts the code with or without its display formatting (spaces, dashes). */
  byPublicId(code: string): UserRec | undefined {
    const c = code.replace(/[\s-]/g, '')
    if (!/^\d{8}$/.test(c)) return undefined
    return this.byCode.get(c)
  }

  /** Eight digits, the friend code people type on a numeric keypad. */
  newPublicId(): string {
    for (;;) {
      const code = String(randomInt(0, 100_000_000)).padStart(8, '0')
      if (!this.byPublicId(code)) return code
    }
  }

  private get db(): Store {
    if (!this.store) throw new Error('state without a store')
    return this.store
  }

  /** A new account with its first session; the token is returned once both are committed. */
  async createUser(username: string, email: string, password: string, extra: Partial<UserRec> = {}, session = true): Promise<{ user: UserRec; token: string | null }> {
    const u: UserRec = {
      id: randomUUID(),
      username,
      email,
      passwordHash: await hashPassword(password),
      displayName: null,
      avatarUrl: null,
      avatarName: null,
      accentColor: null,
      bio: null,
      createdAt: new Date().toISOString(),
      publicId: this.newPublicId(),
      ...extra,
    }
    const token = session ? newToken() : null
    await this.db.write(async (t) => {
      await t.users.insert(toRow(u))
      if (token) await t.users.addSession(tokenKey(token), u.id)
    })
    this.index(u)
    if (token) this.sessions.load(tokenKey(token), u.id)
    await this.changed?.(u.id)
    return { user: u, token }
  }

  /** Writes the changed fields of a user; the cached record changes once they are committed. */
  async updateUser(u: UserRec, change: Partial<UserRec>, more?: (t: Areas) => Promise<void>): Promise<void> {
    const next = { ...u, ...change }
    await this.db.write(async (t) => {
      await t.users.update(toRow(next))
      await more?.(t)
    })
    Object.assign(u, change)
    await this.changed?.(u.id)
  }

  /** Several processes: the account's row read again (changed or deleted on another process). */
  async refreshUser(id: string): Promise<void> {
    const row = await this.db.users.byId(id)
    const old = this.users.get(id)
    if (old) this.unindex(old)
    if (!row) {
      this.sessions.forget(this.sessions.keysOf(id))
      return
    }
    // the record handlers may hold stays the one in the cache
    const u = old ? Object.assign(old, fromRow(row)) : fromRow(row)
    this.index(u)
  }

  /** Several processes: a session opened on another process, read from the database when this one has not seen it. */
  async findSession(token: unknown): Promise<void> {
    if (typeof token !== 'string' || !token || this.sessions.get(token)) return
    const row = await this.db.users.session(tokenKey(token))
    if (!row) return
    if (!this.users.has(row.user_id)) await this.refreshUser(row.user_id)
    if (this.users.has(row.user_id)) this.sessions.load(row.key, row.user_id)
  }

  /** Several processes: the reset link as the database holds it (made or used through another process). */
  async findResetToken(token: string): Promise<void> {
    const key = tokenKey(token)
    const row = await this.db.users.resetToken(key)
    if (row) this.resetTokens.load(key, { userId: row.user_id, expires: row.expires })
    else this.resetTokens.forget([key])
  }

  /** Several processes: the user's reset links as the database holds them. */
  async refreshResetTokens(userId: string): Promise<void> {
    this.resetTokens.forget([...this.resetTokens].filter(([, e]) => e.userId === userId).map(([k]) => k))
    for (const r of await this.db.users.resetTokensOf(userId)) this.resetTokens.load(r.key, { userId: r.user_id, expires: r.expires })
  }

  /** Several processes: a file stored through another process, read from the database when this one has not seen it. */
  async findUpload(name: string): Promise<Upload | undefined> {
    const known = this.uploads.get(name)
    if (known) return known
    const r = await this.db.users.upload(name)
    if (!r) return undefined
    const up = { name: r.name, type: r.type, size: r.size, downloadName: r.download_name, ownerId: r.owner_id }
    this.uploads.set(r.name, up)
    return up
  }

  /** Deletes the account's row and what only it had, within the caller's transaction. */
  async deleteUserIn(t: Areas, id: string): Promise<void> {
    await t.users.delete(id)
    // every file of the person, those stored through other processes too
    this.goneFiles.set(id, await t.users.dropUploadsOf(id))
  }
  private goneFiles = new Map<string, string[]>()

  /** After the account's deletion was committed: its cached rows go and its files are removed. */
  forgetUser(id: string): void {
    const u = this.users.get(id)
    if (u) this.unindex(u)
    this.sessions.forget(this.sessions.keysOf(id))
    this.resetTokens.forget([...this.resetTokens].filter(([, e]) => e.userId === id).map(([k]) => k))
    for (const [name, up] of [...this.uploads]) if (up.ownerId === id) this.forgetUpload(name)
    for (const name of this.goneFiles.get(id) ?? []) this.forgetUpload(name)
    this.goneFiles.delete(id)
  }

  /** Reads what the store holds into this state (a state already filled is left as it is). */
  async load(store: Store): Promise<void> {
    this.store = store
    if (this.users.size) return
    for (const r of await store.users.all()) this.index(fromRow(r))
    for (const r of await store.users.sessions()) if (this.users.has(r.user_id)) this.sessions.load(r.key, r.user_id)
    for (const r of await store.users.resetTokens()) this.resetTokens.load(r.key, { userId: r.user_id, expires: r.expires })
    for (const r of await store.users.uploads()) this.uploads.set(r.name, { name: r.name, type: r.type, size: r.size, downloadName: r.download_name, ownerId: r.owner_id })
  }

  async openSession(userId: string): Promise<string> {
    const t = newToken()
    await this.db.users.addSession(tokenKey(t), userId)
    this.sessions.load(tokenKey(t), userId)
    return t
  }

  async closeSession(token: string): Promise<void> {
    await this.db.users.dropSessions([tokenKey(token)])
    this.sessions.forget([tokenKey(token)])
  }

  userForToken(token: unknown): UserRec | undefined {
    if (typeof token !== 'string' || !token) return undefined
    const id = this.sessions.get(token)
    return id ? this.users.get(id) : undefined
  }

  /** The user's sessions but `keep` (token hashes, as `dropTokens` takes them). */
  sessionsBut(userId: string, keep?: string): string[] {
    const keepKey = keep ? tokenKey(keep) : null
    return this.sessions.keysOf(userId).filter((k) => k !== keepKey)
  }

  /** The same as the database holds them: with several processes also the sessions opened through the others. */
  async storedSessionsBut(userId: string, keep?: string): Promise<string[]> {
    const keepKey = keep ? tokenKey(keep) : null
    const keys = new Set([...this.sessions.keysOf(userId), ...(await this.db.users.sessionKeysOf(userId))])
    return [...keys].filter((k) => k !== keepKey)
  }

  /** A name for a file about to be stored. */
  newUploadName(): string {
    return randomBytes(18).toString('base64url')
  }

  /** The record of a file already put in the data folder under `name`, to be written with the change that uses it. */
  uploadRecord(ownerId: string, type: string, size: number, downloadName: string | null, name: string): Upload {
    return { name, type, size, downloadName, ownerId }
  }
  async addUploadIn(t: Areas, up: Upload): Promise<void> {
    await t.users.addUpload({ name: up.name, type: up.type, size: up.size, download_name: up.downloadName, owner_id: up.ownerId })
  }
  /** After the commit that wrote it. */
  knowUpload(up: Upload): void {
    this.uploads.set(up.name, up)
  }

  /** After the commit that deleted its row: the file's bytes go. */
  forgetUpload(name: string): boolean {
    const known = this.uploads.delete(name)
    // one stored through another process is removed too: its row is gone
    this.store?.files.remove(name)
    return known
  }
}

export function publicUser(u: UserRec, self = false): Record<string, unknown> {
  const out: Record<string, unknown> = {
    id: u.id,
    username: u.username,
    displayName: u.displayName,
    avatarUrl: u.avatarUrl,
    accentColor: u.accentColor,
    bio: u.bio,
    createdAt: u.createdAt,
    publicId: u.publicId,
    publicIdFormatted: `${u.publicId.slice(0, 4)}-${u.publicId.slice(4)}`,
  }
  if (self) out.email = u.email
  return out
}
