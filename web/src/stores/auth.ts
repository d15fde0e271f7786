import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { apiFetch, apiMessage, ApiError, errorText } from '../lib/api'
import { setTokenReader } from '../lib/token-reader'
import { readString, removeKey, restoreToken, TOKEN_KEY, writeString } from '../lib/storage'
import type { Outcome, SessionAnswer, User } from '../lib/types'

/** Shown on the sign-in form when the server no longer knows the session (its state went with a restart). */
export const SESSION_GONE_TEXT = 'Сессия завершена: сервер её больше не знает (возможно, он перезапускался). Войдите снова.'

/**
 * What the sign-in card says while a stored session waits for the server to answer its check; the
 * check is tried again by itself, and the client opens as soon as the server answers.
 */
export function sessionWaitText(e: unknown): string {
  const why = e instanceof ApiError && e.status > 0 ? `Сервер не отвечает как надо (${e.message})` : 'Нет связи с сервером'
  return `${why}. Сессия сохранена — вход продолжится сам, как только сервер ответит.`
}

/** The outcome of an account request whose answer came after the session had ended: nothing is applied. */
const SESSION_ENDED = 'Сеанс завершён'
/** Back-off of the repeated session check: doubling from the first wait up to the longest. */
export const SESSION_RETRY_FIRST_MS = 1000
export const SESSION_RETRY_MAX_MS = 15000

/** What the server tells everybody about a person, and so also the user's other sessions: text or null, */
const CLEARABLE_FIELDS = ['displayName', 'avatarUrl', 'accentColor', 'bio'] as const
/** and text that is never empty. */
const TEXT_FIELDS = ['username', 'createdAt', 'publicId', 'publicIdFormatted'] as const

export const useAuthStore = defineStore('auth', () => {
  const token = ref<string | null>(restoreToken())
  const user = ref<User | null>(null)
  const loading = ref(false)
  const error = ref<string | null>(null)
  const initializing = ref(false)
  const inviteRequired = ref(false)
  const replacingToken = ref(false)
  /** Set while a stored session could not be checked (the server unreachable): why, for the sign-in card. */
  const sessionWait = ref<string | null>(null)
  const isAuthenticated = computed(() => !!token.value && !!user.value)
  setTokenReader(() => token.value)

  function takeSession(answer: SessionAnswer) {
    stopWaiting()
    token.value = answer.token
    user.value = answer.user
    writeString(TOKEN_KEY, answer.token)
  }

  /** Ends the local session; the reason, when given, is what the sign-in form then says. */
  function clearSession(reason: string | null = null) {
    stopWaiting()
    // the stored token is shared with the browser's other tabs: one that signed in again or changed
    // the password there has put its own in place, which this page's session end leaves alone
    const stored = readString(TOKEN_KEY)
    if (stored === null || stored === token.value) removeKey(TOKEN_KEY)
    token.value = null
    user.value = null
    error.value = reason
  }

  let healthKnown = false
  async function loadHealth(): Promise<void> {
    try {
      const health = await apiFetch<{ inviteRequired?: unknown }>('/health')
      inviteRequired.value = !!health?.inviteRequired
      healthKnown = true
    } catch {
      // the health answer only tunes the registration form
    }
  }

  // A stored session whose check found no server is checked again, with back-off, until the
  // server answers: a tray app started before the network is up must not look signed out.
  let retryTimer: ReturnType<typeof setTimeout> | null = null
  let retryDelay = SESSION_RETRY_FIRST_MS
  let onOnline: (() => void) | null = null

  function stopWaiting() {
    if (retryTimer !== null) clearTimeout(retryTimer)
    retryTimer = null
    retryDelay = SESSION_RETRY_FIRST_MS
    if (onOnline && typeof window !== 'undefined') window.removeEventListener('online', onOnline)
    onOnline = null
    sessionWait.value = null
  }

  function waitAndRetry(reason: string) {
    sessionWait.value = reason
    if (retryTimer !== null) clearTimeout(retryTimer)
    // a little spread, so that clients left waiting do not all come back in the same instant
    const wait = Math.round(retryDelay * (0.85 + Math.random() * 0.3))
    retryDelay = Math.min(retryDelay * 2, SESSION_RETRY_MAX_MS)
    retryTimer = setTimeout(() => {
      retryTimer = null
      void retrySession()
    }, wait)
    if (!onOnline && typeof window !== 'undefined') {
      // the system saying the network is back is worth a try at once
      onOnline = () => void retrySession()
      window.addEventListener('online', onOnline)
    }
  }

  /** The session check: the user on success; a refusal (401) ends the session with its reason. */
  async function checkSession(): Promise<void> {
    const held = token.value
    if (!held) return
    try {
      const answer = await apiFetch<{ user: User }>('/auth/me', { token: held })
      // a sign-in or sign-out meanwhile decides instead of this late answer
      if (token.value !== held) return
      user.value = answer?.user ?? null
      stopWaiting()
    } catch (e) {
      if (token.value !== held) return
      if (e instanceof ApiError && e.status === 401) clearSession(SESSION_GONE_TEXT)
      else if (!user.value) waitAndRetry(sessionWaitText(e))
    }
  }

  let checking = false
  /** Checks the waiting session again now (the timer, the network coming back, or the user asking). */
  async function retrySession(): Promise<void> {
    if (checking || !token.value || user.value) return
    if (retryTimer !== null) clearTimeout(retryTimer)
    retryTimer = null
    checking = true
    try {
      if (!healthKnown) await loadHealth()
      await checkSession()
    } finally {
      checking = false
    }
  }

  async function init(): Promise<void> {
    await loadHealth()
    if (!token.value) return
    initializing.value = true
    checking = true
    try {
      await checkSession()
    } finally {
      checking = false
      initializing.value = false
    }
  }

  async function signIn(request: () => Promise<SessionAnswer>): Promise<boolean> {
    loading.value = true
    error.value = null
    try {
      takeSession(await request())
      return true
    } catch (e) {
      error.value = errorText(e)
      return false
    } finally {
      loading.value = false
    }
  }

  function register(username: string, email: string, password: string, termsAccepted: boolean, inviteCode?: string) {
    const body: Record<string, unknown> = { username, email, password, termsAccepted }
    if (inviteCode) body.inviteCode = inviteCode
    return signIn(() => apiFetch<SessionAnswer>('/auth/register', { method: 'POST', body }))
  }

  function login(loginName: string, password: string) {
    return signIn(() => apiFetch<SessionAnswer>('/auth/login', { method: 'POST', body: { login: loginName, password } }))
  }

  async function logout(): Promise<void> {
    if (token.value) {
      try {
        await apiFetch('/auth/logout', { method: 'POST', token: token.value })
      } catch {
        // the local session ends anyway
      }
    }
    clearSession()
  }

  async function changePassword(currentPassword: string, newPassword: string): Promise<Outcome> {
    replacingToken.value = true
    const session = token.value
    try {
      const answer = await apiFetch<{ token: string; message: string }>('/auth/change-password', {
        method: 'POST',
        token: session,
        body: { currentPassword, newPassword },
      })
      // signed out meanwhile: the new token would bring the ended session back
      if (token.value !== session) return { ok: false, message: SESSION_ENDED }
      token.value = answer.token
      writeString(TOKEN_KEY, answer.token)
      return { ok: true, message: answer.message }
    } catch (e) {
      return { ok: false, message: errorText(e) }
    } finally {
      replacingToken.value = false
    }
  }

  async function forgotPassword(email: string): Promise<Outcome> {
    try {
      const answer = await apiFetch<{ message: string }>('/auth/forgot-password', { method: 'POST', body: { email } })
      return { ok: true, message: answer?.message ?? '' }
    } catch (e) {
      return { ok: false, message: apiMessage(e) }
    }
  }

  async function resetPassword(resetToken: string, newPassword: string): Promise<Outcome> {
    try {
      const answer = await apiFetch<{ message: string }>('/auth/reset-password', {
        method: 'POST',
        body: { token: resetToken, newPassword },
      })
      return { ok: true, message: answer?.message ?? '' }
    } catch (e) {
      return { ok: false, message: errorText(e) }
    }
  }

  async function deleteAccount(password: string): Promise<Outcome> {
    const session = token.value
    try {
      await apiFetch('/auth/account', { method: 'DELETE', token: session, body: { password } })
      if (token.value === session) clearSession()
      return { ok: true, message: 'Аккаунт удалён' }
    } catch (e) {
      return { ok: false, message: apiMessage(e, 'Не удалось удалить аккаунт') }
    }
  }

  async function updateProfile(patch: Partial<Pick<User, 'displayName' | 'bio' | 'accentColor'>>): Promise<Outcome> {
    const who = user.value?.id
    try {
      const answer = await apiFetch<{ user: Partial<User> }>('/users/me', { method: 'PATCH', token: token.value, body: patch })
      if (user.value?.id !== who) return { ok: false, message: SESSION_ENDED }
      if (user.value && answer?.user) user.value = { ...user.value, ...answer.user }
      return { ok: true, message: 'Профиль обновлён' }
    } catch (e) {
      return { ok: false, message: errorText(e) }
    }
  }

  async function uploadAvatar(file: File): Promise<Outcome> {
    const who = user.value?.id
    try {
      const form = new FormData()
      form.append('file', file, file.name)
      const answer = await apiFetch<{ avatarUrl: string }>('/users/me/avatar', { method: 'POST', token: token.value, body: form })
      if (user.value?.id !== who) return { ok: false, message: SESSION_ENDED }
      if (user.value) user.value = { ...user.value, avatarUrl: answer?.avatarUrl ?? null }
      return { ok: true, message: 'Аватар обновлён' }
    } catch (e) {
      return { ok: false, message: apiMessage(e, 'Не удалось загрузить картинку') }
    }
  }

  async function removeAvatar(): Promise<Outcome> {
    const who = user.value?.id
    try {
      await apiFetch('/users/me/avatar', { method: 'DELETE', token: token.value })
      if (user.value?.id !== who) return { ok: false, message: SESSION_ENDED }
      if (user.value) user.value = { ...user.value, avatarUrl: null }
      return { ok: true, message: 'Аватар убран' }
    } catch (e) {
      return { ok: false, message: apiMessage(e, 'Не удалось убрать аватар') }
    }
  }

  /**
   * A change of the own profile made elsewhere (another session of the same user): the fields the
   * event carries are taken over the signed-in user; the private ones (email) only come from the
   * session's own answers.
   */
  function takeOwnUpdate(u: (Partial<User> & { id?: string }) | null | undefined) {
    const had = user.value
    if (!had || !u || u.id !== had.id) return
    const next: Record<string, unknown> = { ...had }
    let changed = false
    const take = (key: string, v: string | null) => {
      if (next[key] === v) return
      next[key] = v
      changed = true
    }
    for (const key of CLEARABLE_FIELDS) {
      const v = u[key]
      if (key in u && (v === null || typeof v === 'string')) take(key, v)
    }
    for (const key of TEXT_FIELDS) {
      const v = u[key]
      if (typeof v === 'string' && v !== '') take(key, v)
    }
    if (changed) user.value = next as unknown as User
  }

  return {
    token, user, loading, error, initializing, inviteRequired, replacingToken, sessionWait, isAuthenticated,
    init, retrySession, register, login, logout, changePassword, forgotPassword, resetPassword, deleteAccount,
    updateProfile, uploadAvatar, removeAvatar, clearSession, takeOwnUpdate,
  }
})
