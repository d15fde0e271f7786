import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import EmojiPicker from '@/components/EmojiPicker.vue'

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

function open() {
  wrapper = mount(EmojiPicker, { attachTo: document.body })
  return wrapper
}

const cells = (w: VueWrapper) => w.findAll('button.cell').map((b) => b.text())

describe('EmojiPicker', () => {
  it('starts blank with every group, its title and its emoji titled by themselves', () => {
    const w = open()
    const input = w.get('input')
    expect(input.attributes('placeholder')).toBe('Найти эмодзи')
    expect(input.attributes('aria-label')).toBe('Поиск эмодзи')
    expect(w.get('button.close').attributes('title')).toBe('Закрыть')
    expect(w.findAll('.title').map((t) => t.text())).toEqual(['Смайлы', 'Жесты', 'Сердца', 'Люди', 'Животные', 'Еда', 'Занятия'])
    const buttons = w.findAll('button.cell')
    expect(buttons).toHaveLength(242)
    expect(buttons.every((b) => b.attributes('title') === b.text())).toBe(true)
    expect(buttons[0].text()).toBe('😀')
    expect(buttons[241].text()).toBe('🥉')
  })

  it.each<[string, string[] | null]>([
    ['smile', ['😀', '😄']],
    ['УРА', ['🙌', '🎉', '⌨️']],
    ['qqqq', null],
    ['🔥', null],
  ])('search %j shows one untitled grid of %j', async (q, expected) => {
    const w = open()
    await w.get('input').setValue(q)
    expect(w.findAll('.title')).toHaveLength(0)
    if (expected) {
      expect(cells(w)).toEqual(expected)
      expect(w.find('.none').exists()).toBe(false)
    } else {
      expect(cells(w)).toEqual([])
      expect(w.get('.none').text()).toBe('Ничего не нашлось')
    }
  })

  it('caps a one-letter search at 64 cells', async () => {
    const w = open()
    await w.get('input').setValue('a')
    expect(cells(w)).toHaveLength(64)
  })

  it('treats a query of spaces as blank', async () => {
    const w = open()
    await w.get('input').setValue('   ')
    expect(w.findAll('.title')).toHaveLength(7)
    expect(cells(w)).toHaveLength(242)
  })

  it('emits pick with the emoji text, from the groups and from results', async () => {
    const w = open()
    const heart = w.findAll('button.cell').find((b) => b.text() === '❤️')!
    await heart.trigger('click')
    await w.get('input').setValue('fire')
    await w.get('button.cell').trigger('click')
    expect(w.emitted('pick')).toEqual([['❤️'], ['🔥']])
    expect(w.emitted('close')).toBeUndefined()
  })

  it('emits close from the close button and from Escape on the document', async () => {
    const w = open()
    await w.get('button.close').trigger('click')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(2)
  })

  it('adds its document key listener when shown and removes the same one when gone', () => {
    const add = vi.spyOn(document, 'addEventListener')
    const remove = vi.spyOn(document, 'removeEventListener')
    try {
      const w = open()
      const added = add.mock.calls.filter(([type]) => type === 'keydown').map(([, fn]) => fn)
      expect(added).toHaveLength(1)
      w.unmount()
      wrapper = null
      const removed = remove.mock.calls.filter(([type]) => type === 'keydown').map(([, fn]) => fn)
      expect(removed).toEqual(added)
    } finally {
      add.mockRestore()
      remove.mockRestore()
    }
  })

  it('keeps its clicks from the document', async () => {
    const w = open()
    let reached = 0
    const count = () => reached++
    document.addEventListener('click', count)
    try {
      await w.findAll('button.cell')[3].trigger('click')
      await w.get('input').trigger('click')
      await w.get('button.close').trigger('click')
      expect(reached).toBe(0)
      document.body.click()
      expect(reached).toBe(1)
    } finally {
      document.removeEventListener('click', count)
    }
  })

  it('starts blank again each time it is shown', async () => {
    const first = open()
    await first.get('input').setValue('smile')
    expect(cells(first)).toHaveLength(2)
    first.unmount()
    const second = open()
    expect((second.get('input').element as HTMLInputElement).value).toBe('')
    expect(cells(second)).toHaveLength(242)
  })
})
