import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick, ref } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import ProfilePage from '@/components/ProfilePage.vue'
import SettingsPage from '@/components/SettingsPage.vue'
import { useAuthStore } from '@/stores/auth'
import { usePagesStore } from '@/stores/pages'
import { useServersStore } from '@/stores/servers'
import { useFriendsStore } from '@/stores/friends'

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

// The sample cue is heard through the sound player; the test only records it (mocked boundary: no audio output).
const played = vi.hoisted(() => [] as string[])
vi.mock('@/lib/sounds', async (orig) => ({ ...((await orig()) as object), playSound: async (name: string) => void played.push(name) }))

// Real stores and pages; REST answered by a fake fetch that can hold answers back (mocked boundary).
type Call = { method: string; path: string; body: any; resolve?: (r: Response) => void }
let calls: Call[] = []
let answer: (c: Call) => { status: number; body: unknown } | 'hold' = () => ({ status: 200, body: {} })
let pinia: Pinia
let wrapper: VueWrapper<any> | null = null

const me = { id: 'me', username: 'anya', displayName: 'Аня', bio: 'привет', avatarUrl: null, accentColor: null, createdAt: '2025-12-15T10:00:00Z', publicId: '12345678', publicIdFormatted: '1234-5678', email: 'anya@x.test' }
const flush = async () => {
  for (let i = 0; i < 12; i++) await Promise.resolve()
  await nextTick()
}
const mountIt = (c: any) => (wrapper = mount(c, { global: { plugins: [pinia] }, attachTo: document.body }))
const reply = (c: Call, status: number, body: unknown) => c.resolve!(new Response(JSON.stringify(body), { status }))

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  calls = []
  answer = () => ({ status: 200, body: {} })
  narrow.value = false
  vi.stubGlobal('fetch', vi.fn((url: string, init: any) => {
    const body = init?.body instanceof FormData ? init.body : init?.body ? JSON.parse(init.body) : null
    const c: Call = { method: init?.method ?? 'GET', path: url.replace(/^https?:\/\/[^/]+/, ''), body }
    calls.push(c)
    return new Promise<Response>((resolve) => {
      c.resolve = resolve
      const a = answer(c) as any
      if (a === 'fail') throw new TypeError('network down')
      if (a !== 'hold') reply(c, a.status, a.body)
    })
  }))
  const auth = useAuthStore()
  auth.token = 'tok'
  auth.user = { ...me }
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('own profile', () => {
  it('spaces after the stored nickname keep Save disabled; changing only the about text sends only bio', async () => {
    usePagesStore().openProfile('me')
    const w = mountIt(ProfilePage)
    expect(w.get('.display-name').text()).toBe('Аня')
    await w.get('.edit-profile').trigger('click')
    await w.get('input[name=nick]').setValue('Аня   ')
    expect(w.get('.save').attributes('disabled')).toBeDefined()
    await w.get('input[name=nick]').setValue('Аня')
    await w.get('textarea[name=about]').setValue('новое о себе ')
    expect(w.get('.counter').text()).toBe('13 / 190')
    answer = (c) => ({ status: 200, body: { user: { ...me, bio: c.body.bio } } })
    await w.get('form').trigger('submit')
    await flush()
    expect(calls.at(-1)).toMatchObject({ method: 'PATCH', path: '/users/me', body: { bio: 'новое о себе ' } })
    expect(Object.keys(calls.at(-1)!.body)).toEqual(['bio'])
    expect(w.find('form').exists()).toBe(false)
    expect(w.get('.save-notice').text()).toBe('Профиль обновлён')
  })

  it('a failed save keeps edit mode and shows the reason', async () => {
    usePagesStore().openProfile('me')
    const w = mountIt(ProfilePage)
    await w.get('.edit-profile').trigger('click')
    await w.get('input[name=nick]').setValue('Очень')
    answer = () => ({ status: 422, body: { error: 'Проверьте введённые данные', details: [{ message: 'Имя: не длиннее 32 символов' }] } })
    await w.get('form').trigger('submit')
    await flush()
    expect(w.find('form').exists()).toBe(true)
    expect(w.get('.save-error').text()).toContain('Имя: не длиннее 32 символов')
  })

  it('choosing the same avatar file twice uploads it twice', async () => {
    usePagesStore().openProfile('me')
    const w = mountIt(ProfilePage)
    await w.get('.edit-profile').trigger('click')
    answer = () => ({ status: 200, body: { avatarUrl: 'http://x/uploads/a.png' } })
    const input = w.get('input[type=file]')
    const file = new File([new Uint8Array([1, 2, 3])], 'a.png', { type: 'image/png' })
    for (let i = 0; i < 2; i++) {
      Object.defineProperty(input.element, 'files', { value: [file], configurable: true })
      await input.trigger('change')
      await flush()
    }
    expect(calls.filter((c) => c.method === 'POST' && c.path === '/users/me/avatar')).toHaveLength(2)
    expect(w.get('.upload').text()).toBe('Заменить')
  })

  it('a colour is saved at once; a refusal shows in the colour line', async () => {
    usePagesStore().openProfile('me')
    const w = mountIt(ProfilePage)
    await w.get('.edit-profile').trigger('click')
    answer = () => ({ status: 422, body: { error: 'Цвет: # и шесть шестнадцатеричных цифр' } })
    await w.get('button[aria-label="Цвет #3f7a6a"]').trigger('click')
    await flush()
    expect(calls.at(-1)?.body).toEqual({ accentColor: '#3f7a6a' })
    expect(w.get('.color-error').text()).toBe('Цвет: # и шесть шестнадцатеричных цифр')
    expect(w.get('button[aria-label="По логину"]').classes()).toContain('on')
  })
})

describe('another person\'s profile', () => {
  const person = (id: string, publicId: string | null) => ({ user: { ...me, id, username: id, displayName: null, email: undefined, publicId }, online: false })

  it('without a friend code "Добавить в друзья" opens the home view instead of sending a request', async () => {
    const pages = usePagesStore()
    pages.openProfile('ghost')
    answer = (c) => (c.path === '/users/ghost' ? { status: 200, body: person('ghost', null) } : { status: 200, body: { achievements: [] } })
    const w = mountIt(ProfilePage)
    await flush()
    expect(w.get('.display-name').text()).toBe('ghost')
    await w.get('.add-friend').trigger('click')
    await flush()
    expect(calls.some((c) => c.path.startsWith('/friends'))).toBe(false)
    expect(useServersStore().view).toBe('home')
    expect(pages.profileFor).toBeNull()
  })

  it('with a friend code the request goes out with that code; a refusal says why', async () => {
    usePagesStore().openProfile('bob')
    answer = (c) => (c.path === '/users/bob' ? { status: 200, body: person('bob', '87654321') } : { status: 200, body: { achievements: [] } })
    const w = mountIt(ProfilePage)
    await flush()
    answer = () => ({ status: 409, body: { error: 'Заявка уже отправлена' } })
    await w.get('.add-friend').trigger('click')
    await flush()
    expect(calls.find((c) => c.path === '/friends/requests')?.body).toEqual({ code: '87654321' })
    expect(w.get('.action-error').text()).toBe('Заявка уже отправлена')
  })

  it('switching people while the first list loads shows only the second person\'s achievements', async () => {
    const pages = usePagesStore()
    pages.openProfile('first')
    answer = (c) => (c.path.endsWith('/achievements') ? 'hold' : { status: 200, body: person(c.path.split('/')[2], null) })
    const w = mountIt(ProfilePage)
    await flush()
    pages.openProfile('second')
    await flush()
    const held = (id: string) => calls.find((c) => c.path === `/users/${id}/achievements`)!
    reply(held('second'), 200, { achievements: [{ id: 'b', title: 'Второй', tier: 1 }] })
    await flush()
    reply(held('first'), 200, { achievements: [{ id: 'a', title: 'Первый', tier: 1 }] })
    await flush()
    expect(w.get('.display-name').text()).toBe('second')
    expect(w.text()).toContain('Второй')
    expect(w.text()).not.toContain('Первый')
  })

  it('a friend gets "Написать": the conversation opens and the page closes; a refusal replaces the profile with the reason', async () => {
    useFriendsStore().friends = [{ user: { ...me, id: 'pal' }, online: true }] as any
    const pages = usePagesStore()
    pages.openProfile('pal')
    let dmStatus = 403
    answer = (c) =>
      c.path === '/users/pal' ? { status: 200, body: person('pal', '1') }
        : c.path === '/dm/pal' ? (dmStatus === 200 ? { status: 200, body: { conversation: { channelId: 'dm-1', peer: person('pal', '1').user, lastMessageAt: null } } } : { status: 403, body: { error: 'Нельзя написать' } })
          : { status: 200, body: { achievements: [] } }
    const w = mountIt(ProfilePage)
    await flush()
    await w.get('.write').trigger('click')
    await flush()
    expect(w.get('.load-error').text()).toBe('Нельзя написать')
    expect(pages.profileFor).toBe('pal')
    pages.openProfile('me')
    await flush()
    pages.openProfile('pal')
    dmStatus = 200
    await flush()
    await w.get('.write').trigger('click')
    await flush()
    expect(useServersStore().activeChannelId).toBe('dm-1')
    expect(pages.profileFor).toBeNull()
  })

  it.each([
    ['the server\'s reason', () => ({ status: 404, body: { error: 'Пользователь не найден' } }), 'Пользователь не найден'],
    ['the connection failure', () => 'fail' as const, 'Не удалось связаться с сервером'],
  ])('a failed load shows %s', async (_what, first, text) => {
    usePagesStore().openProfile('x')
    answer = (c) => (c.path === '/users/x' ? (first() as any) : { status: 200, body: { achievements: [] } })
    const w = mountIt(ProfilePage)
    await flush()
    expect(w.get('.load-error').text()).toBe(text)
  })
})

describe('settings page', () => {
  const sectionIds = (w: VueWrapper<any>) => w.findAll('section.section').filter((s) => (s.element as HTMLElement).style.display !== 'none').map((s) => s.attributes('id'))

  it('wide: one section at a time through the navigation; narrow: every section and no navigation', async () => {
    usePagesStore().openSettings()
    const w = mountIt(SettingsPage)
    expect(sectionIds(w)).toEqual(['settings-profile'])
    const nav = w.findAll('nav .nav-entry')
    expect(nav.map((b) => b.text())).toEqual(['Профиль', 'Тема', 'Звуки', 'Устройства', 'Уведомления', 'Сменить пароль', 'Аккаунт'])
    await nav[5].trigger('click')
    await flush()
    expect(sectionIds(w)).toEqual(['settings-password'])
    expect(w.get('nav .nav-entry.on').attributes('aria-current')).toBe('location')
    expect(document.activeElement?.id).toBe('settings-password')
    narrow.value = true
    await flush()
    expect(w.find('nav').exists()).toBe(false)
    expect(sectionIds(w)).toEqual(['settings-profile', 'settings-theme', 'settings-sounds', 'settings-devices', 'settings-notifications', 'settings-password', 'settings-account'])
  })

  it('password: 7 characters refused before any request; equal passwords refused after length and match', async () => {
    usePagesStore().openSettings()
    const w = mountIt(SettingsPage)
    const before = calls.length
    const fillIn = async (cur: string, next: string, rep: string) => {
      await w.get('input[name=current-password]').setValue(cur)
      await w.get('input[name=new-password]').setValue(next)
      await w.get('input[name=repeat-password]').setValue(rep)
      await w.get('input[name=repeat-password]').element.form!.dispatchEvent(new Event('submit'))
      await flush()
    }
    expect(w.get('.change-password').attributes('disabled')).toBeDefined()
    await fillIn('old-secret', '1234567', '1234567')
    expect(w.get('.pw-error').text()).toBe('Пароль должен быть не короче 8 символов')
    await fillIn('same-pass-1', 'same-pass-1', 'same-pass-1')
    expect(w.get('.pw-error').text()).toBe('Новый пароль совпадает с текущим')
    expect(calls.length).toBe(before)
    answer = () => ({ status: 200, body: { token: 'tok2', message: 'Пароль изменён' } })
    await fillIn('old-secret', 'new-secret-1', 'new-secret-1')
    expect(calls.at(-1)).toMatchObject({ path: '/auth/change-password', body: { currentPassword: 'old-secret', newPassword: 'new-secret-1' } })
    expect(w.get('.pw-notice').text()).toBe('Пароль изменён. На почту отправлено уведомление.')
    expect((w.get('input[name=new-password]').element as HTMLInputElement).value).toBe('')
    expect(useAuthStore().token).toBe('tok2')
  })

  it('delete stays disabled until a password and the check; a failure empties the password', async () => {
    usePagesStore().openSettings()
    const w = mountIt(SettingsPage)
    const del = () => w.get('.delete-account')
    expect(del().attributes('disabled')).toBeDefined()
    await w.get('input[name=delete-password]').setValue('secret')
    expect(del().attributes('disabled')).toBeDefined()
    await w.get('input[name=delete-sure]').setValue(true)
    expect(del().attributes('disabled')).toBeUndefined()
    answer = () => ({ status: 403, body: { error: 'Неверный пароль' } })
    await del().element.form!.dispatchEvent(new Event('submit'))
    await flush()
    expect(calls.at(-1)).toMatchObject({ method: 'DELETE', path: '/auth/account', body: { password: 'secret' } })
    expect(w.get('.delete-error').text()).toBe('Неверный пароль')
    expect((w.get('input[name=delete-password]').element as HTMLInputElement).value).toBe('')
    expect(useAuthStore().user).not.toBeNull()
  })

  it('Escape with the own profile open over the settings closes only the profile', async () => {
    const pages = usePagesStore()
    pages.openSettings()
    const settings = mountIt(SettingsPage)
    await settings.get('.open-profile').trigger('click')
    const profile = mount(ProfilePage, { global: { plugins: [pinia] }, attachTo: document.body })
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect([pages.settingsOpen, pages.profileFor]).toEqual([true, null])
    profile.unmount()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(pages.settingsOpen).toBe(false)
  })

  it('sounds: the switch and volume are stored; the slider is disabled while sounds are off', async () => {
    usePagesStore().openSettings()
    const w = mountIt(SettingsPage)
    await w.findAll('nav .nav-entry')[2].trigger('click')
    played.length = 0
    await w.get('input[name=volume]').setValue('35')
    expect(JSON.parse(localStorage.getItem('qox_sounds')!)).toEqual({ enabled: true, volume: 0.35 })
    expect(played).toEqual(['mic-on'])
    await w.get('input[name=sounds-on]').setValue(false)
    expect(JSON.parse(localStorage.getItem('qox_sounds')!).enabled).toBe(false)
    expect(w.get('input[name=volume]').attributes('disabled')).toBeDefined()
  })

  it('devices: a denied microphone offers to ask again; granted lists the named devices; a choice is stored without the voice area', async () => {
    // the media devices and the permission query stand in for the browser's (mocked boundary)
    let allow = false
    // with the browser's alias of the system's microphone first, as the desktop window's engine lists it
    const devices = [{ deviceId: 'default', label: '', kind: 'audioinput' }, { deviceId: 'mic-a', label: '', kind: 'audioinput' }, { deviceId: 'mic-b', label: 'USB', kind: 'audioinput' }]
    const listeners: (() => void)[] = []
    vi.stubGlobal('navigator', {
      ...navigator,
      permissions: { query: async () => ({ state: allow ? 'granted' : 'denied' }) },
      mediaDevices: {
        enumerateDevices: async () => (allow ? devices : devices.map((d) => ({ ...d, label: '' }))),
        getUserMedia: async () => {
          if (!allow) throw Object.assign(new Error('no'), { name: 'NotAllowedError' })
          return { getTracks: () => [] }
        },
        addEventListener: (_: string, cb: () => void) => listeners.push(cb),
        removeEventListener: (_: string, cb: () => void) => listeners.splice(listeners.indexOf(cb), 1),
      },
    })
    usePagesStore().openSettings()
    const w = mountIt(SettingsPage)
    await flush()
    expect(w.get('.ask-mic').text()).toBe('Запросить снова')
    expect(w.text()).toContain('Доступ запрещён. Откройте значок замка')
    expect(w.text()).toContain('Этот браузер не позволяет выбирать устройство вывода')
    allow = true
    await w.get('.ask-mic').trigger('click')
    await flush()
    expect(w.find('.ask-mic').exists()).toBe(false)
    expect(w.get('.granted').text()).toBe('разрешён')
    const options = w.findAll('select[name=input-device] option').map((o) => o.text())
    expect(options).toEqual(['По умолчанию (системный)', 'Микрофон 1', 'USB'])
    await w.get('select[name=input-device]').setValue('mic-b')
    await flush()
    expect(JSON.parse(localStorage.getItem('qox_audio_devices')!)).toEqual({ inputId: 'mic-b', outputId: null })
    expect(w.find('.device-error').exists()).toBe(false)
    expect(listeners).toHaveLength(1)
    w.unmount()
    wrapper = null
    expect(listeners).toHaveLength(0)
  })
})
