// UserProfileCard with the real stores; REST is stubbed at fetch (mocked boundary).
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { useAuthStore } from '../../src/stores/auth'
import { useFriendsStore } from '../../src/stores/friends'
import { useUsersStore } from '../../src/stores/users'
import { useServersStore } from '../../src/stores/servers'
import { usePagesStore } from '../../src/stores/pages'

// The narrow flag is a module-wide media query; the test drives it through a stand-in ref
// (mocked boundary: no real window resizing in happy-dom).
const narrow = vi.hoisted(() => ({ value: false }))
vi.mock('@/lib/viewport', async (orig) => {
  const real: any = await orig()
  const { ref: vueRef } = await import('vue')
  const flag = vueRef(false)
  Object.defineProperty(narrow, 'value', { get: () => flag.value, set: (v) => (flag.value = v) })
  return { ...real, isNarrow: flag }
})

let Card: any
let ProfileActivity: any
beforeAll(async () => {
  Card = (await import('../../src/components/UserProfileCard.vue')).default
  ProfileActivity = (await import('../../src/components/ProfileActivity.vue')).default
}, 120_000)

const bob = { id: 'bob', username: 'bob', displayName: 'Боб', avatarUrl: null, accentColor: null, bio: 'строка 1\nстрока 2', createdAt: '2024-03-05T12:00:00Z', publicId: 'P1', publicIdFormatted: 'ABC-123' }
type Reply = { status: number; body: unknown }
let routes: Record<string, Reply> = {}
let calls: { method: string; path: string; body: any }[] = []
let wrapper: VueWrapper<any> | null = null

beforeEach(() => {
  setActivePinia(createPinia())
  calls = []
  routes = { 'GET /users/bob': { status: 200, body: { user: bob, online: false } } }
  vi.stubGlobal('fetch', vi.fn(async (url: string, init?: RequestInit) => {
    const path = url.replace(/^https?:\/\/[^/]+/, '')
    const method = init?.method ?? 'GET'
    calls.push({ method, path, body: init?.body ? JSON.parse(String(init.body)) : null })
    const r = routes[`${method} ${path}`]
    const reply = r ?? { status: 200, body: {} }
    return new Response(JSON.stringify(reply.body), { status: reply.status })
  }))
  useAuthStore().user = { id: 'me', username: 'me' } as any
  narrow.value = false
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
})

async function open(userId = 'bob', x = 100, y = 50) {
  wrapper = mount(Card, { props: { userId, x, y }, attachTo: document.body })
  for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0))
  await nextTick()
  return wrapper
}
const card = () => document.querySelector('.card') as HTMLElement
const entry = (id: string) => ({ user: { id, username: id }, online: false })

describe('UserProfileCard', () => {
  it('shows head, activity before the bio, details in order, and caches the user', async () => {
    const w = await open()
    const el = card()
    expect(el.querySelector('.names')!.textContent).toBe('Боб@bob')
    expect(el.querySelector('.dot')).toBeNull()
    expect(el.querySelector('.bio')!.textContent).toBe('строка 1\nстрока 2')
    expect([...el.querySelectorAll('.details dt, .details dd')].map((n) => n.textContent)).toEqual(['В Qox с', '5 марта 2024 г.', 'Ваш ID', 'ABC-123'])
    const activity = w.findComponent(ProfileActivity).element as Node
    expect(activity.compareDocumentPosition(el.querySelector('.bio')!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy()
    expect(useUsersStore().get('bob')?.displayName).toBe('Боб')
  })

  it('an answer with online true shows the dot without any presence status', async () => {
    routes['GET /users/bob'] = { status: 200, body: { user: bob, online: true } }
    await open()
    expect(card().querySelector('.dot')?.getAttribute('title')).toBe('В сети')
  })

  it.each([
    { name: 'an ApiError shows its message', reply: { status: 404, body: { error: 'Пользователь не найден' } } as Reply, text: 'Пользователь не найден' },
    { name: 'an answer without a user shows the fallback', reply: { status: 200, body: { online: true } }, text: 'Не удалось загрузить профиль' },
    { name: 'an answer that is not an object shows the fallback', reply: { status: 200, body: null }, text: 'Не удалось загрузить профиль' },
  ])('$name, and nothing else', async ({ reply, text }) => {
    routes['GET /users/bob'] = reply
    await open()
    const err = card().querySelector('.card-err')!
    expect(err.textContent).toBe(text)
    expect(err.getAttribute('aria-live')).toBe('polite')
    expect(card().querySelector('.head')).toBeNull()
  })

  it.each([
    { relation: 'self', who: 'me', acts: null },
    { relation: 'friends', who: 'bob', acts: ['Открыть профиль', 'Написать'] },
    { relation: 'none', who: 'bob', acts: ['Открыть профиль', 'Добавить в друзья'] },
    { relation: 'outgoing', who: 'bob', acts: ['Открыть профиль', 'Заявка отправлена'] },
    { relation: 'incoming', who: 'bob', acts: ['Открыть профиль', 'Ждёт вашего ответа'] },
  ])('relation $relation offers its actions', async ({ relation, who, acts }) => {
    routes[`GET /users/${who}`] = { status: 200, body: { user: { ...bob, id: who, username: who }, online: false } }
    const f = useFriendsStore()
    if (relation === 'friends') f.friends = [entry('bob')] as any
    if (relation === 'outgoing') f.outgoing = [entry('bob')] as any
    if (relation === 'incoming') f.incoming = [entry('bob')] as any
    await open(who)
    const row = card().querySelector('.acts')
    if (acts === null) expect(row).toBeNull()
    else expect([...row!.children].map((c) => c.textContent!.trim())).toEqual(acts)
  })

  it('"Открыть профиль" closes and opens the profile page', async () => {
    const w = await open()
    ;(card().querySelector('.acts .btn') as HTMLElement).click()
    expect(w.emitted('close')).toHaveLength(1)
    expect(usePagesStore().profileFor).toBe('bob')
  })

  it('"Написать" that fails shows only the conversation error; success opens the conversation', async () => {
    useFriendsStore().friends = [entry('bob')] as any
    routes['POST /dm/bob'] = { status: 403, body: { error: 'Личные сообщения закрыты' } }
    let w = await open()
    ;(card().querySelector('.btn.primary') as HTMLElement).click()
    for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0))
    expect(card().querySelector('.card-err')!.textContent).toBe('Личные сообщения закрыты')
    expect(card().querySelector('.acts')).toBeNull()
    expect(w.emitted('close')).toBeUndefined()
    w.unmount()
    routes['POST /dm/bob'] = { status: 200, body: { conversation: { channelId: 'dm1', user: bob, lastMessageAt: null } } }
    w = wrapper = await open()
    ;(card().querySelector('.btn.primary') as HTMLElement).click()
    for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0))
    expect(w.emitted('close')).toHaveLength(1)
    expect(useServersStore().view).toBe('home')
  })

  it.each([
    { name: 'with a public id sends the request', publicId: 'P1', request: true, closes: false },
    { name: 'without one goes home and closes', publicId: null, request: false, closes: true },
  ])('"Добавить в друзья" $name', async ({ publicId, request, closes }) => {
    routes['GET /users/bob'] = { status: 200, body: { user: { ...bob, publicId }, online: false } }
    const w = await open()
    ;(card().querySelector('.btn.primary') as HTMLElement).click()
    for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0))
    expect(calls.some((c) => c.method === 'POST' && c.path.startsWith('/friends'))).toBe(request)
    expect(!!w.emitted('close')).toBe(closes)
    if (closes) expect(useServersStore().view).toBe('home')
  })

  it.each([
    { x: 100, y: 50, left: 100, top: 50 },
    { x: 5000, y: 5000, left: window.innerWidth - 300, top: window.innerHeight - 340 },
  ])('position ($x, $y) -> ($left, $top)', async ({ x, y, left, top }) => {
    await open('bob', x, y)
    expect([card().style.left, card().style.top]).toEqual([`${left}px`, `${top}px`])
  })

  it('Escape and a click on the overlay close the card', async () => {
    const w = await open()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    ;(document.querySelector('.card-veil') as HTMLElement).click()
    expect(w.emitted('close')).toHaveLength(2)
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    document.querySelector('.card-veil')!.dispatchEvent(menu)
    expect(menu.defaultPrevented).toBe(true)
  })

  it('narrow: a bottom sheet without coordinates; Escape and back navigation close it once each', async () => {
    narrow.value = true
    const { onBackNavigation, resetLayers } = await import('@/lib/viewport')
    resetLayers()
    const w = await open('bob', 100, 50)
    expect(document.querySelector('.card')).toBeNull()
    expect(document.querySelector('.sheet .names')!.textContent).toBe('Боб@bob')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(1)
    onBackNavigation()
    expect(w.emitted('close')).toHaveLength(2)
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    document.querySelector('.sheet-veil')!.dispatchEvent(menu)
    expect(menu.defaultPrevented).toBe(true)
    resetLayers()
  })
})
