// Rules: who a message's text mentions: "@login" names one person, "@everyone" the members who can see the
// channel, but only from someone holding the right to. Words that mean a group are no one's login.

/** Logins nobody may take: a mention of them means a group, not a person. */
export const GROUP_WORDS: ReadonlySet<string> = new Set(['everyone', 'here', 'all', 'channel', 'everybody', 'online', 'room'])

export const isGroupWord = (login: string): boolean => GROUP_WORDS.has(login.toLowerCase())

// as the client tells a mention: no letter, digit, "_" or "@" just before the "@", and the whole name
const MENTION = /(?<![A-Za-z0-9_@])@([A-Za-z0-9_]+)/g

function written(content: string): string[] {
  if (!content.includes('@')) return []
  return [...content.matchAll(MENTION)].map((m) => m[1]).filter((n) => n.length >= 3 && n.length <= 32).map((n) => n.toLowerCase())
}

/** The persons' logins (lower case) written as mentions; group words are left out. */
export const mentionedLogins = (content: string): Set<string> => new Set(written(content).filter((n) => !GROUP_WORDS.has(n)))

export const mentionsEveryone = (content: string): boolean => written(content).includes('everyone')
