// Parts loaded on first use: the loading state while the code is on its way, the part once it is
// there, and a visible failure when it cannot be fetched.
import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { lazy, type LazyKind } from '@/lib/lazy'

const Part = defineComponent({ props: { label: String }, setup: (p) => () => h('p', { class: 'part' }, p.label) })
// Lazy parts always sit inside a view of the app: mount them the same way.
const inHost = (c: any, props: Record<string, unknown> = {}) => mount(defineComponent({ setup: () => () => h('div', [h(c, props)]) }))

describe('lazy parts', () => {
  it.each<LazyKind>(['page', 'side', 'panel', 'pop'])('%s: a spinner until the code is there, then the part with its props', async (kind) => {
    let deliver!: (m: typeof Part) => void
    const Lazy = lazy(() => new Promise((r) => (deliver = r)), kind)
    const w = inHost(Lazy, { label: 'готово' })
    await flushPromises()
    const state = w.get('.lazy-state')
    expect(state.classes()).toContain(kind)
    expect(state.text()).toBe('Загрузка…')
    expect(state.find('.spin').exists()).toBe(true)
    expect(w.find('.part').exists()).toBe(false)
    deliver(Part)
    await vi.waitFor(() => expect(w.find('.part').exists()).toBe(true))
    expect(w.get('.part').text()).toBe('готово')
    expect(w.find('.lazy-state').exists()).toBe(false)
    w.unmount()
  })

  it('a fetch that fails says so in place of the part', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const Lazy = lazy(() => Promise.reject(new Error('offline')), 'panel')
    const w = inHost(Lazy)
    await vi.waitFor(() => expect(w.find('.lazy-state.failed').exists()).toBe(true))
    expect(w.get('.lazy-state').text()).toBe('Не удалось загрузить, попробуйте ещё раз')
    expect(w.find('.spin').exists()).toBe(false)
    w.unmount()
  })
})
