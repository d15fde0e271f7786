// Lamps of the glow layer: one per visible element marked with data-glow.
import { glowDelay } from './palette'

export const GLOW_MARGIN_PX = 90

export interface Lamp {
  key: string
  x: number
  y: number
  ava: string
  delay: string
}

export interface GlowTarget {
  key: string
  rect: { left: number; right: number; top: number; bottom: number; width: number }
  readAva: () => string
}

/** The new lamp list, or the old list itself when nothing changed (no redraw). */
export function refreshLamps(old: Lamp[], targets: GlowTarget[], windowHeight: number): Lamp[] {
  const next: Lamp[] = []
  let changed = false
  for (const t of targets) {
    const r = t.rect
    if (r.width === 0 || r.bottom < -GLOW_MARGIN_PX || r.top > windowHeight + GLOW_MARGIN_PX) continue
    const x = r.right - 3
    const y = (r.top + r.bottom) / 2
    const prev = old[next.length]
    if (prev && prev.key === t.key && prev.x === x && prev.y === y) {
      next.push(prev)
    } else {
      changed = true
      next.push({ key: t.key, x, y, ava: t.readAva().trim(), delay: glowDelay(t.key) })
    }
  }
  return changed || next.length !== old.length ? next : old
}
