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
  for (const s of SEED_USERS) {
    if (ctx.state.byLogin(s.username)) continue
    await ctx.state.createUser(s.username, s.email, password, { displayName: s.displayName }, false)
  }
  for (const hook of ctx.seedHooks) await hook()
}
