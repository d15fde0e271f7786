// Names shown as they are spelled. Direction controls (embeddings, overrides, isolates and marks) and
// other control characters in a name can show its text in another order than it is written:
// "счёт\u202Efdp.exe" reads as «счётexe.pdf», and a name can turn round the text that follows it.
// Names of people, servers, channels, roles and files lose them wherever they come from the server;
// message texts keep theirs (a mark can be what a right-to-left sentence needs).

const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g

/** Keys whose text values are names. */
export const NAME_KEYS: ReadonlySet<string> = new Set(['name', 'displayName', 'username', 'filename', 'channelName', 'authorName', 'serverName'])

export function plainName(text: string): string {
  return text.replace(HIDDEN, '')
}

/** The names in a value read from the server's JSON, made plain in place; returns the value. */
export function plainNames<T>(value: T): T {
  walk(value, 0)
  return value
}

function walk(v: unknown, depth: number) {
  if (depth > 32 || typeof v !== 'object' || v === null) return
  if (Array.isArray(v)) {
    for (const x of v) walk(x, depth + 1)
    return
  }
  const o = v as Record<string, unknown>
  for (const k of Object.keys(o)) {
    const x = o[k]
    if (typeof x === 'string') {
      if (NAME_KEYS.has(k)) {
        const plain = plainName(x)
        if (plain !== x) o[k] = plain
      }
    } else walk(x, depth + 1)
  }
}

// What the chat server takes out of a chosen name before it keeps it (besides the above: invisible
// formatting and the fillers that show as nothing). A name with nothing else in it is refused here,
// before it is sent, with the reason the person can act on.
const UNSEEN = /[\p{Cc}\p{Bidi_Control}\p{Zl}\p{Zp}\u3164\u115F\u1160\uFFA0\u2800\u034F\u180E]|(?![\u200C\u200D\u{E0020}-\u{E007F}])\p{Cf}/gu
const SEEN = /[\p{L}\p{N}\p{P}\p{S}]/u
export const UNSEEN_NAME = 'В названии нет видимых знаков: одни пробелы и невидимые символы'

/** A typed name that is not empty but shows nothing: only spaces and invisible characters. */
export function unseenName(name: string): boolean {
  return name.trim() !== '' && !SEEN.test(name.replace(UNSEEN, '').trim())
}
