// Splits message text into plain text, links and mentions. The result is rendered as text nodes
// and anchors only, never as markup.

export type Token =
  | { kind: 'text'; value: string }
  | { kind: 'link'; value: string; href: string }
  | { kind: 'mention'; value: string; username: string; self: boolean; everyone?: true }

const PATTERN = /(https?:\/\/[^\s<>]+|www\.[^\s<>]+)|@([A-Za-z0-9_]+)/g
const TRAILING = new Set(['.', ',', '!', '?', ';', ':', "'", '"', '«', '»', '…', ')', ']', '}'])
const NAME_CHAR = /[A-Za-z0-9_@]/

function count(s: string, ch: string): number {
  let n = 0
  for (const c of s) if (c === ch) n++
  return n
}

function trimLink(candidate: string): string {
  let s = candidate
  while (s.length > 0) {
    const last = s[s.length - 1]
    if (!TRAILING.has(last)) break
    // a closing parenthesis that balances an opening one belongs to the address
    if (last === ')' && count(s, ')') <= count(s, '(')) break
    s = s.slice(0, -1)
  }
  return s
}

function parseUrl(text: string): URL | null {
  try {
    const u = new URL(text.startsWith('www.') ? `https://${text}` : text)
    return u.protocol === 'http:' || u.protocol === 'https:' ? u : null
  } catch {
    return null
  }
}

export function linkify(text: string, ownUsername?: string | null, mentioned = false): Token[] {
  const tokens: Token[] = []
  let plainFrom = 0
  const pushText = (end: number) => {
    if (end > plainFrom) tokens.push({ kind: 'text', value: text.slice(plainFrom, end) })
  }
  const own = ownUsername ? ownUsername.toLowerCase() : null
  PATTERN.lastIndex = 0
  let m: RegExpExecArray | null
  while ((m = PATTERN.exec(text)) !== null) {
    const at = m.index
    if (m[1] !== undefined) {
      const cut = trimLink(m[1])
      const url = cut ? parseUrl(cut) : null
      if (!url) continue
      pushText(at)
      if (url.username || url.password) {
        // "http://bank.example@evil.example" reads as one address and leads to another: shown by
        // where it leads, without the part before "@"
        url.username = ''
        url.password = ''
        tokens.push({ kind: 'link', value: url.href, href: url.href })
      } else tokens.push({ kind: 'link', value: cut, href: url.href })
      plainFrom = at + cut.length
      PATTERN.lastIndex = plainFrom
      continue
    }
    const name = m[2]
    const before = at > 0 ? text[at - 1] : ''
    if ((before && NAME_CHAR.test(before)) || name.length < 3 || name.length > 32) continue
    pushText(at)
    if (name.toLowerCase() === 'everyone') {
      tokens.push({ kind: 'mention', value: m[0], username: 'everyone', self: mentioned, everyone: true })
    } else {
      tokens.push({ kind: 'mention', value: m[0], username: name, self: own !== null && own === name.toLowerCase() })
    }
    plainFrom = at + m[0].length
  }
  pushText(text.length)
  return tokens
}
