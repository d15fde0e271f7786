// Attachment downloads with progress, saved through the page's own download handling
// (a browser and the desktop web view alike).
import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { Attachment } from '../lib/types'
import { safeBaseName } from '../lib/files'
import { onDownloadFailed } from '../lib/desktop'

export interface DownloadState {
  percent: number | null
  error: string | null
}

export class DownloadError extends Error {
  status?: number
  constructor(message: string, status?: number, cause?: unknown) {
    super(message)
    this.name = 'DownloadError'
    if (status !== undefined) this.status = status
    if (cause !== undefined) (this as { cause?: unknown }).cause = cause
  }
}

export interface ProgressOptions {
  onProgress?: (received: number, total: number | undefined) => void
  signal?: AbortSignal
}

function isAbort(e: unknown): boolean {
  return !!e && typeof e === 'object' && (e as { name?: string }).name === 'AbortError'
}

/** A plain GET without credentials headers; attachment links carry their own access. */
export async function fetchWithProgress(url: string, opts: ProgressOptions = {}): Promise<Blob> {
  let res: Response
  try {
    res = await fetch(url, { method: 'GET', signal: opts.signal })
  } catch (e) {
    if (isAbort(e)) throw e
    throw new DownloadError('Сервер недоступен', undefined, e)
  }
  if (!res.ok) {
    throw new DownloadError(res.status === 404 ? 'Файл больше не доступен' : `Ошибка ${res.status}`, res.status)
  }
  const type = res.headers.get('Content-Type') || 'application/octet-stream'
  const lengthHeader = res.headers.get('Content-Length')
  const length = lengthHeader === null || lengthHeader.trim() === '' ? NaN : Number(lengthHeader)
  const total = Number.isFinite(length) ? length : undefined
  const report = (n: number) => opts.onProgress?.(n, total)
  const body = res.body
  if (!body || typeof body.getReader !== 'function') {
    report(0)
    const blob = await res.blob()
    opts.onProgress?.(blob.size, blob.size)
    return blob
  }
  report(0)
  const reader = body.getReader()
  const chunks: Uint8Array[] = []
  let received = 0
  for (;;) {
    const { done, value } = await reader.read()
    if (done) break
    if (value) {
      chunks.push(value)
      received += value.byteLength
      report(received)
    }
  }
  return new Blob(chunks as BlobPart[], { type })
}

/** Hands the blob to the page's download handling under a name that is never a path. */
export function saveBlob(blob: Blob, filename: string): void {
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = safeBaseName(filename)
  a.style.display = 'none'
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 60_000)
}

export const useDownloadsStore = defineStore('downloads', () => {
  const state = ref<Record<string, DownloadState>>({})
  const controllers = new Map<string, AbortController>()
  // bumped so isActive stays reactive although controllers live outside the state
  const running = ref<Record<string, true>>({})

  // The desktop shell saves after the page is done: a failed save comes back by the name handed over.
  const handedOver = new Map<string, string>()
  onDownloadFailed((name, error) => {
    const id = handedOver.get(name)
    if (!id || controllers.has(id)) return
    handedOver.delete(name)
    const message = error ? `Не удалось сохранить файл: ${error}` : 'Не удалось сохранить файл'
    state.value = { ...state.value, [id]: { percent: null, error: message } }
    console.warn('[downloads] скачивание не удалось:', message)
  })

  const isActive = (id: string) => !!running.value[id]
  const stateOf = (id: string): DownloadState | null => state.value[id] ?? null

  function drop(id: string) {
    const s = { ...state.value }
    delete s[id]
    state.value = s
  }
  function release(id: string, c: AbortController) {
    if (controllers.get(id) !== c) return
    controllers.delete(id)
    const r = { ...running.value }
    delete r[id]
    running.value = r
  }

  async function start(att: Attachment): Promise<void> {
    const id = att.id
    if (controllers.has(id)) return
    const c = new AbortController()
    controllers.set(id, c)
    running.value = { ...running.value, [id]: true }
    state.value = { ...state.value, [id]: { percent: null, error: null } }
    try {
      const blob = await fetchWithProgress(att.url, {
        signal: c.signal,
        onProgress: (received, total) => {
          if (controllers.get(id) !== c) return
          const percent = total !== undefined && total > 0 ? Math.min(100, Math.round((received / total) * 100)) : null
          state.value = { ...state.value, [id]: { percent, error: null } }
        },
      })
      if (c.signal.aborted) return
      saveBlob(blob, att.filename)
      handedOver.delete(safeBaseName(att.filename))
      handedOver.set(safeBaseName(att.filename), id)
      // only recent saves can still fail
      if (handedOver.size > 50) handedOver.delete(handedOver.keys().next().value!)
      if (controllers.get(id) === c) drop(id)
    } catch (e) {
      if (c.signal.aborted || isAbort(e)) {
        if (controllers.get(id) === c) drop(id)
        return
      }
      if (controllers.get(id) !== c) return
      const message = e instanceof DownloadError ? e.message : 'Не удалось скачать файл'
      state.value = { ...state.value, [id]: { percent: null, error: message } }
      console.warn('[downloads] скачивание не удалось:', e)
    } finally {
      release(id, c)
    }
  }

  function cancel(id: string): void {
    const c = controllers.get(id)
    if (c) {
      release(id, c)
      c.abort()
    }
    drop(id)
  }

  return { state, isActive, stateOf, start, cancel }
})
