// The video settings tab inside the desktop shell: the shell says which codecs it can send.
import { expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'

// The shell's internals exist before any module reads them (the desktop flag is taken at load).
const frame = vi.hoisted(() => {
  const calls: string[] = []
  const answers: Record<string, () => unknown> = {
    screen_codecs: () => [
      { codec: 'vp8', available: true },
      { codec: 'vp9', available: true },
      { codec: 'h264', available: true },
      { codec: 'av1', available: false, reason: 'в GStreamer этой системы нет rtpav1pay' },
    ],
  }
  const internals = {
    invoke: (cmd: string) => (calls.push(cmd), answers[cmd] ? Promise.resolve(answers[cmd]()) : Promise.reject(`Command ${cmd} not found`)),
    listen: () => () => {},
    channel: () => 0,
  }
  ;(globalThis as any).window.__QOX_INTERNALS__ = internals
  return { calls, count: (cmd: string) => calls.filter((c) => c === cmd).length }
})
const { defaultScreenSettings } = await import('@/lib/screen-settings')

const flush = async () => {
  for (let i = 0; i < 6; i++) await Promise.resolve()
  await nextTick()
}

it.each([
  ['vp8 chosen: AV1 is marked and cannot be picked', 'vp8', true, null],
  ['av1 stored from before: it stays shown, with the reason', 'av1', false,
    'AV1 отсюда не отправить: в GStreamer этой системы нет rtpav1pay. Показ с ним не запустится — выберите другой кодек.'],
] as const)('%s', async (_what, codec, disabled, warning) => {
  setActivePinia(createPinia())
  const { default: VideoSettingsTab } = await import('@/components/VideoSettingsTab.vue')
  const w = mount(VideoSettingsTab, { props: { working: { ...defaultScreenSettings(), codec }, restartDiffers: false } })
  await vi.waitFor(() => expect(w.get('select.codec option[value=av1]').text()).toContain('(недоступен)'))
  await flush()
  expect(frame.count('screen_codecs')).toBe(Number(codec === 'av1') + 1)
  const av1 = w.get('select.codec option[value=av1]')
  expect(av1.text()).toBe('AV1 — лучшее сжатие, тяжёлый (недоступен)')
  expect((av1.element as HTMLOptionElement).disabled).toBe(disabled)
  expect((w.get('select.codec option[value=vp9]').element as HTMLOptionElement).disabled).toBe(false)
  expect(w.find('.codec-warning').exists() ? w.get('.codec-warning').text() : null).toBe(warning)
  w.unmount()
})
