import { io, type Socket } from 'socket.io-client'
import { API_ORIGIN } from './api'
import type { AckReply } from './types'
import { readToken } from './token-reader'
import { plainNames } from './plain-names'

// Handshake data is read afresh at every attempt; the auth store registers the reader so this
// module does not import the store (and tests can connect without Pinia).
export { setTokenReader } from './token-reader'
let sentToken: string | null = null

export function lastSentToken(): string | null {
  return sentToken
}

export const socket: Socket = io(API_ORIGIN, {
  autoConnect: false,
  withCredentials: true,
  auth: (cb) => {
    sentToken = readToken()
    cb({ token: sentToken })
  },
})
// names in every event are made plain before any listener reads them (catch-all listeners run first)
socket.onAny((_event: string, ...args: unknown[]) => {
  for (const a of args) plainNames(a)
})

/**
 * Connects unless the channel is connected or on its way there (connecting or retrying by itself):
 * a second connect while the handshake is under way makes the server open a second session and
 * fails every request of the first.
 */
export function openSocket(): void {
  if (!socket.active) socket.connect()
}

export function reconnectSocket(): void {
  cancelRetry()
  socket.disconnect()
  socket.connect()
}

// A handshake refused for a passing reason (too many connections of the account) ends the client's
// own retries; these go on as they would after a lost connection: 1 s doubling to 5 s, give or take half.
const RETRY_FIRST_MS = 1000
const RETRY_MAX_MS = 5000
let retryTimer: ReturnType<typeof setTimeout> | null = null
let retries = 0
socket.on('connect', () => void (retries = 0))

/** True when the server refused the handshake for now, not the session: the client may try again. */
export function refusedForNow(err: unknown): boolean {
  return (err as { data?: { retry?: unknown } } | null)?.data?.retry === true
}

export function retrySocketLater(): void {
  if (retryTimer) return
  const base = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** Math.min(retries++, 8))
  const delay = Math.min(RETRY_MAX_MS, base * (0.5 + Math.random()))
  retryTimer = setTimeout(() => {
    retryTimer = null
    openSocket()
  }, delay)
}

function cancelRetry(): void {
  if (retryTimer) clearTimeout(retryTimer)
  retryTimer = null
  retries = 0
}

// Bumped when the session ends: answers to requests of the old session are ignored.
let epoch = 0

/** Changes whenever a session ends: a request made under another value can no longer be answered. */
export const sessionEpoch = (): number => epoch

/** Drops what waits in the send buffer so nothing of this session reaches the next account's connection. */
export function dropPending(): void {
  epoch++
  cancelRetry()
  socket.sendBuffer.length = 0
}

export const LOUD_TIMEOUT_MS = 10000
export const QUIET_TIMEOUT_MS = 5000

function emitAck<T>(event: string, payload: unknown, timeout: number): Promise<{ failed: true } | { failed: false; reply: AckReply<T> | undefined }> {
  return new Promise((resolve) => {
    socket.timeout(timeout).emit(event, payload, (err: unknown, reply: AckReply<T> | undefined) => {
      resolve(err ? { failed: true } : { failed: false, reply })
    })
  })
}

/** Loud acknowledged request: failures go to the caller's error text. */
export async function ackRequest<T = any>(event: string, payload: unknown, setError: (text: string) => void): Promise<T | null> {
  const mine = epoch
  const r = await emitAck<T>(event, payload, LOUD_TIMEOUT_MS)
  if (mine !== epoch) return null
  if (r.failed) {
    setError('Сервер не ответил')
    return null
  }
  if (!r.reply || r.reply.ok !== true) {
    setError(r.reply?.error || 'Неизвестная ошибка')
    return null
  }
  return (r.reply.data ?? null) as T | null
}

/** Quiet acknowledged request: failures are a console line with the store's prefix. */
export async function ackQuiet<T = any>(prefix: string, event: string, payload: unknown): Promise<T | null> {
  const mine = epoch
  const r = await emitAck<T>(event, payload, QUIET_TIMEOUT_MS)
  if (mine !== epoch) return null
  if (r.failed) {
    console.error(`${prefix} ${event}: сервер не ответил`)
    return null
  }
  if (!r.reply || r.reply.ok !== true) {
    console.error(`${prefix} ${event}: ${r.reply?.error || 'ошибка'}`)
    return null
  }
  return (r.reply.data ?? null) as T | null
}
