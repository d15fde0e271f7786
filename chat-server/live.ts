// The short-lived state that several processes of one chat server share: Socket.IO's adapter, the
// account caps, claims (resend nonces, periodic jobs) and time stamps (slow mode). Without Redis it
// all stays in this process (one process, `make run`); with QOX_CHAT_REDIS_URL it lives in Redis.
import { createAdapter } from '@socket.io/redis-adapter'
import { Redis } from 'ioredis'
import { randomBytes } from 'node:crypto'
import type { Server as IoServer } from 'socket.io'

export interface BucketRate { burst: number; perMinute: number }

export interface Live {
  /** Whether other processes share this state (the Redis one). */
  readonly shared: boolean
  /**
   * Takes a token of a bucket every process shares; answers the tokens left after it (below 1:
   * refused, nothing taken) so a process can follow the shared level between its own takes.
   */
  spend(key: string, rate: BucketRate, now: number): Promise<number>
  /** Holds `key` for `ms` when nobody holds it; true when this call got it. */
  claim(key: string, ms: number): Promise<boolean>
  release(key: string): Promise<void>
  /** Sets a time stamp unless one newer than `gapMs` before `now` is there; answers the stamp that stands (now when set). */
  stamp(key: string, now: number, gapMs: number): Promise<number>
  unstamp(key: string, previous: number | null): Promise<void>
  /** Connects Socket.IO's adapter (events to rooms reach sockets of every process). */
  attach(io: IoServer): void
  close(): Promise<void>
}

/** One process: everything in memory. */
export function memoryLive(): Live {
  const buckets = new Map<string, { tokens: number; at: number }>()
  const claims = new Map<string, number>()
  const stamps = new Map<string, number>()
  return {
    shared: false,
    async spend(key, rate, now) {
      const b = buckets.get(key) ?? { tokens: rate.burst, at: now }
      b.tokens = Math.min(rate.burst, b.tokens + (now - b.at) * (rate.perMinute / 60_000))
      b.at = now
      if (b.tokens >= 1) b.tokens -= 1
      buckets.set(key, b)
      if (buckets.size > 100_000) buckets.clear()
      return b.tokens
    },
    async claim(key, ms) {
      const t = Date.now()
      const until = claims.get(key)
      if (until !== undefined && until > t) return false
      claims.set(key, t + ms)
      if (claims.size > 100_000) for (const [k, u] of claims) if (u <= t) claims.delete(k)
      return true
    },
    async release(key) {
      claims.delete(key)
    },
    async stamp(key, now, gapMs) {
      const last = stamps.get(key)
      if (last !== undefined && now - last < gapMs) return last
      stamps.set(key, now)
      return now
    },
    async unstamp(key, previous) {
      if (previous === null) stamps.delete(key)
      else stamps.set(key, previous)
    },
    attach() {},
    async close() {},
  }
}

// A token bucket kept as two fields; the key goes once it would be full again anyway.
const SPEND = `
local burst = tonumber(ARGV[1])
local perMs = tonumber(ARGV[2])
local now = tonumber(ARGV[3])
local b = redis.call('HMGET', KEYS[1], 't', 'a')
local tokens = tonumber(b[1]) or burst
local at = tonumber(b[2]) or now
if now > at then tokens = math.min(burst, tokens + (now - at) * perMs) else now = at end
if tokens >= 1 then tokens = tokens - 1 end
redis.call('HSET', KEYS[1], 't', tostring(tokens), 'a', tostring(now))
local refill = math.ceil((burst - tokens) / perMs)
if refill < 1000 then refill = 1000 end
redis.call('PEXPIRE', KEYS[1], refill)
return tostring(tokens)
`
const STAMP = `
local last = tonumber(redis.call('GET', KEYS[1]))
local now = tonumber(ARGV[1])
local gap = tonumber(ARGV[2])
if last and now - last < gap then return tostring(last) end
redis.call('SET', KEYS[1], tostring(now), 'PX', math.max(gap, 1000))
return tostring(now)
`
// a claim is released only by whoever holds it
const RELEASE = `if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0`

/** Several processes: the state in Redis under `prefix`, events through Socket.IO's Redis adapter. */
export function redisLive(url: string, prefix = 'qox:'): Live {
  // commands on one connection; the adapter publishes on one and listens on another
  const cmd = new Redis(url, { lazyConnect: false, maxRetriesPerRequest: 3 })
  const pub = cmd.duplicate()
  const sub = cmd.duplicate()
  const clients = [cmd, pub, sub]
  for (const c of clients) c.on('error', (e: Error) => console.error('[chat] redis:', e.message))
  const me = randomBytes(8).toString('hex')
  const held = new Map<string, string>()
  const k = (key: string) => prefix + key
  return {
    shared: true,
    async spend(key, rate, now) {
      const perMs = rate.perMinute / 60_000
      return Number(await cmd.eval(SPEND, 1, k(`b:${key}`), rate.burst, perMs || 1e-12, now))
    },
    async claim(key, ms) {
      const token = `${me}:${randomBytes(4).toString('hex')}`
      const ok = (await cmd.set(k(`c:${key}`), token, 'PX', Math.max(1, Math.round(ms)), 'NX')) === 'OK'
      if (ok) held.set(key, token)
      return ok
    },
    async release(key) {
      const token = held.get(key)
      if (!token) return
      held.delete(key)
      await cmd.eval(RELEASE, 1, k(`c:${key}`), token)
    },
    async stamp(key, now, gapMs) {
      return Number(await cmd.eval(STAMP, 1, k(`s:${key}`), now, gapMs))
    },
    async unstamp(key, previous) {
      if (previous === null) await cmd.del(k(`s:${key}`))
      else await cmd.set(k(`s:${key}`), String(previous), 'PX', 60_000)
    },
    attach(io) {
      io.adapter(createAdapter(pub, sub, { key: `${prefix}io` }))
    },
    async close() {
      await Promise.all(clients.map((c) => c.quit().catch(() => c.disconnect())))
    },
  }
}

/** QOX_CHAT_REDIS_URL chooses Redis; without it the state stays in this process. */
export function openLive(url: string | null | undefined): Live {
  if (!url) return memoryLive()
  if (!/^rediss?:\/\//.test(url)) throw new Error('QOX_CHAT_REDIS_URL: expected redis://host:port')
  return redisLive(url)
}
