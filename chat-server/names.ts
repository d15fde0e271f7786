// Names people choose (files, display names, servers, channels, roles) are shown to everyone else.
// Control characters go, and so do the direction controls (U+061C, U+200E, U+200F, U+202A–202E,
// U+2066–2069): one of them turns "счёт\u202Efdp.exe" into what reads as «счётexe.pdf».
const HIDDEN = /[\p{Cc}\p{Bidi_Control}]/gu

export const stripControls = (s: string): string => s.replace(HIDDEN, '')

/** A chosen name as it is stored: without hidden controls and outer white space. */
export const cleanName = (s: string): string => stripControls(s).trim()
