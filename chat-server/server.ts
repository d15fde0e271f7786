// Wiring (above the handlers): the HTTP and realtime server, the context the feature handlers register
// on, and the data folder's store they all write through.
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createServer, type IncomingMessage, type Server as HttpServer } from 'node:http'
import type { AddressInfo } from 'node:net'
import busboy from 'busboy'
import { Server as IoServer, type Socket } from 'socket.io'
import { applyCors, HttpError, readJson, Router, sendError, sendJson, ALLOWED_ORIGINS } from './http.ts'
import { State, type UserRec, tokenKey } from './state.ts'
import { openStore, StoreError, sweepFiles, WriteError, type Durability, type Store } from './store.ts'
import { registerAuthRoutes } from './auth.ts'
import { AckError, type Ctx, type MediaSettings, type UploadLimits } from './context.ts'
import { registerServers } from './servers.ts'
import { registerSocial } from './social.ts'
import { registerMessages } from './messages.ts'
import { registerVoice } from './voice.ts'
import { registerActivity } from './activity.ts'
import { registerSearch } from './search.ts'
import { registerAchievements } from './achievements.ts'
import { seed } from './seed.ts'
import { DEFAULT_UPLOAD_LIMITS, memoryUploadGate, sharedUploadGate } from './upload-quota.ts'
import { ConnectionCap, DEFAULT_ABUSE_LIMITS, EventGate, tooOften, type AbuseLimits } from './limits.ts'
import { createMailer, type MailSettings } from './mail.ts'
import { fileWriteAnswer } from './file-write-errors.ts'
import { openLive } from './live.ts'
import { writeEachTurnAtOnce } from './socket-writes.ts'
import { openPostgresStore } from './store-postgres.ts'

export interface ChatOptions {
  port?: number
  host?: string
  seed?: boolean
  inviteCode?: string | null
  extraOrigins?: string[]
  /** Public base of served files; defaults to the listening address. */
  publicOrigin?: string
  /** Keeps accounts and sessions across a restart (tests of reconnection). */
  state?: State
  /** PostgreSQL (postgres://…) instead of SQLite, shared by several processes; the data folder then holds only the files. */
  databaseUrl?: string | null
  /** The data folder (database and files); without one a temporary folder is used and removed on close. */
  dataDir?: string | null
  /** 'normal' (default): a killed process loses nothing answered; 'full': each commit is synced too, so a power cut loses nothing answered either. */
  durability?: Durability
  /** How long without a write before the database file takes in its write-ahead log (default 5 s). */
  checkpointIdleMs?: number
  /** See the store's `checkpointEveryMs`. */
  checkpointEveryMs?: number
  /** Slows every handshake down (tests of races around the handshake). */
  handshakeDelayMs?: number
  /** Redis shared by several processes of this server (Socket.IO's adapter, caps, claims); without it all stays in this process. */
  redisUrl?: string | null
  /** The media server that voice tokens are made for; without it voice tokens are refused. */
  media?: MediaSettings | null
  /** The SMTP server that reset letters go through; without it reset by mail is refused as not set up. */
  mail?: MailSettings | null
  /** Per-user limits on stored attachment files and their upload rate; unset ones keep their defaults. */
  uploadLimits?: Partial<UploadLimits>
  /** Caps on sends, typing, registrations and failed sign-ins; unset ones keep their defaults. */
  abuseLimits?: Partial<AbuseLimits>
  /** The clock of timed clean-ups (tests move it by hand). */
  now?: () => number
}

export interface ChatServer {
  port: number
  origin: string
  state: State
  store: Store
  io: IoServer
  ctx: Ctx
  /** Names of the realtime events the server answers (requests and notices). */
  events(): string[]
  close(): Promise<void>
}

// Each feature adds its routes and events.
const MODULES: ((ctx: Ctx) => void | Promise<void>)[] = [
  registerAuthRoutes, registerServers, registerSocial, registerMessages, registerVoice, registerActivity, registerSearch, registerAchievements,
]

/** How much of an upload's start is kept in memory (its type and picture size are read from it). */
const HEAD_BYTES = 256 * 1024
/** What is read and dropped of a refused request so the client gets to read the answer; beyond it the connection is closed. */
const DRAIN_BYTES = 64 * 1024 * 1024
/** How long a refused request's rest is read at most: a slow client is not waited for. */
const DRAIN_MS = 15_000
/** After the connection is closed from our side, what still comes is dropped this long, so the answer is not lost to a reset. */
const LINGER_MS = 2_000
/** What a multipart form adds to its file, at most, beyond which a declared length rules the file out. */
const FORM_SLACK = 64 * 1024

/**
 * Reads and drops the rest of a refused request, within a bound of bytes and time. A request that
 * declares more than the bound, sends more or sends too slowly is cut once the answer has gone out:
 * our side closes, and what still comes is dropped a moment before the socket goes.
 */
function drain(req: IncomingMessage, res: import('node:http').ServerResponse): void {
  if (req.complete || req.destroyed) return
  req.unpipe()
  const sock = req.socket
  let n = 0
  let cutting = false
  const cut = () => {
    if (cutting) return
    cutting = true
    clearTimeout(slow)
    const close = () => {
      sock.end()
      setTimeout(() => sock.destroy(), LINGER_MS).unref()
    }
    if (res.writableFinished) close()
    else res.once('finish', close)
  }
  const slow = setTimeout(cut, DRAIN_MS)
  slow.unref()
  req.on('end', () => clearTimeout(slow))
  req.on('close', () => clearTimeout(slow))
  req.on('data', (c: Buffer) => {
    n += c.length
    if (n > DRAIN_BYTES) cut()
  })
  req.resume()
  if (Number(req.headers['content-length'] ?? 0) > DRAIN_BYTES) cut()
}

/** What the data folder's database could not be read for at the start is the folder's refusal, with its reason. */
function startFailure(e: unknown, store: Store): unknown {
  if (!(e instanceof WriteError)) return e
  return new StoreError(`Папка данных ${store.dir}: ${e.message.replace(/: изменение не сохранено$/, '')}; сервер не запущен`)
}

export async function startChatServer(opts: ChatOptions = {}): Promise<ChatServer> {
  const state = opts.state ?? new State()
  // PostgreSQL for several processes (the data folder then holds the files only), else SQLite in the data folder
  const store = opts.databaseUrl
    ? await openPostgresStore({ url: opts.databaseUrl, dir: opts.dataDir ?? mkdtempSync(join(tmpdir(), 'qox-chat-files-')), temporary: !opts.dataDir })
    : openStore({ dir: opts.dataDir, durability: opts.durability, checkpointIdleMs: opts.checkpointIdleMs, checkpointEveryMs: opts.checkpointEveryMs })
  try {
    await state.load(store)
  } catch (e) {
    await store.close()
    throw startFailure(e, store)
  }
  const router = new Router()
  const extra = new Set(opts.extraOrigins ?? [])
  let origin = ''

  const http: HttpServer = createServer(async (req, res) => {
    applyCors(req, res, extra)
    if (req.method === 'OPTIONS') {
      res.writeHead(204)
      res.end()
      return
    }
    let url: URL
    try {
      url = new URL(req.url ?? '/', 'http://localhost')
    } catch {
      sendJson(res, 400, { error: 'Некорректный адрес' })
      return
    }
    if (url.pathname.startsWith('/socket.io/')) return // socket.io answers itself
    const m = router.match(req.method ?? 'GET', url.pathname)
    if (!m) return sendJson(res, 404, { error: 'Не найдено' })
    if (m === 'method') return sendJson(res, 405, { error: 'Метод не поддерживается' })
    try {
      // each handler answers once what it changed is committed
      // several processes: a session opened through another one is read from the database
      if (live.shared) await state.findSession(ctx.bearer(req))
      const out = await m.handler({ req, res, params: m.params, url })
      if (!res.headersSent) sendJson(res, out === undefined || out === null ? 204 : 200, out ?? undefined)
    } catch (e) {
      if (!res.headersSent) sendError(res, e instanceof WriteError ? new HttpError(e.full ? 507 : 500, e.message) : e)
      drain(req, res)
    }
  })

  const io = new IoServer(http, {
    cors: { origin: [...ALLOWED_ORIGINS, ...extra], credentials: true },
    maxHttpBufferSize: 1e6,
  })
  const live = openLive(opts.redisUrl)
  live.attach(io)
  writeEachTurnAtOnce(io)

  const tokenOf = new WeakMap<Socket, string>()
  const uploadLimits = { ...DEFAULT_UPLOAD_LIMITS, ...opts.uploadLimits }
  const now = opts.now ?? Date.now
  const ctx: Ctx = {
    state,
    store,
    io,
    router,
    origin: () => opts.publicOrigin ?? origin,
    inviteCode: opts.inviteCode ?? null,
    media: opts.media ?? null,
    mailer: opts.mail ? createMailer(opts.mail) : null,
    uploadLimits,
    abuseLimits: { ...DEFAULT_ABUSE_LIMITS, ...opts.abuseLimits },
    live,
    now,
    closeHooks: [],
    bearer(req) {
      const h = req.headers.authorization
      if (!h || !h.startsWith('Bearer ')) return null
      return h.slice(7).trim() || null
    },
    requireUser(req) {
      const u = state.userForToken(ctx.bearer(req))
      if (!u) throw new HttpError(401, 'Нет авторизации')
      return u
    },
    json: readJson,
    files: live.shared
      ? sharedUploadGate(uploadLimits, now, live, { of: (id) => store.messages.storedBytesOf(id), total: () => store.users.uploadBytes() })
      : memoryUploadGate(uploadLimits, now, () => state.uploads.values()),
    readFile(req, limit) {
      return new Promise((resolve, reject) => {
        // a declared length the file cannot fit in is refused before a byte is read
        if (Number(req.headers['content-length'] ?? 0) > limit + FORM_SLACK) {
          reject(new HttpError(413, 'Файл слишком большой'))
          return
        }
        let bb: busboy.Busboy
        try {
          // busboy reports its limit once a file reaches it: one byte more lets a file of exactly the limit through
          bb = busboy({ headers: req.headers, defParamCharset: 'utf8', limits: { fileSize: limit + 1, files: 1, fields: 5 } })
        } catch {
          reject(new HttpError(400, 'Ожидается файл'))
          return
        }
        // the bytes go to a temporary file as they come, never into memory whole
        let tmp: ReturnType<Store['files']['create']> | null = null
        let info: { filename: string; mime: string } | null = null
        let written: Promise<void> = Promise.resolve()
        let size = 0
        const head: Buffer[] = []
        let headBytes = 0
        let tooBig = false
        let settled = false
        const fail = (e: HttpError) => {
          if (settled) return
          settled = true
          tmp?.discard()
          reject(e)
        }
        bb.on('file', (name, stream, fileInfo) => {
          if (name !== 'file' || tmp) {
            stream.resume()
            return
          }
          info = { filename: fileInfo.filename ?? '', mime: fileInfo.mimeType }
          const t = (tmp = store.files.create())
          written = new Promise<void>((resolve, reject) => {
            t.stream.on('error', reject)
            t.stream.on('finish', () => resolve())
          })
          written.catch((e) => {
            // the rest of the form is read and dropped, so the answer reaches the client
            stream.unpipe()
            stream.resume()
            const answer = fileWriteAnswer(e)
            if (answer.status !== 507) console.error('[chat] upload: writing failed:', e instanceof Error ? e.message : e)
            fail(new HttpError(answer.status, answer.text))
          })
          stream.on('data', (c: Buffer) => {
            size += c.length
            if (headBytes < HEAD_BYTES) {
              head.push(c)
              headBytes += c.length
            }
          })
          // past the limit the answer goes at once, not after the rest has come
          stream.on('limit', () => {
            tooBig = true
            stream.unpipe()
            stream.resume()
            fail(new HttpError(413, 'Файл слишком большой'))
          })
          stream.pipe(t.stream)
        })
        bb.on('error', () => fail(new HttpError(400, 'Некорректная форма')))
        bb.on('close', async () => {
          if (settled) return
          if (tooBig) return fail(new HttpError(413, 'Файл слишком большой'))
          if (!tmp || !info) return fail(new HttpError(422, 'Файл не передан', [{ message: 'Файл не передан' }]))
          try {
            await written
          } catch {
            return
          }
          if (size === 0) return fail(new HttpError(422, 'Файл пустой (0 байт)', [{ message: 'Файл пустой (0 байт)' }]))
          if (settled) return
          settled = true
          const t = tmp
          const got = info
          resolve({
            filename: got.filename,
            mime: got.mime,
            size,
            head: Buffer.concat(head).subarray(0, HEAD_BYTES),
            async keep() {
              const name = state.newUploadName()
              try {
                await t.keep(name)
              } catch (e) {
                t.discard()
                store.files.remove(name)
                const answer = fileWriteAnswer(e)
                if (answer.status !== 507) console.error('[chat] upload: keeping failed:', e instanceof Error ? e.message : e)
                throw new HttpError(answer.status, answer.text)
              }
              return name
            },
            discard: () => t.discard(),
          })
        })
        // the client went away half-way: nothing of the file stays
        req.on('close', () => {
          if (!req.complete) fail(new HttpError(400, 'Загрузка прервана'))
        })
        req.pipe(bb)
      })
    },
    async dropTokens(tokens) {
      // tokens themselves or their hashes (as endSessions gives them)
      const keys = [...new Set(tokens.flatMap((t) => [t, tokenKey(t)]))]
      // each socket is in its session's room: the adapter reaches those of every process
      if (keys.length) io.in(keys.map((k) => `session:${k}`)).disconnectSockets(true)
      if (keys.length && live.shared) await live.tell('sessions:gone', keys)
    },
    onSocket(event, handler) {
      socketHandlers.set(event, handler)
    },
    onNotice(event, handler) {
      noticeHandlers.set(event, handler)
    },
    connectHooks: [],
    disconnectHooks: [],
    userChangeHooks: [],
    accountDeleteWrites: [],
    accountDeleteHooks: [],
    accountGoneHooks: [],
    seedHooks: [],
    readyPayload: () => ({}),
    channelDeleteWrites: [],
    channelDeleteHooks: [],
    memberLeaveHooks: [],
  }
  const socketHandlers = new Map<string, (s: Socket, u: UserRec, p: any) => unknown>()
  const noticeHandlers = new Map<string, (s: Socket, u: UserRec, p: any) => void>()
  ctx.closeHooks.push(() => ctx.mailer?.close())
  const connections = new ConnectionCap(ctx.abuseLimits)
  const gate = new EventGate(ctx.abuseLimits, ctx.now, live)
  const gateSweep = setInterval(() => gate.sweep(), 60_000)
  gateSweep.unref()
  ctx.closeHooks.push(() => {
    clearInterval(gateSweep)
    gate.close()
  })

  io.use((socket, next) => {
    if (opts.handshakeDelayMs) setTimeout(next, opts.handshakeDelayMs)
    else next()
  })
  io.use(async (socket, next) => {
    const token = (socket.handshake.auth as { token?: unknown } | undefined)?.token
    if (live.shared) await state.findSession(token).catch(() => {})
    const user = state.userForToken(token)
    if (!user) return next(new Error(token ? 'Сессия недействительна' : 'Нет авторизации'))
    const refused = connections.admit(user.id, socket.id)
    // marked as passing, so the client keeps the session and tries again later
    if (refused) return next(Object.assign(new Error(refused), { data: { retry: true } }))
    const gone = () => connections.gone(user.id, socket.id)
    socket.conn.once('close', gone)
    socket.once('disconnect', gone)
    tokenOf.set(socket, token as string)
    socket.data.userId = user.id
    next()
  })

  io.on('connection', (socket) => {
    const current = (): UserRec | null => {
      // the session may have ended since the handshake
      const u = state.userForToken(tokenOf.get(socket))
      if (!u) {
        socket.disconnect(true)
        return null
      }
      return u
    }
    socket.join([`user:${socket.data.userId}`, `session:${tokenKey(tokenOf.get(socket) as string)}`])
    socket.onAny(async (event: string, ...args: unknown[]) => {
      const ack = typeof args[args.length - 1] === 'function' ? (args.pop() as (r: unknown) => void) : null
      const payload = args[0] && typeof args[0] === 'object' ? (args[0] as Record<string, unknown>) : {}
      const user = current()
      if (!user) return
      const h = socketHandlers.get(event)
      if (ack) {
        const wait = gate.admit(socket.id, user.id, event)
        if (wait) return ack({ ok: false, error: tooOften(wait) })
        if (!h) return ack({ ok: false, error: 'Неизвестный запрос' })
        try {
          const data = await h(socket, user, payload && typeof payload === 'object' ? payload : {})
          ack({ ok: true, data: data === undefined || data === null ? true : data })
        } catch (e) {
          if (e instanceof AckError || e instanceof WriteError) ack({ ok: false, error: e.message })
          else {
            console.error('[chat] handler error:', event, e instanceof Error ? e.message : e)
            ack({ ok: false, error: 'Внутренняя ошибка сервера' })
          }
        }
        return
      }
      const n = noticeHandlers.get(event)
      if (!n) return
      gate.notice(socket.id, user.id, event, payload, (p) => {
        // a held notice runs later: the session may have ended meanwhile
        const u = current()
        if (!u) return
        try {
          n(socket, u, p)
        } catch (e) {
          console.error('[chat] notice error:', event, e instanceof Error ? e.message : e)
        }
      })
    })
    const user = state.users.get(socket.data.userId)
    if (user) for (const hook of ctx.connectHooks) hook(socket, user)
    socket.on('disconnect', () => {
      gate.socketGone(socket.id)
      const u = state.users.get(socket.data.userId)
      if (u) for (const hook of ctx.disconnectHooks) hook(socket, u)
    })
    socket.emit('presence:ready', ctx.readyPayload())
  })

  router.add('GET', '/health', async () => ({ ok: true, inviteRequired: !!ctx.inviteCode }))
  router.add('GET', '/uploads/:name', async ({ res, params }) => {
    const up = live.shared ? await state.findUpload(params.name) : state.uploads.get(params.name)
    const file = up ? store.files.open(up.name) : null
    if (!up || !file) throw new HttpError(404, 'Не найдено')
    const disposition = up.downloadName
      ? `attachment; filename="download"; filename*=UTF-8''${encodeURIComponent(up.downloadName)}`
      : 'inline'
    res.writeHead(200, {
      'Content-Type': up.type,
      'Content-Length': file.size,
      'Content-Disposition': disposition,
      'X-Content-Type-Options': 'nosniff',
      'Content-Security-Policy': "default-src 'none'; sandbox",
      'Cache-Control': 'private, max-age=3600',
    })
    // streamed from the disk, never read whole
    file.stream.on('error', () => res.destroy())
    res.on('close', () => file.stream.destroy())
    file.stream.pipe(res)
  })
  if (live.shared) {
    // what another process changed of accounts and sessions is read again here
    state.changed = (userId) => live.tell('users:changed', userId)
    live.listen('users:changed', (userId: string) => state.refreshUser(userId))
    live.listen('sessions:gone', (keys: string[]) => state.sessions.forget(keys))
    live.listen('users:gone', async (userId: string) => {
      state.forgetUser(userId)
      for (const hook of ctx.accountGoneHooks) await hook(userId)
    })
  }
  try {
    await live.ready()
  } catch (e) {
    await Promise.allSettled([live.close(), store.close()])
    throw new Error(`Redis ${opts.redisUrl} not reached: ${e instanceof Error ? e.message : e}`)
  }
  try {
    for (const register of MODULES) await register(ctx)
  } catch (e) {
    for (const hook of ctx.closeHooks) hook()
    await Promise.allSettled([live.close(), store.close()])
    throw startFailure(e, store)
  }
  // files no row names (a process killed between writing one and its row) go
  // (in a folder other processes share, only those old enough that no commit of theirs is under way)
  sweepFiles(store, new Set(state.uploads.keys()), opts.databaseUrl ? 3600_000 : 0)
  // the demo accounts exist before the first connection is accepted
  if (opts.seed) await seed(ctx)

  await new Promise<void>((resolve, reject) => {
    http.once('error', reject)
    http.listen(opts.port ?? 0, opts.host ?? '127.0.0.1', () => resolve())
  })
  const addr = http.address() as AddressInfo
  origin = `http://${addr.address.includes(':') ? `[${addr.address}]` : addr.address}:${addr.port}`
  // avatar addresses follow the address the server answers on now
  for (const u of state.users.values()) if (u.avatarName) u.avatarUrl = `${ctx.origin()}/uploads/${u.avatarName}`

  return {
    port: addr.port,
    origin,
    state,
    store,
    io,
    ctx,
    events: () => [...new Set([...socketHandlers.keys(), ...noticeHandlers.keys()])],
    close: () =>
      new Promise<void>((resolve) => {
        for (const hook of ctx.closeHooks) hook()
        io.close(() => {
          Promise.allSettled([store.close(), live.close()]).then(() => resolve())
        })
        http.closeAllConnections?.()
      }),
  }
}
