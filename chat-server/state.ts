import { randomBytes, randomInt, randomUUID, scrypt, timingSafeEqual } from 'node:crypto'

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

export interface Upload {
  name: string
  type: string
  data: Buffer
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


export class State {
  users = new Map<string, UserRec>()
  sessions = new Map<string, string>() // token -> user id
  resetTokens = new Map<string, { userId: string; expires: number }>()
  uploads = new Map<string, Upload>()
  /** Mails the server would send (password reset links); read by tests and the --mail option. */
  outbox: { to: string; subject: string; token: string }[] = []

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
    return u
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

  /** Ends every session of a user but `keep`; returns the ended tokens. */
  endSessions(userId: string, keep?: string): string[] {
    const ended: string[] = []
    for (const [t, id] of this.sessions) if (id === userId && t !== keep) ended.push(t)
    for (const t of ended) this.sessions.delete(t)
    return ended
  }

  addUpload(ownerId: string, type: string, data: Buffer, downloadName: string | null): Upload {
    const up: Upload = { name: randomBytes(18).toString('base64url'), type, data, downloadName, ownerId }
    this.uploads.set(up.name, up)
    return up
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
