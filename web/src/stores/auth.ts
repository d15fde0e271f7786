import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { apiFetch, apiMessage, ApiError, errorText } from '../lib/api'
import { setTokenReader } from '../lib/token-reader'
import { removeKey, restoreToken, TOKEN_KEY, writeString } from '../lib/storage'
import type { Outcome, SessionAnswer, User } from '../lib/types'

/** Shown on the sign-in form when the server no longer knows the session (its state went with a restart). */
export const SESSION_GONE_TEXT = 'Сессия завершена: сервер её больше не знает (возможно, он перезапускался). Войдите снова.'

export const useAuthStore = defineStore('auth', () => {
  const token = ref<string | null>(restoreToken())
  const user = ref<User | null>(null)
  const loading = ref(false)
  const error = ref<string | null>(null)
  const initializing = ref(false)
  const inviteRequired = ref(false)
  const replacingToken = ref(false)
  const isAuthenticated = computed(() => !!token.value && !!user.value)
  setTokenReader(() => token.value)

  function takeSession(answer: SessionAnswer) {
    token.value = answer.token
    user.value = answer.user
    writeString(TOKEN_KEY, answer.token)
  }

  /** Ends the local session; the reason, when given, is what the sign-in form then says. */
  function clearSession(reason: string | null = null) {
    token.value = null
    user.value = null
    error.value = reason
    removeKey(TOKEN_KEY)
  }

  async function init(): Promise<void> {
    try {
      const health = await apiFetch<{ inviteRequired?: unknown }>('/health')
      inviteRequired.value = !!health?.inviteRequired
    } catch {
      // the health answer only tunes the registration form
    }
    if (!token.value) return
    initializing.value = true
    try {
      const answer = await apiFetch<{ user: User }>('/auth/me', { token: token.value })
      user.value = answer?.user ?? null
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) clearSession(SESSION_GONE_TEXT)
    } finally {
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
    try {
      const answer = await apiFetch<{ token: string; message: string }>('/auth/change-password', {
        method: 'POST',
        token: token.value,
        body: { currentPassword, newPassword },
      })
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
    try {
      await apiFetch('/auth/account', { method: 'DELETE', token: token.value, body: { password } })
      clearSession()
      return { ok: true, message: 'Аккаунт удалён' }
    } catch (e) {
      return { ok: false, message: apiMessage(e, 'Не удалось удалить аккаунт') }
    }
  }

  async function updateProfile(patch: Partial<Pick<User, 'displayName' | 'bio' | 'accentColor'>>): Promise<Outcome> {
    try {
      const answer = await apiFetch<{ user: Partial<User> }>('/users/me', { method: 'PATCH', token: token.value, body: patch })
      if (user.value && answer?.user) user.value = { ...user.value, ...answer.user }
      return { ok: true, message: 'Профиль обновлён' }
    } catch (e) {
      return { ok: false, message: errorText(e) }
    }
  }

  async function uploadAvatar(file: File): Promise<Outcome> {
    try {
      const form = new FormData()
      form.append('file', file, file.name)
      const answer = await apiFetch<{ avatarUrl: string }>('/users/me/avatar', { method: 'POST', token: token.value, body: form })
      if (user.value) user.value = { ...user.value, avatarUrl: answer?.avatarUrl ?? null }
      return { ok: true, message: 'Аватар обновлён' }
    } catch (e) {
      return { ok: false, message: apiMessage(e, 'Не удалось загрузить картинку') }
    }
  }

  async function removeAvatar(): Promise<Outcome> {
    try {
      await apiFetch('/users/me/avatar', { method: 'DELETE', token: token.value })
      if (user.value) user.value = { ...user.value, avatarUrl: null }
      return { ok: true, message: 'Аватар убран' }
    } catch (e) {
      return { ok: false, message: apiMessage(e, 'Не удалось убрать аватар') }
    }
  }

  return {
    token, user, loading, error, initializing, inviteRequired, replacingToken, isAuthenticated,
    init, register, login, logout, changePassword, forgotPassword, resetPassword, deleteAccount,
    updateProfile, uploadAvatar, removeAvatar, clearSession,
  }
})
