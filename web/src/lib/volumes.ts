// Per-user (and per-screen) playback volumes: one map of factors 0..2 per storage key; 1 is never stored.
import { readString, writeString } from './storage'

export const USER_VOLUMES_KEY = 'qox_user_volumes'
export const SCREEN_VOLUMES_KEY = 'qox_screen_volumes'

export interface VolumeStore {
  get(id: string): number
  /** Limits the factor to 0..2, stores it (1 removes the entry) and returns the limited value. */
  set(id: string, factor: number): number
  /** A copy of every stored entry. */
  all(): Record<string, number>
  /** Forgets what was read, so the next use reads storage again; for tests. */
  reload(): void
}

const clampFactor = (x: number) => Math.min(2, Math.max(0, x))

export function parseVolumes(raw: string | null): Map<string, number> {
  const out = new Map<string, number>()
  if (raw === null) return out
  try {
    const v = JSON.parse(raw)
    if (!v || typeof v !== 'object' || Array.isArray(v)) return out
    for (const [id, f] of Object.entries(v)) if (typeof f === 'number' && Number.isFinite(f)) out.set(id, clampFactor(f))
  } catch {
    /* unreadable text: no volumes */
  }
  return out
}

export function volumeStore(key: string): VolumeStore {
  let map: Map<string, number> | null = null
  const current = () => (map ??= parseVolumes(readString(key)))
  return {
    get(id) {
      return current().get(id) ?? 1
    },
    set(id, factor) {
      const m = current()
      const v = clampFactor(Number.isFinite(factor) ? factor : 1)
      if (v === 1) m.delete(id)
      else m.set(id, v)
      writeString(key, JSON.stringify(Object.fromEntries(m)))
      return v
    },
    all() {
      return Object.fromEntries(current())
    },
    reload() {
      map = null
    },
  }
}

export const userVolumes = volumeStore(USER_VOLUMES_KEY)
export const screenVolumes = volumeStore(SCREEN_VOLUMES_KEY)

export const userVolumeOf = (userId: string): number => userVolumes.get(userId)
export const storedScreenVolume = (key: string): number => screenVolumes.get(key)
