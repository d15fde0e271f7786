import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import SearchPanel from '@/components/SearchPanel.vue'
import PinsPanel from '@/components/PinsPanel.vue'
import { usePanelsStore } from '@/stores/panels'
import { useMessagesStore } from '@/stores/messages'
import { useAuthStore } from '@/stores/auth'
import { useServersStore } from '@/stores/servers'
import { useDmStore } from '@/stores/dm'
import { Permission } from '@/lib/permissions'
import type { Message } from '@/lib/types'

// Real stores and components; REST is answered by a fake fetch (mocked boundary: no chat server
// in happy-dom); the clock is faked for the 300 ms pause.
type Call = { path: string; release?: () => void }
let calls: Call[] = []
let answer: (path: string) => unknown = () => ({ messages: [] })
let holdSearches = false
let pinia: Pinia
let wrapper: VueWrapper<any> | null = null

const author = (id: string, displayName: string | null = null) => ({ id, username: id, displayName, avatarUrl: null, accentColor: null }) as any
const msg = (id: string, content: string, authorId = 'other', over: Partial<Message> = {}): Message => ({
  id, channelId: 'c1', author: author(authorId, authorId === 'other' ? 'Другой' : null), content, createdAt: '2026-03-05T11:03:00.000Z', updatedAt: '2026-03-05T11:03:00.000Z',
  replyTo: null, attachments: [], reactions: [], mentions: [], pinned: true, pinnedAt: '2026-03-06T11:00:00.000Z', ...over,
})
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  calls = []
  holdSearches = false
  answer = () => ({ messages: [] })
  vi.stubGlobal('fetch', vi.fn((url: string) => {
    const c: Call = { path: decodeURIComponent(url.replace(/^https?:\/\/[^/]+/, '')) }
    calls.push(c)
    const reply = () => new Response(JSON.stringify(answer(c.path)), { status: 200 })
    if (holdSearches && c.path.includes('/search')) return new Promise<Response>((resolve) => (c.release = () => resolve(reply())))
    return Promise.resolve(reply())
  }))
  const auth = useAuthStore()
  auth.token = 't'
  auth.user = { id: 'me', username: 'me' } as any
  useMessagesStore().currentChannelId = 'c1'
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

const searches = () => calls.filter((c) => c.path.includes('/messages/search'))

describe('search panel', () => {
  it('focuses the field; "при" then "привет" within the pause sends one search, for "привет"; results show name, time and text', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const panels = usePanelsStore()
    panels.openSearch()
    answer = () => ({ messages: [msg('m1', '  привет\n  всем  '), msg('m2', '', 'me', { createdAt: new Date(2026, 2, 5, 14, 3).toISOString() })] })
    wrapper = mount(SearchPanel, { global: { plugins: [pinia] }, attachTo: document.body })
    await flush()
    const field = wrapper.get('input[aria-label="Поисковый запрос"]')
    expect(document.activeElement).toBe(field.element)
    expect(field.attributes('placeholder')).toBe('Что искать в канале')
    expect(field.attributes('autocomplete')).toBe('off')
    expect(wrapper.get('.sp-note').text()).toBe('Начните вводить запрос')
    await field.setValue('при')
    vi.advanceTimersByTime(200)
    await field.setValue('привет')
    vi.advanceTimersByTime(299)
    expect(searches()).toEqual([])
    vi.advanceTimersByTime(1)
    await flush()
    expect(searches().map((c) => c.path)).toEqual(['/channels/c1/messages/search?q=привет'])
    const rows = wrapper.findAll('button[title="Перейти к сообщению"]')
    expect(rows.map((r) => r.get('.sp-text').text())).toEqual(['привет всем', '📎 вложение'])
    expect(rows[0].get('.sp-name').text()).toBe('Другой')
    expect(rows[1].get('.sp-time').text()).toBe('5 мар., 14:03')
    // a click jumps through the messages store; the panel stays open
    await rows[0].trigger('click')
    await flush()
    expect(calls.some((c) => c.path.includes('around=m1'))).toBe(true)
    expect(panels.searchOpen).toBe(true)
  })

  it('clearing the query while a search runs ends with the blank prompt, no results and no spinner; the late answer changes nothing', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    holdSearches = true
    answer = () => ({ messages: [msg('m1', 'поздно')] })
    usePanelsStore().openSearch()
    wrapper = mount(SearchPanel, { global: { plugins: [pinia] }, attachTo: document.body })
    const field = wrapper.get('input')
    await field.setValue('поздно')
    vi.advanceTimersByTime(300)
    await flush()
    expect(wrapper.find('.spin').exists()).toBe(true)
    expect(wrapper.get('.sp-note').text()).toBe('Ищем…')
    await field.setValue('')
    vi.advanceTimersByTime(300)
    await flush()
    searches()[0].release!()
    await flush()
    expect(wrapper.get('.sp-note').text()).toBe('Начните вводить запрос')
    expect(wrapper.find('.spin').exists()).toBe(false)
    expect(wrapper.findAll('.sp-entry')).toEqual([])
  })

  it('"Ничего не нашлось" for an empty answer; the server text on failure; Escape and the close button close', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const panels = usePanelsStore()
    panels.openSearch()
    wrapper = mount(SearchPanel, { global: { plugins: [pinia] }, attachTo: document.body })
    await wrapper.get('input').setValue('нет такого')
    vi.advanceTimersByTime(300)
    await flush()
    expect(wrapper.get('.sp-note').text()).toBe('Ничего не нашлось')
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ error: 'Запрос длиннее 200 символов' }), { status: 422 })))
    await wrapper.get('input').setValue('длинный')
    vi.advanceTimersByTime(300)
    await flush()
    expect(wrapper.get('.sp-error').text()).toBe('Запрос длиннее 200 символов')
    vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('network') }))
    await wrapper.get('input').setValue('ещё')
    vi.advanceTimersByTime(300)
    await flush()
    expect(wrapper.get('.sp-error').text()).toBe('Не удалось связаться с сервером')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(panels.searchOpen).toBe(false)
    panels.openSearch()
    await wrapper.get('button[title="Закрыть (Esc)"]').trigger('click')
    expect(panels.searchOpen).toBe(false)
  })
})

describe('pins panel', () => {
  const PINS = [msg('p1', 'чужое', 'other'), msg('p2', 'своё', 'me', { pinnedAt: null, createdAt: new Date(2025, 11, 31, 12).toISOString() })]

  async function mountPins() {
    answer = (path) => (path.endsWith('/pins') ? { messages: PINS } : { messages: [] })
    usePanelsStore().openPins()
    wrapper = mount(PinsPanel, { global: { plugins: [pinia] }, attachTo: document.body })
    await flush()
    return wrapper
  }
  const unpinnable = (w: VueWrapper<any>) => w.findAll('.sp-row').filter((r) => r.find('button[title="Открепить"]').exists()).map((r) => r.get('.sp-text').text())

  function server(permissions: number) {
    const s = useServersStore()
    s.servers = [{ id: 's1', name: 'С', iconEmoji: null, accentColor: null, hasJoinKey: false, _count: { members: 2 }, myRole: { id: 'r', name: 'm', color: null, kind: 'CUSTOM', permissions, position: 1 }, channels: [{ id: 'c1', serverId: 's1', name: 'общий', type: 'TEXT', parentId: null, position: 0, slowmodeSec: 0 }] }] as any
    s.activeServerId = 's1'
  }

  it.each([
    ['a server member without the right to delete: only own', () => server(0), ['своё']],
    ['a server member who may delete messages: all', () => server(Permission.DELETE_MESSAGES), ['чужое', 'своё']],
    ['a direct conversation: all', () => { useDmStore().conversations = [{ channelId: 'c1', peer: author('other'), lastMessageAt: null }] }, ['чужое', 'своё']],
  ])('%s', async (_name, arrange, want) => {
    arrange()
    const w = await mountPins()
    expect(unpinnable(w)).toEqual(want)
  })

  it('lists the pins with the pin date (or the writing date), unpins through the messages store, shows a spinner while loading and the empty text', async () => {
    useDmStore().conversations = [{ channelId: 'c1', peer: author('other'), lastMessageAt: null }]
    const w = await mountPins()
    expect(w.attributes('aria-label')).toBe('Закреплённые сообщения')
    expect(w.findAll('.sp-time').map((e) => e.text())).toEqual(['закреплено 6 мар. 2026 г.', 'закреплено 31 дек. 2025 г.'])
    const messages = useMessagesStore()
    const pin = vi.spyOn(messages, 'pin').mockResolvedValue(false)
    await w.findAll('button[title="Открепить"]')[0].trigger('click')
    expect(pin).toHaveBeenCalledWith('p1', false)
    const panels = usePanelsStore()
    panels.pins = []
    panels.pinsLoading = true
    await nextTick()
    expect(w.find('.spinner .spin').exists()).toBe(true)
    expect(w.find('.sp-note').exists()).toBe(false)
    panels.pinsLoading = false
    await nextTick()
    expect(w.get('.sp-note').text()).toBe('Пока ничего не закреплено')
    panels.pinsError = 'Не удалось загрузить закрепления'
    await nextTick()
    expect(w.get('.sp-error').text()).toBe('Не удалось загрузить закрепления')
  })

  it('opening search closes pins and the other way round; pins are loaded again on every open', async () => {
    await mountPins()
    const panels = usePanelsStore()
    panels.openSearch()
    expect([panels.searchOpen, panels.pinsOpen]).toEqual([true, false])
    panels.openPins()
    expect([panels.searchOpen, panels.pinsOpen]).toEqual([false, true])
    await flush()
    expect(calls.filter((c) => c.path === '/channels/c1/pins').length).toBe(2)
  })
})
