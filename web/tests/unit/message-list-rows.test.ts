import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { socket } from '@/lib/realtime'
import MessageList from '@/components/MessageList.vue'
import MessageRow from '@/components/MessageRow.vue'
import { useMessagesStore } from '@/stores/messages'
import { useAuthStore } from '@/stores/auth'

// counts the tokenizer's calls: a message whose text is tokenized again was derived again
const linkifyCalls = vi.hoisted(() => ({ n: 0 }))
vi.mock('@/lib/linkify', async (orig) => {
  const real = (await orig()) as typeof import('@/lib/linkify')
  return { ...real, linkify: (...a: Parameters<typeof real.linkify>) => (linkifyCalls.n++, real.linkify(...a)) }
})

// Real store and component; messages and their changes come in through the store's bound socket
// listeners (no chat server takes part).
const fire = (event: string, payload: unknown) => (socket.listeners(event) as ((p: unknown) => void)[]).forEach((l) => l(payload))
const when = (sec: number) => new Date(Date.UTC(2026, 0, 1, 12, 0, sec)).toISOString()
const msg = (id: string, sec: number, extra: Record<string, unknown> = {}) => ({
  id, channelId: 'c1', author: { id: 'u2', username: 'anna', displayName: 'Анна', avatarUrl: null }, content: `text ${id}`,
  createdAt: when(sec), updatedAt: when(sec), replyTo: null, attachments: [], reactions: [], mentions: [], pinned: false, pinnedAt: null, ...extra,
})
const flush = async () => {
  for (let i = 0; i < 4; i++) await nextTick()
}

let wrapper: VueWrapper<any> | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

// the socket listeners are bound once per page, to the first store: one pinia for the whole file
const pinia = createPinia()
async function mountWith(ids: string[]) {
  setActivePinia(pinia)
  const m = useMessagesStore()
  m.reset()
  m.connect()
  socket.disconnect()
  linkifyCalls.n = 0
  m.currentChannelId = 'c1'
  useAuthStore().user = { id: 'me', username: 'me' } as any
  ids.forEach((id, i) => fire('message:new', msg(id, i * 10, id === 'q' ? { replyTo: { id: 'a', author: null, content: 'text a', deleted: false } } : {})))
  wrapper = mount(MessageList, { global: { plugins: [pinia] }, attachTo: document.body })
  await flush()
  return m
}
// the render tree of every row: a row that rendered again has a new one
const trees = () => new Map(wrapper!.findAllComponents(MessageRow).map((r) => [r.props('row').message.id as string, (r.vm as any).$.subTree]))
function rendered(before: Map<string, unknown>): string[] {
  const out: string[] = []
  for (const [id, t] of trees()) if (before.get(id) !== t) out.push(id)
  return out
}
const row = (id: string) => wrapper!.find(`.msg[data-msg-id="${id}"]`)

describe('MessageList rows', () => {
  it('a reaction, an edit and a deletion render only the rows they touch; the others are not derived again', async () => {
    await mountWith(['a', 'b', 'c', 'q', 'd'])
    expect(linkifyCalls.n).toBe(5)
    let before = trees()

    fire('reaction:updated', { messageId: 'b', channelId: 'c1', reactions: [{ emoji: '🔥', userId: 'me' }, { emoji: '🔥', userId: 'u3' }] })
    await flush()
    expect(row('b').find('.pill.mine').text()).toBe('🔥 2')
    expect(rendered(before)).toEqual(['b'])
    // the text of a message whose reactions changed is not tokenized again
    expect(linkifyCalls.n).toBe(5)

    before = trees()
    fire('message:updated', msg('c', 20, { content: 'исправлено https://example.org', updatedAt: when(50) }))
    await flush()
    expect(row('c').find('.text').text()).toBe('исправлено https://example.org (изменено)')
    expect(row('c').find('a').attributes('href')).toBe('https://example.org/')
    expect(rendered(before)).toEqual(['c'])
    expect(linkifyCalls.n).toBe(6)

    // deleting the quoted message: its row goes, the quote reads as deleted, the next row starts a group
    before = trees()
    fire('message:deleted', { id: 'a', channelId: 'c1' })
    await flush()
    expect(wrapper!.findAll('.msg').map((r) => r.attributes('data-msg-id'))).toEqual(['b', 'c', 'q', 'd'])
    expect(row('q').find('.quote').text()).toContain('сообщение удалено')
    expect(row('b').classes('grouped')).toBe(false)
    expect(wrapper!.findAll('.day').length).toBe(1)
    expect(rendered(before).sort()).toEqual(['b', 'q'])
    expect(linkifyCalls.n).toBe(6)
  })

  it('opening the quick reactions, editing and typing in the edit field render only that row', async () => {
    const m = await mountWith(['a', 'b', 'c'])
    fire('message:new', msg('mine', 40, { author: { id: 'me', username: 'me', displayName: 'Я', avatarUrl: null }, content: 'моё' }))
    await flush()
    const calls = linkifyCalls.n
    await row('b').trigger('pointerenter')
    await row('mine').trigger('pointerenter')
    await flush()
    let before = trees()
    await row('b').find('button[title="Поставить реакцию"]').trigger('click')
    await flush()
    expect(row('b').findAll('.quick button').map((b) => b.attributes('title'))).toEqual(['👍', '❤️', '😄', '🎉', '😢', '🔥', 'Больше эмодзи'])
    expect(rendered(before)).toEqual(['b'])

    const toggle = vi.spyOn(m, 'toggleReaction').mockResolvedValue(true as any)
    before = trees()
    await row('b').find('.quick button[title="👍"]').trigger('click')
    await flush()
    expect(toggle).toHaveBeenCalledWith('b', '👍')
    expect(row('b').find('.quick').exists()).toBe(false)
    expect(rendered(before)).toEqual(['b'])

    before = trees()
    await row('mine').find('button[title="Изменить"]').trigger('click')
    await flush()
    const field = row('mine').find('input.edit-field')
    expect((field.element as HTMLInputElement).value).toBe('моё')
    await field.setValue('моё, исправленное')
    await flush()
    expect(rendered(before)).toEqual(['mine'])
    const edit = vi.spyOn(m, 'edit').mockResolvedValue(true)
    await row('mine').find('form.edit').trigger('submit')
    await flush()
    expect(edit).toHaveBeenCalledWith('mine', 'моё, исправленное')
    expect(row('mine').find('input.edit-field').exists()).toBe(false)
    expect(linkifyCalls.n).toBe(calls)
  })

  it('a toggled loading line or a new message leaves the blocks whose rows did not change unpatched', async () => {
    const ids = Array.from({ length: 30 }, (_, i) => `m${i}`)
    const m = await mountWith(ids)
    // the node a block was last patched with: a block that was skipped keeps it
    const blocks = () => [...wrapper!.element.querySelectorAll('.mchunk')].map((el) => (el as any).__vnode)
    const before = blocks()
    expect(before.length).toBe(2)
    m.loadingMore = true
    await flush()
    expect(wrapper!.find('.m-state').exists()).toBe(true)
    expect(blocks().every((v, i) => v === before[i])).toBe(true)
    m.loadingMore = false
    fire('message:new', msg('late', 400))
    await flush()
    const after = blocks()
    expect([after[0] === before[0], after[1] === before[1]]).toEqual([true, false])
    expect(row('late').exists()).toBe(true)
  })
})
