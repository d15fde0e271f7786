import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'

// Fake frame internals: a window whose maximised state follows the commands sent to it.
function fakeWindow() {
  const state = { maximized: false, hidden: false, minimized: false }
  const resize = new Set<(p: unknown) => void>()
  const tray = new Set<(p: unknown) => void>()
  const calls: string[] = []
  const internals = {
    invoke(cmd: string) {
      calls.push(cmd)
      switch (cmd) {
        case 'plugin:window|is_maximized': return Promise.resolve(state.maximized)
        case 'plugin:window|toggle_maximize': state.maximized = !state.maximized; return Promise.resolve(null)
        case 'plugin:window|minimize': state.minimized = true; return Promise.resolve(null)
        case 'plugin:window|hide': state.hidden = true; return Promise.resolve(null)
        default: return Promise.reject(`Command ${cmd} not found`)
      }
    },
    listen(event: string, cb: (p: unknown) => void) {
      const set = event === 'qox://window-resized' ? resize : event === 'qox://state/tray' ? tray : null
      set?.add(cb)
      return () => set?.delete(cb)
    },
    channel: () => 1,
  }
  return { internals, state, calls, resize, tray }
}

async function mountControls(internals?: unknown) {
  vi.resetModules()
  if (internals) (window as any).__QOX_INTERNALS__ = internals
  else delete (window as any).__QOX_INTERNALS__
  const { default: WindowControls } = await import('../../src/components/WindowControls.vue')
  const w = mount(WindowControls)
  await flushPromises()
  await new Promise((r) => setTimeout(r, 0))
  await flushPromises()
  return w
}

afterEach(() => {
  delete (window as any).__QOX_INTERNALS__
})

describe('WindowControls', () => {
  it('renders nothing in a browser', async () => {
    const w = await mountControls()
    expect(w.find('.controls').exists()).toBe(false)
  })

  it('has three buttons that drive the window and follow its maximised state', async () => {
    const f = fakeWindow()
    const w = await mountControls(f.internals)
    const buttons = w.findAll('button.wc')
    expect(buttons.map((b) => b.attributes('title'))).toEqual(['Свернуть', 'Развернуть', 'Свернуть в трей'])
    expect(buttons[2].classes()).toContain('close')

    await buttons[1].trigger('click')
    await vi.waitFor(() => expect(w.findAll('button.wc')[1].attributes('title')).toBe('Восстановить'))
    expect(f.state.maximized).toBe(true)

    // a resize from elsewhere (a double click on a drag region) is picked up
    f.state.maximized = false
    await vi.waitFor(() => expect(f.resize.size).toBe(1))
    f.resize.forEach((cb) => cb({ width: 800, height: 600 }))
    await vi.waitFor(() => expect(w.findAll('button.wc')[1].attributes('title')).toBe('Развернуть'))

    await buttons[0].trigger('click')
    await buttons[2].trigger('click')
    await vi.waitFor(() => expect(f.state.minimized && f.state.hidden).toBe(true))

    w.unmount()
    expect(f.resize.size).toBe(0)  // the resize subscription ends with the component
    expect(f.tray.size).toBe(0)
  })

  it('titles the close button after what the shell does: to the tray, or closing Qox without a tray host', async () => {
    const f = fakeWindow()
    const w = await mountControls(f.internals)
    const close = () => w.find('button.wc.close').attributes('title')
    await vi.waitFor(() => expect(f.tray.size).toBe(1))
    for (const [payload, title] of [
      [{ shown: false }, 'Закрыть Qox'],
      [{ shown: true }, 'Свернуть в трей'],
      [{ shown: false }, 'Закрыть Qox'],
    ] as const) {
      f.tray.forEach((cb) => cb(payload))
      await vi.waitFor(() => expect(close()).toBe(title))
    }
    await w.find('button.wc.close').trigger('click')
    await vi.waitFor(() => expect(f.calls).toContain('plugin:window|hide'))
    w.unmount()
  })
})
