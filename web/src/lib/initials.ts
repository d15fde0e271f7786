/** Tile initials: the first letters of the first two words (split at blanks, "_" and "-"). */
export function serverInitials(name: string): string {
  return name
    .split(/[\s_-]+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => (Array.from(w)[0] ?? '').toUpperCase())
    .join('')
}

/** Badge figure: at most 99. */
export function badgeCount(n: number): number {
  return Math.min(n, 99)
}
