import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'

// The native update client is out of reach here: fake frame internals stand in for it.
function fakeFrame(checkAnswer: unknown) {
  const calls: string[] = []
  const channels = new Map<number, (m: unknown) => void>()
  let next = 1
  let lastChannel = 0
  const internals = {
    invoke(cmd: string, args: any) {
      calls.push(cmd)
      if (cmd === 'plugin:updater|check') return Promise.resolve(checkAnswer)
      if (cmd === 'plugin:app|version') return Promise.resolve('0.6.39')
      if (cmd === 'plugin:updater|download_and_install') {
        lastChannel = JSON.parse(JSON.stringify(args)).onEvent.__qoxChannel
        return new Promise(() => {})
      }
      return Promise.reject(`Command ${cmd} not found`)
    },
    listen: () => () => {},
    channel(cb: (m: unknown) => void) {
      channels.set(next, cb)
      return next++
    },
  }
  return { internals, calls, send: (m: unknown) => channels.get(lastChannel)?.(m) }
}

async function mountApp(frame: ReturnType<typeof fakeFrame>) {
  vi.resetModules()
  ;(window as any).__QOX_INTERNALS__ = frame.internals
  localStorage.clear()
  const pinia = createPinia()
  setActivePinia(pinia)
  const { default: App } = await import('../../src/App.vue')
  const w = mount(App, { global: { plugins: [pinia] } })
  for (let i = 0; i < 5; i++) {
    await flushPromises()
    await new Promise((r) => setTimeout(r, 0))
  }
  return w
}

afterEach(() => {
  delete (window as any).__QOX_INTERNALS__
  vi.restoreAllMocks()
})

describe('update screen of the root view', () => {
  it('an update found at start-up is installed at once behind the install screen', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const frame = fakeFrame({ rid: 1, currentVersion: '0.6.39', version: '0.7.0', date: null, body: null })
    const w = await mountApp(frame)
    const updateCalls = () => frame.calls.filter((c) => c.startsWith('plugin:updater') || c === 'plugin:app|version')
    // The frame's modules load on first use, which takes a moment the first time.
    await vi.waitFor(() => expect(updateCalls()).toHaveLength(3), { timeout: 15000 })
    // The version is read alongside (not awaited); the install follows the check at once.
    expect(updateCalls().filter((c) => c !== 'plugin:app|version')).toEqual(['plugin:updater|check', 'plugin:updater|download_and_install'])
    expect(updateCalls()).toContain('plugin:app|version')
    await flushPromises()
    expect(frame.calls[0]).toBe('allow_mic_permission')

    const splash = w.find('.splash')
    expect(splash.find('.logo').text()).toBe('Qox')
    expect(splash.find('.splash-text').text()).toBe('Устанавливаю обновление 0.7.0приложение перезапустится само')
    expect(splash.find('.splash-text br').exists()).toBe(true)
    expect(splash.find('.splash-percent').exists()).toBe(false)
    expect(splash.find('.spin').exists()).toBe(true)
    expect(w.find('form').exists()).toBe(false) // nothing else: no sign-in behind it

    frame.send({ event: 'Started', data: { contentLength: 200 } })
    frame.send({ event: 'Progress', data: { chunkLength: 84 } })
    await flushPromises()
    expect(w.find('.splash-percent').text()).toBe('42%')
    w.unmount()
  }, 120_000)

  it('no update: no install screen', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const frame = fakeFrame(null)
    const w = await mountApp(frame)
    await vi.waitFor(() => expect(frame.calls).toContain('plugin:updater|check'), { timeout: 15000 })
    await flushPromises()
    expect(frame.calls).not.toContain('plugin:updater|download_and_install')
    expect(w.find('.splash-text').exists()).toBe(false)
    w.unmount()
  }, 120_000)
})
