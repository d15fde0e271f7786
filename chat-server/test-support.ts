import { before, after } from 'node:test'
import { request } from 'node:http'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatOptions, type ChatServer } from './server.ts'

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
export const ROOMY_EVENTS = { eventsPerSocket: ROOMY, eventsPerAccount: ROOMY, broadcastPerSocket: ROOMY, broadcastPerAccount: ROOMY, changesPerSocket: ROOMY, changesPerAccount: ROOMY }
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
  before(async () => {
    // the tests register many accounts from one address; a test of that limit sets its own
    t.srv = await startChatServer({ ...options, abuseLimits: { registerPerAddress: ROOMY, ...options.abuseLimits } })
  })
  after(async () => {
    for (const s of sockets) s.disconnect()
    await t.srv.close()
  })
  return t
}

export interface CaughtLetter { from: string; to: string[]; subject: string; text: string; user: string | null }

/** Decodes a letter's body by its transfer encoding (what nodemailer writes: 7bit, quoted-printable or base64). */
function bodyText(raw: string): { subject: string; text: string } {
  const at = raw.indexOf('\r\n\r\n')
  const head = raw.slice(0, at).replace(/\r\n[ \t]+/g, ' ')
  const body = raw.slice(at + 4)
  const header = (name: string) => head.match(new RegExp(`^${name}:\\s*(.*)$`, 'mi'))?.[1] ?? ''
  const encoding = header('Content-Transfer-Encoding').toLowerCase()
  const text = encoding === 'base64'
    ? Buffer.from(body, 'base64').toString('utf8')
    : encoding === 'quoted-printable'
      ? Buffer.from(body.replace(/=\r\n/g, '').replace(/=([0-9A-F]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8')
      : body
  // an encoded word per piece: =?UTF-8?B?...?= or =?UTF-8?Q?...?=
  const subject = header('Subject').replace(/=\?utf-8\?([bq])\?([^?]*)\?=\s*/gi, (_, kind: string, data: string) =>
    kind.toLowerCase() === 'b' ? Buffer.from(data, 'base64').toString('utf8')
      : Buffer.from(data.replace(/_/g, ' ').replace(/=([0-9A-F]{2})/gi, (_m, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8'))
  return { subject, text: text.replace(/\r\n/g, '\n') }
}

/**
 * A real SMTP server on loopback for the tests of letters: it takes what is sent (with the login
 * asked for, when one is given) and keeps each letter; `next` waits for the next one to a recipient.
 */
export async function smtpForTests(login?: { user: string; password: string }) {
  const { SMTPServer } = await import('smtp-server')
  const letters: CaughtLetter[] = []
  const waiting: { to: string; resolve: (l: CaughtLetter) => void }[] = []
  const server = new SMTPServer({
    disabledCommands: login ? ['STARTTLS'] : ['STARTTLS', 'AUTH'],
    allowInsecureAuth: true,
    authOptional: !login,
    logger: false,
    onAuth(auth, _session, cb) {
      if (login && auth.username === login.user && auth.password === login.password) cb(null, { user: auth.username })
      else cb(new Error('Неверный логин SMTP'))
    },
    onData(stream, session, cb) {
      const chunks: Buffer[] = []
      stream.on('data', (c: Buffer) => chunks.push(c))
      stream.on('end', () => {
        const { subject, text } = bodyText(Buffer.concat(chunks).toString('latin1'))
        const letter: CaughtLetter = {
          from: session.envelope.mailFrom ? session.envelope.mailFrom.address : '',
          to: session.envelope.rcptTo.map((r) => r.address),
          subject, text, user: (session.user as string | undefined) ?? null,
        }
        letters.push(letter)
        const w = waiting.find((x) => letter.to.includes(x.to))
        if (w) {
          waiting.splice(waiting.indexOf(w), 1)
          w.resolve(letter)
        }
        cb()
      })
    },
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', () => resolve()))
  const port = (server.server.address() as { port: number }).port
  return {
    port,
    letters,
    /** The settings of a chat server that sends through this one. */
    settings: (resetUrl = 'http://127.0.0.1:5173/reset-password') => ({
      host: '127.0.0.1', port, secure: false, user: login?.user ?? null, password: login?.password ?? null, from: 'Qox <noreply@qox.test>', resetUrl,
    }),
    /** The next letter to the address (or one that came already and was not taken yet); fails when none comes (the deadline only ends a hang). */
    next(to: string, ms = 15000): Promise<CaughtLetter> {
      const had = letters.find((l) => l.to.includes(to) && !taken.has(l))
      if (had) {
        taken.add(had)
        return Promise.resolve(had)
      }
      return new Promise((resolve, reject) => {
        const w = { to, resolve: (l: CaughtLetter) => (clearTimeout(timer), taken.add(l), resolve(l)) }
        const timer = setTimeout(() => {
          waiting.splice(waiting.indexOf(w), 1)
          reject(new Error(`no letter to ${to}`))
        }, ms)
        waiting.push(w)
      })
    },
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  }
}
const taken = new WeakSet<CaughtLetter>()

/** The reset token in a letter's link. */
export const resetTokenIn = (letter: CaughtLetter) => new URL(letter.text.match(/https?:\/\/\S+/)![0]).searchParams.get('token') ?? ''
