// A save that the desktop shell could not complete reaches the downloads store. The shell's event is
// the mocked boundary (no shell runs here); fetch is faked, blobs and links are the real ones.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { Attachment } from '../../src/lib/types'

const shell = vi.hoisted(() => ({ failed: null as null | ((name: string, error: string) => void) }))
vi.mock('../../src/lib/desktop', () => ({
  onDownloadFailed: (cb: (name: string, error: string) => void) => {
    shell.failed = cb
    return () => {}
  },
}))
const { useDownloadsStore } = await import('../../src/stores/downloads')

const att = (id: string, filename: string): Attachment => ({
  id, filename, size: 3, mimeType: 'application/octet-stream', url: `http://files.test/${id}`, width: null, height: null,
})

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {})
  vi.stubGlobal('fetch', vi.fn(async () => new Response('abc', { status: 200 })))
})

describe('downloads store: a failed save in the desktop shell (shell event mocked)', () => {
  it.each([
    ['the folder is not writable', 'report.pdf', 'report.pdf', 'папка загрузок недоступна для записи', 'a1', 'Не удалось сохранить файл: папка загрузок недоступна для записи'],
    ['the disk is full', '../x/notes.txt', 'notes.txt', 'Insufficient disk space', 'a1', 'Не удалось сохранить файл: Insufficient disk space'],
    ['without a reason', 'report.pdf', 'report.pdf', '', 'a1', 'Не удалось сохранить файл'],
    ['a name the page never handed over', 'report.pdf', 'other.pdf', 'x', null, null],
  ])('%s', async (_name, filename, reported, reason, failedId, text) => {
    const store = useDownloadsStore()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await store.start(att('a1', filename))
    expect(store.stateOf('a1')).toBeNull()
    shell.failed!(reported, reason)
    if (failedId) expect(store.stateOf(failedId)).toEqual({ percent: null, error: text })
    else expect(store.stateOf('a1')).toBeNull()
    // a fresh start clears the text and saves again
    await store.start(att('a1', filename))
    expect(store.stateOf('a1')).toBeNull()
    warn.mockRestore()
  })
})
