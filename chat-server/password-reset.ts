// Reset links: how many one account holds and the letter that carries one.
import { newToken, type State } from './state.ts'
import type { Letter } from './mail.ts'

export const RESET_TTL_MS = 60 * 60 * 1000
/** Live links per account: asking again keeps the last few letters working, not every one ever asked for. */
export const RESET_LINKS_PER_ACCOUNT = 3
export const NO_MAIL = 'Сброс пароля по почте на этом сервере не настроен. Обратитесь к администратору сервера'
export const MAIL_FAILED = 'Не удалось отправить письмо. Попробуйте позже'

/** A new link of the user; expired links go, and the user's oldest live ones past the bound. */
export function issueResetToken(state: State, userId: string, now = Date.now()): string {
  const mine: [string, number][] = []
  for (const [key, e] of [...state.resetTokens]) {
    if (e.expires < now) state.resetTokens.deleteKey(key)
    else if (e.userId === userId) mine.push([key, e.expires])
  }
  mine.sort((a, b) => a[1] - b[1])
  for (const [key] of mine.slice(0, Math.max(0, mine.length - RESET_LINKS_PER_ACCOUNT + 1))) state.resetTokens.deleteKey(key)
  const token = newToken()
  state.resetTokens.set(token, { userId, expires: now + RESET_TTL_MS })
  return token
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
