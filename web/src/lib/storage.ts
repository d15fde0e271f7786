// Client preferences in local storage: keys prefixed qox_, every read validated.

function ls(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null
  } catch {
    return null
  }
}

export function readString(key: string): string | null {
  try {
    return ls()?.getItem(key) ?? null
  } catch {
    return null
  }
}

export function writeString(key: string, value: string): void {
  try {
    ls()?.setItem(key, value)
  } catch {
    // storage full or blocked: the preference just is not kept
  }
}

export function removeKey(key: string): void {
  try {
    ls()?.removeItem(key)
  } catch {
    /* blocked storage */
  }
}

export function readBool(key: string, fallback: boolean): boolean {
  const v = readString(key)
  if (v === '1') return true
  if (v === '0') return false
  return fallback
}

export function writeBool(key: string, value: boolean): void {
  writeString(key, value ? '1' : '0')
}

export function readNumber(key: string, fallback: number, min = -Infinity, max = Infinity): number {
  const v = readString(key)
  if (v === null || v.trim() === '') return fallback
  const n = Number(v)
  if (!Number.isFinite(n) || n < min || n > max) return fallback
  return n
}

export function writeNumber(key: string, value: number): void {
  writeString(key, String(value))
}

export function readChoice<T extends string>(key: string, choices: readonly T[], fallback: T): T {
  const v = readString(key)
  return v !== null && (choices as readonly string[]).includes(v) ? (v as T) : fallback
}

export function readJson<T>(key: string, validate: (v: unknown) => v is T, fallback: T): T {
  const v = readString(key)
  if (v === null) return fallback
  try {
    const parsed = JSON.parse(v)
    return validate(parsed) ? parsed : fallback
  } catch {
    return fallback
  }
}

export function writeJson(key: string, value: unknown): void {
  writeString(key, JSON.stringify(value))
}

export const TOKEN_KEY = 'qox_token'
export const LEGACY_TOKEN_KEY = 'orrel_token'

/** The stored token; moves the legacy key once when the new one is absent or empty. */
export function restoreToken(): string | null {
  const current = readString(TOKEN_KEY)
  if (current) return current
  const legacy = readString(LEGACY_TOKEN_KEY)
  if (legacy) {
    writeString(TOKEN_KEY, legacy)
    removeKey(LEGACY_TOKEN_KEY)
    return legacy
  }
  return null
}
