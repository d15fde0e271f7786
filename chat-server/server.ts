import { createServer, type IncomingMessage, type Server as HttpServer } from 'node:http'
import type { AddressInfo } from 'node:net'
import busboy from 'busboy'
import { Server as IoServer, type Socket } from 'socket.io'
import { applyCors, HttpError, readJson, Router, sendError, sendJson, ALLOWED_ORIGINS } from './http.ts'
import { State, type UserRec } from './state.ts'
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
import { DEFAULT_UPLOAD_LIMITS } from './upload-quota.ts'
import { DEFAULT_ABUSE_LIMITS, type AbuseLimits } from './limits.ts'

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
  /** Slows every handshake down (tests of races around the handshake). */
  handshakeDelayMs?: number
  /** The media server that voice tokens are made for; without it voice tokens are refused. */
  media?: MediaSettings | null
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
  io: IoServer
  ctx: Ctx
  /** Names of the realtime events the server answers (requests and notices). */
  events(): string[]
  close(): Promise<void>
}

// Each feature adds its routes and events.
const MODULES: ((ctx: Ctx) => void)[] = [
  registerAuthRoutes, registerServers, registerSocial, registerMessages, registerVoice, registerActivity, registerSearch, registerAchievements,
]

export async function startChatServer(opts: ChatOptions = {}): Promise<ChatServer> {
  const state = opts.state ?? new State()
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
      const out = await m.handler({ req, res, params: m.params, url })
      if (!res.headersSent) sendJson(res, out === undefined || out === null ? 204 : 200, out ?? undefined)
    } catch (e) {
      req.resume()
      if (!res.headersSent) sendError(res, e)
    }
  })

  const io = new IoServer(http, {
    cors: { origin: [...ALLOWED_ORIGINS, ...extra], credentials: true },
    maxHttpBufferSize: 1e6,
  })

  const tokenOf = new WeakMap<Socket, string>()
  const ctx: Ctx = {
    state,
    io,
    router,
    origin: () => opts.publicOrigin ?? origin,
    inviteCode: opts.inviteCode ?? null,
    media: opts.media ?? null,
    uploadLimits: { ...DEFAULT_UPLOAD_LIMITS, ...opts.uploadLimits },
    abuseLimits: { ...DEFAULT_ABUSE_LIMITS, ...opts.abuseLimits },
    now: opts.now ?? Date.now,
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
    readFile(req, limit) {
      return new Promise((resolve, reject) => {
        let bb: busboy.Busboy
        try {
          // busboy reports its limit once a file reaches it: one byte more lets a file of exactly the limit through
          bb = busboy({ headers: req.headers, defParamCharset: 'utf8', limits: { fileSize: limit + 1, files: 1, fields: 5 } })
        } catch {
          reject(new HttpError(400, 'Ожидается файл'))
          return
        }
        let got: { data: Buffer; filename: string; mime: string } | null = null
        let tooBig = false
        bb.on('file', (name, stream, info) => {
          const chunks: Buffer[] = []
          stream.on('data', (c: Buffer) => chunks.push(c))
          stream.on('limit', () => (tooBig = true))
          stream.on('close', () => {
            if (name === 'file') got = { data: Buffer.concat(chunks), filename: info.filename ?? '', mime: info.mimeType }
          })
        })
        bb.on('error', () => reject(new HttpError(400, 'Некорректная форма')))
        bb.on('close', () => {
          if (tooBig) reject(new HttpError(413, 'Файл слишком большой'))
          else if (!got) reject(new HttpError(422, 'Файл не передан', [{ message: 'Файл не передан' }]))
          else if (got.data.length === 0) reject(new HttpError(422, 'Файл пустой (0 байт)', [{ message: 'Файл пустой (0 байт)' }]))
          else resolve(got)
        })
        req.pipe(bb)
      })
    },
    dropTokens(tokens) {
      const set = new Set(tokens)
      for (const s of io.of('/').sockets.values()) if (set.has(tokenOf.get(s) ?? '')) s.disconnect(true)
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
    accountDeleteHooks: [],
    seedHooks: [],
    readyPayload: () => ({}),
    channelDeleteHooks: [],
    memberLeaveHooks: [],
  }
  const socketHandlers = new Map<string, (s: Socket, u: UserRec, p: any) => unknown>()
  const noticeHandlers = new Map<string, (s: Socket, u: UserRec, p: any) => void>()

  io.use((socket, next) => {
    if (opts.handshakeDelayMs) setTimeout(next, opts.handshakeDelayMs)
    else next()
  })
  io.use((socket, next) => {
    const token = (socket.handshake.auth as { token?: unknown } | undefined)?.token
    const user = state.userForToken(token)
    if (!user) return next(new Error(token ? 'Сессия недействительна' : 'Нет авторизации'))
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
    socket.join(`user:${socket.data.userId}`)
    socket.onAny(async (event: string, ...args: unknown[]) => {
      const ack = typeof args[args.length - 1] === 'function' ? (args.pop() as (r: unknown) => void) : null
      const payload = args[0] ?? {}
      const user = current()
      if (!user) return
      const h = socketHandlers.get(event)
      if (ack) {
        if (!h) return ack({ ok: false, error: 'Неизвестный запрос' })
        try {
          const data = await h(socket, user, payload && typeof payload === 'object' ? payload : {})
          ack({ ok: true, data: data === undefined || data === null ? true : data })
        } catch (e) {
          if (e instanceof AckError) ack({ ok: false, error: e.message })
          else {
            console.error('[chat] handler error:', event, e instanceof Error ? e.message : e)
            ack({ ok: false, error: 'Внутренняя ошибка сервера' })
          }
        }
        return
      }
      const n = noticeHandlers.get(event)
      if (n) {
        try {
          n(socket, user, payload && typeof payload === 'object' ? payload : {})
        } catch (e) {
          console.error('[chat] notice error:', event, e instanceof Error ? e.message : e)
        }
      }
    })
    const user = state.users.get(socket.data.userId)
    if (user) for (const hook of ctx.connectHooks) hook(socket, user)
    socket.on('disconnect', () => {
      const u = state.users.get(socket.data.userId)
      if (u) for (const hook of ctx.disconnectHooks) hook(socket, u)
    })
    socket.emit('presence:ready', ctx.readyPayload())
  })

  router.add('GET', '/health', async () => ({ ok: true, inviteRequired: !!ctx.inviteCode }))
  router.add('GET', '/uploads/:name', async ({ res, params }) => {
    const up = state.uploads.get(params.name)
    if (!up) throw new HttpError(404, 'Не найдено')
    const disposition = up.downloadName
      ? `attachment; filename="download"; filename*=UTF-8''${encodeURIComponent(up.downloadName)}`
      : 'inline'
    res.writeHead(200, {
      'Content-Type': up.type,
      'Content-Length': up.data.length,
      'Content-Disposition': disposition,
      'X-Content-Type-Options': 'nosniff',
      'Content-Security-Policy': "default-src 'none'; sandbox",
      'Cache-Control': 'private, max-age=3600',
    })
    res.end(up.data)
  })
  for (const register of MODULES) register(ctx)
  // the demo accounts exist before the first connection is accepted
  if (opts.seed) await seed(ctx)

  await new Promise<void>((resolve, reject) => {
    http.once('error', reject)
    http.listen(opts.port ?? 0, opts.host ?? '127.0.0.1', () => resolve())
  })
  const addr = http.address() as AddressInfo
  origin = `http://${addr.address.includes(':') ? `[${addr.address}]` : addr.address}:${addr.port}`

  return {
    port: addr.port,
    origin,
    state,
    io,
    ctx,
    events: () => [...new Set([...socketHandlers.keys(), ...noticeHandlers.keys()])],
    close: () =>
      new Promise<void>((resolve) => {
        for (const hook of ctx.closeHooks) hook()
        io.close(() => resolve())
        http.closeAllConnections?.()
      }),
  }
}
