// Rules: how automoderation judges a message: stop words, links, mentions, repeats and flooding.
// Repeats and flooding look at what the person sent in the server lately (kept in memory).

export interface AutomodSettings {
  blockedWords: string[]
  blockLinks: boolean
  spamMessages: number
  spamSeconds: number
  duplicateLimit: number
  mentionLimit: number
}

export type AutomodRule = 'blocked_word' | 'link' | 'mentions' | 'duplicate' | 'spam'
export type AutomodPhase = 'send' | 'edit'

export const AUTOMOD_REFUSALS: Record<AutomodRule, string> = {
  blocked_word: 'Сообщение содержит запрещённое слово',
  link: 'Ссылки в этом сервере запрещены',
  mentions: 'Слишком много упоминаний в одном сообщении',
  duplicate: 'Это сообщение уже было — повторы запрещены',
  spam: 'Слишком много сообщений подряд — подождите немного',
}

const LINK = /(https?:\/\/|www\.)\S+/i
const MENTION = /(^|[^\p{L}\p{N}_])@[\p{L}\p{N}_.-]+/gu
const KEEP = 50
const REPEAT_WINDOW_MS = 10 * 60_000

export const mentionCount = (content: string): number => [...content.matchAll(MENTION)].length
const norm = (text: string) => text.trim().toLowerCase()

export class AutomodJudge {
  private sent = new Map<string, { at: number; text: string }[]>()

  /** The rule that blocks the message, or null; a send that passes is remembered. */
  judge(serverId: string, userId: string, content: string, a: AutomodSettings, phase: AutomodPhase, now = Date.now()): AutomodRule | null {
    const text = content.toLowerCase()
    if (a.blockedWords.some((w) => text.includes(w))) return 'blocked_word'
    if (a.blockLinks && LINK.test(content)) return 'link'
    if (a.mentionLimit > 0 && mentionCount(content) > a.mentionLimit) return 'mentions'
    if (phase === 'edit') return null
    const key = `${serverId}|${userId}`
    const past = (this.sent.get(key) ?? []).filter((e) => now - e.at <= Math.max(REPEAT_WINDOW_MS, a.spamSeconds * 1000))
    if (a.duplicateLimit > 0 && content.trim()) {
      let repeats = 0
      for (let i = past.length - 1; i >= 0 && past[i].text === norm(content); i--) repeats++
      if (repeats >= a.duplicateLimit) return 'duplicate'
    }
    if (a.spamMessages > 0 && past.filter((e) => now - e.at < a.spamSeconds * 1000).length >= a.spamMessages) return 'spam'
    past.push({ at: now, text: norm(content) })
    this.sent.set(key, past.slice(-KEEP))
    return null
  }

  forget(serverId: string): void {
    for (const k of this.sent.keys()) if (k.startsWith(`${serverId}|`)) this.sent.delete(k)
  }

  /** The person's recent texts go, in every server (a deleted account). */
  forgetUser(userId: string): void {
    for (const k of this.sent.keys()) if (k.endsWith(`|${userId}`)) this.sent.delete(k)
  }
}
