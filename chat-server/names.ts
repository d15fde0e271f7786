// Rules: names people choose (files, display names, servers, channels, roles) are shown to everyone else.
// Control characters go, and so do the direction controls (U+061C, U+200E, U+200F, U+202A–202E,
// U+2066–2069): one of them turns "счёт\u202Efdp.exe" into what reads as «счётexe.pdf».
// Invisible formatting goes too (U+200B, U+FEFF, U+00AD, U+2060…, line and paragraph separators),
// and the fillers that show as nothing (Hangul U+3164, U+115F, U+1160, U+FFA0, blank braille U+2800):
// a name of them reads as blank. The joiners U+200C and U+200D stay, as do the tag characters:
// emoji sequences and some scripts are written with them.
const HIDDEN = /[\p{Cc}\p{Bidi_Control}\p{Zl}\p{Zp}\u3164\u115F\u1160\uFFA0\u2800\u034F\u180E]|(?![\u200C\u200D\u{E0020}-\u{E007F}])\p{Cf}/gu

/** Something one sees: a letter, digit, punctuation or symbol. */
const VISIBLE = /[\p{L}\p{N}\p{P}\p{S}]/u

export const stripControls = (s: string): string => s.replace(HIDDEN, '')

/** A chosen name as it is stored: without hidden characters and outer white space; '' when nothing visible is left. */
export const cleanName = (s: string): string => {
  const t = stripControls(s).trim()
  return VISIBLE.test(t) ? t : ''
}

export const UNSEEN_NAME = 'В названии нет видимых знаков: одни пробелы и невидимые символы'

/** Why the chosen name `v` is refused: that it shows nothing when it holds only spaces and hidden characters, else `otherwise`. */
export const nameRefusal = (v: unknown, otherwise: string): string => (typeof v === 'string' && v !== '' && cleanName(v) === '' ? UNSEEN_NAME : otherwise)
