// Services: media room tokens as the media server reads them (JWTs signed with its key, carrying a
// video grant): made for a person entering a room, and read back by the tests.
import { randomUUID } from 'node:crypto'
import { SignJWT, jwtVerify } from 'jose'

export interface VideoGrant {
  roomJoin?: boolean
  room?: string
  canPublish?: boolean
  canSubscribe?: boolean
  canPublishData?: boolean
  roomAdmin?: boolean
}

export interface TokenClaims {
  identity: string
  name: string
  video: VideoGrant
  /** Seconds since the epoch the token was issued at (0 when it does not say). */
  issuedAt: number
  /** Seconds since the epoch the token stops being valid at (0 when it does not say). */
  expiresAt: number
}

export interface MintOptions {
  apiKey: string
  apiSecret: string
  identity: string
  name?: string
  room?: string
  grant?: VideoGrant
  ttlSeconds?: number
}

/** Mints a LiveKit-style access token (HS256, iss = API key). Used by tests and tools. */
export async function mintToken(o: MintOptions): Promise<string> {
  const now = Math.floor(Date.now() / 1000)
  const video: VideoGrant = o.grant ?? {
    roomJoin: true, room: o.room ?? 'room', canPublish: true, canSubscribe: true, canPublishData: true,
  }
  return new SignJWT({ name: o.name ?? o.identity, video })
    .setProtectedHeader({ alg: 'HS256', typ: 'JWT' })
    .setIssuer(o.apiKey)
    .setSubject(o.identity)
    .setIssuedAt(now)
    .setNotBefore(now - 5)
    .setExpirationTime(now + (o.ttlSeconds ?? 3600))
    // two tokens for the same person in the same second still differ
    .setJti(randomUUID())
    .sign(new TextEncoder().encode(o.apiSecret))
}

/** Checks signature, issuer and lifetime; returns null for any bad token (the reason is not leaked). */
export async function verifyToken(token: string, apiKey: string, apiSecret: string): Promise<TokenClaims | null> {
  try {
    const { payload } = await jwtVerify(token, new TextEncoder().encode(apiSecret), {
      algorithms: ['HS256'], issuer: apiKey,
    })
    if (typeof payload.sub !== 'string' || payload.sub === '') return null
    const video = (payload.video ?? {}) as VideoGrant
    const seconds = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)
    return { identity: payload.sub, name: typeof payload.name === 'string' ? payload.name : payload.sub, video,
      issuedAt: seconds(payload.iat), expiresAt: seconds(payload.exp) }
  } catch {
    return null
  }
}
