import { createHash, randomBytes, randomInt, randomUUID, scrypt, timingSafeEqual } from 'node:crypto'
import type { Store } from './store.ts'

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

/** Sessions by token, kept by the token's hash; the calls take the token itself. */
export class Sessions {
  private byKey = new Map<string, string>() // token hash -> user id
  constructor(private state: State) {}
  get(token: string): string | undefined {
    return this.byKey.get(tokenKey(token))
  }
  set(token: string, userId: string): void {
    this.setKey(tokenKey(token), userId)
  }
  delete(token: string): boolean {
    return this.deleteKey(tokenKey(token))
  }
  setKey(key: string, userId: string): void {
    this.byKey.set(key, userId)
    void this.state.store?.put('sessions', key, { userId }).catch(() => {})
  }
  deleteKey(key: string): boolean {
    if (!this.byKey.delete(key)) return false
    void this.state.store?.delete('sessions', key).catch(() => {})
    return true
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
}

/** Password reset links by token, kept by the token's hash like sessions. */
export class ResetTokens {
  private byKey = new Map<string, { userId: string; expires: number }>()
  constructor(private state: State) {}
  get(token: string) {
    return this.byKey.get(tokenKey(token))
  }
  set(token: string, e: { userId: string; expires: number }): void {
    const key = tokenKey(token)
    this.byKey.set(key, e)
    void this.state.store?.put('reset_tokens', key, e).catch(() => {})
  }
  delete(token: string): boolean {
    return this.deleteKey(tokenKey(token))
  }
  deleteKey(key: string): boolean {
    if (!this.byKey.delete(key)) return false
    void this.state.store?.delete('reset_tokens', key).catch(() => {})
    return true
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
}

export class State {
  /** Where changes are written; set by the server that uses this state. */
  store: Store | null = null
  users = new Map<string, UserRec>()
  sessions = new Sessions(this)
  resetTokens = new ResetTokens(this)
  uploads = new Map<string, Upload>()

  byLogin(login: string): UserRec | undefined {
    const l = login.toLowerCase()
    for (const u of this.users.values()) if (u.username.toLowerCase() === l || u.email.toLowerCase() === l) return u
    return undefined
  }

  /** Accepts the code with or without its display formatting (spaces, dashes). */
  byPublicId(code: string): UserRec | undefined {
    const c = code.replace(/[\s-]/g, '')
    if (!/^\d{8}$/.test(c)) return undefined
    for (const u of this.users.values()) if (u.publicId === c) return u
    return undefined
  }

  /** Eight digits, the friend code people type on a numeric keypad. */
  newPublicId(): string {
    for (;;) {
      const code = String(randomInt(0, 100_000_000)).padStart(8, '0')
      if (!this.byPublicId(code)) return code
    }
  }

  async createUser(username: string, email: string, password: string): Promise<UserRec> {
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
    }
    this.users.set(u.id, u)
    this.saveUser(u)
    return u
  }

  /** Writes the user's record as it stands at the next commit. */
  saveUser(u: UserRec): void {
    void this.store?.put('users', u.id, () => u).catch(() => {})
  }

  /** The account goes, with its sessions; its files are removed by whoever owns them. */
  deleteUser(id: string): void {
    this.users.delete(id)
    void this.store?.delete('users', id).catch(() => {})
  }

  /** Reads what the store holds into this state (a state already filled is left as it is). */
  async load(store: Store): Promise<void> {
    this.store = store
    if (this.users.size) return
    for (const r of await store.all<UserRec>('users')) this.users.set(r.key, r.value)
    for (const r of await store.all<{ userId: string }>('sessions')) if (this.users.has(r.value.userId)) this.sessions.load(r.key, r.value.userId)
    for (const r of await store.all<{ userId: string; expires: number }>('reset_tokens')) this.resetTokens.load(r.key, r.value)
    for (const r of await store.all<Upload>('uploads')) this.uploads.set(r.key, r.value)
  }

  openSession(userId: string): string {
    const t = newToken()
    this.sessions.set(t, userId)
    return t
  }

  userForToken(token: unknown): UserRec | undefined {
    if (typeof token !== 'string' || !token) return undefined
    const id = this.sessions.get(token)
    return id ? this.users.get(id) : undefined
  }

  /** Ends every session of a user but `keep`; returns the ended sessions (token hashes, as `dropTokens` takes them). */
  endSessions(userId: string, keep?: string): string[] {
    const keepKey = keep ? tokenKey(keep) : null
    const ended = this.sessions.keysOf(userId).filter((k) => k !== keepKey)
    for (const k of ended) this.sessions.deleteKey(k)
    return ended
  }

  /** A name for a file about to be stored. */
  newUploadName(): string {
    return randomBytes(18).toString('base64url')
  }

  /** Records a file already put in the data folder under `name`. */
  addUpload(ownerId: string, type: string, size: number, downloadName: string | null, name: string): Upload {
    const up: Upload = { name, type, size, downloadName, ownerId }
    this.uploads.set(up.name, up)
    void this.store?.put('uploads', up.name, up).catch(() => {})
    return up
  }

  /** Forgets a stored file: its row at the next commit, its bytes once that commit is done. */
  removeUpload(name: string): boolean {
    if (!this.uploads.delete(name)) return false
    const store = this.store
    if (store) store.delete('uploads', name).then(() => store.files.remove(name), () => {})
    return true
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
