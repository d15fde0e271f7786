import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import StripeGlows from '@/components/StripeGlows.vue'

// Which scrolls make the glow layer look for marked elements again: the search walks the whole document,
// so a scroll of a container without marked rows (the message list, every frame) must not start one.
let wrapper: VueWrapper<any> | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})
const frame = () => new Promise((r) => requestAnimationFrame(() => r(null)))

describe('glow layer and scrolls', () => {
  it.each([
    { name: 'a list without marked rows, no search', marked: false, searches: 0 },
    { name: 'a list holding a marked row, one search', marked: true, searches: 1 },
  ])('a scroll of $name', async ({ marked, searches }) => {
    const list = document.createElement('div')
    const item = document.createElement('div')
    if (marked) item.dataset.glow = 'm:u1'
    list.append(item)
    document.body.append(list)
    const pinia = createPinia()
    setActivePinia(pinia)
    wrapper = mount(StripeGlows, { global: { plugins: [pinia] }, attachTo: document.body })
    await frame()
    await frame()
    const search = vi.spyOn(document, 'querySelectorAll')
    list.dispatchEvent(new Event('scroll'))
    await frame()
    await frame()
    expect(search.mock.calls.filter(([sel]) => sel === '[data-glow]').length).toBe(searches)
  })
})
