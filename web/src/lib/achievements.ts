// Pure pieces of the achievements: the records, payload checks, progress texts and the toast stars.

export interface Achievement {
  id: string
  kind: 'single' | 'tiered'
  title: string | null
  description: string | null
  tier: number
  tiers: number[] | null
  progress: number | null
  unlockedAt: string | null
}

export interface AchievementUnlock {
  achievementId: string
  title: string
  tier: number
  kind: 'single' | 'tiered'
  description?: string | null
  tiers?: number[] | null
  unlockedAt?: string | null
}

export type ToastEntry =
  | { id: number; kind: 'achievement'; achievement: AchievementUnlock; previousTier: number }
  | { id: number; kind: 'collapsed'; count: number }

// the only ids the client knows by name: their progress is a duration in seconds
export const DURATION_IDS = ['voice-hours', 'stream-hours']
export const GATHER_MS = 600
export const COLLAPSE_ABOVE = 4
export const TOAST_MS = 5000
export const COLLAPSED_TOAST_MS = 6500
export const STAR_STEP_MS = 240

/** 45 с, 12 м, 2 ч, 1 ч 30 м */
export function durationText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds))
  if (s < 60) return `${s} с`
  if (s < 3600) return `${Math.floor(s / 60)} м`
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  return m > 0 ? `${h} ч ${m} м` : `${h} ч`
}

export function progressValueText(value: number, achievementId: string): string {
  return DURATION_IDS.includes(achievementId) ? durationText(value) : value.toLocaleString('ru-RU')
}

function nextThreshold(a: Achievement): number | null {
  return a.tiers!.find((t) => t > (a.progress as number)) ?? null
}

const showsProgress = (a: Achievement, self: boolean) => self && a.kind === 'tiered' && Array.isArray(a.tiers) && a.progress !== null && a.progress !== undefined

/** "2 ч из 10 ч", "максимум", or null when the card shows no progress. */
export function progressLabel(a: Achievement, self: boolean): string | null {
  if (!showsProgress(a, self)) return null
  const next = nextThreshold(a)
  if (next === null) return 'максимум'
  return `${progressValueText(a.progress as number, a.id)} из ${progressValueText(next, a.id)}`
}

export function progressFraction(a: Achievement, self: boolean): number | null {
  if (!showsProgress(a, self)) return null
  const next = nextThreshold(a)
  if (next === null) return 1
  return Math.min((a.progress as number) / next, 1)
}

/** The payload of "achievement:unlocked" when it carries what a toast needs, else null. */
export function parseUnlock(p: unknown): AchievementUnlock | null {
  if (!p || typeof p !== 'object') return null
  const o = p as Record<string, unknown>
  if (typeof o.achievementId !== 'string' || typeof o.title !== 'string' || typeof o.tier !== 'number' || !Number.isFinite(o.tier)) return null
  if (o.kind !== 'single' && o.kind !== 'tiered') return null
  const out: AchievementUnlock = { achievementId: o.achievementId, title: o.title, tier: o.tier, kind: o.kind }
  if (typeof o.description === 'string' || o.description === null) out.description = o.description
  if (Array.isArray(o.tiers) && o.tiers.every((t) => typeof t === 'number')) out.tiers = o.tiers as number[]
  if (typeof o.unlockedAt === 'string') out.unlockedAt = o.unlockedAt
  return out
}

export interface ToastStar {
  filled: boolean
  /** Flying in after this many ms, or null when it is simply there. */
  delayMs: number | null
}

/** One star per threshold; those from the previous tier up to the new one fly in one after another. */
export function toastStars(tiers: number[], tier: number, previousTier: number): ToastStar[] {
  return tiers.map((_, i) => {
    const filled = i < tier
    const flies = filled && i >= previousTier
    return { filled, delayMs: flies ? (i - previousTier) * STAR_STEP_MS : null }
  })
}

/** "5 мар. 2026 г." */
export function unlockDate(iso: string): string {
  const d = new Date(iso)
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleDateString('ru-RU', { day: 'numeric', month: 'short', year: 'numeric' })
}
