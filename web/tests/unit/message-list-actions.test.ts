import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { socket } from '@/lib/realtime'
import { Permission } from '@/lib/permissions'
import MessageList from '@/components/MessageList.vue'
import UserProfileCard from '@/components/UserProfileCard.vue'
import EmojiPicker from '@/components/EmojiPicker.vue'
import { HOLD_MS, SWALLOW_CLICK_MS } from '@/lib/long-press'
import { useMessagesStore } from '@/stores/messages'
import { useAuthStore } from '@/stores/auth'
import { useServersStore } from '@/stores/servers'
import { useDmStore } from '@/stores/dm'
import { draftKey, writeDraft } from '@/lib/composer-draft'

// Real stores and component; messages come in through the store's bound socket listeners. The store
// operations that would reach the chat server (remove, toggleReaction, startReply, pin) are spied on.
const fire = (event: string, payload: unknown) => (socket.listeners(event) as ((p: unknown) => void)[]).forEach((l) => l(payload))
const when = (sec: number) => new Date(Date.UTC(2026, 0, 1, 12, 0, sec)).toISOString()
const anna = { id: 'u2', username: 'anna', displayName: 'Анна', avatarUrl: null }
const me = { id: 'me', username: 'me', displayName: 'Я', avatarUrl: null }
const msg = (id: string, sec: number, extra: Record<string, unknown> = {}) => ({
  id, channelId: 'c1', author: anna, content: `text ${id}`,
  createdAt: when(sec), updatedAt: when(sec), replyTo: null, attachments: [], reactions: [], mentions: [], pinned: false, pinnedAt: null, ...extra,
})
const flush = async () => {
  for (let i = 0; i < 4; i++) await nextTick()
}

let wrapper: VueWrapper<any> | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

// the browser's confirmation dialog has no stand-in here
const stubConfirm = (answer: boolean) => {
  const f = vi.fn(() => answer)
  vi.stubGlobal('confirm', f)
  return f
}
const pinia = createPinia()
interface Setup { moderator?: boolean; dm?: boolean; messages?: Record<string, unknown>[]; older?: boolean }
async function mountWith(o: Setup = {}) {
  setActivePinia(pinia)
  const m = useMessagesStore()
  m.reset()
  m.connect()
  socket.disconnect()
  m.currentChannelId = 'c1'
  useAuthStore().user = { id: 'me', username: 'me' } as any
  const servers = useServersStore()
  servers.servers = [{ id: 's1', name: 'S', channels: [{ id: 'c1', name: 'общий', type: 'TEXT', parentId: null }],
    myRole: { kind: o.moderator ? 'ADMIN' : 'MEMBER', permissions: o.moderator ? Permission.DELETE_MESSAGES : 0 } } as any]
  servers.activeServerId = 's1'
  servers.activeChannelId = 'c1'
  useDmStore().conversations = o.dm ? [{ channelId: 'c1', peer: anna as any, lastMessageAt: null }] : []
  for (const x of o.messages ?? [msg('a', 0), msg('mine', 10, { author: me, content: 'моё' })]) fire('message:new', x)
  if (o.older) m.windows.get('c1')!.older = 'cursor'
  wrapper = mount(MessageList, { global: { plugins: [pinia] }, attachTo: document.body })
  await flush()
  return m
}
const row = (id: string) => wrapper!.find(`.msg[data-msg-id="${id}"]`)
// the action bar of a row is there once the pointer has been over it
async function point(id: string) {
  await row(id).trigger('pointerenter')
  await flush()
}
function rectAt(el: Element, r: { left?: number; top?: number; bottom?: number }) {
  vi.spyOn(el, 'getBoundingClientRect').mockReturnValue({ left: 0, top: 0, bottom: 0, right: 0, width: 0, height: 0, x: 0, y: 0, ...r, toJSON: () => ({}) } as DOMRect)
}

describe('MessageList delete', () => {
  it.each([
    { name: 'own message', id: 'mine', moderator: false, title: 'Удалить', question: 'Удалить сообщение?', answer: true, removed: true },
    { name: 'own message, refused', id: 'mine', moderator: false, title: 'Удалить', question: 'Удалить сообщение?', answer: false, removed: false },
    { name: "other's as moderator", id: 'a', moderator: true, title: 'Удалить как модератор', question: 'Удалить сообщение Анна?', answer: true, removed: true },
    { name: "other's as moderator, refused", id: 'a', moderator: true, title: 'Удалить как модератор', question: 'Удалить сообщение Анна?', answer: false, removed: false },
    { name: "other's without the right", id: 'a', moderator: false, title: null, question: null, answer: true, removed: false },
  ])('$name', async (c) => {
    const m = await mountWith({ moderator: c.moderator })
    const remove = vi.spyOn(m, 'remove').mockResolvedValue(true as any)
    const confirm = stubConfirm(c.answer)
    expect(row(c.id).find('.actions').exists()).toBe(false)
    await point(c.id)
    const titles = row(c.id).findAll('.actions button').map((b) => b.attributes('title'))
    expect(titles.filter((t) => t?.startsWith('Удалить'))).toEqual(c.title ? [c.title] : [])
    if (c.title) await row(c.id).find(`.actions button[title="${c.title}"]`).trigger('click')
    expect(confirm.mock.calls).toEqual(c.question ? [[c.question]] : [])
    expect(remove.mock.calls).toEqual(c.removed ? [[c.id]] : [])
  })
})

describe('MessageList profile card', () => {
  it.each([
    { name: 'avatar', selector: '.gutter [title="Профиль Анна"]' },
    { name: 'name', selector: 'button.author' },
  ])('opens from the $name at its left edge, 6 px below it', async ({ selector }) => {
    vi.spyOn(globalThis, 'fetch').mockRejectedValue(new TypeError('offline (no chat server in this test)'))
    await mountWith()
    expect(wrapper!.findComponent(UserProfileCard).exists()).toBe(false)
    const el = row('a').find(selector)
    rectAt(el.element, { left: 57, top: 80, bottom: 116 })
    await el.trigger('click')
    await flush()
    const card = wrapper!.findComponent(UserProfileCard)
    expect(card.props()).toEqual({ userId: 'u2', x: 57, y: 122 })
    card.vm.$emit('close')
    await flush()
    expect(wrapper!.findComponent(UserProfileCard).exists()).toBe(false)
  })
})

describe('MessageList quick reactions and picker', () => {
  async function openRow(buttonTop: number) {
    const m = await mountWith()
    rectAt(wrapper!.element, { top: 100 })
    await point('a')
    const button = row('a').find('.actions button[title="Поставить реакцию"]')
    rectAt(button.element, { top: buttonTop })
    await button.trigger('click')
    await flush()
    return m
  }

  it.each([
    { top: 100 + 379, side: 'below' },
    { top: 100 + 380, side: 'above' },
  ])('a button $top px down opens the row and its picker $side', async ({ top, side }) => {
    await openRow(top)
    expect(row('a').find('.quick').classes()).toContain(side)
    await row('a').find('.quick button[title="Больше эмодзи"]').trigger('click')
    // the picker's code loads on its first opening
    await vi.waitFor(() => expect(row('a').find('.quick .emoji-picker').exists()).toBe(true))
    expect(row('a').find('.quick .emoji-picker').classes()).toContain(side)
  })

  it('"⋯" toggles the picker; choosing from it closes the row and toggles that reaction', async () => {
    const m = await openRow(150)
    const toggle = vi.spyOn(m, 'toggleReaction').mockResolvedValue(true as any)
    // the bar stays while the row is open
    expect(row('a').classes()).toContain('open')
    const more = row('a').find('.quick button[title="Больше эмодзи"]')
    await more.trigger('click')
    await vi.waitFor(() => expect(row('a').findComponent(EmojiPicker).exists()).toBe(true))
    await more.trigger('click')
    await flush()
    expect(row('a').findComponent(EmojiPicker).exists()).toBe(false)
    await more.trigger('click')
    await flush()
    await row('a').find('.emoji-picker .cell[title="🤩"]').trigger('click')
    await flush()
    expect(toggle.mock.calls).toEqual([['a', '🤩']])
    expect(row('a').find('.quick').exists()).toBe(false)
    expect(row('a').classes()).not.toContain('open')
  })

  it.each([
    { name: 'a click elsewhere in the document', close: () => document.body.click() },
    { name: 'Escape', close: () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })) },
  ])('$name closes the row and the picker in it', async ({ close }) => {
    await openRow(150)
    await row('a').find('.quick button[title="Больше эмодзи"]').trigger('click')
    await flush()
    // clicks inside the row and the picker keep it open
    await row('a').find('.emoji-picker input').trigger('click')
    await flush()
    expect(row('a').find('.emoji-picker').exists()).toBe(true)
    close()
    await flush()
    expect(row('a').find('.quick').exists()).toBe(false)
    await row('a').find('.actions button[title="Поставить реакцию"]').trigger('click')
    await flush()
    // opened again, the picker starts closed
    expect(row('a').find('.quick').exists()).toBe(true)
    expect(row('a').find('.emoji-picker').exists()).toBe(false)
  })

  it('no action bar while the row is being edited', async () => {
    await mountWith()
    await point('mine')
    expect(row('mine').find('.actions').exists()).toBe(true)
    await row('mine').find('.actions button[title="Изменить"]').trigger('click')
    await flush()
    expect(row('mine').find('.actions').exists()).toBe(false)
  })
})

describe('MessageList: a message deleted while it is being edited', () => {
  async function editing(text: string) {
    const m = await mountWith()
    await point('mine')
    await row('mine').find('.actions button[title="Изменить"]').trigger('click')
    await flush()
    await row('mine').find('input.edit-field').setValue(text)
    return m
  }
  it('the typed text is kept and what happened is said', async () => {
    useServersStore().placeLost = null
    await editing('моё, почти исправленное')
    fire('message:deleted', { id: 'mine', channelId: 'c1' })
    await flush()
    expect(row('mine').exists()).toBe(false)
    expect(useServersStore().placeLost).toEqual({ text: 'Сообщение, которое вы редактировали, удалено', draft: 'моё, почти исправленное', note: 'Набранный текст правки сохранён:' })
  })
  // the channel or its server goes while a message is being edited: the list goes with it, its edit
  // text with the composer's into the notice
  it.each([
    ['the channel deleted', 'channel:deleted', { serverId: 's1', channelId: 'c1' }, 'Канал «общий» удалён'],
    ['the server gone', 'server:removed', { serverId: 's1', reason: 'kicked' }, 'Вас исключили с сервера «S»'],
  ])('%s: the typed edit text is kept in the notice', async (_name, event, payload, text) => {
    const servers = useServersStore()
    servers.placeLost = null
    servers.bindListeners()
    await editing('правка, которую жалко')
    fire(event, payload)
    expect(servers.placeLost).toEqual({ text, draft: 'правка, которую жалко', note: 'Набранный текст правки сохранён:' })
    servers.placeLost = null
    // with a text left in the composer too, both are kept
    await editing('вторая правка')
    writeDraft(draftKey('me', 'S', 'общий'), 'текст в поле')
    fire(event, payload)
    expect(servers.placeLost).toEqual({ text, draft: 'текст в поле\n\nвторая правка', note: 'Неотправленный текст и текст правки сохранены:' })
    localStorage.clear()
  })
  it('deleted while the connection was down (the re-sync drops it, no event): the typed text is kept', async () => {
    const servers = useServersStore()
    servers.placeLost = null
    const m = await editing('правка без связи')
    // the window as the re-sync leaves it: the newest page has only "a"
    m.windows.set('c1', { messages: [m.messages[0]], older: null, newer: null })
    await flush()
    expect(row('mine').exists()).toBe(false)
    expect(servers.placeLost).toEqual({ text: 'Сообщение, которое вы редактировали, удалено', draft: 'правка без связи', note: 'Набранный текст правки сохранён:' })
    // one older than the whole window now is not known to be deleted: nothing is said of it
    servers.placeLost = null
    const again = await editing('правка')
    again.windows.set('c1', { messages: [msg('b', 20)], older: 'cursor', newer: null })
    await flush()
    expect(servers.placeLost).toBeNull()
    // nor one past a window left behind by a jump
    const third = await editing('правка')
    third.windows.set('c1', { messages: [msg('old', 1)], older: 'cursor', newer: 'newer-cursor' })
    await flush()
    expect(servers.placeLost).toBeNull()
  })
  it('another message deleted leaves the edit open and says nothing', async () => {
    useServersStore().placeLost = null
    await editing('правлю')
    fire('message:deleted', { id: 'a', channelId: 'c1' })
    await flush()
    expect((row('mine').find('input.edit-field').element as HTMLInputElement).value).toBe('правлю')
    expect(useServersStore().placeLost).toBeNull()
  })
})

describe('MessageList touch sheet', () => {
  const sheet = () => document.querySelector('.sheet-veil')
  const sheetRows = () => [...document.querySelectorAll('.sheet-veil .s-row')].map((b) => b.textContent?.trim())
  // a fake clock: the click that ends a long press is swallowed, the taps that follow it are not
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] }))
  async function press(id: string, pointerType = 'touch') {
    row(id).element.dispatchEvent(new PointerEvent('pointerdown', { pointerType, clientX: 10, clientY: 10, bubbles: true }))
    vi.advanceTimersByTime(HOLD_MS)
    document.dispatchEvent(new PointerEvent('pointerup', { pointerType, bubbles: true }))
    vi.advanceTimersByTime(SWALLOW_CLICK_MS)
    await flush()
  }
  const clickSheet = async (selector: string) => {
    ;(document.querySelector(`.sheet-veil ${selector}`) as HTMLElement).click()
    await flush()
  }

  it.each([
    { name: 'own message', setup: {}, id: 'mine', rows: ['Ответить', 'Закрепить', 'Копировать текст', 'Изменить', 'Удалить'] },
    { name: "other's, no right", setup: {}, id: 'a', rows: ['Ответить', 'Копировать текст'] },
    { name: "other's, moderator", setup: { moderator: true }, id: 'a', rows: ['Ответить', 'Закрепить', 'Копировать текст', 'Удалить как модератор'] },
    { name: "other's in a direct conversation", setup: { dm: true }, id: 'a', rows: ['Ответить', 'Закрепить', 'Копировать текст'] },
    { name: 'pinned, no text', setup: { messages: [msg('a', 0, { author: me, content: '', pinned: true, attachments: [{ id: 'f', url: '/f', filename: 'f.bin', size: 1, mimeType: 'application/octet-stream' }] })] }, id: 'a', rows: ['Ответить', 'Открепить', 'Изменить', 'Удалить'] },
  ])('rows for $name', async ({ setup, id, rows }) => {
    await mountWith(setup)
    await press(id)
    expect(sheet()?.querySelector('.sheet-title')?.textContent).toBe(id === 'mine' || setup.messages ? 'Я' : 'Анна')
    expect(sheetRows()).toEqual(rows)
    expect([...document.querySelectorAll('.sheet-veil .s-quick button')].map((b) => b.getAttribute('title'))).toEqual(['👍', '❤️', '😄', '🎉', '😢', '🔥', 'Больше эмодзи'])
    expect(sheet()?.querySelector('.s-row.danger')?.textContent?.trim() ?? null).toBe(rows.find((r) => r.startsWith('Удалить')) ?? null)
  })

  it('a mouse press or a press on the row being edited opens nothing', async () => {
    await mountWith()
    await press('a', 'mouse')
    expect(sheet()).toBeNull()
    await point('mine')
    await row('mine').find('.actions button[title="Изменить"]').trigger('click')
    await flush()
    await press('mine')
    expect(sheet()).toBeNull()
  })

  it.each([
    { label: 'Ответить', method: 'startReply', args: (m: any) => [m] },
    { label: 'Закрепить', method: 'pin', args: (m: any) => [m.id, true] },
    { label: 'Удалить', method: 'remove', args: (m: any) => [m.id] },
  ] as const)('"$label" closes the sheet first, then acts once', async ({ label, method, args }) => {
    const m = await mountWith()
    stubConfirm(true)
    const seen: boolean[] = []
    const spy = vi.spyOn(m, method).mockImplementation((() => (seen.push(sheet() === null), true)) as any)
    await press('mine')
    const btn = [...document.querySelectorAll<HTMLElement>('.sheet-veil .s-row')].find((b) => b.textContent?.trim() === label)!
    btn.click()
    await flush()
    expect(sheet()).toBeNull()
    expect(seen).toEqual([true])
    expect(spy.mock.calls).toEqual([args(m.messages.find((x: any) => x.id === 'mine'))])
  })

  it('"Изменить" opens the edit field after the sheet has gone; "Копировать текст" writes the text, a refusal is ignored', async () => {
    await mountWith()
    await press('mine')
    await clickSheet('.s-row:nth-child(4)')
    expect(sheet()).toBeNull()
    expect((row('mine').find('input.edit-field').element as HTMLInputElement).value).toBe('моё')
    const write = vi.fn().mockRejectedValue(new Error('denied'))
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: write }, configurable: true })
    await press('a')
    await clickSheet('.s-row:nth-child(2)')
    expect(sheet()).toBeNull()
    expect(write.mock.calls).toEqual([['text a']])
  })

  it('a quick reaction closes the sheet and then toggles; a choice in the full picker toggles and leaves it open', async () => {
    const m = await mountWith()
    const seen: boolean[] = []
    const toggle = vi.spyOn(m, 'toggleReaction').mockImplementation((() => (seen.push(sheet() === null), true)) as any)
    await press('a')
    await clickSheet('.s-quick button[title="❤️"]')
    expect(sheet()).toBeNull()
    expect(toggle.mock.calls).toEqual([['a', '❤️']])
    await press('a')
    await clickSheet('.s-quick button[title="Больше эмодзи"]')
    expect(sheet()?.querySelector('.emoji-picker')).not.toBeNull()
    await clickSheet('.emoji-picker .cell[title="🤩"]')
    await clickSheet('.emoji-picker .cell[title="😀"]')
    expect(toggle.mock.calls.slice(1)).toEqual([['a', '🤩'], ['a', '😀']])
    expect(seen).toEqual([true, false, false])
    expect(sheet()).not.toBeNull()
  })
})

describe('MessageList channel start and loading texts', () => {
  const texts = () => wrapper!.findAll('.mlist > .mcontent :is(.m-state, .m-start, .msg, .m-error)').map((e) => (e.classes('msg') ? 'row' : e.text()))

  it.each([
    { name: 'channel', setup: {}, heading: 'общий', line: 'Это начало канала общий.' },
    { name: 'direct conversation', setup: { dm: true }, heading: 'Анна', line: 'Это начало вашей переписки с Анна.' },
  ])('$name: heading and line with the bold name', async ({ setup, heading, line }) => {
    await mountWith(setup)
    expect(wrapper!.find('.m-start h2').text()).toBe(heading)
    expect(wrapper!.find('.m-start p').text()).toBe(line)
    expect(wrapper!.find('.m-start p b').text()).toBe(heading)
    expect(texts()[0]).toContain(heading)
  })

  it('no start heading while older pages remain or while loading', async () => {
    const m = await mountWith({ older: true })
    expect(wrapper!.find('.m-start').exists()).toBe(false)
    m.windows.get('c1')!.older = null as any
    m.loading = true
    await flush()
    expect(wrapper!.find('.m-start').exists()).toBe(false)
  })

  it('loading shows only its text; more loading sits above the rows, the error below; all polite', async () => {
    const m = await mountWith({ older: true })
    m.loading = true
    await flush()
    expect(texts()).toEqual(['Загружаем историю…'])
    m.loading = false
    m.loadingMore = true
    m.error = 'Не удалось загрузить сообщения'
    await flush()
    expect(texts()).toEqual(['Загружаем ещё…', 'row', 'row', 'Не удалось загрузить сообщения'])
    expect(wrapper!.find('.m-error').exists()).toBe(true)
    for (const p of wrapper!.findAll('[role="status"]')) expect(p.attributes('aria-live')).toBe('polite')
    expect(wrapper!.findAll('[role="status"]').length).toBe(2)
  })
})
