import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick, reactive } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import ChannelList from '@/components/ChannelList.vue'
import { useServersStore } from '@/stores/servers'
import { useUnreadStore } from '@/stores/unread'
import { useVoiceStore, type VoiceMemberState } from '@/stores/voice'
import { useAuthStore } from '@/stores/auth'
import { useUsersStore } from '@/stores/users'
import { elapsedText } from '@/lib/elapsed'
import { Permission } from '@/lib/permissions'
import type { Channel } from '@/lib/types'

// Real stores and component; REST is answered by a fake fetch and window.confirm by a stub
// (mocked boundaries: no chat server, no browser dialog).
type Call = { method: string; path: string; body: any }
let calls: Call[] = []
let answer: (c: Call) => { status: number; body: unknown } = () => ({ status: 200, body: {} })
let pinia: Pinia
let wrapper: VueWrapper<any> | null = null

const ch = (id: string, type: Channel['type'], position: number, parentId: string | null = null, slowmodeSec = 0): Channel =>
  ({ id, serverId: 's1', name: id, type, parentId, position, slowmodeSec })

function fill(permissions: number, channels: Channel[]) {
  const s = useServersStore()
  s.servers = [{
    id: 's1', name: 'Мастерская', iconEmoji: null, accentColor: null, hasJoinKey: false, _count: { members: 1 },
    myRole: { id: 'r', name: 'member', color: null, kind: 'CUSTOM', permissions, position: 1 },
    channels: channels.map((c) => ({ ...c })),
  }] as any
  s.activeServerId = 's1'
  s.activeChannelId = 'general'
  return s
}

const CHANNELS = [
  ch('general', 'TEXT', 0),
  ch('offtop', 'TEXT', 1, null, 30),
  ch('lobby', 'VOICE', 2),
  ch('cat-late', 'CATEGORY', 9),
  ch('cat-early', 'CATEGORY', 3),
  ch('late-text', 'TEXT', 5, 'cat-late'),
  ch('early-voice', 'VOICE', 2, 'cat-early'),
  ch('early-text', 'TEXT', 1, 'cat-early'),
  ch('orphan', 'TEXT', 0, 'gone'),
]

function mountList(permissions = 0, channels = CHANNELS) {
  const s = fill(permissions, channels)
  wrapper = mount(ChannelList, { global: { plugins: [pinia] }, attachTo: document.body })
  return { w: wrapper, s }
}

const keys = (w: VueWrapper<any>) => w.findAll('[data-key]').map((e) => e.attributes('data-key'))
const row = (w: VueWrapper<any>, key: string) => w.get(`[data-key="${key}"]`)
async function until(cond: () => boolean, ms = 20_000) {
  const end = Date.now() + ms
  while (!cond()) {
    if (Date.now() > end) throw new Error('condition not reached')
    await new Promise((r) => setTimeout(r, 10))
  }
  await nextTick()
}
const flush = async () => {
  for (let i = 0; i < 8; i++) await Promise.resolve()
  await nextTick()
}

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  calls = []
  answer = () => ({ status: 200, body: {} })
  vi.stubGlobal('fetch', vi.fn(async (url: string, init: any) => {
    const c = { method: init?.method ?? 'GET', path: url.replace(/^https?:\/\/[^/]+/, ''), body: init?.body ? JSON.parse(init.body) : null }
    calls.push(c)
    const a = answer(c)
    return new Response(JSON.stringify(a.body), { status: a.status })
  }))
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('channel list rows', () => {
  it('lists the groups, then categories by position with their channels by position; orphans nowhere', () => {
    const { w } = mountList()
    expect(w.get('.sname').text()).toBe('Мастерская')
    expect(keys(w)).toEqual([
      'root-text', 'general', 'offtop',
      'root-voice', 'lobby',
      'cat-early', 'early-text', 'early-voice',
      'cat-late', 'late-text',
    ])
    expect(row(w, 'early-text').classes()).toContain('indent')
    expect(row(w, 'general').classes()).not.toContain('indent')
  })

  it('a server without categories or channels still shows both group headers', () => {
    const { w } = mountList(0, [])
    expect(keys(w)).toEqual(['root-text', 'root-voice'])
    expect(w.findAll('.gname').map((e) => e.text())).toEqual(['Текстовые', 'Голосовые'])
  })

  it('collapsing a category hides its channels and keeps its header', async () => {
    const { w } = mountList()
    const chevron = row(w, 'cat-early').get('.chevron')
    expect(chevron.attributes('aria-expanded')).toBe('true')
    await chevron.trigger('click')
    expect(keys(w)).not.toContain('early-text')
    expect(keys(w)).toContain('cat-early')
    expect(row(w, 'cat-early').get('.chevron').attributes('aria-label')).toBe('Развернуть категорию')
  })

  it('shows the slow-mode mark and tooltip on a text channel with slow mode', () => {
    const { w } = mountList()
    const b = row(w, 'offtop').get('button.ch')
    expect(b.attributes('title')).toBe('«offtop» — слоумод 30 с')
    expect(b.find('.slow').exists()).toBe(true)
    expect(row(w, 'general').get('button.ch').attributes('title')).toBe('«general»')
  })
})

describe('selection', () => {
  it('a click on a text channel selects it and moves the active mark', async () => {
    const { w, s } = mountList()
    expect(row(w, 'general').get('button.ch').classes()).toContain('active')
    await row(w, 'early-text').get('button.ch').trigger('click')
    expect(s.activeChannelId).toBe('early-text')
    expect(row(w, 'early-text').get('button.ch').classes()).toContain('active')
    expect(row(w, 'general').get('button.ch').classes()).not.toContain('active')
  })

  it('a click on a voice channel selects it and joins; a failed join shows the voice error line', async () => {
    answer = (c) => (c.path === '/voice/token' ? { status: 404, body: { error: 'Голосовой канал не найден' } } : { status: 200, body: {} })
    const { w, s } = mountList()
    await row(w, 'lobby').get('button.ch').trigger('click')
    await until(() => w.text().includes('Голосовой канал не найден'))
    expect(s.activeChannelId).toBe('lobby')
    expect(calls.find((c) => c.path === '/voice/token')?.body).toEqual({ channelId: 'lobby' })
    expect(w.findAll('.cl-error').map((e) => e.text())).toEqual(['Голосовой канал не найден'])
    expect(useVoiceStore().activeChannelId).toBeNull()
  })
})

describe('badges', () => {
  const cases: { name: string; unread: number; mentions: number; text: string | null; mention: boolean; title?: string }[] = [
    { name: 'nothing unread', unread: 0, mentions: 0, text: null, mention: false },
    { name: 'unread only', unread: 3, mentions: 0, text: '3', mention: false, title: 'Непрочитанных: 3' },
    { name: 'mentions win over unread', unread: 7, mentions: 2, text: '2', mention: true, title: 'Упоминаний: 2' },
    { name: 'counts above 99 show 99', unread: 150, mentions: 0, text: '99', mention: false, title: 'Непрочитанных: 150' },
    { name: 'mentions above 99 show 99', unread: 300, mentions: 120, text: '99', mention: true, title: 'Упоминаний: 120' },
  ]
  for (const c of cases) {
    it(c.name, async () => {
      const { w } = mountList()
      useUnreadStore().byChannel = new Map([['offtop', { channelId: 'offtop', serverId: 's1', unread: c.unread, mentions: c.mentions }]])
      await nextTick()
      const b = row(w, 'offtop').get('button.ch')
      const badge = b.find('.badge')
      expect(badge.exists()).toBe(c.text !== null)
      expect(b.classes().includes('unread')).toBe(c.unread > 0)
      if (c.text === null) return
      expect(badge.text()).toBe(c.text)
      expect(badge.classes().includes('mention')).toBe(c.mention)
      expect(badge.attributes('title')).toBe(c.title)
      expect(row(w, 'general').find('.badge').exists()).toBe(false)
    })
  }
})

describe('rights', () => {
  it('without the channel right there are no tools, no delete buttons, no drag and no slow-mode menu', async () => {
    const { w } = mountList(Permission.KICK_MEMBERS | Permission.MANAGE_ROLES)
    expect(w.findAll('.tool:not(.chevron)')).toHaveLength(0)
    expect(w.findAll('.del')).toHaveLength(0)
    expect(row(w, 'general').get('button.ch').attributes('draggable')).toBe('false')
    await row(w, 'general').get('button.ch').trigger('contextmenu')
    expect(document.querySelector('.slow-menu')).toBeNull()
  })

  it('with the channel right every group carries its tools and every channel a delete button', () => {
    const { w } = mountList(Permission.MANAGE_CHANNELS)
    expect(row(w, 'root-text').findAll('.tool').map((b) => b.attributes('title'))).toEqual(['Добавить канал', 'Добавить категорию'])
    expect(row(w, 'cat-late').findAll('.tool:not(.chevron)').map((b) => b.attributes('title'))).toEqual(['Добавить канал в категорию', 'Удалить категорию «cat-late»'])
    expect(w.findAll('.del')).toHaveLength(6)
    expect(row(w, 'general').get('button.ch').attributes('draggable')).toBe('true')
  })
})

describe('managing channels (mocked fetch boundary)', () => {
  it('creates a channel in a category with the chosen type; a blank name sends nothing', async () => {
    const { w, s } = mountList(Permission.MANAGE_CHANNELS)
    answer = (c) => ({ status: 201, body: { channel: { ...ch('talk', 'VOICE', 3, 'cat-early'), ...c.body, id: 'talk' } } })
    await row(w, 'cat-early').get('[title="Добавить канал в категорию"]').trigger('click')
    expect(keys(w)).toEqual(expect.arrayContaining(['cat-early']))
    const form = w.get('form.add-form')
    expect(w.get('.name-field').attributes('placeholder')).toBe('новый-канал')
    expect(document.activeElement).toBe(w.get('.name-field').element)
    await w.get('.name-field').setValue('   ')
    await form.trigger('submit')
    await flush()
    expect(calls).toHaveLength(0)
    await w.findAll('.types button').find((b) => b.text() === 'Голос')!.trigger('click')
    await w.get('.name-field').setValue('  talk ')
    await form.trigger('submit')
    await flush()
    expect(calls).toEqual([{ method: 'POST', path: '/servers/s1/channels', body: { name: 'talk', type: 'VOICE', parentId: 'cat-early' } }])
    expect(w.find('form.add-form').exists()).toBe(false)
    expect(s.channelsOf('cat-early').map((c) => c.id)).toContain('talk')
    expect(keys(w)).toContain('talk')
  })

  it.each(['\u200B\u200B', '\u3164 \u2800', '\u202E\u2066\uFEFF'])('a name of only invisible characters (%j) is refused with that reason, unsent', async (name) => {
    const { w } = mountList(Permission.MANAGE_CHANNELS)
    await row(w, 'root-text').get('[title="Добавить канал"]').trigger('click')
    await w.get('.name-field').setValue(name)
    await w.get('form.add-form').trigger('submit')
    await flush()
    expect(calls).toHaveLength(0)
    expect(w.find('form.add-form').exists()).toBe(true)
    expect(w.get('.cl-error').text()).toBe('В названии нет видимых знаков: одни пробелы и невидимые символы')
  })

  it('a category from the voice group tools opens its form under the text group', async () => {
    const { w } = mountList(Permission.MANAGE_CHANNELS)
    await row(w, 'root-voice').get('[title="Добавить категорию"]').trigger('click')
    const all = w.findAll('[data-key], form.add-form').map((e) => e.attributes('data-key') ?? 'FORM')
    expect(all.slice(0, 5)).toEqual(['root-text', 'general', 'offtop', 'FORM', 'root-voice'])
    expect(w.get('.name-field').attributes('placeholder')).toBe('категория')
    expect(w.find('.types').exists()).toBe(false)
  })

  it('a failed create keeps the form and shows the error under the list', async () => {
    const { w } = mountList(Permission.MANAGE_CHANNELS)
    answer = () => ({ status: 400, body: { error: 'Такое имя уже есть' } })
    await row(w, 'root-text').get('[title="Добавить канал"]').trigger('click')
    await w.get('.name-field').setValue('general')
    await w.get('form.add-form').trigger('submit')
    await flush()
    expect(w.find('form.add-form').exists()).toBe(true)
    expect(w.get('.cl-error').text()).toBe('Такое имя уже есть')
    await row(w, 'root-text').get('[title="Добавить канал"]').trigger('click')
    expect(w.find('.cl-error').exists()).toBe(false)
  })

  it('switching to another server drops the open form and menu', async () => {
    const { w, s } = mountList(Permission.MANAGE_CHANNELS)
    s.servers = [...s.servers, { ...s.servers[0], id: 's2', name: 'Другой', channels: [] }]
    await row(w, 'root-text').get('[title="Добавить канал"]').trigger('click')
    await row(w, 'general').get('button.ch').trigger('contextmenu')
    expect(document.querySelector('.slow-menu')).not.toBeNull()
    s.activeServerId = 's2'
    await nextTick()
    expect(w.get('.sname').text()).toBe('Другой')
    expect(w.find('form.add-form').exists()).toBe(false)
    expect(document.querySelector('.slow-menu')).toBeNull()
  })

  it('deletes only after consent', async () => {
    const { w, s } = mountList(Permission.MANAGE_CHANNELS)
    const confirm = vi.fn(() => false)
    vi.stubGlobal('confirm', confirm)
    await row(w, 'offtop').get('.del').trigger('click')
    expect(confirm).toHaveBeenCalledWith('Удалить канал «offtop»?')
    expect(calls).toHaveLength(0)
    confirm.mockReturnValue(true)
    await row(w, 'cat-late').get('[title="Удалить категорию «cat-late»"]').trigger('click')
    expect(confirm).toHaveBeenLastCalledWith('Удалить категорию «cat-late»?')
    await flush()
    expect(calls).toEqual([{ method: 'DELETE', path: '/channels/cat-late', body: null }])
    expect(s.categories.map((c) => c.id)).toEqual(['cat-early'])
  })

  it('dropping a channel on another group moves it there and expands a collapsed target; its own group sends nothing', async () => {
    const { w } = mountList(Permission.MANAGE_CHANNELS)
    answer = (c) => ({ status: 200, body: { channel: { ...ch('general', 'TEXT', 0), ...c.body } } })
    await row(w, 'cat-late').get('.chevron').trigger('click')
    expect(keys(w)).not.toContain('late-text')
    await row(w, 'general').get('button.ch').trigger('dragstart')
    await row(w, 'root-voice').trigger('dragover')
    expect(row(w, 'root-voice').classes()).toContain('target')
    await row(w, 'root-voice').trigger('drop')
    expect(calls).toHaveLength(0)
    await row(w, 'general').get('button.ch').trigger('dragstart')
    await row(w, 'cat-late').trigger('dragover')
    await row(w, 'cat-late').trigger('drop')
    await flush()
    expect(calls).toEqual([{ method: 'PATCH', path: '/channels/general', body: { parentId: 'cat-late' } }])
    const k = keys(w)
    expect(k.slice(k.indexOf('cat-late'))).toEqual(['cat-late', 'general', 'late-text'])
    expect(w.find('.group.target').exists()).toBe(false)
  })
})

describe('slow-mode menu (mocked fetch boundary)', () => {
  const menu = () => document.querySelector('.slow-menu')
  const options = () => [...document.querySelectorAll<HTMLButtonElement>('.slow-menu .slow-opt')]

  it('opens on right-click with the eight values, marks the current one and sets a new one', async () => {
    const { w, s } = mountList(Permission.MANAGE_CHANNELS)
    answer = (c) => ({ status: 200, body: { channel: { ...ch('offtop', 'TEXT', 1), ...c.body } } })
    await row(w, 'offtop').get('button.ch').trigger('contextmenu', { clientX: 40, clientY: 50 })
    expect(menu()?.querySelector('.slow-head')?.textContent).toBe('Слоумод «offtop»')
    expect(options().map((o) => o.textContent?.replace('•', ''))).toEqual(['Выключен', '5 с', '10 с', '15 с', '30 с', '1 мин', '5 мин', '15 мин'])
    expect(options().filter((o) => o.classList.contains('on')).map((o) => o.textContent)).toEqual(['30 с•'])
    options()[5].click()
    await flush()
    expect(calls).toEqual([{ method: 'PATCH', path: '/channels/offtop', body: { slowmodeSec: 60 } }])
    expect(menu()).toBeNull()
    expect(s.activeServer!.channels.find((c) => c.id === 'offtop')!.slowmodeSec).toBe(60)
  })

  it('choosing the current value closes without a request; a value off the list marks none', async () => {
    const { w, s } = mountList(Permission.MANAGE_CHANNELS)
    await row(w, 'offtop').get('button.ch').trigger('contextmenu')
    options()[4].click()
    await flush()
    expect(calls).toHaveLength(0)
    expect(menu()).toBeNull()
    s.activeServer!.channels.find((c) => c.id === 'general')!.slowmodeSec = 7
    await nextTick()
    await row(w, 'general').get('button.ch').trigger('contextmenu')
    expect(options().filter((o) => o.classList.contains('on'))).toHaveLength(0)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(menu()).toBeNull()
  })

  it('never opens on a voice channel', async () => {
    const { w } = mountList(Permission.MANAGE_CHANNELS)
    await row(w, 'lobby').get('button.ch').trigger('contextmenu')
    expect(menu()).toBeNull()
  })
})

describe('voice members under a voice channel', () => {
  const member = (userId: string, over: Partial<VoiceMemberState> = {}): VoiceMemberState => ({
    userId, username: userId, micEnabled: true, deafened: false, sharingScreen: false, watching: false, ...over,
  })
  const memberRow = (w: VueWrapper<any>, id: string) => w.get(`li.vmember[data-user="${id}"]`)
  const icons = (w: VueWrapper<any>, id: string) =>
    memberRow(w, id).findAll('.vstate svg').map((e) => [...e.classes()].find((c) => c.startsWith('lucide-') && !c.endsWith('-icon')))

  it('one row per member in the store\'s order, with a count pill, state icons and classes', async () => {
    // the clock stands still: a loaded machine may take seconds to mount
    const now = Date.now()
    const clock = vi.spyOn(Date, 'now').mockReturnValue(now)
    onTestFinished(() => clock.mockRestore())
    const { w } = mountList()
    const voice = useVoiceStore()
    voice.byChannel.set('lobby', [
      member('ann', { joinedAt: now - 309_000 }),
      member('bob', { micEnabled: false }),
      member('cid', { deafened: true, micEnabled: false, watching: true }),
      member('dan', { sharingScreen: true }),
    ])
    await nextTick()
    expect(row(w, 'lobby').get('.badge.count').text()).toBe('4')
    expect(w.findAll('li.vmember').map((e) => e.attributes('data-user'))).toEqual(['ann', 'bob', 'cid', 'dan'])
    expect(icons(w, 'ann')).toEqual([])
    expect(icons(w, 'bob')).toEqual(['lucide-mic-off'])
    expect(icons(w, 'cid')).toEqual(['lucide-eye', 'lucide-headphone-off'])
    expect(icons(w, 'dan')).toEqual(['lucide-monitor'])
    expect(memberRow(w, 'bob').classes()).toContain('muted')
    expect(memberRow(w, 'ann').classes()).not.toContain('muted')
    expect(memberRow(w, 'ann').get('.vtime').text()).toBe('5:09')
    expect(memberRow(w, 'bob').find('.vtime').exists()).toBe(false)
    expect(memberRow(w, 'ann').attributes('data-glow')).toBe('v:ann')
    expect(memberRow(w, 'ann').attributes('style')).toContain('--wave: 55%')
    expect(memberRow(w, 'ann').attributes('style')).toContain('--wave-k: 0.55')
    expect(memberRow(w, 'cid').attributes('title')).toBe('cid — смотрит демку, звук выключен')
    expect(memberRow(w, 'dan').attributes('title')).toBe('dan — показывает экран')
    // a channel without people has no member list
    expect(w.findAll('.vmembers').length).toBe(1)
  })

  it('a speaking member\'s band is scaled to the measured level, the same share as --wave', async () => {
    const { w } = mountList()
    const voice = useVoiceStore()
    const levels: Record<string, number> = { ann: 30, bob: 100 }
    vi.spyOn(voice, 'speakLevelOf').mockImplementation((id: string) => levels[id] ?? 55)
    voice.byChannel.set('lobby', [member('ann'), member('bob'), member('cid')])
    await nextTick()
    for (const [id, wave, k] of [['ann', '30%', '0.3'], ['bob', '100%', '1'], ['cid', '55%', '0.55']]) {
      const style = memberRow(w, id).attributes('style')
      expect(style).toContain(`--wave: ${wave}`)
      expect(style).toContain(`--wave-k: ${k}`)
    }
  })

  it('a speaking report writes the style of the rows whose level changed, and of no other row', async () => {
    const { w } = mountList()
    const voice = useVoiceStore()
    const levels = reactive<Record<string, number>>({ ann: 30 })
    vi.spyOn(voice, 'speakLevelOf').mockImplementation((id: string) => levels[id] ?? 55)
    voice.byChannel.set('lobby', [member('ann'), member('bob'), member('cid')])
    await nextTick()
    // every write to a row's inline style, by row
    const writes: string[] = []
    for (const id of ['ann', 'bob', 'cid']) {
      const st = memberRow(w, id).element.style
      let proto: object | null = st
      let text: PropertyDescriptor | undefined
      while (proto && !(text = Object.getOwnPropertyDescriptor(proto, 'cssText'))) proto = Object.getPrototypeOf(proto)
      Object.defineProperty(st, 'cssText', { configurable: true, get: () => text!.get!.call(st), set: (v: string) => { writes.push(id); text!.set!.call(st, v) } })
      const setProperty = st.setProperty.bind(st)
      st.setProperty = (...a: Parameters<CSSStyleDeclaration['setProperty']>) => { writes.push(id); setProperty(...a) }
    }
    levels.ann = 80
    await nextTick()
    expect(memberRow(w, 'ann').attributes('style')).toContain('--wave-k: 0.8')
    expect(new Set(writes)).toEqual(new Set(['ann']))
    expect(memberRow(w, 'bob').attributes('style')).toContain('--wave-k: 0.55')
  })

  it('local volumes show as icons and in the tooltip of others in the channel the user is in', async () => {
    const { w } = mountList()
    const voice = useVoiceStore()
    useAuthStore().user = { id: 'me' } as any
    voice.byChannel.set('lobby', [member('me'), member('loud'), member('off')])
    voice.activeChannelId = 'lobby'
    voice.setVolumeFor('loud', 1.5)
    voice.setVolumeFor('off', 0)
    await nextTick()
    expect(icons(w, 'loud')).toEqual(['lucide-volume-1'])
    expect(icons(w, 'off')).toEqual(['lucide-volume-x'])
    expect(memberRow(w, 'loud').attributes('title')).toBe('loud — громкость 150%, правый клик — громкость')
    expect(memberRow(w, 'off').attributes('title')).toBe('off — заглушён для вас, правый клик — громкость')
    expect(memberRow(w, 'me').attributes('title')).toBe('me')
    expect(row(w, 'lobby').get('button.ch').attributes('title')).toBe('Открыть «lobby» (вы в нём)')
    expect(row(w, 'lobby').get('button.ch').classes()).toContain('connected')
    voice.setVolumeFor('loud', 1)
    voice.setVolumeFor('off', 1)
  })

  it('while connecting every voice button is disabled and shows the loader, except the channel one is in', async () => {
    const { w } = mountList()
    const voice = useVoiceStore()
    voice.activeChannelId = 'early-voice'
    voice.connecting = true
    await nextTick()
    const lobby = row(w, 'lobby').get('button.ch')
    expect(lobby.attributes('disabled')).toBeDefined()
    expect(lobby.find('svg.lucide-loader-circle').exists()).toBe(true)
    expect(row(w, 'early-voice').get('button.ch').find('svg.lucide-volume-2').exists()).toBe(true)
    await lobby.trigger('click')
    expect(calls.some((c) => c.path === '/voice/token')).toBe(false)
  })

  it.each([
    [0, '0:00'], [9_000, '0:09'], [309_000, '5:09'], [3_909_000, '1:05:09'], [-5_000, '0:00'],
  ])('%i ms in the channel reads %s', (ms, text) => {
    expect(elapsedText(1_000_000_000 - ms, 1_000_000_000)).toBe(text)
  })
  it('no time without a moment of joining', () => {
    expect(elapsedText(undefined, 5)).toBeNull()
    expect(elapsedText('not a date', 5)).toBeNull()
  })
})

describe('voice member actions', () => {
  const member = (userId: string, over: Partial<VoiceMemberState> = {}): VoiceMemberState => ({
    userId, username: userId, micEnabled: true, deafened: false, sharingScreen: false, watching: false, ...over,
  })
  const volumeMenu = () => document.querySelector<HTMLElement>('.volume-menu')
  function seat() {
    const { w } = mountList(Permission.MANAGE_CHANNELS)
    const voice = useVoiceStore()
    useAuthStore().user = { id: 'me' } as any
    voice.byChannel.set('lobby', [member('me'), member('ann'), member('bob')])
    voice.byChannel.set('early-voice', [member('far')])
    return { w, voice }
  }

  it.each([
    ['another member in the channel one is in', 'ann', true],
    ['one\'s own row', 'me', false],
    ['a member of a channel one is not in', 'far', false],
  ])('right-click on %s: volume menu = %s', async (_name, user, opens) => {
    const { w, voice } = seat()
    voice.activeChannelId = 'lobby'
    await nextTick()
    await w.get(`li.vmember[data-user="${user}"]`).trigger('contextmenu', { clientX: 5000, clientY: 3000 })
    expect(!!volumeMenu()).toBe(opens)
  })

  it('the volume menu is clamped to the window and replaced when opened for another member', async () => {
    const { w, voice } = seat()
    voice.activeChannelId = 'lobby'
    await nextTick()
    await w.get('li.vmember[data-user="ann"]').trigger('contextmenu', { clientX: 5000, clientY: 3000 })
    expect(volumeMenu()?.getAttribute('aria-label')).toBe('Громкость ann')
    expect([volumeMenu()!.style.left, volumeMenu()!.style.top]).toEqual([`${window.innerWidth - 212}px`, `${window.innerHeight - 140}px`])
    await w.get('li.vmember[data-user="bob"]').trigger('contextmenu', { clientX: 10, clientY: 10 })
    expect([...document.querySelectorAll('.volume-menu')].map((e) => e.getAttribute('aria-label'))).toEqual(['Громкость bob'])
  })

  it('the volume menu and the row\'s title name the member as the list shows them, not by login', async () => {
    const { w, voice } = seat()
    useUsersStore().remember({ id: 'ann', username: 'ann', displayName: 'Анна' } as any)
    voice.activeChannelId = 'lobby'
    await nextTick()
    const row = w.get('li.vmember[data-user="ann"]')
    expect(row.get('.vname').text()).toBe('Анна')
    expect(row.attributes('title')).toMatch(/^Анна — /)
    await row.trigger('contextmenu', { clientX: 10, clientY: 10 })
    expect(volumeMenu()?.getAttribute('aria-label')).toBe('Громкость Анна')
    expect(volumeMenu()!.querySelector('.vm-head')!.textContent).toBe('Анна')
  })

  it('the screen button shows only for a share the store holds and focuses it', async () => {
    const { w, voice } = seat()
    voice.byChannel.set('lobby', [member('ann', { sharingScreen: true }), member('bob', { sharingScreen: true })])
    voice.screenShares = [{ userId: 'ann', username: 'ann', isLocal: false, hasAudio: false, native: false }]
    const focus = vi.spyOn(voice, 'focusScreen')
    await nextTick()
    const btn = w.get('li.vmember[data-user="ann"] button.vscreen')
    expect(btn.attributes('title')).toBe('Смотреть экран ann')
    expect(w.find('li.vmember[data-user="bob"] button.vscreen').exists()).toBe(false)
    expect(w.get('li.vmember[data-user="bob"] .vstate svg').classes()).toContain('accent')
    await btn.trigger('click')
    expect(focus).toHaveBeenCalledWith('ann')
  })

  it('clicking the voice channel one is already in only selects it', async () => {
    const { w, voice } = seat()
    voice.activeChannelId = 'lobby'
    await nextTick()
    await row(w, 'lobby').get('button.ch').trigger('click')
    await flush()
    expect(useServersStore().activeChannelId).toBe('lobby')
    expect(calls.some((c) => c.path.startsWith('/voice'))).toBe(false)
  })
})

describe('long press on a text channel', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())
  it.each([
    ['touch', true],
    ['pen', true],
    ['mouse', false],
  ])('a %s held 450 ms opens the slow-mode menu: %s', async (pointerType, opens) => {
    const { w } = mountList(Permission.MANAGE_CHANNELS)
    await row(w, 'general').get('button.ch').trigger('pointerdown', { pointerType, clientX: 20, clientY: 30 })
    vi.advanceTimersByTime(460)
    await nextTick()
    const menu = document.querySelector<HTMLElement>('.slow-menu')
    expect(!!menu).toBe(opens)
    if (menu) expect([menu.style.left, menu.style.top]).toEqual(['20px', '30px'])
  })
})
