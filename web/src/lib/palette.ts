// Avatar and accent colours, shared by avatars, glows, the channel list and the server rail.

export const AVATAR_PALETTE = ['#ac5a38', '#8c6f3f', '#647544', '#3f7a6a', '#476b8c', '#7a5a8c', '#a24f5a', '#5f6b7a'] as const
export const ACCENT_PALETTE = ['#e8a33d', '#ac5a38', '#647544', '#3f7a6a', '#476b8c', '#7a5a8c', '#a24f5a'] as const

const HEX = /^#[0-9a-fA-F]{6}$/

/** Colours that come from other users are used only in this one form. */
export function isHexColor(v: unknown): boolean {
  return typeof v === 'string' && HEX.test(v)
}

export function nameHash(text: string): number {
  let h = 0
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0
  return h >>> 0
}

export function avatarColor(name: string): string {
  return AVATAR_PALETTE[nameHash(name) % AVATAR_PALETTE.length]
}

export function tripletOf(hex: string): string {
  const n = parseInt(hex.slice(1), 16)
  return `${(n >> 16) & 255} ${(n >> 8) & 255} ${n & 255}`
}

export function colorFor(name: string, accentColor: string | null | undefined): string {
  return tripletOf(isHexColor(accentColor) ? (accentColor as string) : avatarColor(name))
}

function channels(color: string): [number, number, number] | null {
  if (isHexColor(color)) {
    const n = parseInt(color.slice(1), 16)
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255]
  }
  const parts = color.trim().split(/\s+/).map(Number)
  if (parts.length === 3 && parts.every((p) => Number.isFinite(p))) return parts as [number, number, number]
  return null
}

// every avatar of a long message list asks for the same few colours
const contrastSeen = new Map<string, '#1d1408' | '#fff'>()

/** Text colour on a colour given as #rrggbb or as a triplet. */
export function contrastText(color: string): '#1d1408' | '#fff' {
  let t = contrastSeen.get(color)
  if (t === undefined) {
    if (contrastSeen.size >= 512) contrastSeen.clear()
    contrastSeen.set(color, (t = contrastOf(color)))
  }
  return t
}

function contrastOf(color: string): '#1d1408' | '#fff' {
  const c = channels(color)
  if (!c) return '#fff'
  const [r, g, b] = c.map((v) => {
    const s = v / 255
    return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4)
  })
  const lum = 0.2126 * r + 0.7152 * g + 0.0722 * b
  return lum > 0.32 ? '#1d1408' : '#fff'
}

export function initial(name: string): string {
  const first = Array.from(name)[0] ?? ''
  return first.toUpperCase()
}

/** Breathing offset of a glow lamp, from its key. */
export function glowDelay(key: string): string {
  const r = nameHash(key) % 360
  return r === 0 ? '0s' : `-${r / 100}s`
}
