import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { dropPending, socket } from '@/lib/realtime'
import MessageInput from '@/components/MessageInput.vue'
import { NOT_SENT_OFFLINE, useMessagesStore } from '@/stores/messages'
import { UNSENT_NOTE } from '@/lib/composer-draft'
import { useServersStore } from '@/stores/servers'
import { useDmStore } from '@/stores/dm'
import { useAuthStore } from '@/stores/auth'
import { Permission } from '@/lib/permissions'

// The store's send goes over the realtime socket; here it is replaced by a fake send boundary
// (no chat server takes part); typing events are fed to the store's bound socket listeners and uploads
// answered by a fake fetch boundary. Everything else is the real stores and component.
// One pinia for the file: the store binds its socket listeners once per page.
const fire = (event: string, payload: unknown) => (socket.listeners(event) as ((p: unknown) => void)[]).forEach((l) => l(payload))
const typing = (...who: [string, string][]) => who.forEach(([userId, username]) => fire('typing', { channelId: 'c1', userId, username }))

let pinia: Pinia
let wrapper: VueWrapper<any> | null = null
let send: ReturnType<typeof vi.fn>

function setup(opts: { slowmode?: number; permissions?: number; dm?: boolean; keepStorage?: boolean } = {}) {
  const m = useMessagesStore()
  m.reset()
  // every test starts without kept composer texts
  if (!opts.keepStorage) localStorage.clear()
  m.connect()
  socket.disconnect()
  useDmStore().conversations = []
  m.currentChannelId = 'c1'
  m.connected = true
  useAuthStore().user = { id: 'me', username: 'me' } as any
  const s = useServersStore()
  s.servers = [{
    id: 's1', name: 'S', iconEmoji: null, accentColor: null, hasJoinKey: false, _count: { members: 1 },
    myRole: { id: 'r', name: 'member', color: null, kind: 'MEMBER', permissions: opts.permissions ?? 0, position: 0 },
    channels: [{ id: 'c1', serverId: 's1', name: 'general', type: 'TEXT', parentId: null, position: 0, slowmodeSec: opts.slowmode ?? 0 }],
  }] as any
  s.activeServerId = opts.dm ? null : 's1'
  s.activeChannelId = 'c1'
  if (opts.dm) useDmStore().conversations = [{ channelId: 'c1', peer: { id: 'u2', username: 'anna', displayName: 'Анна' }, lastMessageAt: null }] as any
  send = vi.fn(async () => true)
  ;(m as any).send = send
  ;(m as any).addDraftFiles = realAdd
  wrapper = mount(MessageInput, { global: { plugins: [pinia] }, attachTo: document.body })
  return { w: wrapper, m }
}


const field = (w: VueWrapper<any>) => w.get('textarea')
const sendBtn = (w: VueWrapper<any>) => w.get('button.send')
async function type(w: VueWrapper<any>, s: string) {
  await field(w).setValue(s)
}
const flush = async () => {
  for (let i = 0; i < 6; i++) await Promise.resolve()
  await nextTick()
}

let realAdd: (files: File[]) => void
beforeAll(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  realAdd = useMessagesStore().addDraftFiles
})
/** Uploads answered in order: 'ok', 'hang' or an HTTP status. */
function uploads(...answers: ('ok' | 'hang' | number)[]) {
  vi.stubGlobal('fetch', vi.fn(() => {
    const a = answers.shift()
    if (a === 'hang') return new Promise<Response>(() => {})
    if (a === 'ok') return Promise.resolve(new Response(JSON.stringify({ attachment: { id: 'srv' } }), { headers: { 'Content-Type': 'application/json' } }))
    return Promise.resolve(new Response(JSON.stringify({ error: 'Слишком большой файл' }), { status: a, headers: { 'Content-Type': 'application/json' } }))
  }))
}
const file = (name: string, size: number, type = 'text/plain') => {
  const f = new File(['x'], name, { type })
  Object.defineProperty(f, 'size', { value: size })
  return f
}
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  vi.useRealTimers()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

describe('MessageInput: length and sending', () => {
  it.each<[number, string | null, boolean, boolean]>([
    [1799, null, false, true],
    [1800, '200', false, true],
    [2000, '0', false, true],
    [2001, '-1', true, false],
  ])('%i characters: counter %j, danger %s, can send %s', async (n, counter, danger, enabled) => {
    const { w } = setup()
    await type(w, 'x'.repeat(n))
    const c = w.find('.counter')
    expect(c.exists() ? c.text() : null).toBe(counter)
    if (c.exists()) expect(c.classes().includes('neg')).toBe(danger)
    expect(w.get('.box').classes().includes('over')).toBe(danger)
    expect(sendBtn(w).attributes('disabled') === undefined).toBe(enabled)
    await field(w).trigger('keydown', { key: 'Enter' })
    await flush()
    expect(send).toHaveBeenCalledTimes(enabled ? 1 : 0)
  })

  it('Enter sends the trimmed text and empties the field; Shift+Enter does not send', async () => {
    const { w } = setup()
    await type(w, '  привет  ')
    await field(w).trigger('keydown', { key: 'Enter', shiftKey: true })
    expect(send).not.toHaveBeenCalled()
    await field(w).trigger('keydown', { key: 'Enter' })
    await flush()
    expect(send).toHaveBeenCalledWith('привет')
    expect((field(w).element as HTMLTextAreaElement).value).toBe('')
  })

  it('a failed send puts the text back, unless something new was typed meanwhile', async () => {
    const { w } = setup()
    let finish!: (ok: boolean) => void
    send.mockImplementation(() => new Promise<boolean>((r) => { finish = r }))
    await type(w, 'первое')
    await field(w).trigger('keydown', { key: 'Enter' })
    finish(false)
    await flush()
    expect((field(w).element as HTMLTextAreaElement).value).toBe('первое')

    await field(w).trigger('keydown', { key: 'Enter' })
    await type(w, 'новое')
    finish(false)
    await flush()
    expect((field(w).element as HTMLTextAreaElement).value).toBe('новое')
  })

  it('with nothing typed and no drafts the button is off and Enter does nothing', async () => {
    const { w } = setup()
    await type(w, '   ')
    expect(sendBtn(w).attributes('disabled')).toBeDefined()
    await field(w).trigger('keydown', { key: 'Enter' })
    await flush()
    expect(send).not.toHaveBeenCalled()
  })
})

describe('MessageInput: slow mode', () => {
  it.each<[string, { slowmode: number; permissions?: number; dm?: boolean }, boolean]>([
    ['a member in a 10 s channel', { slowmode: 10 }, true],
    ['a channel manager', { slowmode: 10, permissions: Permission.MANAGE_CHANNELS }, false],
    ['a direct conversation', { slowmode: 10, dm: true }, false],
    ['a channel without slow mode', { slowmode: 0 }, false],
  ])('%s: countdown %s', async (_n, opts, counts) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
    const { w } = setup(opts)
    await type(w, 'раз')
    await field(w).trigger('keydown', { key: 'Enter' })
    await flush()
    expect(send).toHaveBeenCalledTimes(1)
    const status = () => (w.find('.status').exists() ? w.get('.status').text() : '')
    if (!counts) {
      expect(status()).toBe('')
      await type(w, 'два')
      expect(sendBtn(w).attributes('disabled')).toBeUndefined()
      return
    }
    expect(status()).toBe('Отправка через 10 с')
    expect(w.get('.status').attributes('aria-live')).toBe('polite')
    await type(w, 'два')
    expect(sendBtn(w).attributes('disabled')).toBeDefined()
    await field(w).trigger('keydown', { key: 'Enter' })
    expect(send).toHaveBeenCalledTimes(1)
    // the ticks run a little late, as real ones do: the seconds are rounded up
    vi.setSystemTime(Date.now() + 5)
    const seen: string[] = []
    for (let i = 0; i < 10; i++) {
      vi.advanceTimersByTime(1000)
      await nextTick()
      seen.push(status())
    }
    expect(seen).toEqual([9, 8, 7, 6, 5, 4, 3, 2, 1].map((s) => `Отправка через ${s} с`).concat(''))
    expect(sendBtn(w).attributes('disabled')).toBeUndefined()
    expect(vi.getTimerCount()).toBe(0)
  })

  it('a channel switch stops the countdown and empties the field', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
    const { w, m } = setup({ slowmode: 10 })
    await type(w, 'раз')
    await field(w).trigger('keydown', { key: 'Enter' })
    await flush()
    await type(w, 'недописанное')
    ;(document.activeElement as HTMLElement | null)?.blur()
    m.currentChannelId = 'c2'
    await flush()
    expect((field(w).element as HTMLTextAreaElement).value).toBe('')
    expect(w.find('.status').exists()).toBe(false)
    expect(vi.getTimerCount()).toBe(0)
    // not a touch device here: the field takes the focus
    expect(document.activeElement).toBe(field(w).element)
  })
})

describe('MessageInput: the countdown follows rights and the server', () => {
  const status = (w: VueWrapper<any>) => (w.find('.status').exists() ? w.get('.status').text() : '')
  async function sendOnce(w: VueWrapper<any>, t = 'раз') {
    await type(w, t)
    await field(w).trigger('keydown', { key: 'Enter' })
    await flush()
  }

  it.each<[string, (s: ReturnType<typeof useServersStore>) => void, string]>([
    ['given the right to manage channels', (s) => (s.servers[0].myRole = { ...s.servers[0].myRole, permissions: Permission.MANAGE_CHANNELS }), ''],
    ['slow mode turned off', (s) => (s.servers[0].channels[0].slowmodeSec = 0), ''],
    ['slow mode cut to 5 s', (s) => (s.servers[0].channels[0].slowmodeSec = 5), 'Отправка через 3 с'],
  ])('mid-countdown, %s: the wait follows', async (_n, change, after) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
    const { w } = setup({ slowmode: 21600 })
    await sendOnce(w)
    vi.advanceTimersByTime(2000)
    await nextTick()
    expect(status(w)).toBe('Отправка через 21598 с')
    change(useServersStore())
    await flush()
    expect(status(w)).toBe(after)
    await type(w, 'два')
    expect(sendBtn(w).attributes('disabled') === undefined).toBe(after === '')
    if (after === '') expect(vi.getTimerCount()).toBe(0)
  })

  it('a slow-mode refusal by the server (after a reload) counts down and gives the text back', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
    const { w, m } = setup({ slowmode: 10 })
    send.mockImplementation(async () => {
      m.error = 'Слоумод: подождите 7 с'
      return false
    })
    await sendOnce(w, 'после перезагрузки')
    expect(status(w)).toBe('Отправка через 7 с')
    expect(m.error).toBeNull()
    expect((field(w).element as HTMLTextAreaElement).value).toBe('после перезагрузки')
    expect(sendBtn(w).attributes('disabled')).toBeDefined()
    vi.advanceTimersByTime(3000)
    await nextTick()
    expect(status(w)).toBe('Отправка через 4 с')
    vi.advanceTimersByTime(4000)
    await nextTick()
    expect(status(w)).toBe('')
    expect(sendBtn(w).attributes('disabled')).toBeUndefined()
  })

  it('another refusal stays the error line and starts no countdown', async () => {
    const { w, m } = setup({ slowmode: 10 })
    send.mockImplementation(async () => {
      m.error = 'Недостаточно прав'
      return false
    })
    await sendOnce(w)
    expect(status(w)).toBe('')
    expect(m.error).toBe('Недостаточно прав')
  })
})

describe('MessageInput: typing notices and field size', () => {
  it.each<[string, string, string]>([
    ['text', 'при', 'typing:start'],
    ['only spaces', '   ', 'typing:stop'],
  ])('input of %s sends %s; leaving the field stops typing', async (_n, value, event) => {
    const { w } = setup()
    const emit = vi.spyOn(socket, 'emit')
    await type(w, value)
    expect(emit.mock.calls.map((c) => c[0])).toContain(event)
    emit.mockClear()
    await field(w).trigger('blur')
    expect(emit.mock.calls.map((c) => c[0])).toEqual(['typing:stop'])
  })

  it.each<[number, string]>([
    [40, '40px'],
    [400, '120px'],
  ])('content %ipx high makes the field %s high', async (content, height) => {
    const { w } = setup()
    const el = field(w).element as HTMLTextAreaElement
    Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => content })
    await type(w, 'строка\nстрока')
    await flush()
    expect(el.style.height).toBe(height)
  })
})

describe('MessageInput: a send still running when the channel switches', () => {
  it.each<[string, boolean]>([
    ['a refused send does not put its text into the other channel', false],
    ['an accepted send starts no countdown in the other channel', true],
  ])('%s', async (_n, ok) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
    const { w, m } = setup({ slowmode: 10 })
    let finish!: (ok: boolean) => void
    send.mockImplementation(() => new Promise<boolean>((r) => { finish = r }))
    await type(w, 'для первого канала')
    await field(w).trigger('keydown', { key: 'Enter' })
    m.currentChannelId = 'c2'
    await flush()
    finish(ok)
    await flush()
    expect((field(w).element as HTMLTextAreaElement).value).toBe('')
    expect(w.find('.status').exists()).toBe(false)
    expect(vi.getTimerCount()).toBe(0)
    await type(w, 'во втором')
    expect(sendBtn(w).attributes('disabled')).toBeUndefined()
  })
})

describe('MessageInput: footer and placeholder', () => {
  it.each<[string, (m: any) => void, string | null]>([
    ['offline', (m) => { m.connected = false }, 'Нет связи с сервером — переподключаемся…'],
    ['one typing', () => typing(['u2', 'Анна']), 'Анна печатает...'],
    ['two typing', () => typing(['u2', 'Анна'], ['u3', 'Борис']), 'Анна и Борис печатают...'],
    ['three typing', () => typing(['u2', 'А'], ['u3', 'Б'], ['u4', 'В']), 'Несколько человек печатают...'],
    ['me typing only', () => typing(['me', 'me']), null],
    ['offline wins over typing', (m) => { m.connected = false; typing(['u2', 'Анна']) }, 'Нет связи с сервером — переподключаемся…'],
    ['uploading wins over typing', (m) => { uploads('hang'); m.addDraftFiles([file('a.txt', 10)]); typing(['u2', 'Анна']) }, 'Файлы загружаются…'],
  ])('%s: %j', async (_n, arrange, expected) => {
    const { w, m } = setup()
    arrange(m)
    await flush()
    const s = w.find('.status')
    expect(s.exists() ? s.text() : null).toBe(expected)
  })

  it.each<[string, { dm?: boolean }, string]>([
    ['a channel', {}, 'Написать в general'],
    ['a direct conversation', { dm: true }, 'Сообщение для Анна'],
  ])('placeholder in %s', (_n, opts, text) => {
    const { w } = setup(opts)
    expect(field(w).attributes('placeholder')).toBe(text)
    expect(field(w).attributes('aria-label')).toBe(text)
  })
})

// The picker's code is fetched on its first opening; the input shows a loading state meanwhile.
async function pickerLoaded(w: VueWrapper<any>) {
  await vi.waitFor(() => expect(w.find('.emoji-picker').exists()).toBe(true), { timeout: 10000 })
  expect(w.find('.emoji-pop .lazy-state').exists()).toBe(false)
}

describe('MessageInput: drafts, reply and emoji', () => {
  it('draft chips show state; only a failed draft and no text sends nothing and keeps it', async () => {
    const { w, m } = setup()
    uploads('ok', 'hang', 413)
    m.addDraftFiles([file('a.txt', 1536), file('b.png', 100, 'image/png'), file('c.zip', 10)])
    await flush()
    await new Promise((r) => setTimeout(r, 0))
    await flush()
    const chips = w.findAll('.chip')
    const err = m.drafts[2].error
    expect(err).toBeTruthy()
    expect(chips.map((c) => c.get('small').text())).toEqual(['2 КБ', 'загружается…', err])
    expect(chips[1].find('img.thumb').exists()).toBe(!!m.drafts[1].localUrl)
    expect(chips[0].find('img.thumb').exists()).toBe(false)
    expect(chips[2].classes()).toContain('failed')
    expect(chips[0].get('.chip-name').attributes('title')).toBe('a.txt')
    await chips[0].get('button.x').trigger('click')
    expect(m.drafts.map((d) => d.filename)).toEqual(['b.png', 'c.zip'])
    expect(w.get('.status').text()).toBe('Файлы загружаются…')
  })

  it('with only a failed draft and no text, Enter leaves the draft in place', async () => {
    const { w, m } = setup()
    uploads(500)
    m.addDraftFiles([file('c.zip', 10)])
    await new Promise((r) => setTimeout(r, 0))
    await flush()
    expect(m.drafts[0].status).toBe('error')
    send.mockResolvedValue(false)
    await field(w).trigger('keydown', { key: 'Enter' })
    await flush()
    expect(m.drafts.map((d) => d.filename)).toEqual(['c.zip'])
    expect((field(w).element as HTMLTextAreaElement).value).toBe('')
  })

  it('the attach button is off and says why once five drafts are there', async () => {
    const { w, m } = setup()
    uploads('hang', 'hang', 'hang', 'hang', 'hang')
    expect(w.get('button.attach').attributes('title')).toBe('Прикрепить файл')
    m.addDraftFiles([1, 2, 3, 4, 5].map((i) => file(`f${i}.txt`, 10)))
    await flush()
    const b = w.get('button.attach')
    expect(b.attributes('disabled')).toBeDefined()
    expect(b.attributes('title')).toBe('Больше файлов в одно сообщение нельзя')
  })

  it.each<[string, string, number, string]>([
    ['a short text', '  привет\n\n  мир ', 0, 'привет мир'],
    ['a long text', 'я'.repeat(95), 0, 'я'.repeat(90) + '…'],
    ['a long text with an emoji across the cut', 'я'.repeat(89) + '😀' + 'я'.repeat(5), 0, 'я'.repeat(89) + '…'],
    ['a long text with an emoji just before the cut', 'я'.repeat(88) + '😀' + 'я'.repeat(5), 0, 'я'.repeat(88) + '😀…'],
    ['one attachment', '', 1, '📎 вложение'],
    ['three attachments', '', 3, '📎 вложений: 3'],
    ['nothing', '', 0, ''],
  ])('reply bar quotes %s', async (_n, content, files, quote) => {
    const { w, m } = setup()
    m.startReply({ id: 'm1', author: { id: 'u2', username: 'anna' }, content, attachments: Array.from({ length: files }, () => ({})) } as any)
    await flush()
    expect(w.get('.reply-bar b').text()).toBe('anna')
    const q = w.find('.quote')
    expect(q.exists() ? q.text() : '').toBe(quote)
    expect(document.activeElement).toBe(field(w).element)
    await field(w).trigger('keydown', { key: 'Escape' })
    expect(m.replyingTo).toBeNull()
  })

  it.each<[string, string | null, string]>([
    ['the display name', 'Анна', 'Анна'],
    ['the login when there is no display name', null, 'anna'],
  ])('the reply bar names the author by %s', async (_n, displayName, shown) => {
    const { w, m } = setup()
    m.startReply({ id: 'm1', author: { id: 'u3', username: 'anna', displayName }, content: 'текст', attachments: [] } as any)
    await flush()
    expect(w.get('.reply-bar b').text()).toBe(shown)
  })

  it.each<[string, number, number, string, number]>([
    ['at the caret', 2, 2, 'ab😀cd', 4],
    ['over a selection', 1, 3, 'a😀d', 3],
    ['at the end', 4, 4, 'abcd😀', 6],
  ])('an emoji goes %s', async (_n, from, to, result, caret) => {
    const { w } = setup()
    await type(w, 'abcd')
    const el = field(w).element as HTMLTextAreaElement
    el.setSelectionRange(from, to)
    await w.get('button.emoji').trigger('click')
    expect(w.get('button.emoji').attributes('aria-expanded')).toBe('true')
    await pickerLoaded(w)
    await w.get('.emoji-picker button.cell').trigger('click')
    await flush()
    expect(el.value).toBe(result)
    expect(el.selectionStart).toBe(caret)
    expect(el.selectionEnd).toBe(caret)
    expect(document.activeElement).toBe(el)
    expect(w.find('.emoji-picker').exists()).toBe(true)
  })

  it.each<[string, (w: VueWrapper<any>) => void, boolean]>([
    ['a press inside the picker', (w) => w.get('.emoji-picker input').element.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), true],
    ['a press outside', () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), false],
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), false],
    ['the picker close button', (w) => (w.get('.emoji-picker button.close').element as HTMLButtonElement).click(), false],
  ])('the picker after %s is open: %s', async (_n, act, open) => {
    const { w } = setup()
    await w.get('button.emoji').trigger('click')
    await pickerLoaded(w)
    act(w)
    await flush()
    expect(w.find('.emoji-picker').exists()).toBe(open)
  })
})

describe('MessageInput: files', () => {
  const files = [new File(['a'], 'a.png', { type: 'image/png' })]
  it.each<[string, (w: VueWrapper<any>) => Promise<void>, number]>([
    ['a paste with files', async (w) => {
      const e = new Event('paste', { bubbles: true, cancelable: true }) as any
      e.clipboardData = { files }
      field(w).element.dispatchEvent(e)
    }, 1],
    ['a paste of text', async (w) => {
      const e = new Event('paste', { bubbles: true, cancelable: true }) as any
      e.clipboardData = { files: [] }
      field(w).element.dispatchEvent(e)
    }, 0],
    ['a drop', async (w) => {
      const e = new Event('drop', { bubbles: true, cancelable: true }) as any
      e.dataTransfer = { files, types: ['Files'] }
      w.get('.composer').element.dispatchEvent(e)
    }, 1],
  ])('%s adds %i draft call(s)', async (_n, act, calls) => {
    const { w, m } = setup()
    const add = vi.fn()
    ;(m as any).addDraftFiles = add
    await act(w)
    expect(add).toHaveBeenCalledTimes(calls)
    if (calls) expect(add.mock.calls[0][0]).toEqual(files)
  })

  it('the chooser hands its files to the drafts and is emptied, so the same file can be chosen again', async () => {
    const { w, m } = setup()
    const add = vi.fn()
    ;(m as any).addDraftFiles = add
    const input = w.get('input[type=file]').element as HTMLInputElement
    expect(input.multiple).toBe(true)
    const click = vi.spyOn(input, 'click').mockImplementation(() => {})
    await w.get('button.attach').trigger('click')
    expect(click).toHaveBeenCalledTimes(1)
    Object.defineProperty(input, 'files', { configurable: true, value: files })
    let cleared = false
    Object.defineProperty(input, 'value', { configurable: true, get: () => '', set: (v) => { if (v === '') cleared = true } })
    input.dispatchEvent(new Event('change'))
    expect(add).toHaveBeenCalledWith(files)
    expect(cleared).toBe(true)
  })

  it.each<[string, File[], boolean]>([
    ['with files is taken over', files, true],
    ['without files is left to the field', [], false],
  ])('a paste %s', async (_n, list, prevented) => {
    const { w, m } = setup()
    ;(m as any).addDraftFiles = vi.fn()
    const e = new Event('paste', { bubbles: true, cancelable: true }) as any
    e.clipboardData = { files: list }
    field(w).element.dispatchEvent(e)
    expect(e.defaultPrevented).toBe(prevented)
  })

  it('a drag over child elements keeps the outline until it has left the composer', async () => {
    const { w } = setup()
    const drag = (type: string) => {
      const e = new Event(type, { bubbles: true, cancelable: true }) as any
      e.dataTransfer = { types: ['Files'], files: [] }
      return e
    }
    const composer = w.get('.composer').element
    composer.dispatchEvent(drag('dragenter'))
    field(w).element.dispatchEvent(drag('dragenter'))
    composer.dispatchEvent(drag('dragleave'))
    await nextTick()
    expect(w.get('.box').classes()).toContain('dragging')
    composer.dispatchEvent(drag('dragleave'))
    composer.dispatchEvent(drag('dragleave'))
    await nextTick()
    expect(w.get('.box').classes()).not.toContain('dragging')
    composer.dispatchEvent(drag('dragenter'))
    await nextTick()
    expect(w.get('.box').classes()).toContain('dragging')
  })
})

describe('MessageInput: the unsent text is kept per account and channel', () => {
  it.each([
    ['the channel', (sv: any) => (sv.channels[0] = { ...sv.channels[0], name: 'болталка' })],
    ['its server', (sv: any) => (sv.name = 'Сервер Два')],
  ])('%s renamed while the text is typed: the text and what is typed after come back after a remount', async (_what, rename) => {
    let { w } = setup()
    await type(w, 'начало')
    rename(useServersStore().servers[0])
    await nextTick()
    await type(w, 'начало и продолжение')
    w.unmount()
    wrapper = mount(MessageInput, { global: { plugins: [pinia] }, attachTo: document.body })
    w = wrapper
    expect((field(w).element as HTMLTextAreaElement).value).toBe('начало и продолжение')
    // nothing is left under the old name
    expect(Object.values(localStorage).filter((v) => v.startsWith('начало'))).toEqual(['начало и продолжение'])
  })

  it('comes back after a remount (a forced sign-out), not for another account, and goes once sent', async () => {
    let { w } = setup()
    await type(w, 'недописанное')
    w.unmount()
    ;({ w } = setup({ keepStorage: true }))
    expect((field(w).element as HTMLTextAreaElement).value).toBe('недописанное')
    w.unmount()
    useAuthStore().user = { id: 'other', username: 'other' } as any
    wrapper = mount(MessageInput, { global: { plugins: [pinia] }, attachTo: document.body })
    expect((wrapper.get('textarea').element as HTMLTextAreaElement).value).toBe('')
    wrapper.unmount()
    ;({ w } = setup({ keepStorage: true }))
    await field(w).trigger('keydown', { key: 'Enter' })
    await flush()
    expect(send).toHaveBeenCalledWith('недописанное')
    w.unmount()
    ;({ w } = setup({ keepStorage: true }))
    expect((field(w).element as HTMLTextAreaElement).value).toBe('')
  })

  it('a send reported as failed whose message then arrives leaves the composer empty', async () => {
    const { w, m } = setup()
    send.mockImplementation(async () => false)
    await type(w, 'дошло позже')
    await field(w).trigger('keydown', { key: 'Enter' })
    await flush()
    expect((field(w).element as HTMLTextAreaElement).value).toBe('дошло позже')
    m.sentLate = { channelId: 'c1', content: 'дошло позже', at: Date.now() }
    await flush()
    expect((field(w).element as HTMLTextAreaElement).value).toBe('')
  })
})

describe('MessageInput: a send lost with the connection comes back marked as not sent', () => {
  const value = (w: VueWrapper<any>) => (field(w).element as HTMLTextAreaElement).value
  const status = (w: VueWrapper<any>) => (w.find('.status').exists() ? w.get('.status').text() : null)
  // the send answers: true, false with the store's error text, or stays open
  function answer(m: any, how: 'open' | true | [false, string | null]) {
    let finish: (ok: boolean) => void = () => {}
    send.mockImplementation(() => new Promise<boolean>((r) => {
      finish = (ok) => {
        if (how !== true && how !== 'open') m.error = how[1]
        r(ok)
      }
      if (how === true) finish(true)
      else if (how !== 'open') finish(false)
    }))
    return () => finish(false)
  }

  it.each<[string, 'open' | [false, string | null], boolean]>([
    ['the session ends while it waits for its answer', 'open', true],
    ['no answer came', [false, 'Сервер не ответил'], true],
    ['there was no connection', [false, NOT_SENT_OFFLINE], true],
    ['the session ended and the answer was dropped', [false, null], true],
    ['the server refused it with its reason', [false, 'Слоумод: подождите 3 с'], false],
  ])('%s: after a sign-in (a new session) the text is back, noted: %s', async (_n, how, noted) => {
    let { w, m } = setup()
    const finishLate = answer(m, how)
    await type(w, 'важное сообщение')
    await field(w).trigger('keydown', { key: 'Enter' })
    await flush()
    // the session ends: the composer goes with the signed-in view
    w.unmount()
    dropPending()
    finishLate()
    await flush()
    ;({ w, m } = setup({ keepStorage: true }))
    expect(value(w)).toBe('важное сообщение')
    expect(status(w)).toBe(noted ? UNSENT_NOTE : null)
    // sent this time: the note goes, and nothing is kept for the next sign-in
    answer(m, true)
    await field(w).trigger('keydown', { key: 'Enter' })
    await flush()
    expect(status(w)).toBe(null)
    w.unmount()
    ;({ w } = setup({ keepStorage: true }))
    expect([value(w), status(w)]).toEqual(['', null])
  })

  it('in the same session a send still waiting is not offered again; once lost it is, after a channel switch', async () => {
    let { w } = setup()
    const m = useMessagesStore() as any
    const lose = answer(m, 'open')
    await type(w, 'ещё в пути')
    await field(w).trigger('keydown', { key: 'Enter' })
    await flush()
    w.unmount()
    // mounted again in the same session (setup would end it)
    w = wrapper = mount(MessageInput, { global: { plugins: [pinia] }, attachTo: document.body })
    expect([value(w), status(w)]).toEqual(['', null])
    m.error = 'Сервер не ответил'
    lose()
    await flush()
    m.currentChannelId = 'c2'
    await flush()
    m.currentChannelId = 'c1'
    await flush()
    expect([value(w), status(w)]).toEqual(['ещё в пути', UNSENT_NOTE])
    // emptying the field drops the text and its note
    await type(w, '')
    w.unmount()
    ;({ w } = setup({ keepStorage: true }))
    expect([value(w), status(w)]).toEqual(['', null])
  })
})
