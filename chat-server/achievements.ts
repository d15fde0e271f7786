import { HttpError } from './http.ts'
import type { Ctx } from './context.ts'

// The catalogue and every award decision live here; clients only show what they are sent.
interface Def {
  id: string
  kind: 'single' | 'tiered'
  title: string
  description: string
  /** Ascending thresholds of a tiered achievement; a single one unlocks at 1. */
  tiers: number[] | null
  /** Title and description stay hidden until unlocked. */
  secret?: boolean
}

export const CATALOGUE: Def[] = [
  { id: 'first-message', kind: 'single', title: 'Первое слово', description: 'Отправить первое сообщение', tiers: null },
  { id: 'messages', kind: 'tiered', title: 'Собеседник', description: 'Отправлять сообщения', tiers: [10, 100, 1000] },
  { id: 'pins', kind: 'tiered', title: 'Хранитель', description: 'Закреплять сообщения', tiers: [1, 10, 50] },
  { id: 'voice-hours', kind: 'tiered', title: 'В эфире', description: 'Провести время в голосовых каналах', tiers: [3600, 36000, 360000] },
  { id: 'stream-hours', kind: 'tiered', title: 'Режиссёр', description: 'Показывать свой экран', tiers: [3600, 36000, 180000] },
  { id: 'self-mention', kind: 'single', title: 'Сам себе собеседник', description: 'Упомянуть в сообщении самого себя', tiers: null, secret: true },
]

interface Progress { value: number; tier: number; unlockedAt: string | null }

const tierFor = (d: Def, value: number) => (d.tiers ? d.tiers.filter((t) => value >= t).length : value >= 1 ? 1 : 0)

export async function registerAchievements(ctx: Ctx): Promise<void> {
  const { router, state, io, store } = ctx
  const progress = new Map<string, Map<string, Progress>>() // user -> achievement -> progress
  for (const r of await store.all<[string, Progress][]>('achievements')) progress.set(r.key, new Map(r.value))

  const entryOf = (userId: string, id: string): Progress => {
    let mine = progress.get(userId)
    if (!mine) progress.set(userId, (mine = new Map()))
    let p = mine.get(id)
    if (!p) mine.set(id, (p = { value: 0, tier: 0, unlockedAt: null }))
    return p
  }

  function add(userId: string, achievementId: string, amount: number) {
    const d = CATALOGUE.find((x) => x.id === achievementId)
    if (!d || !state.users.has(userId) || !Number.isFinite(amount) || amount <= 0) return
    const p = entryOf(userId, d.id)
    p.value += amount
    void store.put('achievements', userId, () => [...(progress.get(userId) ?? [])]).catch(() => {})
    const tier = tierFor(d, p.value)
    if (tier <= p.tier) return
    p.tier = tier
    p.unlockedAt = new Date().toISOString()
    io.to(`user:${userId}`).emit('achievement:unlocked', {
      achievementId: d.id, kind: d.kind, title: d.title, description: d.description, tier, tiers: d.tiers, unlockedAt: p.unlockedAt,
    })
  }
  ctx.achievements = { add }
  ctx.onMessageSent = (userId, m) => {
    add(userId, 'first-message', 1)
    add(userId, 'messages', 1)
    if (m.mentionsSelf) add(userId, 'self-mention', 1)
  }
  ctx.onMessagePinned = (userId) => add(userId, 'pins', 1)

  // progress is the owner's alone; others see what is unlocked, and secrets only once they are
  function listFor(userId: string, self: boolean) {
    const mine = progress.get(userId)
    return CATALOGUE.map((d) => {
      const p = mine?.get(d.id)
      const tier = p?.tier ?? 0
      const hidden = d.secret === true && tier === 0
      return {
        id: d.id,
        kind: d.kind,
        title: hidden ? null : d.title,
        description: hidden ? null : d.description,
        tier,
        tiers: d.tiers,
        progress: self && d.kind === 'tiered' ? (p?.value ?? 0) : null,
        unlockedAt: p?.unlockedAt ?? null,
      }
    })
  }

  router.add('GET', '/users/me/achievements', async ({ req }) => {
    const u = ctx.requireUser(req)
    return { achievements: listFor(u.id, true) }
  })

  router.add('GET', '/users/:userId/achievements', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const found = state.users.get(params.userId)
    if (!found) throw new HttpError(404, 'Пользователь не найден', [{ message: 'Пользователь не найден' }])
    return { achievements: listFor(found.id, found.id === u.id) }
  })

  ctx.accountDeleteHooks.push((u) => {
    progress.delete(u.id)
    void store.delete('achievements', u.id).catch(() => {})
  })
}
