// Pure rules of the profile and settings pages: the profile patch, the password checks, dates,
// device names and the microphone notes.
import { desktopOs, type DesktopOs } from './desktop'
import { isSystemDeviceAlias, type AudioDeviceEntry } from './devices'
import type { User } from './types'

export const NICK_MAX = 32
export const BIO_MAX = 190
export const PASSWORD_MIN = 8

/** Only the fields whose trimmed text differs from the stored one; values go as typed. Null: nothing to save. */
export function profilePatch(nick: string, bio: string, user: Pick<User, 'displayName' | 'bio'> | null): { displayName?: string; bio?: string } | null {
  const patch: { displayName?: string; bio?: string } = {}
  if (nick.trim() !== (user?.displayName ?? '').trim()) patch.displayName = nick
  if (bio.trim() !== (user?.bio ?? '').trim()) patch.bio = bio
  return Object.keys(patch).length ? patch : null
}

/** The first failed rule of a password change, in the order the form checks them. */
export function passwordProblem(current: string, next: string, repeat: string): string | null {
  if (next.length < PASSWORD_MIN) return 'Пароль должен быть не короче 8 символов'
  if (next !== repeat) return 'Пароли не совпадают'
  if (next === current) return 'Новый пароль совпадает с текущим'
  return null
}

function parts(d: Date, options: Intl.DateTimeFormatOptions): Record<string, string> {
  const out: Record<string, string> = {}
  for (const p of new Intl.DateTimeFormat('ru-RU', options).formatToParts(d)) out[p.type] = p.value
  return out
}

/** "15 декабря 2026": day, full month name and year. */
export function joinedDate(iso: string | null | undefined): string {
  const d = new Date(iso ?? '')
  if (Number.isNaN(d.getTime())) return '—'
  const p = parts(d, { day: 'numeric', month: 'long', year: 'numeric' })
  return `${p.day} ${p.month} ${p.year}`
}

/** The last update check as the settings page words it. */
export function lastCheckText(at: number | string | Date | null | undefined, now: number = Date.now()): string {
  if (at === null || at === undefined) return 'ещё не проверяли'
  const d = new Date(at)
  if (Number.isNaN(d.getTime())) return 'ещё не проверяли'
  const ago = now - d.getTime()
  if (ago < 60_000) return 'только что'
  if (ago < 3_600_000) return `${Math.floor(ago / 60_000)} мин назад`
  const p = parts(d, { day: 'numeric', month: 'long' })
  const hm = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`
  return `${p.day} ${p.month}, ${hm}`
}

export interface DeviceOption {
  id: string
  label: string
}

/** Devices of one kind with a readable name: the label, or a numbered fallback; the system's aliases left out. */
export function deviceOptions(list: AudioDeviceEntry[], kind: AudioDeviceEntry['kind']): DeviceOption[] {
  const fallback = kind === 'audioinput' ? 'Микрофон ' : 'Устройство вывода '
  return list
    // the list's own «По умолчанию (системный)» is the system's device
    .filter((d) => d.kind === kind && !isSystemDeviceAlias(d.deviceId))
    .map((d, i) => ({ id: d.deviceId, label: d.label || `${fallback}${i + 1}` }))
}

export type MicState = 'prompt' | 'granted' | 'denied' | 'missing' | 'unsupported'

export function micStateOfProbe(probe: 'granted' | 'missing' | 'denied' | 'unavailable'): MicState {
  return probe === 'unavailable' ? 'unsupported' : probe
}

const MIC_DENIED_NOTE: Record<'browser' | DesktopOs, string> = {
  windows: 'Доступ запрещён системой. Включите его в Windows: Параметры → Конфиденциальность и защита → Микрофон → «Разрешить классическим приложениям доступ к микрофону», затем нажмите «Запросить снова».',
  // the window grants itself the microphone; what is left to check is the system's sound
  linux: 'Доступ запрещён. Нажмите «Запросить снова» — Qox сам разрешает микрофон своему окну. Если не помогло, проверьте, что микрофон подключён, не выключен в настройках звука системы (PulseAudio или PipeWire) и не занят другой программой.',
  browser: 'Доступ запрещён. Откройте значок замка слева от адресной строки → Микрофон → Разрешить, затем нажмите «Запросить снова».',
}

export function micNotes(state: MicState, desktop: boolean, os: DesktopOs = desktopOs()): string[] {
  const notes: string[] = []
  if (state === 'denied') notes.push(MIC_DENIED_NOTE[desktop ? os : 'browser'])
  if (state === 'missing') notes.push('Микрофон не найден — проверьте, что он подключён.')
  if (state !== 'granted') notes.push('Без этого разрешения микрофон не работает в голосовых каналах.')
  return notes
}

/** Said where the output device cannot be chosen: by the browser, or by the desktop window itself. */
export function outputDeviceNote(desktop: boolean): string {
  return desktop
    ? 'Окно Qox не умеет выбирать устройство вывода — звук идёт в системное; сменить его можно в настройках звука системы.'
    : 'Этот браузер не позволяет выбирать устройство вывода — звук идёт в системное.'
}

export const SETTINGS_SECTIONS: readonly { id: string; title: string; desktopOnly?: boolean }[] = [
  { id: 'profile', title: 'Профиль' },
  { id: 'theme', title: 'Тема' },
  { id: 'sounds', title: 'Звуки' },
  { id: 'devices', title: 'Устройства' },
  { id: 'notifications', title: 'Уведомления' },
  { id: 'updates', title: 'Обновления', desktopOnly: true },
  { id: 'password', title: 'Сменить пароль' },
  { id: 'account', title: 'Аккаунт' },
]
