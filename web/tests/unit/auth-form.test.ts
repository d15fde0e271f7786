// The sign-in card over the real auth store; the network is the boundary, answered by a fake fetch.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import AuthForm from '../../src/components/AuthForm.vue'
import ResetPassword from '../../src/components/ResetPassword.vue'
import { useAuthStore } from '../../src/stores/auth'
import { termsOpening } from '../../src/lib/settings'

type Call = { path: string; body: any }
let calls: Call[]
let answer: (path: string, body: any) => { status: number; json: unknown }

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  calls = []
  answer = () => ({ status: 200, json: { token: 't', user: { id: 'u1', username: 'bob' } } })
  vi.stubGlobal('fetch', vi.fn(async (url: string, init: RequestInit) => {
    const path = new URL(url).pathname
    const body = init?.body ? JSON.parse(String(init.body)) : null
    calls.push({ path, body })
    const a = answer(path, body)
    return new Response(JSON.stringify(a.json), { status: a.status })
  }))
})
afterEach(() => vi.unstubAllGlobals())

async function toMode(w: ReturnType<typeof mount>, text: string) {
  await w.findAll('a').find((a) => a.text() === text)!.trigger('click')
}

describe('AuthForm with fake fetch', () => {
  it('register → forgot keeps the typed email and clears the error line', async () => {
    const w = mount(AuthForm)
    await toMode(w, 'Зарегистрироваться')
    await w.get('input[name=email]').setValue('bob@example.test')
    await w.get('form').trigger('submit')
    expect(w.get('.auth-error').text()).toBe('Подтвердите согласие с условиями и возраст')
    expect(calls).toEqual([])
    await toMode(w, 'Войти')
    await toMode(w, 'Забыли пароль?')
    expect(w.find('.auth-error').exists()).toBe(false)
    expect((w.get('input[name=email]').element as HTMLInputElement).value).toBe('bob@example.test')
  })

  it.each([
    ['  KEY-1  ', true, 'KEY-1'],
    ['    ', true, undefined],
    ['KEY-1', false, undefined],
  ])('invite %j (required %s) sends %j', async (typed, required, sent) => {
    const auth = useAuthStore()
    auth.inviteRequired = required
    const w = mount(AuthForm)
    await toMode(w, 'Зарегистрироваться')
    expect(w.find('input[name=invite]').exists()).toBe(required)
    await w.get('input[name=username]').setValue(' bob ')
    await w.get('input[name=email]').setValue('bob@example.test')
    await w.get('input[name=password]').setValue(' pass word ')
    if (required) await w.get('input[name=invite]').setValue(typed)
    await w.get('input[name=terms]').setValue(true)
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(calls).toHaveLength(1)
    expect(calls[0].body).toEqual({ username: 'bob', email: 'bob@example.test', password: ' pass word ', termsAccepted: true, ...(sent ? { inviteCode: sent } : {}) })
    expect((w.get('input[name=password]').element as HTMLInputElement).value).toBe('')
  })

  it('a refused sign-in shows the server text, empties the password, keeps the identifier', async () => {
    answer = () => ({ status: 401, json: { error: 'Неверный логин или пароль' } })
    const w = mount(AuthForm)
    await w.get('input[name=login]').setValue(' bob ')
    await w.get('input[name=password]').setValue('bad')
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(calls[0]).toEqual({ path: '/auth/login', body: { login: 'bob', password: 'bad' } })
    expect(w.get('.auth-error').text()).toBe('Неверный логин или пароль')
    expect((w.get('input[name=password]').element as HTMLInputElement).value).toBe('')
    expect((w.get('input[name=login]').element as HTMLInputElement).value).toBe(' bob ')
  })

  it('forgot shows the server message as a notice and stays in its mode', async () => {
    answer = () => ({ status: 200, json: { message: 'Письмо отправлено' } })
    const w = mount(AuthForm)
    await toMode(w, 'Забыли пароль?')
    await w.get('input[name=email]').setValue(' a@b.c ')
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(calls[0]).toEqual({ path: '/auth/forgot-password', body: { email: 'a@b.c' } })
    expect(w.get('.auth-notice').text()).toBe('Письмо отправлено')
    expect(w.text()).toContain('Восстановление пароля')
  })
})

describe('AuthForm outcomes and busy state (fake fetch)', () => {
  it.each([
    [[503, 200], null, 'Письмо отправлено'],
    [[200, 503], 'Сервер недоступен', null],
  ])('forgot answered %j shows only the last outcome: error %j, notice %j', async (statuses, error, noticeText) => {
    let i = 0
    answer = () => {
      const status = statuses[i++]
      return status === 200 ? { status, json: { message: 'Письмо отправлено' } } : { status, json: { error: 'Сервер недоступен' } }
    }
    const w = mount(AuthForm)
    await toMode(w, 'Забыли пароль?')
    await w.get('input[name=email]').setValue('a@b.c')
    for (const _ of statuses) {
      await w.get('form').trigger('submit')
      await flushPromises()
    }
    expect(w.find('.auth-error').exists() ? w.get('.auth-error').text() : null).toBe(error)
    expect(w.find('.auth-notice').exists() ? w.get('.auth-notice').text() : null).toBe(noticeText)
  })

  it('while a sign-in is in flight the button waits; a success empties the password too', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const inner = globalThis.fetch as any
    vi.stubGlobal('fetch', vi.fn(async (url: string, init: RequestInit) => {
      await gate
      return inner(url, init)
    }))
    const w = mount(AuthForm)
    await w.get('input[name=login]').setValue('bob')
    await w.get('input[name=password]').setValue('secret12')
    await w.get('form').trigger('submit')
    await w.vm.$nextTick()
    const button = w.get('button[type=submit]')
    expect([button.text(), (button.element as HTMLButtonElement).disabled]).toEqual(['Подождите…', true])
    release()
    await flushPromises()
    expect(useAuthStore().isAuthenticated).toBe(true)
    expect((w.get('input[name=password]').element as HTMLInputElement).value).toBe('')
  })

  it('a stored session waiting for the server: the card says why, and «Повторить сейчас» checks again at once', async () => {
    localStorage.setItem('qox_token', 'tok')
    let up = false
    answer = (path) => (path === '/auth/me' && up ? { status: 200, json: { user: { id: 'u1', username: 'bob' } } } : { status: 502, json: null })
    const auth = useAuthStore()
    await auth.init()
    const w = mount(AuthForm)
    const box = w.get('.auth-wait')
    expect(box.attributes('aria-live')).toBe('polite')
    expect(box.text()).toContain('Сервер не отвечает как надо (Ошибка 502). Сессия сохранена — вход продолжится сам, как только сервер ответит.')
    // switching modes leaves the reason standing
    await toMode(w, 'Зарегистрироваться')
    expect(w.find('.auth-wait').exists()).toBe(true)
    up = true
    const checks = calls.filter((c) => c.path === '/auth/me').length
    await box.get('button').trigger('click')
    await flushPromises()
    expect(calls.filter((c) => c.path === '/auth/me').length).toBe(checks + 1)
    expect(auth.isAuthenticated).toBe(true)
    expect(w.find('.auth-wait').exists()).toBe(false)
  })

  it('the terms link opens the agreement in a new context without an opener', async () => {
    const w = mount(AuthForm)
    await toMode(w, 'Зарегистрироваться')
    const a = w.get('.auth-terms a')
    expect(a.text()).toBe('пользовательское соглашение')
    expect([a.attributes('href'), a.attributes('target')]).toEqual(['/terms.html', '_blank'])
    expect(a.attributes('rel')).toContain('noopener')
    expect(w.get('.auth-terms').text()).toBe('Мне исполнилось 14 лет, я принимаю пользовательское соглашение.')
  })
})

describe('terms link in the desktop shell', () => {
  it.each([
    ['bundled page in the app window', '/terms.html', 'qox://localhost/', { inside: true, url: 'qox://localhost/terms.html' }],
    ['bundled page under a dev server', '/terms.html', 'http://127.0.0.1:5173/', { inside: true, url: 'http://127.0.0.1:5173/terms.html' }],
    ['public address from the app window', 'https://qox.example/terms.html', 'qox://localhost/', { inside: false, url: 'https://qox.example/terms.html' }],
    ['another custom-scheme host', 'qox://elsewhere/terms.html', 'qox://localhost/', { inside: false, url: 'qox://elsewhere/terms.html' }],
  ])('%s', (_name, terms, page, expected) => {
    expect(termsOpening(terms, page)).toEqual(expected)
  })
})

describe('ResetPassword with fake fetch', () => {
  it('a good reset sends token and password and shows the done state with its link', async () => {
    answer = () => ({ status: 200, json: { message: 'ok' } })
    history.replaceState(null, '', '/reset-password?token=tok')
    const w = mount(ResetPassword)
    await flushPromises()
    await w.get('input[name=new-password]').setValue('newpass12')
    await w.get('input[name=repeat-password]').setValue('newpass12')
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(calls).toEqual([{ path: '/auth/reset-password', body: { token: 'tok', newPassword: 'newpass12' } }])
    expect(w.find('form').exists()).toBe(false)
    expect(w.get('.auth-notice').text()).toBe('Пароль успешно изменён. Войдите с новым паролем.')
    expect(w.findAll('a').map((a) => [a.text(), a.attributes('href')])).toEqual([['Перейти ко входу', '/'], ['Назад ко входу', '/']])
  })

  it('a refused reset shows the server text and keeps the form', async () => {
    answer = () => ({ status: 400, json: { error: 'Ссылка устарела' } })
    history.replaceState(null, '', '/reset-password?token=old')
    const w = mount(ResetPassword)
    await flushPromises()
    await w.get('input[name=new-password]').setValue('newpass12')
    await w.get('input[name=repeat-password]').setValue('newpass12')
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(w.get('.auth-error').text()).toBe('Ссылка устарела')
    expect(w.find('form').exists()).toBe(true)
  })

  it('submitting without a token names the missing token and sends nothing', async () => {
    history.replaceState(null, '', '/reset-password')
    const w = mount(ResetPassword)
    await flushPromises()
    await w.get('form').trigger('submit')
    expect(w.get('.auth-error').text()).toBe('Токен восстановления не найден')
    expect(calls).toEqual([])
  })

  it.each([
    ['1234567', '1234567', 'Пароль должен быть не короче 8 символов'],
    ['12345678', '12345679', 'Пароли не совпадают'],
  ])('%j / %j is refused without a request', async (a, b, text) => {
    history.replaceState(null, '', '/reset-password?token=tok')
    const w = mount(ResetPassword)
    await flushPromises()
    await w.get('input[name=new-password]').setValue(a)
    await w.get('input[name=repeat-password]').setValue(b)
    await w.get('form').trigger('submit')
    expect(w.get('.auth-error').text()).toBe(text)
    expect(calls).toEqual([])
  })

  it('without a token the form is disabled with its text', async () => {
    history.replaceState(null, '', '/reset-password')
    const w = mount(ResetPassword)
    await flushPromises()
    expect(w.get('.auth-error').text()).toBe('Ссылка неполная — токен не найден')
    expect((w.get('button[type=submit]').element as HTMLButtonElement).disabled).toBe(true)
  })
})
