// Handlers: achievements. The catalogue and every award decision live here; clients only show what
// they are sent. Progress is read from and written to the store, one person's changes in turn.
import { HttpError } from './http.ts'
import type { Ctx } from './context.ts'
import type { Areas } from './store.ts'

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
  /**
   * Adds to a person's progress within the transaction `t`; returns what to tell once it is committed
   * (an award, when a tier is reached). One statement per achievement, so progress added at once from
   * two places adds up.
   */
  async function addIn(t: Areas, userId: string, changes: [string, number][]): Promise<() => void> {
    const awards: Record<string, unknown>[] = []
    const sums = new Map<string, number>()
    if (state.users.has(userId)) {
      for (const [id, amount] of changes) if (CATALOGUE.some((x) => x.id === id) && Number.isFinite(amount) && amount > 0) sums.set(id, (sums.get(id) ?? 0) + amount)
    }
    // one statement for all of them (a send adds to several); awards are told in the order asked
    const order = [...sums.keys()]
    const rows = (await t.users.addProgress(userId, [...sums])).sort((a, b) => order.indexOf(a.achievement_id) - order.indexOf(b.achievement_id))
    for (const now of rows) {
      const d = CATALOGUE.find((x) => x.id === now.achievement_id)!
      const tier = tierFor(d, now.value)
      if (tier <= now.tier) continue
      const unlockedAt = new Date().toISOString()
      await t.users.setTier(userId, d.id, tier, unlockedAt)
      awards.push({ achievementId: d.id, kind: d.kind, title: d.title, description: d.description, tier, tiers: d.tiers, unlockedAt })
    }
    return () => {
      for (const a of awards) io.to(`user:${userId}`).emit('achievement:unlocked', a)
    }
  }
  const progressOf = async (userId: string) =>
    new Map((await store.users.progress(userId)).map((r): [string, Progress] => [r.achievement_id, { value: r.value, tier: r.tier, unlockedAt: r.unlocked_at }]))

  /** Progress from elsewhere (time in voice, sharing): written on its own. */
  function add(userId: string, achievementId: string, amount: number) {
    void store.write((t) => addIn(t, userId, [[achievementId, amount]])).then((tell) => tell(), () => {})
  }
  ctx.achievements = { add, addIn }
  ctx.onMessageWrite = (t, userId, m) => addIn(t, userId, [['first-message', 1], ['messages', 1], ...(m.mentionsSelf ? [['self-mention', 1] as [string, number]] : [])])
  ctx.onMessagePinned = (userId) => add(userId, 'pins', 1)

  // progress is the owner's alone; others see what is unlocked, and secrets only once they are
  async function listFor(userId: string, self: boolean) {
    const mine = await progressOf(userId)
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
    return { achievements: await listFor(u.id, true) }
  })

  router.add('GET', '/users/:userId/achievements', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const found = state.users.get(params.userId)
    if (!found) throw new HttpError(404, 'Пользователь не найден', [{ message: 'Пользователь не найден' }])
    return { achievements: await listFor(found.id, found.id === u.id) }
  })

  // the progress rows go with the account (the users store deletes them)
}
