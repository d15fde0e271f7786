import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { DownloadError, fetchWithProgress, saveBlob, useDownloadsStore } from '../../src/stores/downloads'
import type { Attachment } from '../../src/lib/types'

// No file server takes part here: fetch is the faked boundary; streams, blobs and links are the real ones.

const enc = new TextEncoder()

/** A body whose chunks the test releases one by one. */
function controlledBody() {
  let ctl!: ReadableStreamDefaultController<Uint8Array>
  const stream = new ReadableStream<Uint8Array>({ start: (c) => { ctl = c } })
  return { stream, push: (s: string) => ctl.enqueue(enc.encode(s)), end: () => ctl.close(), fail: (e: unknown) => ctl.error(e) }
}

function streamOf(chunks: string[]) {
  return new ReadableStream<Uint8Array>({
    start(c) {
      for (const s of chunks) c.enqueue(enc.encode(s))
      c.close()
    },
  })
}

const att = (over: Partial<Attachment> = {}): Attachment => ({
  id: 'a1', filename: 'report.pdf', size: 10, mimeType: 'application/pdf', url: 'http://files.test/a1', width: null, height: null, ...over,
})

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await new Promise((r) => setTimeout(r, 0))
}

let saved: { href: string; download: string }[]
let createURL: ReturnType<typeof vi.fn>
let revokeURL: ReturnType<typeof vi.fn>

beforeEach(() => {
  setActivePinia(createPinia())
  saved = []
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
    saved.push({ href: this.href, download: this.download })
    expect(document.body.contains(this)).toBe(true)
  })
  createURL = vi.fn(() => 'blob:http://localhost/x1')
  revokeURL = vi.fn()
  vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: createURL, revokeObjectURL: revokeURL }))
})
afterEach(() => {
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('fetchWithProgress (fake fetch boundary)', () => {
  it.each<[string, () => Promise<Response>, string, number | undefined]>([
    ['404', async () => new Response('no', { status: 404 }), 'Файл больше не доступен', 404],
    ['500', async () => new Response('boom', { status: 500 }), 'Ошибка 500', 500],
    ['403', async () => new Response('', { status: 403 }), 'Ошибка 403', 403],
    ['network failure', async () => { throw new TypeError('Failed to fetch') }, 'Сервер недоступен', undefined],
  ])('%s becomes a DownloadError %j with status %j', async (_n, respond, message, status) => {
    vi.stubGlobal('fetch', vi.fn(respond))
    const err = await fetchWithProgress('http://files.test/x').catch((e) => e)
    expect(err).toBeInstanceOf(DownloadError)
    expect(err.name).toBe('DownloadError')
    expect(err.message).toBe(message)
    expect(err.status).toBe(status)
    if (status === undefined) expect(err.cause).toBeInstanceOf(TypeError)
  })

  it('passes an abort on unchanged', async () => {
    const abort = new DOMException('aborted', 'AbortError')
    vi.stubGlobal('fetch', vi.fn(async () => { throw abort }))
    await expect(fetchWithProgress('http://files.test/x')).rejects.toBe(abort)
  })

  it('is a plain GET with the signal and no bearer token', async () => {
    const f = vi.fn(async (_u: string, _i?: RequestInit) => new Response('ok'))
    vi.stubGlobal('fetch', f)
    localStorage.setItem('qox_token', 'secret-token')
    const ac = new AbortController()
    await fetchWithProgress('http://files.test/x', { signal: ac.signal })
    const [url, init] = f.mock.calls[0]
    expect(url).toBe('http://files.test/x')
    expect(init?.method).toBe('GET')
    expect(init?.signal).toBe(ac.signal)
    expect(JSON.stringify(init?.headers ?? {})).not.toContain('secret-token')
    expect(init?.credentials).toBeUndefined()
    localStorage.removeItem('qox_token')
  })

  it.each<[string, Record<string, string>, string[], [number, number | undefined][], string]>([
    ['with a length', { 'Content-Length': '10', 'Content-Type': 'text/plain' }, ['abc', 'def', 'ghij'], [[0, 10], [3, 10], [6, 10], [10, 10]], 'text/plain'],
    ['without a length', {}, ['ab', 'cd'], [[0, undefined], [2, undefined], [4, undefined]], 'application/octet-stream'],
    ['with a bad length', { 'Content-Length': 'lots' }, ['xyz'], [[0, undefined], [3, undefined]], 'application/octet-stream'],
  ])('reports progress %s', async (_n, headers, chunks, reports, type) => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response(streamOf(chunks), { headers })))
    const seen: [number, number | undefined][] = []
    const blob = await fetchWithProgress('http://files.test/x', { onProgress: (r, t) => seen.push([r, t]) })
    expect(seen).toEqual(reports)
    expect(await blob.text()).toBe(chunks.join(''))
    expect(blob.type).toBe(type)
  })

  it('without a readable body reads the whole blob and reports its size of its size', async () => {
    const fake = { ok: true, status: 200, headers: new Headers({ 'Content-Length': '5' }), body: null, blob: async () => new Blob(['hello']) }
    vi.stubGlobal('fetch', vi.fn(async () => fake as unknown as Response))
    const seen: [number, number | undefined][] = []
    const blob = await fetchWithProgress('http://files.test/x', { onProgress: (r, t) => seen.push([r, t]) })
    expect(seen).toEqual([[0, 5], [5, 5]])
    expect(blob.size).toBe(5)
  })
})

describe('saveBlob', () => {
  it.each([
    ['report.pdf', 'report.pdf'],
    ['../../etc/passwd', 'passwd'],
    ['C:\\Windows\\evil.exe', 'evil.exe'],
    ['..', 'file'],
  ])('saves %j under the base name %j and releases the URL after a minute', (name, expected) => {
    vi.useFakeTimers()
    saveBlob(new Blob(['x']), name)
    expect(saved).toEqual([{ href: 'blob:http://localhost/x1', download: expected }])
    expect(document.querySelectorAll('a').length).toBe(0)
    vi.advanceTimersByTime(59_999)
    expect(revokeURL).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(revokeURL).toHaveBeenCalledWith('blob:http://localhost/x1')
  })
})

describe('downloads store (fake fetch boundary)', () => {
  it('tracks the percent, saves under the safe name and drops the state', async () => {
    const body = controlledBody()
    const f = vi.fn(async () => new Response(body.stream, { headers: { 'Content-Length': '8' } }))
    vi.stubGlobal('fetch', f)
    const d = useDownloadsStore()
    const done = d.start(att({ filename: 'dir/../../notes.txt' }))
    await flush()
    expect(d.isActive('a1')).toBe(true)
    expect(d.stateOf('a1')).toEqual({ percent: 0, error: null })
    void d.start(att())
    expect(f).toHaveBeenCalledTimes(1)
    body.push('abc')
    await flush()
    expect(d.stateOf('a1')?.percent).toBe(38)
    body.push('defgh')
    await flush()
    expect(d.stateOf('a1')?.percent).toBe(100)
    body.end()
    await done
    expect(saved.map((s) => s.download)).toEqual(['notes.txt'])
    expect(d.stateOf('a1')).toBeNull()
    expect(d.isActive('a1')).toBe(false)
  })

  it('without a length the percent stays missing', async () => {
    const body = controlledBody()
    vi.stubGlobal('fetch', vi.fn(async () => new Response(body.stream)))
    const d = useDownloadsStore()
    const done = d.start(att())
    body.push('abc')
    await flush()
    expect(d.stateOf('a1')).toEqual({ percent: null, error: null })
    body.end()
    await done
    expect(saved).toHaveLength(1)
  })

  it.each<[string, () => Promise<Response>, string]>([
    ['404', async () => new Response('', { status: 404 }), 'Файл больше не доступен'],
    ['502', async () => new Response('', { status: 502 }), 'Ошибка 502'],
    ['offline', async () => { throw new TypeError('Failed to fetch') }, 'Сервер недоступен'],
    ['a broken stream', async () => new Response(new ReadableStream({ pull: (c) => c.error(new Error('reset')) })), 'Не удалось скачать файл'],
  ])('%s leaves the error %j, logged with the prefix', async (_n, respond, text) => {
    vi.stubGlobal('fetch', vi.fn(respond))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const d = useDownloadsStore()
    await d.start(att())
    expect(d.stateOf('a1')).toEqual({ percent: null, error: text })
    expect(d.isActive('a1')).toBe(false)
    expect(saved).toEqual([])
    expect(warn).toHaveBeenCalledTimes(1)
    expect(warn.mock.calls[0][0]).toBe('[downloads] скачивание не удалось:')
    // the next start clears the old error
    vi.stubGlobal('fetch', vi.fn(async () => new Response('ok')))
    await d.start(att())
    expect(d.stateOf('a1')).toBeNull()
    expect(saved).toHaveLength(1)
  })

  it('a cancel right after the start is silent and saves nothing', async () => {
    vi.stubGlobal('fetch', vi.fn((_u: string, init?: RequestInit) => new Promise<Response>((_res, rej) => {
      init?.signal?.addEventListener('abort', () => rej(new DOMException('aborted', 'AbortError')))
    })))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const d = useDownloadsStore()
    const done = d.start(att())
    expect(d.isActive('a1')).toBe(true)
    d.cancel('a1')
    expect(d.isActive('a1')).toBe(false)
    expect(d.stateOf('a1')).toBeNull()
    await done
    expect(d.stateOf('a1')).toBeNull()
    expect(warn).not.toHaveBeenCalled()
    expect(saved).toEqual([])
  })

  it('a cancel mid-stream, then a fresh start, is not disturbed by the old one', async () => {
    const first = controlledBody()
    const second = controlledBody()
    const bodies = [first, second]
    vi.stubGlobal('fetch', vi.fn(async (_u: string, init?: RequestInit) => {
      const b = bodies.shift()!
      init?.signal?.addEventListener('abort', () => b.fail(new DOMException('aborted', 'AbortError')))
      return new Response(b.stream, { headers: { 'Content-Length': '4' } })
    }))
    const d = useDownloadsStore()
    const a = d.start(att())
    first.push('ab')
    await flush()
    expect(d.stateOf('a1')?.percent).toBe(50)
    d.cancel('a1')
    const b = d.start(att())
    await a
    expect(d.isActive('a1')).toBe(true)
    expect(d.stateOf('a1')).toEqual({ percent: 0, error: null })
    second.push('abcd')
    second.end()
    await b
    expect(saved).toHaveLength(1)
    expect(d.stateOf('a1')).toBeNull()
  })
})
