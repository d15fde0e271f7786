import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import SlowmodeMenu from '@/components/SlowmodeMenu.vue'
import { useServersStore } from '@/stores/servers'
import { onBackNavigation, resetLayers } from '@/lib/viewport'
import type { Channel } from '@/lib/types'

// The narrow flag is a module-wide media query; a stand-in ref drives it (mocked boundary: happy-dom
// does not resize). REST is answered by a fake fetch (mocked boundary: no chat server).
const narrow = vi.hoisted(() => ({ value: false }))
vi.mock('@/lib/viewport', async (orig) => {
  const real: any = await orig()
  const { ref: vueRef } = await import('vue')
  const flag = vueRef(false)
  Object.defineProperty(narrow, 'value', { get: () => flag.value, set: (v) => (flag.value = v) })
  return { ...real, isNarrow: flag }
})

let pinia: Pinia
let wrapper: VueWrapper<any> | null = null
let status = 200
const requests: unknown[] = []
const channel: Channel = { id: 'talk', serverId: 's1', name: 'очень-длинное-название-канала', type: 'TEXT', parentId: null, position: 0, slowmodeSec: 15 }
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}
const options = () => [...document.querySelectorAll<HTMLButtonElement>('.slow-opt')]

function open() {
  const s = useServersStore()
  s.servers = [{ id: 's1', name: 'S', channels: [{ ...channel }] }] as any
  s.activeServerId = 's1'
  wrapper = mount(SlowmodeMenu, { props: { channel, x: 30, y: 40 }, global: { plugins: [pinia] }, attachTo: document.body })
  return { w: wrapper, s }
}

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  status = 200
  requests.length = 0
  narrow.value = false
  resetLayers()
  vi.stubGlobal('fetch', vi.fn(async (_url: string, init: any) => {
    requests.push(JSON.parse(init.body))
    const body = status === 200 ? { channel: { ...channel, ...JSON.parse(init.body) } } : { error: 'Нет прав' }
    return new Response(JSON.stringify(body), { status })
  }))
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('slow-mode menu', () => {
  it('stands at the given point with the heading and the current value marked', () => {
    open()
    const box = document.querySelector<HTMLElement>('.slow-menu')!
    expect([box.style.left, box.style.top]).toEqual(['30px', '40px'])
    expect(box.querySelector('.slow-head')!.textContent).toBe('Слоумод «очень-длинное-название-канала»')
    expect(options().filter((o) => o.getAttribute('aria-checked') === 'true').map((o) => o.textContent)).toEqual(['15 с•'])
  })

  it.each([
    ['a press outside', () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), true],
    ['a press inside', () => document.querySelector('.slow-head')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), false],
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), true],
  ])('%s: closes = %s', async (_name, act, closes) => {
    const { w } = open()
    act()
    await nextTick()
    expect(w.emitted('close')?.length ?? 0).toBe(closes ? 1 : 0)
  })

  it('a failed change closes the menu and leaves the value', async () => {
    const { w, s } = open()
    status = 403
    options()[0].click()
    await flush()
    expect(requests).toEqual([{ slowmodeSec: 0 }])
    expect(w.emitted('close')).toHaveLength(1)
    expect(s.activeServer!.channels[0].slowmodeSec).toBe(15)
    expect(s.error).not.toBeNull()
  })

  it('in the narrow layout is a sheet: presses outside do not close it, the back button does', async () => {
    narrow.value = true
    const { w } = open()
    await nextTick()
    expect(document.querySelector('.slow-menu')).toBeNull()
    expect(document.querySelector('.sheet')?.getAttribute('aria-label')).toBe('Слоумод «очень-длинное-название-канала»')
    expect(options().map((o) => o.textContent?.replace('•', ''))).toEqual(['Выключен', '5 с', '10 с', '15 с', '30 с', '1 мин', '5 мин', '15 мин'])
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await nextTick()
    expect(w.emitted('close')).toBeUndefined()
    onBackNavigation()
    expect(w.emitted('close')).toHaveLength(1)
    options()[6].click()
    await flush()
    expect(requests).toEqual([{ slowmodeSec: 300 }])
  })
})
