// What the first view does not show waits until it is painted, and still happens then.
// The engine's paint timing and the desktop frame are out of reach here: a stand-in observer
// reports the paint, and fake frame internals record the calls (boundary stand-ins).
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'

type PaintListener = (list: { getEntries: () => { name: string }[] }) => void

// A stand-in for PerformanceObserver with paint timing: `paint()` reports the first contentful paint.
function standInPaintTiming() {
  const listeners: PaintListener[] = []
  class Observer {
    static supportedEntryTypes = ['paint']
    constructor(private cb: PaintListener) {}
    observe() {
      listeners.push(this.cb)
    }
    disconnect() {
      const i = listeners.indexOf(this.cb)
      if (i >= 0) listeners.splice(i, 1)
    }
  }
  vi.stubGlobal('PerformanceObserver', Observer)
  return {
    paint: () => [...listeners].forEach((l) => l({ getEntries: () => [{ name: 'first-contentful-paint' }] })),
    observing: () => listeners.length,
  }
}

async function settle() {
  for (let i = 0; i < 5; i++) {
    await flushPromises()
    await new Promise((r) => setTimeout(r, 0))
  }
}

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  delete (window as any).__QOX_INTERNALS__
  localStorage.clear()
})

describe('afterFirstPaint', () => {
  it.each([
    ['the paint is reported', 'paint', 1],
    ['no paint timing: the next frame', 'frame', 1],
    ['nothing is painted (hidden window): the timer', 'timer', 1],
    ['the paint, then the timer: still once', 'paint+timer', 1],
  ] as const)('%s', async (_name, how, times) => {
    vi.useFakeTimers()
    vi.resetModules()
    const timing = how.startsWith('paint') ? standInPaintTiming() : null
    if (how === 'frame') vi.stubGlobal('PerformanceObserver', undefined)
    if (how === 'timer') vi.stubGlobal('PerformanceObserver', class { static supportedEntryTypes = ['paint']; observe() {} disconnect() {} })
    const frames: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    const { afterFirstPaint, FIRST_PAINT_FALLBACK_MS } = await import('../../src/lib/first-paint')
    const run = vi.fn()
    afterFirstPaint(run)
    await vi.advanceTimersByTimeAsync(FIRST_PAINT_FALLBACK_MS - 1)
    if (how !== 'timer') expect(run).not.toHaveBeenCalled()
    if (timing) timing.paint()
    if (how === 'frame') frames.splice(0).forEach((f) => f(0))
    await vi.advanceTimersByTimeAsync(how === 'timer' || how === 'paint+timer' ? 10 : 1)
    expect(run).toHaveBeenCalledTimes(times)
    await vi.advanceTimersByTimeAsync(FIRST_PAINT_FALLBACK_MS * 2)
    expect(run).toHaveBeenCalledTimes(times)
    if (timing) expect(timing.observing()).toBe(0)
  })
})

describe('the root view at start-up on the desktop', () => {
  // Fake frame internals: every command is recorded; the few the start-up uses are answered.
  function fakeFrame() {
    const calls: string[] = []
    let next = 1
    ;(window as any).__QOX_INTERNALS__ = {
      invoke(cmd: string) {
        calls.push(cmd)
        if (cmd === 'plugin:updater|check') return Promise.resolve(null)
        if (cmd === 'plugin:app|version') return Promise.resolve('0.6.39')
        if (cmd === 'allow_mic_permission' || cmd.startsWith('plugin:global-shortcut|')) return Promise.resolve(null)
        return Promise.reject(`Command ${cmd} not found`)
      },
      listen: (event: string) => {
        calls.push(`listen ${event}`)
        return () => {}
      },
      channel: () => next++,
    }
    return calls
  }

  it("the microphone grant, the global shortcuts, the update check and the shell's notices wait for the first paint, then run", async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.resetModules()
    localStorage.clear()
    const timing = standInPaintTiming()
    const calls = fakeFrame()
    const pinia = createPinia()
    setActivePinia(pinia)
    // the modules the deferred work loads are in place, so only the wait for the paint holds it back
    await Promise.all([import('../../src/stores/voice-hotkeys'), import('../../src/stores/session-lifecycle'), import('../../src/frame/core'), import('../../src/frame/global-shortcut'), import('../../src/frame/event'), import('../../src/frame/app')])
    const { default: App } = await import('../../src/App.vue')
    const w = mount(App, { global: { plugins: [pinia] } })
    await settle()
    expect(w.find('form').exists()).toBe(true) // the sign-in view is there
    expect(calls).toEqual([])
    timing.paint()
    const wanted = ['allow_mic_permission', 'plugin:global-shortcut|register', 'plugin:updater|check', 'plugin:app|version', 'listen qox://state/storage', 'listen download://saved']
    await vi.waitFor(() => expect(calls).toEqual(expect.arrayContaining(wanted)), { timeout: 15000 })
    w.unmount()
  }, 120_000)

  it('unmounted before the paint: nothing runs afterwards', async () => {
    vi.resetModules()
    localStorage.clear()
    const timing = standInPaintTiming()
    const calls = fakeFrame()
    const pinia = createPinia()
    setActivePinia(pinia)
    await Promise.all([import('../../src/stores/voice-hotkeys'), import('../../src/stores/session-lifecycle'), import('../../src/frame/core'), import('../../src/frame/global-shortcut'), import('../../src/frame/event'), import('../../src/frame/app')])
    const { default: App } = await import('../../src/App.vue')
    const w = mount(App, { global: { plugins: [pinia] } })
    await settle()
    w.unmount()
    timing.paint()
    await settle()
    await new Promise((r) => setTimeout(r, 200))
    expect(calls).toEqual([])
  })
})
