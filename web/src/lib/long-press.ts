// Turns a touch or pen press held still into a context action.
export const HOLD_MS = 450
export const MOVE_TOLERANCE_PX = 10
export const SWALLOW_CLICK_MS = 700

let lastLongPress = -Infinity

function now(): number {
  return performance.now()
}

if (typeof document !== 'undefined') {
  // the click that ends a long press must not also activate the element
  document.addEventListener(
    'click',
    (e) => {
      if (now() - lastLongPress < SWALLOW_CLICK_MS) {
        e.stopPropagation()
        e.preventDefault()
      }
    },
    true,
  )
}

export function onLongPress(down: PointerEvent, callback: () => void): void {
  if (down.pointerType === 'mouse') return
  const x0 = down.clientX
  const y0 = down.clientY
  const cleanup = () => {
    clearTimeout(timer)
    document.removeEventListener('pointermove', onMove)
    document.removeEventListener('pointerup', cleanup)
    document.removeEventListener('pointercancel', cleanup)
  }
  const onMove = (e: PointerEvent) => {
    if (Math.abs(e.clientX - x0) > MOVE_TOLERANCE_PX || Math.abs(e.clientY - y0) > MOVE_TOLERANCE_PX) cleanup()
  }
  const timer = setTimeout(() => {
    cleanup()
    lastLongPress = now()
    try {
      navigator.vibrate?.(10)
    } catch {
      /* no vibration motor */
    }
    callback()
  }, HOLD_MS)
  document.addEventListener('pointermove', onMove)
  document.addEventListener('pointerup', cleanup)
  document.addEventListener('pointercancel', cleanup)
}
