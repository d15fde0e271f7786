// Test support: chat servers for the tests, callers of their routes and waits for their events.
import { before, after } from 'node:test'
import { request } from 'node:http'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatOptions, type ChatServer } from './server.ts'
import { startPostgres, type Service } from './test-services.ts'

// REST calls for the server tests: JSON in, the status and the parsed (and raw) answer out.
export function restCaller(origin: () => string) {
  return async function call(method: string, path: string, body?: unknown, token?: string) {
    const headers: Record<string, string> = {}
    if (body !== undefined) headers['Content-Type'] = 'application/json'
    if (token) headers.Authorization = `Bearer ${token}`
    const res = await fetch(origin() + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) })
    const text = await res.text()
    return { status: res.status, text, body: text ? JSON.parse(text) : null }
  }
}

/** A REST call from another loopback address (127.0.0.x), as another person's machine. */
export function callFrom(origin: string, address: string, method: string, path: string, body?: unknown): Promise<{ status: number; headers: Record<string, unknown>; body: any }> {
  const url = new URL(origin + path)
  const data = body === undefined ? undefined : JSON.stringify(body)
  return new Promise((resolve, reject) => {
    const req = request({ host: url.hostname, port: url.port, path: url.pathname, method, localAddress: address, headers: data ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {} }, (res) => {
      let text = ''
      res.setEncoding('utf8')
      res.on('data', (c) => (text += c))
      res.on('end', () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: text ? JSON.parse(text) : null }))
    })
    req.on('error', reject)
    req.end(data)
  })
}

/** Resolves with the first event of the kind that matches; fails when none comes (the deadline only ends a hang). */
export function nextEvent(s: Socket, event: string, match: (p: any) => boolean = () => true, ms = 15000): Promise<any> {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`no ${event}`)), ms)
    const h = (p: any) => {
      if (!match(p)) return
      clearTimeout(t)
      s.off(event, h)
      resolve(p)
    }
    s.on(event, h)
  })
}

/** Caps for tests about something else, which register many accounts from one address and send quickly. */
const ROOMY = { burst: 1e6, perMinute: 1e6 }
/** The caps on the other realtime events, for tests that send each event many times. */
export const ROOMY_EVENTS = { eventsPerSocket: ROOMY, eventsPerAccount: ROOMY, broadcastPerSocket: ROOMY, broadcastPerAccount: ROOMY, voicePerSocket: ROOMY, voicePerAccount: ROOMY, changesPerSocket: ROOMY, changesPerAccount: ROOMY }
export const ROOMY_LIMITS = { sendPerSocket: ROOMY, sendPerAccount: ROOMY, registerPerAddress: ROOMY, sharedChangesPerAccount: ROOMY, ...ROOMY_EVENTS }

export interface TestUser { token: string; user: { id: string; username: string } }

// One chat server per test file, started before its tests and closed after them; `user` registers a
// fresh account whose name starts with the prefix, `sock` connects a realtime client (closed at the end).
export function chatForTests(prefix: string, options: ChatOptions = {}) {
  let n = 0
  const sockets: Socket[] = []
  const t = {
    srv: undefined as unknown as ChatServer,
    call: restCaller(() => t.srv.origin),
    /** How many accounts were registered so far (handy for unique names). */
    get n() {
      return n
    },
    async user(): Promise<TestUser> {
      const name = `${prefix}${++n}`
      const r = await t.call('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })
      return r.body as TestUser
    },
    /** A realtime client of the token, once the server has greeted it. */
    sock(token: string): Promise<Socket> {
      const s = ioc(t.srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
      sockets.push(s)
      return new Promise((resolve) => s.once('presence:ready', () => resolve(s)))
    },
  }
  let database: Service | null = null
  before(async () => {
    // the store's behaviour suite runs once more on PostgreSQL (run-tests.sh): a database of its own per file
    if (process.env.QOX_TEST_BACKEND === 'postgres' && !options.databaseUrl) database = await startPostgres()
    // the tests register many accounts from one address; a test of that limit sets its own
    t.srv = await startChatServer({ ...options, databaseUrl: options.databaseUrl ?? database?.url, abuseLimits: { registerPerAddress: ROOMY, ...options.abuseLimits } })
  })
  after(async () => {
    for (const s of sockets) s.disconnect()
    await t.srv.close()
    await database?.stop()
  })
  return t
}
