// Rules: reset links: how many one account holds and the letter that carries one.
import { newToken, tokenKey, type State } from './state.ts'
import type { Store } from './store.ts'
import type { Letter } from './mail.ts'

export const RESET_TTL_MS = 60 * 60 * 1000
/** Live links per account: asking again keeps the last few letters working, not every one ever asked for. */
export const RESET_LINKS_PER_ACCOUNT = 3
export const NO_MAIL = 'Сброс пароля по почте на этом сервере не настроен. Обратитесь к администратору сервера'
export const MAIL_FAILED = 'Не удалось отправить письмо. Попробуйте позже'

/**
 * A new link of the user, committed before it is sent; expired links go, and the user's oldest live ones
 * past the bound. Gives the token and the key of its row (a letter that could not be sent takes it back).
 */
export async function issueResetToken(state: State, store: Store, userId: string, now = Date.now()): Promise<{ token: string; key: string }> {
  const drop: string[] = []
  const mine: [string, number][] = []
  for (const [key, e] of state.resetTokens) {
    if (e.expires < now) drop.push(key)
    else if (e.userId === userId) mine.push([key, e.expires])
  }
  mine.sort((a, b) => a[1] - b[1])
  for (const [key] of mine.slice(0, Math.max(0, mine.length - RESET_LINKS_PER_ACCOUNT + 1))) drop.push(key)
  const token = newToken()
  const key = tokenKey(token)
  const expires = now + RESET_TTL_MS
  await store.write(async (t) => {
    if (drop.length) await t.users.dropResetTokens(drop)
    await t.users.addResetToken(key, userId, expires)
  })
  state.resetTokens.forget(drop)
  state.resetTokens.load(key, { userId, expires })
  return { token, key }
}

/** Takes back a link whose letter never went. */
export async function dropResetToken(state: State, store: Store, key: string): Promise<void> {
  await store.write((t) => t.users.dropResetTokens([key]))
  state.resetTokens.forget([key])
}

export function resetLetter(to: string, username: string, link: string): Letter {
  return {
    to,
    subject: 'Сброс пароля в Qox',
    text: [
      `Здравствуйте, ${username}!`,
      '',
      'Чтобы задать новый пароль, откройте ссылку (она действует час):',
      link,
      '',
      'Если вы не просили сбросить пароль, ничего делать не нужно: пароль останется прежним.',
    ].join('\n'),
  }
}
