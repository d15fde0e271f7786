// Rules: a friend code as people type it: the display form "1234-5678" with any dash (an en dash from a
// phone's keyboard, a minus sign) or none, digits full-width or not, spaces anywhere.

/** The code's eight digits, or the text unchanged when it is no code. */
export function normalFriendCode(typed: string): string {
  const s = typed.normalize('NFKC').replace(/[\s\p{Pd}\u2212]/gu, '')
  return /^\d{8}$/.test(s) ? s : typed
}
