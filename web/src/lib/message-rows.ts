// Grouping and day separators of the message list, kept apart from the component.
export const GROUP_WINDOW_MS = 5 * 60 * 1000

export interface RowInput {
  id: string
  authorId: string
  createdAt: string
  replyTo?: unknown
  attachments?: unknown[] | null
}

export interface RowShape {
  grouped: boolean
  daySeparator: string | null
  firstUnread: boolean
}

function dayKey(d: Date): string {
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`
}

export function dayLabel(t: Date, now: Date = new Date()): string {
  if (dayKey(t) === dayKey(now)) return 'Сегодня'
  const y = new Date(now)
  y.setDate(now.getDate() - 1)
  if (dayKey(t) === dayKey(y)) return 'Вчера'
  return t.toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' })
}

export function shapeRows(messages: RowInput[], ownId: string | null, dividerMs: number | null, now: Date = new Date()): RowShape[] {
  const out: RowShape[] = []
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i]
    const prev = i > 0 ? messages[i - 1] : null
    const t = new Date(m.createdAt)
    const pt = prev ? new Date(prev.createdAt) : null
    const daySeparator = !pt || dayKey(pt) !== dayKey(t) ? dayLabel(t, now) : null
    const firstUnread =
      dividerMs !== null &&
      m.authorId !== ownId &&
      t.getTime() > dividerMs &&
      (!pt || pt.getTime() <= dividerMs)
    const grouped =
      !!prev && !daySeparator && !firstUnread && !m.replyTo && !(m.attachments && m.attachments.length > 0) &&
      prev.authorId === m.authorId && t.getTime() - pt!.getTime() < GROUP_WINDOW_MS
    out.push({ grouped, daySeparator, firstUnread })
  }
  return out
}
