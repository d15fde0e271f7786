// Time since a moment (ms since the epoch, or an ISO text): "5:09", or "1:05:09" from an hour on.

export function elapsedText(since: unknown, now: number): string | null {
  const t = typeof since === 'number' ? since : typeof since === 'string' ? Date.parse(since) : NaN
  if (!Number.isFinite(t)) return null
  const s = Math.max(0, Math.floor((now - t) / 1000))
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const sec = String(s % 60).padStart(2, '0')
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`
}
