// Runs work once the first view is on screen, so that it does not compete with the first frame.
// The engine reports the first contentful paint; where it does not (no paint timing, or a hidden
// window, which paints nothing), the next frame or at last a timer stands in.
export const FIRST_PAINT_FALLBACK_MS = 1000

function paintTimingSupported(): boolean {
  return typeof PerformanceObserver === 'function' && (PerformanceObserver.supportedEntryTypes ?? []).includes('paint')
}

export function afterFirstPaint(run: () => unknown): void {
  let observer: PerformanceObserver | null = null
  const once = () => {
    clearTimeout(fallback)
    observer?.disconnect()
    // after the task that saw the paint: the frame's own work is finished by then
    setTimeout(() => void Promise.resolve().then(run).catch((e) => console.warn('[app] after first paint:', e)), 0)
  }
  const fallback = setTimeout(once, FIRST_PAINT_FALLBACK_MS)
  if (paintTimingSupported()) {
    observer = new PerformanceObserver((list) => {
      if (list.getEntries().some((e) => e.name === 'first-contentful-paint')) once()
    })
    observer.observe({ type: 'paint', buffered: true })
  } else if (typeof requestAnimationFrame === 'function') {
    requestAnimationFrame(() => setTimeout(once, 0))
  }
}
