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

// ---- breathing ----

export const BREATH_MS = 3200
/**
 * The lamps breathe in steps this far apart. A step moves a lamp by well under a pixel and its opacity
 * by about 1 %, which the eye does not tell from a smooth curve; an animation of the style sheet would
 * have the page draw and the window copy a whole frame 60 times a second for as long as it is open.
 */
export const BREATH_STEP_MS = 100

/** CSS `ease-in-out` (cubic-bezier 0.42, 0, 0.58, 1) at progress x of 0..1. */
export function easeInOut(x: number): number {
  if (x <= 0) return 0
  if (x >= 1) return 1
  const bez = (t: number, a: number, b: number) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3
  // the curve's x grows with t: halve the interval until t gives x
  let lo = 0
  let hi = 1
  for (let i = 0; i < 30; i++) {
    const mid = (lo + hi) / 2
    if (bez(mid, 0.42, 0.58) < x) lo = mid
    else hi = mid
  }
  return bez((lo + hi) / 2, 0, 1)
}

/** A lamp's opacity and scale at `ms` into its cycle: 0.8 and 0.97 at its ends, 1 and 1.05 in its middle. */
export function breath(ms: number): { opacity: number; scale: number } {
  const t = (((ms % BREATH_MS) + BREATH_MS) % BREATH_MS) / BREATH_MS
  // keyframes 0 %, 50 %, 100 %, each half eased in and out
  const k = easeInOut(t < 0.5 ? t * 2 : 2 - t * 2)
  return { opacity: 0.8 + 0.2 * k, scale: 0.97 + 0.08 * k }
}

/** A lamp's delay text ("-0.45s", "0s") in milliseconds. */
export function delayMs(delay: string): number {
  const v = parseFloat(delay)
  return Number.isFinite(v) ? v * 1000 : 0
}
