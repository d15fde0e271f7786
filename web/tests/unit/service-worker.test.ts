// The offline worker in public/sw.js. happy-dom has no service worker runtime, so the worker
// scope, its cache storage and the network are stand-ins here (mocked boundaries); the script
// itself is the shipped file, run as it is.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { beforeEach, describe, expect, it } from 'vitest'

const SOURCE = readFileSync(resolve(__dirname, '../../public/sw.js'), 'utf8')
const ORIGIN = 'https://qox.example'

interface FakeReq { url: string; method: string; mode: string }
type Answer = { body: string; status?: number; type?: string; contentType?: string } | 'offline'

function answer(a: Exclude<Answer, 'offline'>): Response {
  const r = new Response(a.body, { status: a.status ?? 200, headers: { 'content-type': a.contentType ?? 'text/html' } })
  Object.defineProperty(r, 'type', { value: a.type ?? 'basic' })
  return r
}

const keyOf = (r: FakeReq | string) => (typeof r === 'string' ? new URL(r, ORIGIN).href : r.url)

let stores: Map<string, Map<string, Response>>
let listeners: Record<string, (e: any) => void>
let network: (url: string) => Answer
let fetched: string[]
let skipped: number
let claimed: number

function boot() {
  listeners = {}
  const scope = {
    location: new URL(`${ORIGIN}/sw.js`),
    addEventListener: (type: string, fn: (e: any) => void) => (listeners[type] = fn),
    skipWaiting: () => {
      skipped++
      return Promise.resolve()
    },
    clients: { claim: async () => void claimed++ },
  }
  const open = async (name: string) => {
    if (!stores.has(name)) stores.set(name, new Map())
    const m = stores.get(name)!
    return { put: async (r: FakeReq | string, res: Response) => void m.set(keyOf(r), res) }
  }
  const caches = {
    open,
    keys: async () => [...stores.keys()],
    delete: async (name: string) => stores.delete(name),
    match: async (r: FakeReq | string, opts?: { cacheName?: string }) => {
      const m = opts?.cacheName ? stores.get(opts.cacheName) : undefined
      return m?.get(keyOf(r))?.clone()
    },
  }
  const fetch = async (r: FakeReq) => {
    fetched.push(r.url)
    const a = network(r.url)
    if (a === 'offline') throw new TypeError('Failed to fetch')
    return answer(a)
  }
  new Function('self', 'caches', 'fetch', SOURCE)(scope, caches, fetch)
}

/** Dispatches a fetch event; null when the worker left the request to the browser. */
async function request(path: string, init: Partial<FakeReq> = {}): Promise<Response | null> {
  const req: FakeReq = { url: new URL(path, ORIGIN).href, method: 'GET', mode: 'no-cors', ...init }
  let reply: Promise<Response> | null = null
  listeners.fetch({ request: req, respondWith: (p: Promise<Response>) => (reply = p) })
  if (!reply) return null
  const res = await reply
  await new Promise((r) => setTimeout(r, 0)) // background stores
  return res
}
const nav = (path: string) => request(path, { mode: 'navigate' })
const cached = (path: string) => stores.get('qox-v1')?.get(new URL(path, ORIGIN).href)

beforeEach(() => {
  stores = new Map()
  fetched = []
  skipped = 0
  claimed = 0
  network = (url) => ({ body: `net ${new URL(url).pathname}` })
  boot()
})

describe('service worker (mocked worker scope, cache storage and network)', () => {
  it.each([
    ['another origin', 'https://api.qox.example/unread', {}],
    ['a POST', '/assets/app-1.js', { method: 'POST' }],
    ['an update manifest', '/updates/latest.json', {}],
    ['an update manifest opened as a page', '/updates/latest.json', { mode: 'navigate' }],
    ['the logo', '/logo.svg', {}],
    ['the manifest', '/manifest.webmanifest', {}],
    ['an icon', '/icons/icon-192.png', {}],
  ])('%s is left to the browser and never stored', async (_name, path, init) => {
    expect(await request(path, init)).toBeNull()
    expect(fetched).toEqual([])
    expect(stores.size).toBe(0)
  })

  it('install takes over at once and stores nothing; activate drops other caches and claims the pages', async () => {
    stores.set('qox-v0', new Map([['x', answer({ body: 'old' })]]))
    stores.set('qox-v1', new Map())
    listeners.install({ waitUntil: () => {} })
    expect(skipped).toBe(1)
    let done: Promise<unknown> = Promise.resolve()
    listeners.activate({ waitUntil: (p: Promise<unknown>) => (done = p) })
    await done
    expect([...stores.keys()]).toEqual(['qox-v1'])
    expect(claimed).toBe(1)
  })

  it('a page opened online is the network answer and refreshes the stored start page; offline it opens from it', async () => {
    expect(await (await nav('/'))!.text()).toBe('net /')
    expect(await cached('/index.html')!.clone().text()).toBe('net /')
    network = () => 'offline'
    expect(await (await nav('/reset-password?token=x'))!.text()).toBe('net /')
  })

  it('offline with nothing stored the navigation fails as without the worker', async () => {
    network = () => 'offline'
    await expect(nav('/')).rejects.toThrow('Failed to fetch')
  })

  it.each([
    ['the terms page', '/terms.html', {}],
    ['an error page', '/', { status: 503 }],
    ['a redirect to another origin', '/', { type: 'opaqueredirect', status: 0 }],
    ['a non-page answer', '/', { contentType: 'application/json' }],
  ])('%s does not replace the stored start page', async (_name, path, over) => {
    await nav('/')
    network = () => ({ body: 'other', ...over })
    await nav(path)
    expect(await cached('/index.html')!.clone().text()).toBe('net /')
  })

  it('a build file is stored on first fetch and then served from the cache while the network is up', async () => {
    expect(await (await request('/assets/app-abc.js'))!.text()).toBe('net /assets/app-abc.js')
    network = () => ({ body: 'changed' })
    expect(await (await request('/assets/app-abc.js'))!.text()).toBe('net /assets/app-abc.js')
    expect(fetched).toEqual([`${ORIGIN}/assets/app-abc.js`])
  })

  it('a failed build file is passed on but not stored', async () => {
    network = () => ({ body: 'missing', status: 404 })
    expect((await request('/assets/gone-1.js'))!.status).toBe(404)
    expect(cached('/assets/gone-1.js')).toBeUndefined()
  })
})
