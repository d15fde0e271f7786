// Handlers (start-up): demo accounts for local runs; the password is a setting (QOX_SEED_PASSWORD)
// with a local-only default.
import type { Ctx } from './context.ts'

// Demo accounts for local runs; the password is a setting (QOX_SEED_PASSWORD) with a local-only default.
export const SEED_USERS = [
  { username: 'alice', email: 'alice@example.test', displayName: 'Алиса' },
  { username: 'bob', email: 'bob@example.test', displayName: 'Боб' },
  { username: 'carol', email: 'carol@example.test', displayName: 'Кэрол' },
]

export function seedPassword(): string {
  return process.env.QOX_SEED_PASSWORD || 'qox-demo-pass'
}

export async function seed(ctx: Ctx): Promise<void> {
  const password = seedPassword()
  // processes started together on one database seed one after the other, each finding what the one
  // before made (the claim outlasts a process that dies holding it)
  while (!(await ctx.live.claim('seed', 30_000))) await new Promise((r) => setTimeout(r, 100))
  try {
    for (const s of SEED_USERS) {
      if (ctx.state.byLogin(s.username)) continue
      const made = await ctx.store.users.byLogin(s.username)
      if (made) await ctx.state.refreshUser(made.id)
      else await ctx.state.createUser(s.username, s.email, password, { displayName: s.displayName }, false)
    }
    for (const hook of ctx.seedHooks) await hook()
  } finally {
    await ctx.live.release('seed')
  }
}
