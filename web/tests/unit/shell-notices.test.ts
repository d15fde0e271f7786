import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'

// Fake frame internals: the native update client and the shell's state events are out of reach here.
function fakeFrame() {
  const listeners = new Map<string, Set<(p: unknown) => void>>()
  let reject: (e: unknown) => void = () => {}
  const calls: { cmd: string; args: unknown }[] = []
  const internals = {
    invoke(cmd: string, args?: unknown) {
      calls.push({ cmd, args })
      if (cmd === 'plugin:updater|check') return Promise.resolve({ rid: 1, currentVersion: '0.6.39', version: '0.7.0', date: null, body: null })
      if (cmd === 'plugin:updater|download_and_install') return new Promise((_, r) => (reject = r))
      return Promise.resolve(null)
    },
    listen(event: string, cb: (p: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event)!.add(cb)
      return () => listeners.get(event)!.delete(cb)
    },
    channel: () => 1,
  }
  const emit = (event: string, p: unknown) => listeners.get(event)?.forEach((cb) => cb(p))
  return { internals, emit, listeners, calls, refuse: (e: unknown) => reject(e) }
}

async function mountNotices(frame: ReturnType<typeof fakeFrame>) {
  vi.resetModules()
  ;(window as any).__QOX_INTERNALS__ = frame.internals
  sessionStorage.clear()
  const pinia = createPinia()
  setActivePinia(pinia)
  const { default: ShellNotices } = await import('../../src/components/ShellNotices.vue')
  const { useUpdatesStore } = await import('../../src/stores/updates')
  const w = mount(ShellNotices, { global: { plugins: [pinia] } })
  await flushPromises()
  return { w, store: useUpdatesStore() }
}

afterEach(() => {
  delete (window as any).__QOX_INTERNALS__
  vi.restoreAllMocks()
})

describe('ShellNotices', () => {
  it('says why an update was refused, until closed', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const frame = fakeFrame()
    const { w, store } = await mountNotices(frame)
    expect(w.find('.notice').exists()).toBe(false)
    await store.check()
    const done = store.install()
    await vi.waitFor(() => expect(store.installing).toBe(true))
    frame.refuse('signature: made with another key')
    expect(await done).toBe(false)
    await flushPromises()
    const notice = w.find('.notice[role="alert"]')
    expect(notice.text()).toContain(
      'Не удалось установить обновление 0.7.0: файл обновления не прошёл проверку подписи и не установлен — программа осталась прежней.',
    )
    await notice.find('button').trigger('click')
    expect(w.find('.notice').exists()).toBe(false)
    expect(store.available).toBe('0.7.0')
    w.unmount()
  })

  it('tells once that nothing can be saved, naming the folders', async () => {
    const frame = fakeFrame()
    const { w } = await mountNotices(frame)
    await vi.waitFor(() => expect(frame.listeners.get('qox://state/storage')?.size).toBe(1))
    frame.emit('qox://state/storage', { unwritable: ['~/.config/app.qox.desktop', '~/.local/share/app.qox.desktop/webview'] })
    await flushPromises()
    expect(w.find('.notice').text()).toContain(
      'Qox не может ничего сохранить: нет права записи в папки «~/.config/app.qox.desktop», «~/.local/share/app.qox.desktop/webview». Вход, размер окна и настройки пропадут после выхода.',
    )
    await w.find('.notice button').trigger('click')
    expect(w.find('.notice').exists()).toBe(false)
    // the same state again (a new document of the page) stays closed
    frame.emit('qox://state/storage', { unwritable: ['~/.config/app.qox.desktop'] })
    await flushPromises()
    expect(w.find('.notice').exists()).toBe(false)
    w.unmount()
    expect(frame.listeners.get('qox://state/storage')?.size).toBe(0)
  })

  it('says a download was saved where the desktop has no notification, and shows it in the folder', async () => {
    const frame = fakeFrame()
    const { w } = await mountNotices(frame)
    await vi.waitFor(() => expect(frame.listeners.get('download://saved')?.size).toBe(1))
    frame.emit('download://saved', { path: '/home/ann/Downloads/отчёт.pdf', name: 'отчёт.pdf', folder: '~/Downloads' })
    await flushPromises()
    const notice = w.find('.notice.saved')
    expect(notice.text()).toContain('Файл сохранён')
    expect(notice.text()).toContain('отчёт.pdf в папке ~/Downloads')
    await notice.find('button.reveal').trigger('click')
    await vi.waitFor(() =>
      expect(frame.calls).toContainEqual({ cmd: 'plugin:opener|reveal_item_in_dir', args: { path: '/home/ann/Downloads/отчёт.pdf' } }),
    )
    expect(w.find('.notice.saved').exists()).toBe(false)
    w.unmount()
  })
})
