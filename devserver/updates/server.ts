// The update server: the manifest under /updates/latest.json and the signed package it names,
// over HTTPS. The package's signature is the text of its .minisig file, base64 in the manifest.
import { readFileSync } from 'node:fs'
import { createServer, type Server } from 'node:https'
import { basename } from 'node:path'
import type { AddressInfo } from 'node:net'

export const PLATFORM = 'linux-x86_64'

export interface UpdateServerOptions {
  port?: number
  host?: string
  cert: string // PEM files
  key: string
  version: string
  notes?: string
  date?: string
  packagePath: string
  signaturePath?: string // default: <package>.minisig
  rate?: number // bytes per second of the package download; 0 = as fast as it goes
  noLength?: boolean // send the package without Content-Length (chunked)
  log?: (line: string) => void
}

export interface UpdateServer {
  origin: string
  port: number
  requests: string[] // "GET /updates/latest.json", in order
  close(): Promise<void>
}

export function manifestFor(origin: string, o: UpdateServerOptions): object {
  const signature = readFileSync(o.signaturePath ?? `${o.packagePath}.minisig`, 'utf8')
  return {
    version: o.version,
    notes: o.notes ?? '',
    pub_date: o.date ?? new Date().toISOString(),
    platforms: {
      [PLATFORM]: {
        url: `${origin}/updates/packages/${encodeURIComponent(basename(o.packagePath))}`,
        signature: Buffer.from(signature, 'utf8').toString('base64'),
      },
    },
  }
}

export async function startUpdateServer(o: UpdateServerOptions): Promise<UpdateServer> {
  const requests: string[] = []
  const packageName = basename(o.packagePath)
  let origin = ''
  const server: Server = createServer({ cert: readFileSync(o.cert), key: readFileSync(o.key) }, (req, res) => {
    const path = new URL(req.url ?? '/', 'https://x').pathname
    const line = `${req.method} ${path}`
    requests.push(line)
    o.log?.(line)
    if (req.method !== 'GET') {
      res.writeHead(405).end()
      return
    }
    if (path === '/updates/latest.json') {
      let body: string
      try {
        body = JSON.stringify(manifestFor(origin, o))
      } catch (e) {
        res.writeHead(500, { 'Content-Type': 'text/plain' }).end(String(e))
        return
      }
      // A cached manifest would pin an old version.
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' }).end(body)
      return
    }
    if (path === `/updates/packages/${packageName}`) {
      const data = readFileSync(o.packagePath)
      const headers: Record<string, string | number> = { 'Content-Type': 'application/octet-stream' }
      if (!o.noLength) headers['Content-Length'] = data.length
      res.writeHead(200, headers)
      if (!o.rate) {
        res.end(data)
        return
      }
      // Paced so a client's progress can be watched.
      const perTick = Math.max(1, Math.round(o.rate / 20))
      let offset = 0
      const tick = () => {
        if (res.destroyed) return
        const end = Math.min(data.length, offset + perTick)
        res.write(data.subarray(offset, end))
        offset = end
        if (offset >= data.length) res.end()
        else setTimeout(tick, 50)
      }
      tick()
      return
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found')
  })
  await new Promise<void>((resolve, reject) => {
    server.once('error', reject)
    server.listen(o.port ?? 0, o.host ?? '127.0.0.1', () => resolve())
  })
  const port = (server.address() as AddressInfo).port
  origin = `https://${o.host ?? '127.0.0.1'}:${port}`
  return {
    origin,
    port,
    requests,
    close: () => new Promise<void>((resolve) => {
      server.closeAllConnections()
      server.close(() => resolve())
    }),
  }
}
