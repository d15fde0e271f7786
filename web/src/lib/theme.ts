// The two colour themes: the root's data-theme attribute and the browser-bar colour.
import { readString, writeString } from './storage'

export type ThemeId = 'room' | 'black'
export const THEME_KEY = 'qox_theme'
export const THEMES: readonly { id: ThemeId; label: string; barColor: string }[] = [
  { id: 'room', label: 'Комната со светом', barColor: '#100e0d' },
  { id: 'black', label: 'Чёрная', barColor: '#030303' },
]

export function readTheme(): ThemeId {
  const v = readString(THEME_KEY)
  return v === 'room' || v === 'black' ? v : 'room'
}

export function barColorOf(id: ThemeId): string {
  return THEMES.find((t) => t.id === id)?.barColor ?? '#100e0d'
}

function applyTheme(id: ThemeId): void {
  if (typeof document === 'undefined') return
  document.documentElement.setAttribute('data-theme', id)
  const meta = document.querySelector('meta[name="theme-color"]')
  if (meta) meta.setAttribute('content', barColorOf(id))
}

let current: ThemeId = readTheme()
applyTheme(current)

export function getTheme(): ThemeId {
  return current
}

export function setTheme(id: ThemeId): void {
  current = id
  writeString(THEME_KEY, id)
  applyTheme(id)
}
