// The monitor picker inside the desktop shell with the real voice store; the highlight commands answer
// through a stand-in of the desktop frame (no native side here).
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { fakeFrame } from './support/activity'
import { until } from './support/chat'

let highlightFails = false
const frame = fakeFrame({
  screen_highlight_show: () => {
    if (highlightFails) throw new Error('нет окна подсветки')
    return null
  },
  screen_highlight_hide: () => null,
})
let MonitorPicker: any
let useVoiceStore: typeof import('@/stores/voice').useVoiceStore
let wrapper: VueWrapper<any> | null = null
const monitors = [
  { id: '65537', name: 'Основной монитор', width: 2560, height: 1440, primary: true, preview: 'data:image/bmp;base64,Qk0=' },
  { id: '65539', name: 'Монитор 2', width: 0, height: 0, primary: false, preview: '' },
]

beforeAll(async () => {
  ;(window as any).__QOX_INTERNALS__ = frame.internals
  vi.resetModules()
  MonitorPicker = (await import('@/components/MonitorPicker.vue')).default
  useVoiceStore = (await import('@/stores/voice')).useVoiceStore
}, 120_000)
afterAll(() => {
  delete (window as any).__QOX_INTERNALS__
})
beforeEach(async () => {
  wrapper?.unmount()
  await settle()
  frame.calls.length = 0
  highlightFails = false
  setActivePinia(createPinia())
  wrapper = mount(MonitorPicker, { attachTo: document.body })
})

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0))
  await nextTick()
}
async function open() {
  const voice = useVoiceStore()
  voice.monitors = monitors
  voice.monitorPickerOpen = true
  await nextTick()
  return voice
}
const cmds = () => frame.calls.map((c) => c.cmd)

describe('MonitorPicker', () => {
  it('renders nothing while closed; open, one entry per monitor with preview or icon and size', async () => {
    expect(wrapper!.find('.backdrop').exists()).toBe(false)
    await open()
    expect(wrapper!.get('.modal').attributes('aria-label')).toBe('Что показывать')
    const buttons = wrapper!.findAll('button.monitor')
    expect(buttons.map((b) => b.get('.name').text())).toEqual(['Основной монитор', 'Монитор 2'])
    expect(buttons[0].get('img.preview').attributes('src')).toBe(monitors[0].preview)
    expect(buttons[0].find('.mark').exists()).toBe(false)
    expect(buttons[0].get('.size').text()).toBe('2560×1440')
    expect(buttons[1].find('img').exists()).toBe(false)
    expect(buttons[1].find('.mark').exists()).toBe(true)
    expect(buttons[1].find('.size').exists()).toBe(false)
  })

  it('the store\'s line is read above the monitors; none, no line', async () => {
    const voice = await open()
    expect(wrapper!.find('.note').exists()).toBe(false)
    voice.error = 'Выбранный монитор отключён — выберите другой'
    await nextTick()
    expect(wrapper!.get('.note[role=alert]').text()).toBe('Выбранный монитор отключён — выберите другой')
  })

  it('hover outlines the monitor, moving on moves it, leaving hides it; a failed highlight is only logged', async () => {
    await open()
    const [a, b] = wrapper!.findAll('button.monitor')
    await a.trigger('pointerenter')
    await a.trigger('pointerleave')
    await b.trigger('pointerenter')
    await until(() => frame.calls.length >= 3)
    expect(frame.calls.filter((c) => c.cmd === 'screen_highlight_show').map((c) => c.args.monitorId)).toEqual(['65537', '65539'])
    expect(cmds()).toEqual(['screen_highlight_show', 'screen_highlight_hide', 'screen_highlight_show'])

    highlightFails = true
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await a.trigger('pointerenter')
    await until(() => warn.mock.calls.length > 0)
    expect(warn.mock.calls.some((c) => c[0] === '[monitor-picker] подсветка монитора не поднялась:')).toBe(true)
    warn.mockRestore()
    expect(wrapper!.find('.backdrop').exists()).toBe(true)
  })

  it.each([
    ['the outlined monitor is unplugged: its outline goes', () => [monitors[0]], ['screen_highlight_show', 'screen_highlight_hide']],
    ['the list comes again with it: the outline stays', () => monitors.map((m) => ({ ...m })), ['screen_highlight_show']],
    ['another monitor is unplugged: the outline stays', () => [monitors[1]], ['screen_highlight_show']],
  ])('the list changes under the pointer: %s', async (_what, next, expected) => {
    const voice = await open()
    await wrapper!.findAll('button.monitor')[1].trigger('pointerenter')
    await until(() => cmds().includes('screen_highlight_show'))
    // the poll replaces the list; the removed entry gets no pointerleave
    voice.monitors = next()
    await settle()
    expect(cmds()).toEqual(expected)
    expect(wrapper!.findAll('button.monitor').length).toBe(voice.monitors.length)
  })

  it.each([
    ['a monitor is chosen', async () => wrapper!.findAll('button.monitor')[1].trigger('click')],
    ['the close button', async () => wrapper!.get('button.icon').trigger('click')],
    ['a backdrop click', async () => wrapper!.get('.backdrop').trigger('click')],
    ['Escape', async () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
  ])('%s closes the picker and hides the highlight', async (_what, act) => {
    const voice = await open()
    await act()
    await settle()
    expect(voice.monitorPickerOpen).toBe(false)
    expect(wrapper!.find('.backdrop').exists()).toBe(false)
    await until(() => cmds().includes('screen_highlight_hide'))
  })

  it('a click inside the dialog does not cancel; Escape does nothing once closed', async () => {
    const voice = await open()
    await wrapper!.get('.modal').trigger('click')
    expect(voice.monitorPickerOpen).toBe(true)
    voice.cancelMonitorPicker()
    await settle()
    const cancel = vi.spyOn(voice, 'cancelMonitorPicker')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(cancel).not.toHaveBeenCalled()
  })
})
