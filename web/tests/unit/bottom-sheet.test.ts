import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import BottomSheet from '../../src/components/BottomSheet.vue'
import QoxMark from '../../src/components/QoxMark.vue'
import { layerDepth, onBackNavigation, resetLayers } from '../../src/lib/viewport'

let w: VueWrapper | null = null
afterEach(() => {
  w?.unmount()
  w = null
  resetLayers()
  vi.restoreAllMocks()
})

function open(title?: string) {
  vi.spyOn(history, 'back').mockImplementation(() => {})
  w = mount(BottomSheet, { props: { title }, slots: { default: '<button class="sheet-row">Ответить</button>' }, attachTo: document.body })
  return w
}
const q = (s: string) => document.body.querySelector(s) as HTMLElement | null

describe('bottom sheet', () => {
  it('renders at the end of the body as a dialog labelled with its title, slot in the body', () => {
    open('Сообщение')
    const sheet = q('.sheet-veil > .sheet')!
    expect(q('.sheet-veil')!.parentElement).toBe(document.body)
    expect(sheet.getAttribute('role')).toBe('dialog')
    expect(sheet.getAttribute('aria-label')).toBe('Сообщение')
    expect(q('.sheet-title')!.textContent).toBe('Сообщение')
    expect(q('.sheet-close')!.getAttribute('title')).toBe('Закрыть')
    expect(q('.sheet-body .sheet-row')!.textContent).toBe('Ответить')
  })

  it('without a title there is no head row', () => {
    open()
    expect(q('.sheet-head')).toBeNull()
    expect(q('.sheet-body .sheet-row')).not.toBeNull()
  })

  it.each([
    ['a click on the veil', () => q('.sheet-veil')!.click(), 1],
    ['a click inside the sheet', () => q('.sheet-body .sheet-row')!.click(), 0],
    ['the close button', () => q('.sheet-close')!.click(), 1],
    ['Escape anywhere', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), 1],
    ['another key', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' })), 0],
    ['the back button', () => onBackNavigation(), 1],
  ])('%s emits close %d time(s)', async (_name, act, times) => {
    open('Сообщение')
    act()
    await nextTick()
    expect(w!.emitted('close')?.length ?? 0).toBe(times)
  })

  it('holds one back layer while mounted and gives it back on unmount', () => {
    const depth = layerDepth()
    open('Сообщение')
    expect(layerDepth()).toBe(depth + 1)
    w!.unmount()
    w = null
    expect(layerDepth()).toBe(depth)
    expect(history.back).toHaveBeenCalledTimes(1)
  })

  it('Escape after unmount no longer emits', () => {
    open('Сообщение')
    const wrapper = w!
    wrapper.unmount()
    w = null
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(wrapper.emitted('close')).toBeUndefined()
  })
})

describe('logo mark', () => {
  it.each([
    [undefined, '18'],
    [24, '24'],
  ])('size %s draws %s px', (size, px) => {
    const m = mount(QoxMark, { props: size === undefined ? {} : { size } })
    const svg = m.find('svg')
    expect(svg.attributes('width')).toBe(px)
    expect(svg.attributes('height')).toBe(px)
    expect(svg.attributes('viewBox')).toBe('0 0 100 100')
    expect(svg.attributes('aria-hidden')).toBe('true')
    expect(svg.attributes('focusable')).toBe('false')
    const bars = m.findAll('rect').map((r) => [r.attributes('x'), r.attributes('y'), r.attributes('height'), r.attributes('width'), r.attributes('rx')].join(' '))
    expect(bars).toEqual([
      '20 22.4 55.2 8.02 4.01',
      '32.99 32.89 34.22 8.02 4.01',
      '45.99 40.62 18.77 8.02 4.01',
      '58.98 32.89 34.22 8.02 4.01',
      '71.98 22.4 55.2 8.02 4.01',
    ])
  })
})
