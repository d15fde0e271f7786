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

describe('glow lamps breathing', () => {
  // a marked row in view, so the layer has one lamp
  function markedRow(key: string) {
    const item = document.createElement('div')
    item.dataset.glow = key
    item.style.setProperty('--ava', '10 20 30')
    vi.spyOn(item, 'getBoundingClientRect').mockReturnValue({ left: 0, right: 200, top: 100, bottom: 140, width: 200, height: 40, x: 0, y: 100, toJSON() {} } as DOMRect)
    document.body.append(item)
  }
  function reducedMotion(on: boolean) {
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: on && q.includes('reduce'), media: q, addEventListener() {}, removeEventListener() {} }))
  }
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })
  async function mountLayer() {
    vi.resetModules()
    const { default: Layer } = await import('@/components/StripeGlows.vue')
    const pinia = createPinia()
    setActivePinia(pinia)
    wrapper = mount(Layer, { global: { plugins: [pinia] }, attachTo: document.body })
    await frame()
    await frame()
    return wrapper.element.querySelector('.lamp') as HTMLElement
  }

  it('each lamp follows the breathing curve in steps of one clock, within its range', async () => {
    reducedMotion(false)
    markedRow('v:1')
    const lamp = await mountLayer()
    expect(lamp).toBeTruthy()
    const seen: [number, number][] = []
    for (let i = 0; i < 40; i++) {
      seen.push([Number(lamp.style.opacity), Number(/scale\(([\d.]+)\)/.exec(lamp.style.transform)?.[1])])
      await new Promise((r) => setTimeout(r, 100))
    }
    // inside the cycle's range, and moving: not a still picture
    for (const [o, sc] of seen) {
      expect(o).toBeGreaterThanOrEqual(0.8)
      expect(o).toBeLessThanOrEqual(1)
      expect(sc).toBeGreaterThanOrEqual(0.97)
      expect(sc).toBeLessThanOrEqual(1.05)
    }
    expect(new Set(seen.map(([o]) => o)).size).toBeGreaterThan(5)
  })

  it('the breathing steps restyle the lamp and leave the child that draws its gradient alone', async () => {
    reducedMotion(false)
    markedRow('v:1')
    const lamp = await mountLayer()
    const blob = lamp.querySelector('.blob') as HTMLElement
    expect(blob).toBeTruthy()
    const before = blob.getAttribute('style')
    const steps = new Set<string>()
    for (let i = 0; i < 5; i++) {
      steps.add(lamp.style.opacity)
      expect(blob.getAttribute('style')).toBe(before)
      await new Promise((r) => setTimeout(r, 100))
    }
    expect(steps.size).toBeGreaterThan(1)
  })

  it('with reduced motion asked for the lamps stand still', async () => {
    reducedMotion(true)
    markedRow('v:1')
    const lamp = await mountLayer()
    expect(lamp).toBeTruthy()
    await new Promise((r) => setTimeout(r, 350))
    expect(lamp.style.opacity).toBe('')
    expect(lamp.style.transform).toBe('')
  })
})
