import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import ServerRail from '@/components/ServerRail.vue'
import HomeSidebar from '@/components/HomeSidebar.vue'
import FriendsPanel from '@/components/FriendsPanel.vue'
import { useServersStore } from '@/stores/servers'
import { useUnreadStore } from '@/stores/unread'
import { useFriendsStore } from '@/stores/friends'
import { useUpdatesStore } from '@/stores/updates'
import { useVoiceStore } from '@/stores/voice'
import { useDmStore } from '@/stores/dm'
import { useAuthStore } from '@/stores/auth'
import { usePresenceStore } from '@/stores/presence'

// Real stores and components; REST is answered by a fake fetch (mocked boundary: no chat server).
let pinia: Pinia
let wrapper: VueWrapper<any> | null = null
let answer: (path: string) => { status: number; body: unknown } = () => ({ status: 200, body: {} })
let requests: string[] = []

const person = (id: string) => ({ id, username: id, displayName: id.toUpperCase(), avatarUrl: null, accentColor: null })
const entry = (id: string) => ({ requestId: 'rq-' + id, user: person(id) })
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}
function unreadFor(channelId: string, serverId: string | null, unread: number, mentions: number) {
  useUnreadStore().byChannel.set(channelId, { channelId, serverId, unread, mentions })
}
function mountIt(c: any, props: Record<string, unknown> = {}) {
  wrapper = mount(c, { props, global: { plugins: [pinia] }, attachTo: document.body })
  return wrapper
}

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  answer = () => ({ status: 200, body: {} })
  requests = []
  vi.stubGlobal('fetch', vi.fn(async (url: string, init: any) => {
    const path = url.replace(/^https?:\/\/[^/]+/, '')
    requests.push(`${init?.method ?? 'GET'} ${path}`)
    const a = answer(path)
    return new Response(JSON.stringify(a.body), { status: a.status })
  }))
  useAuthStore().user = { ...person('me'), publicId: '48219033', publicIdFormatted: '4821-9033' } as any
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('server rail home tile', () => {
  const cases = [
    { name: '120 mentions show 99', view: 'server', pending: 0, mentions: 120, unread: 120, text: '99', title: 'Упоминаний: 120', dot: false },
    { name: '2 requests and 3 mentions show 5 with the request tooltip', view: 'server', pending: 2, mentions: 3, unread: 3, text: '5', title: 'Заявок в друзья: 2', dot: false },
    { name: 'unread without mentions shows the dot', view: 'server', pending: 0, mentions: 0, unread: 4, text: null, title: 'Есть непрочитанные личные сообщения', dot: true },
    { name: 'the home view shows no badge', view: 'home', pending: 2, mentions: 3, unread: 3, text: null, title: null, dot: false },
  ] as const
  for (const c of cases) {
    it(c.name, async () => {
      useServersStore().view = c.view
      useFriendsStore().incoming = Array.from({ length: c.pending }, (_, i) => entry('p' + i)) as any
      unreadFor('dm1', null, c.unread, c.mentions)
      const w = mountIt(ServerRail)
      await nextTick()
      const home = w.get('button[title="Личные сообщения"]')
      expect(home.attributes('aria-current')).toBe(c.view === 'home' ? 'true' : undefined)
      const badge = home.find('.badge')
      expect(badge.exists() ? badge.text() : null).toBe(c.text)
      expect(home.find('.dot').exists()).toBe(c.dot)
      const titled = home.find('.badge, .dot')
      expect(titled.exists() ? titled.attributes('title') : null).toBe(c.title)
    })
  }
})

describe('server rail tiles', () => {
  it('initials, emoji and badges; the active tile carries none', async () => {
    const s = useServersStore()
    s.servers = [
      { id: 'a', name: 'мой_сервер-2', iconEmoji: null, accentColor: null, channels: [] },
      { id: 'b', name: ' _-- ', iconEmoji: null, accentColor: null, channels: [] },
      { id: 'c', name: 'Один', iconEmoji: null, accentColor: null, channels: [] },
      { id: 'd', name: 'Эмодзи', iconEmoji: '🎲', accentColor: null, channels: [] },
    ] as any
    s.activeServerId = 'a'
    unreadFor('ca', 'a', 5, 5)
    unreadFor('cc', 'c', 130, 130)
    unreadFor('cd', 'd', 2, 0)
    const w = mountIt(ServerRail)
    await nextTick()
    const tiles = w.findAll('.tile.srv')
    expect(tiles.map((t) => t.attributes('title'))).toEqual(['мой_сервер-2', ' _-- ', 'Один', 'Эмодзи'])
    expect(tiles.map((t) => t.find('span').text())).toEqual(['МС', '', 'О', '🎲'])
    expect(tiles[0].attributes('aria-current')).toBe('true')
    expect(tiles[0].find('.badge, .dot').exists()).toBe(false)
    expect(tiles[2].get('.badge').text()).toBe('99')
    expect(tiles[2].get('.badge').attributes('title')).toBe('Упоминаний: 130')
    expect(tiles[3].get('.dot').attributes('title')).toBe('Есть непрочитанные сообщения')
  })

  it('the open dialog\'s tile closes it and clears the fields; the other tile switches', async () => {
    const s = useServersStore()
    const w = mountIt(ServerRail)
    const create = w.get('button[title="Создать сервер"]')
    const join = w.get('button[title="Присоединиться к серверу"]')
    await create.trigger('click')
    await nextTick()
    expect(document.activeElement).toBe(w.get('input[aria-label="Название нового сервера"]').element)
    await w.get('input[aria-label="Название нового сервера"]').setValue('Черновик')
    s.error = 'старая ошибка'
    await create.trigger('click')
    expect(w.find('[role="dialog"]').exists()).toBe(false)
    expect(s.error).toBeNull()
    await create.trigger('click')
    expect((w.get('input[aria-label="Название нового сервера"]').element as HTMLInputElement).value).toBe('')
    expect(w.get('button[type="submit"]').attributes('disabled')).toBeDefined()
    await join.trigger('click')
    expect(w.find('input[aria-label="Название нового сервера"]').exists()).toBe(false)
    await w.get('input[aria-label="Название сервера"]').setValue('Клуб')
    expect(w.get('button[type="submit"]').attributes('disabled')).toBeDefined()
    await w.get('input[aria-label="Ключ доступа"]').setValue('  k  ')
    expect(w.get('button[type="submit"]').attributes('disabled')).toBeUndefined()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(w.find('[role="dialog"]').exists()).toBe(false)
  })

  it('asks before updating only while in a voice room', async () => {
    const updates = useUpdatesStore()
    const voice = useVoiceStore()
    updates.available = '2.0.1'
    const install = vi.spyOn(updates, 'install').mockResolvedValue(undefined as any)
    const w = mountIt(ServerRail)
    await nextTick()
    const btn = w.get('button.update')
    expect(btn.text()).toBe('Обновить до 2.0.1')
    expect(btn.attributes('title')).toBe('Доступна версия 2.0.1 — нажмите, чтобы обновить')
    await btn.trigger('click')
    expect(install).toHaveBeenCalledTimes(1)
    expect(w.find('[aria-label="Вы в голосовом канале"]').exists()).toBe(false)

    voice.activeChannelId = 'room'
    voice.connecting = false
    await btn.trigger('click')
    expect(install).toHaveBeenCalledTimes(1)
    const confirm = w.get('[aria-label="Вы в голосовом канале"]')
    await confirm.findAll('button').find((b) => b.text() === 'Не сейчас')!.trigger('click')
    expect(w.find('[aria-label="Вы в голосовом канале"]').exists()).toBe(false)
    await btn.trigger('click')
    await w.get('[aria-label="Вы в голосовом канале"]').findAll('button').find((b) => b.text() === 'Обновить')!.trigger('click')
    expect(install).toHaveBeenCalledTimes(2)
  })
})

describe('home sidebar', () => {
  it('shows the request count, the conversations with their badges, or the empty text', async () => {
    useFriendsStore().incoming = [entry('x'), entry('y'), entry('z')] as any
    const w = mountIt(HomeSidebar)
    await nextTick()
    expect(w.get('.entry').text()).toBe('Друзья3')
    expect(w.text()).toContain('Диалогов пока нет. Добавьте друга по ID и напишите ему.')
    const dm = useDmStore()
    dm.conversations = [
      { channelId: 'd1', peer: person('ann'), lastMessageAt: '2026-01-01T10:00:00Z' },
      { channelId: 'd2', peer: person('bob'), lastMessageAt: '2026-01-02T10:00:00Z' },
    ] as any
    unreadFor('d1', null, 150, 0)
    unreadFor('d2', null, 7, 120)
    await nextTick()
    const convs = w.findAll('.conv')
    expect(convs.map((c) => c.attributes('title'))).toEqual(['BOB', 'ANN'])
    expect(convs[0].get('.pill').text()).toBe('99')
    expect(convs[0].get('.pill').attributes('title')).toBe('Упоминаний: 120')
    expect(convs[1].get('.pill').text()).toBe('99')
    expect(convs[1].get('.pill').attributes('title')).toBeUndefined()
    await w.findAll('.entry')[1].trigger('click')
    expect(w.emitted('add')).toHaveLength(1)
  })

  it.each([[0, 'Друзья'], [1, 'Добавить по ID']])('"%s" entry (%s) closes the open drawer, so what it opens is seen', async (at) => {
    const servers = useServersStore()
    const w = mountIt(HomeSidebar)
    servers.drawer = 'channels'
    await w.findAll('.entry')[at].trigger('click')
    expect(servers.drawer).toBeNull()
    expect(servers.view).toBe(at === 0 ? 'home' : 'server')
  })
})

describe('friends panel lookup (mocked fetch boundary)', () => {
  const cases = [
    { state: 'none', shows: 'Позвать', button: true },
    { state: 'friends', shows: 'Уже в друзьях', button: false },
    { state: 'outgoing', shows: 'Заявка отправлена', button: false },
    { state: 'incoming', shows: 'Ждёт вашего ответа', button: false },
  ]
  for (const c of cases) {
    it(`a result in state ${c.state} shows "${c.shows}"`, async () => {
      answer = (p) => (p.startsWith('/users/lookup') ? { status: 200, body: { user: person('kim'), friendship: { state: c.state } } } : { status: 200, body: {} })
      const w = mountIt(FriendsPanel, { adding: true })
      await w.get('input[aria-label="ID друга"]').setValue(' 1234-5678 ')
      await w.get('form.find').trigger('submit')
      await flush()
      const card = w.get('.result')
      expect(card.text()).toContain('KIM')
      expect(card.text()).toContain('@kim')
      expect(card.text()).toContain(c.shows)
      expect(card.find('button').exists()).toBe(c.button)
    })
  }

  it('a failed lookup shows the error and turning the panel on again clears it', async () => {
    answer = () => ({ status: 404, body: { error: 'Никого не нашли' } })
    const w = mountIt(FriendsPanel, { adding: true })
    await w.get('input[aria-label="ID друга"]').setValue('0000-0000')
    await w.get('form.find').trigger('submit')
    await flush()
    expect(w.get('.box.err').text()).not.toBe('')
    await w.setProps({ adding: false })
    await w.setProps({ adding: true })
    expect(w.find('.box.err').exists()).toBe(false)
    expect((w.get('input[aria-label="ID друга"]').element as HTMLInputElement).value).toBe('')
  })
})

describe('friends panel actions (mocked fetch boundary)', () => {
  it('sending a request clears the card and the code and says so', async () => {
    answer = (p) =>
      p.startsWith('/users/lookup') ? { status: 200, body: { user: person('kim'), friendship: { state: 'none' } } }
      : p === '/friends/requests' ? { status: 200, body: { user: person('kim') } }
      : { status: 200, body: { friends: [], incoming: [], outgoing: [entry('kim')] } }
    const w = mountIt(FriendsPanel, { adding: true })
    await w.get('input[aria-label="ID друга"]').setValue('1234-5678')
    await w.get('form.find').trigger('submit')
    await flush()
    await w.get('.result button').trigger('click')
    await flush()
    expect(requests).toContain('POST /friends/requests')
    expect(w.find('.result').exists()).toBe(false)
    expect(w.get('.box.ok').text()).toBe('Заявка отправлена.')
    expect((w.get('input[aria-label="ID друга"]').element as HTMLInputElement).value).toBe('')
    expect(w.text()).toContain('Отправленные — 1')
  })

  it.each([
    ['accepted', { friends: [entry('kim')], incoming: [], outgoing: [] }],
    ['declined', { friends: [], incoming: [], outgoing: [] }],
  ])('the note of a sent request goes once the request is %s', async (_n, lists) => {
    let now: unknown = { friends: [], incoming: [], outgoing: [entry('kim')] }
    answer = (p) =>
      p.startsWith('/users/lookup') ? { status: 200, body: { user: person('kim'), friendship: { state: 'none' } } }
      : p === '/friends/requests' ? { status: 200, body: { user: person('kim') } }
      : { status: 200, body: now }
    const w = mountIt(FriendsPanel, { adding: true })
    await w.get('input[aria-label="ID друга"]').setValue('1234-5678')
    await w.get('form.find').trigger('submit')
    await flush()
    await w.get('.result button').trigger('click')
    await flush()
    expect(w.get('.box.ok').text()).toBe('Заявка отправлена.')
    // what the answer's realtime notice makes the store do
    now = lists
    await useFriendsStore().fetchFriends()
    await flush()
    expect(w.find('.box.ok').exists()).toBe(false)
  })

  it('friend rows: online state, writing opens the conversation, removing asks first', async () => {
    const f = useFriendsStore()
    f.friends = [entry('ann'), entry('bob')] as any
    f.incoming = [entry('cat')] as any
    usePresenceStore().statuses.set('ann', 'online')
    const servers = useServersStore()
    const openDm = vi.spyOn(servers, 'openDm')
    answer = (p) => (p === '/dm/bob' ? { status: 200, body: { conversation: { channelId: 'dm-bob', peer: person('bob'), lastMessageAt: null } } } : { status: 200, body: {} })
    const w = mountIt(FriendsPanel)
    await nextTick()
    expect(w.text()).toContain('Заявки в друзья — 1')
    expect(w.text()).toContain('Друзья — 2')
    const rows = w.findAll('section.group').at(-1)!.findAll('.row')
    expect(rows.map((r) => r.get('.who span').text())).toEqual(['в сети', '@bob'])
    expect(rows.map((r) => r.find('.online').exists())).toEqual([true, false])
    await rows[1].get('button[title="Написать"]').trigger('click')
    await flush()
    expect(openDm).toHaveBeenCalledWith('dm-bob')

    const confirm = vi.fn(() => false)
    vi.stubGlobal('confirm', confirm)
    await rows[0].get('button[title="Убрать из друзей"]').trigger('click')
    await flush()
    expect(confirm).toHaveBeenCalledWith('Убрать ANN из друзей? Переписка останется.')
    expect(requests.some((r) => r.startsWith('DELETE'))).toBe(false)
    confirm.mockReturnValue(true)
    await rows[0].get('button[title="Убрать из друзей"]').trigger('click')
    await flush()
    expect(requests).toContain('DELETE /friends/ann')
  })

  it('with no friends shows the empty text', () => {
    const w = mountIt(FriendsPanel)
    expect(w.text()).toContain('Друзья — 0')
    expect(w.text()).toContain('Пока никого. Добавьте друга по ID — он появится здесь, и ему можно будет написать.')
  })
})
