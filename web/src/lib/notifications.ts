// Desktop notifications: preferences, the 4 s clock and the texts.
import { readString, writeString } from './storage'

export interface NotificationPrefs {
  messages: boolean
  mentions: boolean
}

export const NOTIFICATIONS_KEY = 'qox_notifications'
export const NOTIFY_GAP_MS = 4000
const DEFAULTS: NotificationPrefs = { messages: false, mentions: true }

export function parseNotificationPrefs(raw: string | null): NotificationPrefs {
  let v: unknown = null
  try {
    v = raw === null ? null : JSON.parse(raw)
  } catch {
    v = null
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return { ...DEFAULTS }
  const o = v as Record<string, unknown>
  return {
    messages: typeof o.messages === 'boolean' ? o.messages : DEFAULTS.messages,
    mentions: typeof o.mentions === 'boolean' ? o.mentions : DEFAULTS.mentions,
  }
}

let prefs = parseNotificationPrefs(readString(NOTIFICATIONS_KEY))
let lastShown = -Infinity

export function getNotificationPrefs(): NotificationPrefs {
  return { ...prefs }
}

export function setNotificationPrefs(patch: Partial<NotificationPrefs>): NotificationPrefs {
  prefs = { ...prefs, ...patch }
  writeString(NOTIFICATIONS_KEY, JSON.stringify(prefs))
  return { ...prefs }
}

// The desktop shell registers a probe that also counts a minimised window as not visible.
let visibilityProbe: () => boolean = () => typeof document !== 'undefined' && document.visibilityState === 'visible'

export function setVisibilityProbe(probe: () => boolean): void {
  visibilityProbe = probe
}

export function pageVisible(): boolean {
  return visibilityProbe()
}

export function notificationsSupported(): boolean {
  return typeof window !== 'undefined' && 'Notification' in window
}

export function notificationPermission(): string {
  return notificationsSupported() ? Notification.permission : 'unsupported'
}

export async function requestNotificationPermission(): Promise<string> {
  if (!notificationsSupported()) return 'unsupported'
  try {
    return await Notification.requestPermission()
  } catch {
    return 'denied'
  }
}

export type NotifyKind = 'message' | 'mention'

export function shouldNotify(kind: NotifyKind): boolean {
  if (notificationPermission() !== 'granted' || pageVisible()) return false
  return kind === 'mention' ? prefs.mentions : prefs.messages
}

export function truncatePreview(text: string, limit = 120): string {
  const t = text.replace(/\s+/g, ' ').trim()
  // count by code points so an emoji at the cut is not split in half
  const chars = [...t]
  return chars.length > limit ? `${chars.slice(0, limit).join('')}…` : t
}

export function notificationTitle(kind: NotifyKind, author: string, channel: string): string {
  return kind === 'mention' ? `Упоминание от ${author} в #${channel}` : `${author} — #${channel}`
}

/** Returns whether a notification was shown (for tests and callers that care). */
export function showMessageNotification(kind: NotifyKind, author: string, channel: string, body: string, onClick: () => void, now: number = Date.now()): boolean {
  if (!shouldNotify(kind)) return false
  if (now - lastShown < NOTIFY_GAP_MS) return false
  try {
    const n = new Notification(notificationTitle(kind, author, channel), {
      body: truncatePreview(body),
      icon: '/logo.svg',
      tag: 'qox-message',
      silent: true,
    })
    // only a notification actually shown starts the quiet time
    lastShown = now
    n.onclick = () => {
      try {
        window.focus()
      } catch {
        /* focus may be refused */
      }
      n.close()
      onClick()
    }
    return true
  } catch {
    return false
  }
}

/** Test helper: forget the clock and reload the stored preferences. */
export function resetNotificationsForTests(): void {
  lastShown = -Infinity
  prefs = parseNotificationPrefs(readString(NOTIFICATIONS_KEY))
}
