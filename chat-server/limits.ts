// Rules: limits against floods and guessing: token buckets (a burst, then a steady rate) and a sign-in
// throttle. Every figure is a setting so a deployment, and tests about something else, may move it.
import { HttpError } from './http.ts'
import type { Live } from './live.ts'

export interface Rate {
  /** What may come at once. */
  burst: number
  /** How many come back per minute. */
  perMinute: number
}

export interface AbuseLimits {
  /** "message:send" per socket and per account (all of its sessions together). */
  sendPerSocket: Rate
  sendPerAccount: Rate
  /** "typing:start" notices per socket and per account; the excess is dropped. */
  typingPerSocket: Rate
  typingPerAccount: Rate
  /** A person's typing in a channel is relayed at most once per this long. */
  typingRelayMs: number
  /** Registrations per address. */
  registerPerAddress: Rate
  /** Wrong passwords for an account from one address before its sign-ins from there wait; the wait doubles from 1 s up to the cap. */
  loginFreePerAccount: number
  loginMaxWaitAccountS: number
  /** Wrong passwords for an account from places its owner has not signed in from lately: a short wait at most. */
  loginFreeAcrossAddresses: number
  loginMaxWaitAcrossAddressesS: number
  /** The same per address, with a longer cap: one address guessing at many accounts. */
  loginFreePerAddress: number
  loginMaxWaitAddressS: number
  /** Password reset letters asked for per address and per email. */
  resetPerAddress: Rate
  resetPerEmail: Rate
  /** Profile changes and joins and leaves of servers per account: each goes out to everyone in the person's servers. */
  sharedChangesPerAccount: Rate
  /** Realtime connections one account may hold at once. */
  socketsPerAccount: number
  /** Servers one account may own, and how fast it may create them. */
  serversPerAccount: number
  serverCreatePerAccount: Rate
  /** Every other realtime event of a socket and of an account (requests, read marks, presence). */
  eventsPerSocket: Rate
  eventsPerAccount: Rate
  /** Activity notices, which go out to everyone in the person's servers. */
  broadcastPerSocket: Rate
  broadcastPerAccount: Rate
  /** Voice joins and voice state, which go out to everyone in the server: looser, a person rejoins and toggles the microphone now and then in a row. */
  voicePerSocket: Rate
  voicePerAccount: Rate
  /** Edits, deletes, pins and reactions, which go out to a channel. */
  changesPerSocket: Rate
  changesPerAccount: Rate
}

export const DEFAULT_ABUSE_LIMITS: AbuseLimits = {
  sendPerSocket: { burst: 10, perMinute: 60 },
  sendPerAccount: { burst: 20, perMinute: 120 },
  typingPerSocket: { burst: 5, perMinute: 60 },
  typingPerAccount: { burst: 10, perMinute: 120 },
  typingRelayMs: 3000,
  registerPerAddress: { burst: 10, perMinute: 1 / 6 },
  loginFreePerAccount: 5,
  loginMaxWaitAccountS: 60,
  loginFreeAcrossAddresses: 20,
  loginMaxWaitAcrossAddressesS: 5,
  loginFreePerAddress: 20,
  loginMaxWaitAddressS: 15 * 60,
  resetPerAddress: { burst: 5, perMinute: 1 / 5 },
  resetPerEmail: { burst: 3, perMinute: 1 / 20 },
  sharedChangesPerAccount: { burst: 20, perMinute: 30 },
  socketsPerAccount: 50,
  serversPerAccount: 100,
  serverCreatePerAccount: { burst: 20, perMinute: 10 },
  eventsPerSocket: { burst: 60, perMinute: 600 },
  eventsPerAccount: { burst: 120, perMinute: 1200 },
  broadcastPerSocket: { burst: 10, perMinute: 60 },
  broadcastPerAccount: { burst: 20, perMinute: 120 },
  voicePerSocket: { burst: 30, perMinute: 120 },
  voicePerAccount: { burst: 60, perMinute: 240 },
  changesPerSocket: { burst: 20, perMinute: 120 },
  changesPerAccount: { burst: 30, perMinute: 240 },
}

interface Bucket { tokens: number; at: number; sent: number; heard: number }

/**
 * Token buckets by key; `take` answers 0 when allowed, else the milliseconds until a token is back.
 * Shared (`live` of several processes, under `scope`): each take is decided here at once and also
 * taken from the bucket every process shares, whose level then becomes this one's, so the cap holds
 * for the account as a whole, give or take the takes of one round trip to Redis.
 */
export class Buckets {
  private readonly map = new Map<string, Bucket>()
  private readonly shared: Live | null
  constructor(private readonly rate: Rate, private readonly now: () => number, live?: Live | null, private readonly scope = '') {
    this.shared = live?.shared ? live : null
  }

  take(key: string): number {
    const t = this.now()
    const perMs = this.rate.perMinute / 60_000
    const b = this.map.get(key) ?? { tokens: this.rate.burst, at: t, sent: 0, heard: 0 }
    b.tokens = Math.min(this.rate.burst, b.tokens + (t - b.at) * perMs)
    b.at = t
    this.map.set(key, b)
    if (this.shared) this.follow(key, b, t)
    if (b.tokens >= 1) {
      b.tokens -= 1
      // a full bucket is the same as none: forget it so keys of the past do not pile up
      return 0
    }
    // rounded first: a rate like 1/6 per minute is not exact in binary
    return Math.ceil(Math.round(((1 - b.tokens) / perMs) * 1000) / 1000)
  }

  private follow(key: string, b: Bucket, t: number): void {
    const n = ++b.sent
    this.shared!.spend(`${this.scope}:${key}`, this.rate, t).then((left) => {
      // an answer older than one applied already says less; one overtaken by later takes still
      // says what the others took: its level less the takes sent since, which Redis counts next
      if (n <= b.heard || this.map.get(key) !== b) return
      b.heard = n
      const perMs = this.rate.perMinute / 60_000
      b.tokens = Math.max(0, Math.min(this.rate.burst, left - (b.sent - n) + (b.at - t) * perMs))
    }, () => {
      // Redis away: this process's own count stands meanwhile
    })
  }

  /** What `take` would answer, without taking. */
  peek(key: string): number {
    const b = this.map.get(key)
    if (!b) return 0
    const perMs = this.rate.perMinute / 60_000
    const tokens = Math.min(this.rate.burst, b.tokens + (this.now() - b.at) * perMs)
    return tokens >= 1 ? 0 : Math.ceil((1 - tokens) / perMs)
  }

  /** Drops buckets that have filled up again (called now and then). */
  sweep(): void {
    const t = this.now()
    const perMs = this.rate.perMinute / 60_000
    for (const [k, b] of this.map) if (b.tokens + (t - b.at) * perMs >= this.rate.burst) this.map.delete(k)
  }

  forget(key: string): void {
    this.map.delete(key)
  }
}

/** "Слишком часто" with the wait in whole seconds or minutes. */
export function tooOften(waitMs: number): string {
  const s = Math.max(1, Math.ceil(waitMs / 1000))
  return s < 120 ? `Слишком часто: подождите ${s} с` : `Слишком часто: подождите ${Math.ceil(s / 60)} мин`
}

/** A cap on a REST action per account: past it the request is refused with 429, Retry-After and the wait. */
export class RestCap {
  private readonly buckets: Buckets
  constructor(rate: Rate, now: () => number, live?: Live | null, scope = '') {
    this.buckets = new Buckets(rate, now, live, scope)
  }

  check(res: { setHeader(k: string, v: string): void }, key: string): void {
    const wait = this.buckets.take(key)
    if (!wait) return
    res.setHeader('Retry-After', String(Math.max(1, Math.ceil(wait / 1000))))
    throw new HttpError(429, tooOften(wait), [{ message: tooOften(wait) }])
  }
}

interface Failures { count: number; until: number; at: number }

const DAY_MS = 24 * 3600_000
/** An address the account signed in from lately is its owner's place for this long. */
const TRUSTED_MS = 30 * 24 * 3600_000

/**
 * Failed sign-ins, counted three ways. Per account at one address: past the free failures each
 * further one makes the next attempt from there wait, doubling up to a minute; a success there ends
 * the run. Per account from anywhere but its owner's places: a short wait for places that guessed
 * wrong already, so guessing from many addresses is slowed while the owner, from a new place too,
 * is never kept out for long. Per
 * address: one address guessing at many accounts waits long, but not for accounts that signed in
 * from it lately (many people may share one address). While waiting no password is checked at all.
 */
export class SignInThrottle {
  private readonly byPlace = new Map<string, Failures>() // `${account}|${address}`
  private readonly byAccount = new Map<string, Failures>()
  private readonly byAddress = new Map<string, Failures>()
  private readonly trusted = new Map<string, Map<string, number>>() // account -> address -> last sign-in
  private readonly shared: Live | null
  constructor(private readonly limits: AbuseLimits, private readonly now: () => number, live?: Live | null) {
    this.shared = live?.shared ? live : null
  }

  /**
   * With several processes: the records of this attempt as the processes together hold them, read
   * before `wait` (a guesser sent to another process each time is counted as one).
   */
  async sync(account: string, address: string): Promise<void> {
    if (!this.shared) return
    const place = `${account}|${address}`
    let got: (Failures | [string, number][] | null)[]
    try {
      got = await this.shared.load([`login:place:${place}`, `login:account:${account}`, `login:address:${address}`, `login:trusted:${account}`])
    } catch {
      return // Redis away: this process's own records stand meanwhile
    }
    const put = (map: Map<string, Failures>, key: string, f: Failures | null) => (f ? map.set(key, f) : map.delete(key))
    put(this.byPlace, place, got[0] as Failures | null)
    put(this.byAccount, account, got[1] as Failures | null)
    put(this.byAddress, address, got[2] as Failures | null)
    const trusted = got[3] as [string, number][] | null
    if (trusted) this.trusted.set(account, new Map(trusted))
    else this.trusted.delete(account)
  }

  private share(key: string, value: unknown, ms: number): void {
    void this.shared?.save(key, value, ms).catch(() => {})
  }

  /** Milliseconds to wait before this attempt may be checked, 0 when it may. */
  wait(account: string, address: string): number {
    const t = this.now()
    const home = t - (this.trusted.get(account)?.get(address) ?? -Infinity) <= TRUSTED_MS
    const place = this.byPlace.get(`${account}|${address}`)
    const until = Math.max(
      place?.until ?? 0,
      // a place's first try is always checked: the owner on a new machine is not held by others' guesses
      home || !place ? 0 : (this.byAccount.get(account)?.until ?? 0),
      home ? 0 : (this.byAddress.get(address)?.until ?? 0),
    )
    return Math.max(0, until - t)
  }

  failed(account: string, address: string): void {
    const L = this.limits
    this.bump(this.byPlace, `${account}|${address}`, L.loginFreePerAccount, L.loginMaxWaitAccountS)
    this.bump(this.byAddress, address, L.loginFreePerAddress, L.loginMaxWaitAddressS)
    const home = this.now() - (this.trusted.get(account)?.get(address) ?? -Infinity) <= TRUSTED_MS
    if (!home) this.bump(this.byAccount, account, L.loginFreeAcrossAddresses, L.loginMaxWaitAcrossAddressesS)
    if (this.shared) {
      this.share(`login:place:${account}|${address}`, this.byPlace.get(`${account}|${address}`), DAY_MS)
      this.share(`login:address:${address}`, this.byAddress.get(address), DAY_MS)
      if (!home) this.share(`login:account:${account}`, this.byAccount.get(account), DAY_MS)
    }
  }

  /**
   * The run of failures at this place ends; the place becomes the owner's. The failures from
   * elsewhere stay: the owner signing in now and then must not hand a guesser new free tries.
   */
  succeeded(account: string, address: string): void {
    this.byPlace.delete(`${account}|${address}`)
    const places = this.trusted.get(account) ?? new Map<string, number>()
    places.delete(address)
    places.set(address, this.now())
    // a person uses a few places; the oldest is forgotten past that
    if (places.size > 16) places.delete(places.keys().next().value as string)
    this.trusted.set(account, places)
    if (this.shared) {
      this.share(`login:place:${account}|${address}`, null, 0)
      this.share(`login:trusted:${account}`, [...places], TRUSTED_MS)
    }
  }

  forget(account: string): void {
    this.byAccount.delete(account)
    this.trusted.delete(account)
    this.share(`login:account:${account}`, null, 0)
    this.share(`login:trusted:${account}`, null, 0)
    for (const k of this.byPlace.keys()) if (k.startsWith(`${account}|`)) this.byPlace.delete(k)
  }

  private bump(map: Map<string, Failures>, key: string, free: number, capS: number) {
    const t = this.now()
    let f = map.get(key)
    // a day without failures starts the count again
    if (!f || t - f.at > DAY_MS) f = { count: 0, until: 0, at: t }
    f.count += 1
    f.at = t
    if (f.count > free) f.until = t + Math.min(capS, 2 ** (f.count - free - 1)) * 1000
    map.set(key, f)
    if (map.size > 100_000) for (const [k, v] of map) if (v.until < t && t - v.at > 3600_000) map.delete(k)
  }
}

/** The realtime caps of one server: sends and typing per socket and account, and the typing relay. */
export class FloodGuard {
  private readonly sendSocket: Buckets
  private readonly sendAccount: Buckets
  private readonly typingSocket: Buckets
  private readonly typingAccount: Buckets
  private readonly relayed = new Map<string, number>() // `${user}|${channel}` -> ms
  constructor(private readonly limits: AbuseLimits, private readonly now: () => number, live?: Live | null) {
    this.sendSocket = new Buckets(limits.sendPerSocket, now)
    this.sendAccount = new Buckets(limits.sendPerAccount, now, live, 'send')
    this.typingSocket = new Buckets(limits.typingPerSocket, now)
    this.typingAccount = new Buckets(limits.typingPerAccount, now, live, 'typing')
  }

  /** Milliseconds until this socket's person may send again; 0 when the send may go. */
  send(socketId: string, userId: string): number {
    return this.sendSocket.take(socketId) || this.sendAccount.take(userId)
  }

  /** Whether a "typing:start" is relayed: within the caps and not relayed for this channel just now. */
  typing(socketId: string, userId: string, channelId: string): boolean {
    if (this.typingSocket.take(socketId) || this.typingAccount.take(userId)) return false
    const key = `${userId}|${channelId}`
    const t = this.now()
    const last = this.relayed.get(key)
    if (last !== undefined && t - last < this.limits.typingRelayMs) return false
    this.relayed.set(key, t)
    return true
  }

  /** Typing stopped (or a message came): the next start is news again. True when a start had gone out, so the stop is news too. */
  typingStopped(userId: string, channelId: string): boolean {
    return this.relayed.delete(`${userId}|${channelId}`)
  }

  socketGone(socketId: string): void {
    this.sendSocket.forget(socketId)
    this.typingSocket.forget(socketId)
  }

  sweep(): void {
    for (const b of [this.sendSocket, this.sendAccount, this.typingSocket, this.typingAccount]) b.sweep()
    // kept well past the others' display of a notice, so a late stop still goes out
    const old = this.now() - this.limits.typingRelayMs - 60_000
    for (const [k, t] of this.relayed) if (t < old) this.relayed.delete(k)
  }
}

/** The realtime connections of each account, up to a cap. */
export class ConnectionCap {
  private readonly open = new Map<string, Set<string>>()
  constructor(private readonly limits: AbuseLimits) {}

  /** Counts the connection in, or answers why it is refused. */
  admit(userId: string, socketId: string): string | null {
    const set = this.open.get(userId) ?? new Set<string>()
    if (set.size >= this.limits.socketsPerAccount)
      return `Слишком много подключений к аккаунту: не больше ${this.limits.socketsPerAccount} одновременно. Закройте лишние вкладки или окна`
    set.add(socketId)
    this.open.set(userId, set)
    return null
  }

  gone(userId: string, socketId: string): void {
    const set = this.open.get(userId)
    if (set?.delete(socketId) && !set.size) this.open.delete(userId)
  }
}

/** Why an account may not create a server now (how many it owns, how fast it creates them), or null. */
export class ServerCreations {
  private readonly rate: Buckets
  constructor(private readonly limits: AbuseLimits, now: () => number, live?: Live | null) {
    this.rate = new Buckets(limits.serverCreatePerAccount, now, live, 'servers')
  }

  refusal(userId: string, owned: number): { status: number; text: string; retryAfterS?: number } | null {
    const max = this.limits.serversPerAccount
    if (owned >= max) return { status: 403, text: `Слишком много своих серверов: не больше ${max}. Удалите ненужный, чтобы создать новый` }
    const wait = this.rate.take(userId)
    if (!wait) return null
    const s = Math.max(1, Math.ceil(wait / 1000))
    return { status: 429, text: `Слишком много новых серверов подряд. Попробуйте через ${s < 120 ? `${s} с` : `${Math.ceil(s / 60)} мин`}`, retryAfterS: s }
  }
}

/** Events whose handlers keep caps of their own (sends, typing): the gate leaves them be. */
const OWN_CAPS = new Set(['message:send', 'typing:start'])
/** Which further cap an event counts against, besides the general one. */
const EVENT_KIND = new Map<string, 'broadcast' | 'voice' | 'changes'>(Object.entries({
  'activity:playing': 'broadcast',
  'activity:game': 'broadcast',
  'voice:state': 'voice',
  // leaves follow joins one for one: capping the joins bounds them, and leaving stays possible
  'voice:join': 'voice',
  'message:edit': 'changes',
  'message:delete': 'changes',
  'message:pin': 'changes',
  'reaction:toggle': 'changes',
} as const))
/** Notices that are only news when fresh: past the cap they are dropped rather than held. */
const PERISHABLE = new Set(['typing:stop', 'presence:heartbeat'])
/** Notices held back per socket at most (one per kind, read marks one per channel). */
const HELD_MAX = 32

interface Held { userId: string; items: Map<string, { event: string; payload: Record<string, unknown>; run: (p: Record<string, unknown>) => void }>; timer: ReturnType<typeof setTimeout> | null }

/**
 * The caps on realtime events other than sends and typing, per socket and per account. A request
 * past its cap is refused; a notice past it is held, the latest of each kind merged into one, and
 * handled once the cap lets it: a flood costs the others a burst and one last state, and what the
 * person last reported (their track, their microphone) still reaches them.
 */
export class EventGate {
  private readonly caps: Record<'events' | 'broadcast' | 'voice' | 'changes', { socket: Buckets; account: Buckets }>
  private readonly held = new Map<string, Held>() // by socket
  constructor(limits: AbuseLimits, now: () => number, live?: Live | null) {
    // a socket stays on one process: only the account's caps are shared
    const pair = (socket: Rate, account: Rate, scope: string) => ({ socket: new Buckets(socket, now), account: new Buckets(account, now, live, scope) })
    this.caps = {
      events: pair(limits.eventsPerSocket, limits.eventsPerAccount, 'events'),
      broadcast: pair(limits.broadcastPerSocket, limits.broadcastPerAccount, 'broadcast'),
      voice: pair(limits.voicePerSocket, limits.voicePerAccount, 'voice'),
      changes: pair(limits.changesPerSocket, limits.changesPerAccount, 'changes'),
    }
  }

  /** Takes the event's share of its caps: 0 when it may be handled now, else the milliseconds until it may. */
  admit(socketId: string, userId: string, event: string): number {
    if (OWN_CAPS.has(event)) return 0
    const kind = EVENT_KIND.get(event)
    const caps = kind ? [this.caps.events, this.caps[kind]] : [this.caps.events]
    const wait = Math.max(...caps.flatMap((c) => [c.socket.peek(socketId), c.account.peek(userId)]))
    if (wait) return wait
    for (const c of caps) {
      c.socket.take(socketId)
      c.account.take(userId)
    }
    return 0
  }

  /** Runs a notice now when within its caps; past them it is held (or dropped when it would be stale). */
  notice(socketId: string, userId: string, event: string, payload: Record<string, unknown>, run: (p: Record<string, unknown>) => void): void {
    if (PERISHABLE.has(event)) {
      if (!this.admit(socketId, userId, event)) run(payload)
      return
    }
    // while some are held, the later ones queue behind them: a held state never overtakes a newer one
    const wait = this.held.has(socketId) ? 0 : this.admit(socketId, userId, event)
    if (!wait && !this.held.has(socketId)) return run(payload)
    this.hold(socketId, userId, event, payload, run, wait)
  }

  private hold(socketId: string, userId: string, event: string, payload: Record<string, unknown>, run: (p: Record<string, unknown>) => void, wait: number): void {
    const h = this.held.get(socketId) ?? { userId, items: new Map(), timer: null }
    this.held.set(socketId, h)
    const key = event === 'read:mark' ? `${event}|${String(payload.channelId)}` : event
    const prev = h.items.get(key)
    if (!prev && h.items.size >= HELD_MAX) return
    // the latest fields win; a later notice of the kind goes after the others held
    h.items.delete(key)
    h.items.set(key, { event, payload: { ...prev?.payload, ...payload }, run })
    if (!h.timer) this.schedule(socketId, h, wait)
  }

  socketGone(socketId: string): void {
    const h = this.held.get(socketId)
    if (h?.timer) clearTimeout(h.timer)
    this.held.delete(socketId)
    for (const c of Object.values(this.caps)) c.socket.forget(socketId)
  }

  close(): void {
    for (const id of [...this.held.keys()]) this.socketGone(id)
  }

  sweep(): void {
    for (const c of Object.values(this.caps)) {
      c.socket.sweep()
      c.account.sweep()
    }
  }

  private schedule(socketId: string, h: Held, wait: number) {
    h.timer = setTimeout(() => {
      h.timer = null
      for (const [key, item] of h.items) {
        const w = this.admit(socketId, h.userId, item.event)
        if (w) return this.schedule(socketId, h, w)
        h.items.delete(key)
        item.run(item.payload)
      }
      if (!h.items.size && !h.timer && this.held.get(socketId) === h) this.held.delete(socketId)
    }, Math.max(wait, 20))
    h.timer.unref?.()
  }
}

/**
 * Limits from the environment's QOX_ABUSE_LIMITS: `name=value` pairs split by commas, a rate as
 * `burst/perMinute` (e.g. `registerPerAddress=10/0.17,sendPerSocket=10/60,typingRelayMs=3000`).
 * Unknown names and malformed values stop the start with a message rather than run unguarded.
 */
export function abuseLimitsFromEnv(text = process.env.QOX_ABUSE_LIMITS): Partial<AbuseLimits> {
  const out: Record<string, unknown> = {}
  if (!text) return out
  for (const part of text.split(',').map((p) => p.trim()).filter(Boolean)) {
    const [name, value] = part.split('=').map((p) => p?.trim())
    const fallback = (DEFAULT_ABUSE_LIMITS as unknown as Record<string, unknown>)[name]
    if (fallback === undefined || value === undefined) throw new Error(`QOX_ABUSE_LIMITS: unknown setting «${part}»`)
    if (typeof fallback === 'number') {
      const n = Number(value)
      if (!Number.isFinite(n) || n < 0) throw new Error(`QOX_ABUSE_LIMITS: ${name} needs a number ≥ 0`)
      out[name] = n
    } else {
      const [b, r] = value.split('/').map(Number)
      if (!Number.isFinite(b) || !Number.isFinite(r) || b < 1 || r < 0) throw new Error(`QOX_ABUSE_LIMITS: ${name} needs burst/perMinute`)
      out[name] = { burst: b, perMinute: r }
    }
  }
  return out as Partial<AbuseLimits>
}
