// Shared (the lowest layer, no imports): HTTP for every layer above: the error a route throws and
// its answer, CORS, bodies read within limits, the body checker and the router.
import type { IncomingMessage, ServerResponse } from 'node:http'

export class HttpError extends Error {
  constructor(public status: number, message: string, public details?: { message: string }[]) {
    super(message)
  }
}

export const ALLOWED_ORIGINS = new Set(['qox://localhost', 'http://127.0.0.1:5173', 'http://localhost:5173'])

export function applyCors(req: IncomingMessage, res: ServerResponse, extra: Set<string>): void {
  const origin = req.headers.origin
  // every answer depends on the origin: a cached answer to a plain image load must not serve a CORS fetch
  res.setHeader('Vary', 'Origin')
  if (origin && (ALLOWED_ORIGINS.has(origin) || extra.has(origin))) {
    res.setHeader('Access-Control-Allow-Origin', origin)
    res.setHeader('Access-Control-Allow-Credentials', 'true')
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PATCH, PUT, DELETE, OPTIONS')
    res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Authorization')
    res.setHeader('Access-Control-Max-Age', '600')
  }
}

export function sendJson(res: ServerResponse, status: number, body: unknown): void {
  if (status === 204 || body === undefined) {
    res.writeHead(status === 200 ? 204 : status)
    res.end()
    return
  }
  const text = JSON.stringify(body)
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' })
  res.end(text)
}

export function sendError(res: ServerResponse, e: unknown): void {
  if (e instanceof HttpError) {
    sendJson(res, e.status, e.details ? { error: e.message, details: e.details } : { error: e.message })
    return
  }
  console.error('[chat] internal error:', e instanceof Error ? e.message : e)
  sendJson(res, 500, { error: 'Внутренняя ошибка сервера' })
}

export const JSON_LIMIT = 64 * 1024

export function readBody(req: IncomingMessage, limit: number): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length'] ?? '0')
    // the body is not read: the refusal's handling drops what comes, within a bound
    if (declared > limit) {
      reject(new HttpError(413, 'Слишком большой запрос'))
      return
    }
    const chunks: Buffer[] = []
    let size = 0
    let failed = false
    req.on('data', (c: Buffer) => {
      if (failed) return
      size += c.length
      if (size > limit) {
        failed = true
        reject(new HttpError(413, 'Слишком большой запрос'))
        return
      }
      chunks.push(c)
    })
    req.on('end', () => failed || resolve(Buffer.concat(chunks)))
    req.on('error', (err) => failed || reject(err))
  })
}

export async function readJson(req: IncomingMessage): Promise<Record<string, unknown>> {
  const buf = await readBody(req, JSON_LIMIT)
  if (buf.length === 0) return {}
  const type = String(req.headers['content-type'] ?? '')
  if (!type.startsWith('application/json')) throw new HttpError(415, 'Ожидается JSON')
  let v: unknown
  try {
    v = JSON.parse(buf.toString('utf8'))
  } catch {
    throw new HttpError(400, 'Некорректный JSON')
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new HttpError(400, 'Ожидается объект JSON')
  return v as Record<string, unknown>
}

/** Collects field problems, then fails with 422 and the details list. */
export class Checker {
  problems: { message: string }[] = []
  constructor(readonly body: Record<string, unknown>) {}

  str(name: string, message: string, test: (v: string) => boolean = (v) => v.length > 0): string {
    const v = this.body[name]
    if (typeof v !== 'string' || !test(v)) {
      this.problems.push({ message })
      return ''
    }
    return v
  }

  optStr(name: string, message: string, test: (v: string) => boolean): string | null | undefined {
    const v = this.body[name]
    if (v === undefined) return undefined
    if (v === null) return null
    if (typeof v !== 'string' || !test(v)) {
      this.problems.push({ message })
      return undefined
    }
    return v
  }

  /** An optional whole number within bounds. */
  optInt(name: string, lo: number, hi: number): number | undefined {
    const v = this.body[name]
    if (v === undefined) return undefined
    if (typeof v !== 'number' || !Number.isInteger(v) || v < lo || v > hi) {
      this.problems.push({ message: `Поле ${name}: целое от ${lo} до ${hi}` })
      return undefined
    }
    return v
  }

  fail(message: string): void {
    this.problems.push({ message })
  }

  done(): void {
    if (this.problems.length) throw new HttpError(422, 'Проверьте введённые данные', this.problems)
  }
}

type Handler = (ctx: { req: IncomingMessage; res: ServerResponse; params: Record<string, string>; url: URL }) => Promise<unknown>

export class Router {
  private routes: { method: string; parts: string[]; handler: Handler }[] = []

  add(method: string, pattern: string, handler: Handler): void {
    this.routes.push({ method, parts: pattern.split('/').filter(Boolean), handler })
  }

  match(method: string, pathname: string): { handler: Handler; params: Record<string, string> } | 'method' | null {
    const segs = pathname.split('/').filter(Boolean)
    let pathMatched = false
    // a literal segment beats a parameter (/users/lookup before /users/:id), whatever the order of adding
    let best: { handler: Handler; params: Record<string, string>; vars: number } | null = null
    for (const r of this.routes) {
      if (r.parts.length !== segs.length) continue
      const params: Record<string, string> = {}
      let ok = true
      for (let i = 0; i < segs.length; i++) {
        const p = r.parts[i]
        if (p.startsWith(':')) {
          try {
            params[p.slice(1)] = decodeURIComponent(segs[i])
          } catch {
            ok = false
            break
          }
        } else if (p !== segs[i]) {
          ok = false
          break
        }
      }
      if (!ok) continue
      pathMatched = true
      const vars = Object.keys(params).length
      if (r.method === method && (!best || vars < best.vars)) best = { handler: r.handler, params, vars }
    }
    if (best) return { handler: best.handler, params: best.params }
    return pathMatched ? 'method' : null
  }
}
