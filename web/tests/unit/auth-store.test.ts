import { beforeEach, afterEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useAuthStore } from '../../src/stores/auth'

// fetch is stubbed at the network boundary (mocked boundary); routes answer by path
type Route = (init: RequestInit) => [number, unknown]
function serve(routes: Record<string, Route>) {
  const f = vi.fn(async (url: string, init: RequestInit) => {
    const path = url.replace('http://127.0.0.1:8787', '')
    const r = routes[`${init.method} ${path}`]
    if (!r) throw new TypeError('Failed to fetch')
    const [status, body] = r(init)
    return new Response(body === null ? null : JSON.stringify(body), { status })
  })
  vi.stubGlobal('fetch', f)
  return f
}
const USER = { id: 'u1', username: 'a', displayName: null, avatarUrl: 'http://x/a', accentColor: null, bio: null, createdAt: '', publicId: 'P', publicIdFormatted: 'P' }

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})
afterEach(() => vi.unstubAllGlobals())

describe('token restore (mocked fetch boundary)', () => {
  it('moves the legacy key once when qox_token is absent', () => {
    localStorage.setItem('orrel_token', 'old')
    expect(useAuthStore().token).toBe('old')
    expect(localStorage.getItem('qox_token')).toBe('old')
    expect(localStorage.getItem('orrel_token')).toBeNull()
  })
  it('leaves the legacy key alone when qox_token is set', () => {
    localStorage.setItem('orrel_token', 'old')
    localStorage.setItem('qox_token', 'new')
    expect(useAuthStore().token).toBe('new')
    expect(localStorage.getItem('orrel_token')).toBe('old')
  })
})

describe('init (mocked fetch boundary)', () => {
  it.each([
    [401, null, null],
    [500, 'tok', null],
    [0, 'tok', null],
    [200, 'tok', 'u1'],
  ])('session check answering %s', async (status, token, userId) => {
    localStorage.setItem('qox_token', 'tok')
    serve({
      'GET /health': () => [200, { inviteRequired: true }],
      ...(status === 0 ? {} : { 'GET /auth/me': () => [status, status === 200 ? { user: USER } : { error: 'x' }] }),
    })
    const auth = useAuthStore()
    await auth.init()
    expect(auth.token).toBe(token)
    expect(localStorage.getItem('qox_token')).toBe(token)
    expect(auth.user?.id ?? null).toBe(userId)
    expect(auth.inviteRequired).toBe(true)
    expect(auth.initializing).toBe(false)
    auth.clearSession() // no check left waiting for the next test's network
  })
})

describe('a stored session waiting for the server (mocked fetch boundary, fake timers)', () => {
  afterEach(() => {
    vi.useRealTimers()
    vi.restoreAllMocks()
  })
  const meCalls = (f: ReturnType<typeof serve>) => f.mock.calls.filter(([url]) => String(url).endsWith('/auth/me')).length

  it('tries again with a doubling wait up to 15 s, then signs in when the server answers', async () => {
    vi.useFakeTimers()
    vi.spyOn(Math, 'random').mockReturnValue(0.5) // no spread: the waits are exact
    localStorage.setItem('qox_token', 'tok')
    let up = false
    const f = serve({})
    f.mockImplementation(async (url: string) => {
      if (!up) throw new TypeError('Failed to fetch')
      return new Response(JSON.stringify(url.endsWith('/auth/me') ? { user: USER } : {}), { status: 200 })
    })
    const auth = useAuthStore()
    await auth.init()
    expect(auth.sessionWait).toMatch(/^Нет связи с сервером\. Сессия сохранена/)
    expect(meCalls(f)).toBe(1)
    const waits: number[] = []
    for (const wait of [1000, 2000, 4000, 8000, 15000, 15000]) {
      await vi.advanceTimersByTimeAsync(wait - 1)
      const before = meCalls(f)
      await vi.advanceTimersByTimeAsync(1)
      if (meCalls(f) === before + 1) waits.push(wait)
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 15000, 15000])
    expect(auth.token).toBe('tok')
    expect(localStorage.getItem('qox_token')).toBe('tok')
    expect(auth.isAuthenticated).toBe(false)
    up = true
    await vi.advanceTimersByTimeAsync(15000)
    expect(auth.isAuthenticated).toBe(true)
    expect(auth.sessionWait).toBeNull()
    // signed in: nothing more is asked
    const done = meCalls(f)
    await vi.advanceTimersByTimeAsync(60000)
    expect(meCalls(f)).toBe(done)
  })

  it('the network coming back tries at once; a late answer of the old check after a sign-in changes nothing', async () => {
    vi.useFakeTimers()
    localStorage.setItem('qox_token', 'old')
    let answerMe: ((r: Response) => void) | null = null
    let fail = true
    const f = serve({})
    f.mockImplementation(async (url: string, init: RequestInit) => {
      if (url.endsWith('/auth/login')) return new Response(JSON.stringify({ token: 'new', user: USER }), { status: 200 })
      if (fail) throw new TypeError('Failed to fetch')
      if (url.endsWith('/auth/me')) {
        expect((init.headers as Record<string, string>).Authorization).toBe('Bearer old')
        return new Promise<Response>((resolve) => (answerMe = resolve))
      }
      return new Response('{}', { status: 200 })
    })
    const auth = useAuthStore()
    await auth.init()
    expect(auth.sessionWait).not.toBeNull()
    fail = false
    window.dispatchEvent(new Event('online'))
    await vi.waitFor(() => expect(answerMe).not.toBeNull())
    // the user signs in meanwhile; the old session's check then answers 401
    expect(await auth.login('a', 'pw')).toBe(true)
    answerMe!(new Response(JSON.stringify({ error: 'Сессия недействительна' }), { status: 401 }))
    await vi.advanceTimersByTimeAsync(0)
    expect(auth.token).toBe('new')
    expect(auth.isAuthenticated).toBe(true)
    expect(auth.error).toBeNull()
    expect(auth.sessionWait).toBeNull()
  })
})

describe('account actions (mocked fetch boundary)', () => {
  it('login failure shows the first detail, success stores the token', async () => {
    serve({ 'POST /auth/login': (i) => (JSON.parse(i.body as string).password === 'good' ? [200, { token: 'T', user: USER }] : [422, { error: 'e', details: [{ message: 'first' }, { message: 'second' }] }]) })
    const auth = useAuthStore()
    expect(await auth.login('a', 'bad')).toBe(false)
    expect(auth.error).toBe('first')
    expect(await auth.login('a', 'good')).toBe(true)
    expect(auth.isAuthenticated).toBe(true)
    expect(localStorage.getItem('qox_token')).toBe('T')
  })

  it('registration sends no inviteCode field without one', async () => {
    const f = serve({ 'POST /auth/register': () => [200, { token: 'T', user: USER }] })
    await useAuthStore().register('a', 'a@b.c', 'pw', true)
    expect(JSON.parse((f.mock.calls[0][1] as RequestInit).body as string)).toEqual({ username: 'a', email: 'a@b.c', password: 'pw', termsAccepted: true })
  })

  it('texts: body error vs first detail per action', async () => {
    const err: Route = () => [422, { error: 'body', details: [{ message: 'detail' }] }]
    serve({ 'POST /auth/forgot-password': err, 'POST /auth/reset-password': err, 'DELETE /auth/account': err, 'PATCH /users/me': err, 'DELETE /users/me/avatar': err, 'POST /auth/change-password': err })
    localStorage.setItem('qox_token', 'tok')
    const auth = useAuthStore()
    expect(await auth.forgotPassword('e')).toEqual({ ok: false, message: 'body' })
    expect(await auth.resetPassword('t', 'p')).toEqual({ ok: false, message: 'detail' })
    expect(await auth.deleteAccount('p')).toEqual({ ok: false, message: 'body' })
    expect(await auth.updateProfile({ bio: 'x' })).toEqual({ ok: false, message: 'detail' })
    expect(await auth.removeAvatar()).toEqual({ ok: false, message: 'body' })
    expect(await auth.changePassword('a', 'b')).toEqual({ ok: false, message: 'detail' })
    expect(auth.token).toBe('tok')
    expect(auth.replacingToken).toBe(false)
  })

  it('no network: fallbacks of the avatar and deletion calls are not used, the transport text is', async () => {
    serve({})
    const auth = useAuthStore()
    expect((await auth.deleteAccount('p')).message).toBe('Не удалось связаться с сервером')
  })

  it('logout without a token sends nothing and clears the session', async () => {
    const f = serve({})
    const auth = useAuthStore()
    auth.user = USER
    await auth.logout()
    expect(f).not.toHaveBeenCalled()
    expect(auth.user).toBeNull()
  })

  it('changePassword swaps the token in place, keeps the user', async () => {
    localStorage.setItem('qox_token', 'old')
    serve({ 'POST /auth/change-password': () => [200, { token: 'new', message: 'Пароль изменён' }] })
    const auth = useAuthStore()
    auth.user = USER
    expect(await auth.changePassword('a', 'b')).toEqual({ ok: true, message: 'Пароль изменён' })
    expect([auth.token, localStorage.getItem('qox_token'), auth.user?.id]).toEqual(['new', 'new', 'u1'])
  })

  it('updateProfile merges shallowly; removeAvatar nulls the url', async () => {
    localStorage.setItem('qox_token', 'tok')
    serve({ 'PATCH /users/me': () => [200, { user: { bio: 'hi' } }], 'DELETE /users/me/avatar': () => [204, null] })
    const auth = useAuthStore()
    auth.user = { ...USER }
    expect((await auth.updateProfile({ bio: 'hi' })).message).toBe('Профиль обновлён')
    expect(auth.user).toMatchObject({ bio: 'hi', username: 'a' })
    expect(await auth.removeAvatar()).toEqual({ ok: true, message: 'Аватар убран' })
    expect(auth.user?.avatarUrl).toBeNull()
  })
})

describe('an answer that comes after a sign-out and another sign-in (mocked fetch boundary)', () => {
  const CAROL = { ...USER, id: 'u3', username: 'carol', avatarUrl: 'http://x/carol' }
  it.each<[string, (a: ReturnType<typeof useAuthStore>) => Promise<unknown>, string, unknown]>([
    ['a profile change', (a) => a.updateProfile({ displayName: 'Алиса' }), 'PATCH /users/me', { user: { ...USER, displayName: 'Алиса' } }],
    ['an avatar upload', (a) => a.uploadAvatar(new File([new Uint8Array([0x89, 0x50])], 'a.png')), 'POST /users/me/avatar', { avatarUrl: 'http://x/new' }],
    ['an avatar removal', (a) => a.removeAvatar(), 'DELETE /users/me/avatar', null],
    ['a password change', (a) => a.changePassword('old-pass-1', 'new-pass-1'), 'POST /auth/change-password', { token: 'alice-new', message: 'Пароль изменён' }],
    ['an account deletion', (a) => a.deleteAccount('old-pass-1'), 'DELETE /auth/account', { ok: true }],
  ])('%s changes nothing of the next account', async (_n, call, route, body) => {
    localStorage.setItem('qox_token', 'alice')
    let release!: () => void
    const held = new Promise<void>((r) => (release = r))
    const f = serve({ [route]: () => [200, body] })
    const answered = f.getMockImplementation()!
    f.mockImplementation(async (url: string, init: RequestInit) => {
      await held
      return answered(url, init)
    })
    const auth = useAuthStore()
    auth.user = { ...USER }
    const done = call(auth)
    // alice signs out, carol signs in on this page while the answer is on its way
    auth.clearSession()
    auth.token = 'carol'
    localStorage.setItem('qox_token', 'carol')
    auth.user = { ...CAROL }
    release()
    await done
    expect([auth.token, localStorage.getItem('qox_token'), auth.user]).toEqual(['carol', 'carol', CAROL])
  })
})

describe('own profile changes told by the server (no request)', () => {
  const ME = { ...USER, email: 'a@x.test' }
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['public fields are taken, cleared ones too', { id: 'u1', displayName: 'Аня', avatarUrl: null, bio: 'hi' }, { ...ME, displayName: 'Аня', avatarUrl: null, bio: 'hi' }],
    ['an email in the event is not taken', { id: 'u1', email: 'evil@x.test', displayName: 'Б' }, { ...ME, displayName: 'Б' }],
    ['fields that are never empty ignore null and empty text', { id: 'u1', username: null, publicId: '', createdAt: 5 }, ME],
    ['a field absent from the event stays', { id: 'u1' }, ME],
    ['another person\'s change is not the own one', { id: 'u2', displayName: 'Чужой' }, ME],
  ])('%s', (_n, event, want) => {
    const auth = useAuthStore()
    auth.user = { ...ME }
    auth.takeOwnUpdate(event as any)
    expect(auth.user).toEqual(want)
  })

  it('signed out, nothing is set', () => {
    const auth = useAuthStore()
    auth.takeOwnUpdate({ id: 'u1', displayName: 'x' })
    expect(auth.user).toBeNull()
  })
})
