// Services: the short-lived state that several processes of one chat server share: Socket.IO's adapter, the
// account caps, claims (resend nonces, periodic jobs) and time stamps (slow mode). Without Redis it
// all stays in this process (one process, `make run`); with QOX_CHAT_REDIS_URL it lives in Redis.
import { createAdapter } from '@socket.io/redis-adapter'
import { Redis } from 'ioredis'
import { randomBytes } from 'node:crypto'
import type { Server as IoServer } from 'socket.io'

export interface BucketRate { burst: number; perMinute: number }

export interface TallyCheck { keys: string[]; base: number; limit: number }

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
  /**
   * Amounts counted under keys for a while (uploads coming in, bytes uploaded within a window). Takes
   * the entry `out.handle` (one this replaces, or the same one moving) out of `out.keys` and adds
   * `amount` as `handle` to each key of `into` (until its `until`), unless a check — its base plus
   * what its keys hold then plus `amount` — would pass its limit; all at once. Answers the index of
   * the first check that would pass (nothing changed), -1 when done.
   */
  tally(handle: string, amount: number, now: number, into: { key: string; until: number }[], checks?: TallyCheck[], out?: { handle: string; keys: string[] }): Promise<number>
  untally(handle: string, keys: string[]): Promise<void>
  /** What a key holds now, soonest to run out first. */
  tallied(key: string, now: number): Promise<{ amount: number; until: number }[]>
  /** Small records by key (JSON), each kept for `ms`; null deletes. */
  save(key: string, value: unknown, ms: number): Promise<void>
  load<T>(keys: string[]): Promise<(T | null)[]>
  /** Connects Socket.IO's adapter (events to rooms reach sockets of every process). */
  attach(io: IoServer): void
  /** Resolves once Redis answers (at the start: a process that cannot reach it does not start). */
  ready(): Promise<void>
  /**
   * Tells the other processes (`listen` there) and resolves once each has handled it, or after a
   * while: a change committed here is read again there before its answer goes out.
   */
  tell(event: string, ...args: unknown[]): Promise<void>
  listen(event: string, handler: (...args: any[]) => unknown): void
  /** A map every process writes its own entries of and reads everyone's (see Mirror). */
  mirror<V>(name: string, mode?: MirrorMode): Mirror<V>
  close(): Promise<void>
}

type Entry<V> = { v: V | null; at: number }
/** 'latest': anyone may change a key, the newest write stands alone; 'each': every process keeps its own value of a key. */
export type MirrorMode = 'latest' | 'each'
type Wire = { name: string; proc: string; key: string; v: unknown; at: number }

/**
 * What live connections make (presence counts, voice places, activity), kept by each process for
 * its own connections and copied to the others through the adapter. A reader sees every process's
 * entry of a key: `latest` for state anyone may change (the newest write wins, a delete included),
 * `each` for what each process counts of its own. A process that stops beating is dropped with its
 * entries; `onDrop` hears of them on one process of those left.
 */
export class Mirror<V> {
  /** proc -> key -> entry; this process's own under `self`. */
  readonly byProc = new Map<string, Map<string, Entry<V>>>()
  private dropHooks: ((key: string, value: V) => void)[] = []
  private clock = 0
  constructor(private readonly name: string, private readonly self: string, private readonly send: ((w: Wire) => void) | null, private readonly mode: MirrorMode = 'latest') {
    this.byProc.set(self, new Map())
  }

  private stamp(): number {
    // strictly increasing even within a millisecond, so the newest write is always known
    this.clock = Math.max(this.clock + 1, Date.now() * 1000)
    return this.clock
  }

  set(key: string, value: V | null): void {
    const at = this.stamp()
    if (this.mode === 'latest') this.supersede(key, at)
    this.byProc.get(this.self)!.set(key, { v: value, at })
    this.send?.({ name: this.name, proc: this.self, key, v: value, at })
  }

  /** This process's own entry goes (nothing is told: a count of none, say). */
  forget(key: string): void {
    if (this.byProc.get(this.self)!.delete(key)) this.send?.({ name: this.name, proc: this.self, key, v: undefined, at: this.stamp() })
  }

  /** The newest value written for the key by any process; null when that was a delete or there is none. */
  latest(key: string): V | null {
    let best: Entry<V> | undefined
    for (const m of this.byProc.values()) {
      const e = m.get(key)
      if (e && (!best || e.at > best.at)) best = e
    }
    return best?.v ?? null
  }

  /** Every process's value of the key. */
  each(key: string): V[] {
    const out: V[] = []
    for (const m of this.byProc.values()) {
      const v = m.get(key)?.v
      if (v !== null && v !== undefined) out.push(v)
    }
    return out
  }

  /** The keys with their newest non-null value. */
  *current(): Iterable<[string, V]> {
    const keys = new Set<string>()
    for (const m of this.byProc.values()) for (const k of m.keys()) keys.add(k)
    for (const k of keys) {
      const v = this.latest(k)
      if (v !== null) yield [k, v]
    }
  }

  mine(): Map<string, Entry<V>> {
    return this.byProc.get(this.self)!
  }

  onDrop(hook: (key: string, value: V) => void): void {
    this.dropHooks.push(hook)
  }

  /** An entry from another process. */
  take(w: Wire): void {
    if (w.proc === this.self) return
    const m = this.byProc.get(w.proc) ?? new Map<string, Entry<V>>()
    this.byProc.set(w.proc, m)
    if (w.v === undefined) m.delete(w.key)
    else {
      const had = m.get(w.key)
      if (had && had.at >= w.at) return
      if (this.mode === 'latest') {
        // an older write anywhere, this process's own too, is out of date now: it never comes back
        for (const other of this.byProc.values()) if ((other.get(w.key)?.at ?? Infinity) < w.at) other.delete(w.key)
        if ([...this.byProc.values()].some((o) => (o.get(w.key)?.at ?? -1) > w.at)) return
      }
      m.set(w.key, { v: w.v as V, at: w.at })
    }
  }

  private supersede(key: string, at: number): void {
    for (const [proc, other] of this.byProc) if (proc !== this.self && (other.get(key)?.at ?? Infinity) < at) other.delete(key)
  }

  /** A process is gone: its entries too; `tell` says whether this process speaks for the others. */
  drop(proc: string, tell: boolean): void {
    const m = this.byProc.get(proc)
    if (!m || proc === this.self) return
    this.byProc.delete(proc)
    if (!tell) return
    for (const [key, e] of m) {
      // only what is no longer anyone's ('latest' keeps the newest write alone, so that was the gone one's)
      if (e.v !== null && !this.each(key).length) for (const h of this.dropHooks) h(key, e.v)
    }
  }
}

/** One process: everything in memory. */
export function memoryLive(): Live {
  const buckets = new Map<string, { tokens: number; at: number }>()
  const claims = new Map<string, number>()
  const stamps = new Map<string, number>()
  const records = new Map<string, { v: string; until: number }>()
  const tallies = new Map<string, Map<string, { amount: number; until: number }>>()
  const sum = (key: string, now: number) => {
    let n = 0
    const m = tallies.get(key)
    for (const [h, e] of m ?? []) {
      if (e.until <= now) m!.delete(h)
      else n += e.amount
    }
    return n
  }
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
    async tally(handle, amount, now, into, checks = [], out) {
      const taken = (out?.keys ?? []).map((k) => [k, tallies.get(k)?.get(out!.handle)] as const)
      for (const [k] of taken) tallies.get(k)?.delete(out!.handle)
      const failed = checks.findIndex((c) => c.keys.reduce((n, k) => n + sum(k, now), c.base) + amount > c.limit)
      if (failed >= 0) {
        for (const [k, e] of taken) if (e) tallies.get(k)?.set(out!.handle, e)
        return failed
      }
      for (const { key, until } of into) {
        const m = tallies.get(key) ?? new Map()
        tallies.set(key, m)
        m.set(handle, { amount, until })
      }
      return -1
    },
    async untally(handle, keys) {
      for (const k of keys) {
        const m = tallies.get(k)
        m?.delete(handle)
        if (m && !m.size) tallies.delete(k)
      }
    },
    async tallied(key, now) {
      sum(key, now)
      return [...(tallies.get(key)?.values() ?? [])].sort((a, b) => a.until - b.until)
    },
    async save(key, value, ms) {
      if (value === null) records.delete(key)
      else records.set(key, { v: JSON.stringify(value), until: Date.now() + ms })
    },
    async load<T>(keys: string[]) {
      const t = Date.now()
      return keys.map((k) => {
        const r = records.get(k)
        return r && r.until > t ? (JSON.parse(r.v) as T) : null
      })
    },
    attach() {},
    tell: async () => {},
    listen() {},
    ready: async () => {},
    mirror: <V>(name: string, mode?: MirrorMode) => new Mirror<V>(name, 'self', null, mode),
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
// Entries of a tally: members "amount|handle" scored by when they run out. KEYS: `into`, then the
// checks' keys, then `out`; ARGV: the member to add, now, #into, #checks, #out, the member to take
// out, each into's until, then per check its number of keys, base and limit.
const TALLY = `
local member, amount, now = ARGV[1], tonumber(string.match(ARGV[1], '^([^|]+)')), tonumber(ARGV[2])
local nInto, nChecks, nOut, old = tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5]), ARGV[6]
local taken = {}
for j = 1, nOut do
  local key = KEYS[nInto + j]
  taken[j] = redis.call('ZSCORE', key, old)
  redis.call('ZREM', key, old)
end
local function sum(key)
  redis.call('ZREMRANGEBYSCORE', key, '-inf', now)
  local s = 0
  for _, m in ipairs(redis.call('ZRANGE', key, 0, -1)) do s = s + tonumber(string.match(m, '^([^|]+)')) end
  return s
end
local a, k = 7 + nInto, nInto + nOut
for c = 1, nChecks do
  local n, total, limit = tonumber(ARGV[a]), tonumber(ARGV[a + 1]), tonumber(ARGV[a + 2])
  a = a + 3
  for j = 1, n do total = total + sum(KEYS[k + j]) end
  k = k + n
  if total + amount > limit then
    for j = 1, nOut do if taken[j] then redis.call('ZADD', KEYS[nInto + j], taken[j], old) end end
    return c - 1
  end
end
for j = 1, nInto do
  local ms = tonumber(ARGV[6 + j]) - now
  redis.call('ZADD', KEYS[j], tonumber(ARGV[6 + j]), member)
  if redis.call('PTTL', KEYS[j]) < ms then redis.call('PEXPIRE', KEYS[j], math.max(1, math.ceil(ms))) end
end
return -1
`
// a claim is released only by whoever holds it
const RELEASE = `if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0`

/** How often a process tells the others it is there, and how long without a word before it counts as gone. */
const BEAT_MS = 1000
const BEAT_LOST_MS = 4000
/** How long a process waits for the others to take what it told them. */
const TELL_MS = 3000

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
  const mirrors = new Map<string, Mirror<unknown>>()
  let io: IoServer | null = null
  const seen = new Map<string, number>() // proc -> when last heard
  let beat: ReturnType<typeof setInterval> | null = null
  const dump = () => [...mirrors].flatMap(([name, m]) => [...m.mine()].map(([key, e]) => ({ name, proc: me, key, v: e.v, at: e.at })))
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
    async tally(handle, amount, now, into, checks = [], out) {
      const member = `${amount}|${handle}`
      const old = out ? held.get(`t:${out.handle}`) ?? '' : ''
      const outKeys = out?.keys ?? []
      const keys = [...into.map((i) => k(`t:${i.key}`)), ...outKeys.map((key) => k(`t:${key}`)), ...checks.flatMap((c) => c.keys.map((key) => k(`t:${key}`)))]
      const args = [member, now, into.length, checks.length, outKeys.length, old, ...into.map((i) => i.until), ...checks.flatMap((c) => [c.keys.length, c.base, c.limit])]
      const failed = Number(await cmd.eval(TALLY, keys.length, ...keys, ...args))
      if (failed < 0) {
        if (out && out.handle !== handle) held.delete(`t:${out.handle}`)
        held.set(`t:${handle}`, member)
      }
      return failed
    },
    async untally(handle, keys) {
      const member = held.get(`t:${handle}`)
      held.delete(`t:${handle}`)
      if (member && keys.length) await Promise.all(keys.map((key) => cmd.zrem(k(`t:${key}`), member)))
    },
    async tallied(key, now) {
      const got = await cmd.zrangebyscore(k(`t:${key}`), `(${now}`, '+inf', 'WITHSCORES')
      const out: { amount: number; until: number }[] = []
      for (let i = 0; i < got.length; i += 2) out.push({ amount: Number(got[i].split('|')[0]), until: Number(got[i + 1]) })
      return out
    },
    async save(key, value, ms) {
      if (value === null) await cmd.del(k(`r:${key}`))
      else await cmd.set(k(`r:${key}`), JSON.stringify(value), 'PX', Math.max(1, Math.round(ms)))
    },
    async load<T>(keys: string[]) {
      if (!keys.length) return []
      const got = await cmd.mget(...keys.map((key) => k(`r:${key}`)))
      return got.map((v) => (v === null ? null : (JSON.parse(v) as T)))
    },
    attach(server) {
      io = server
      server.adapter(createAdapter(pub, sub, { key: `${prefix}io`, requestsTimeout: TELL_MS }))
      server.on('live:entry', (w: Wire) => mirrors.get(w.name)?.take(w))
      // a process that beats for the first time is sent what this one holds; a beat also carries everything now and then, so a lost message heals
      server.on('live:beat', (proc: string, all: Wire[] | null) => {
        const fresh = !seen.has(proc)
        seen.set(proc, Date.now())
        if (all) for (const w of all) mirrors.get(w.name)?.take(w)
        if (fresh) server.serverSideEmit('live:beat', me, dump())
      })
      let n = 0
      beat = setInterval(() => {
        server.serverSideEmit('live:beat', me, ++n % 10 === 0 ? dump() : null)
        const t = Date.now()
        const gone = [...seen].filter(([, at]) => t - at > BEAT_LOST_MS).map(([p]) => p)
        if (!gone.length) return
        for (const p of gone) seen.delete(p)
        // the process first in order among those left tells what the gone ones held
        const speaker = [me, ...seen.keys()].sort()[0] === me
        for (const p of gone) for (const m of mirrors.values()) m.drop(p, speaker)
      }, BEAT_MS)
      beat.unref()
      server.serverSideEmit('live:beat', me, dump())
    },
    async ready() {
      await Promise.all(clients.map((c) => c.ping()))
    },
    async tell(event, ...args) {
      if (!io) return
      try {
        // the adapter gives up after TELL_MS (its requestsTimeout)
        await io.serverSideEmitWithAck(`tell:${event}`, ...args)
      } catch {
        // a process that did not answer in time (busy, going away) reads the rows as they come anyway
      }
    },
    listen(event, handler) {
      if (!io) throw new Error('listen before attach')
      io.on(`tell:${event}`, async (...args: unknown[]) => {
        const ack = typeof args[args.length - 1] === 'function' ? (args.pop() as () => void) : null
        try {
          await handler(...args)
        } catch (e) {
          console.error(`[chat] ${event}:`, e instanceof Error ? e.message : e)
        }
        ack?.()
      })
    },
    mirror<V>(name: string, mode?: MirrorMode) {
      const m = new Mirror<V>(name, me, (w) => io?.serverSideEmit('live:entry', w), mode)
      mirrors.set(name, m as Mirror<unknown>)
      return m
    },
    async close() {
      if (beat) clearInterval(beat)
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
