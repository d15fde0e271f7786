import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { onLongPress } from '../../src/lib/long-press'

function down(type: string, x = 100, y = 100): PointerEvent {
  return { pointerType: type, clientX: x, clientY: y } as PointerEvent
}
function move(x: number, y: number) {
  const e = new Event('pointermove') as any
  e.clientX = x
  e.clientY = y
  document.dispatchEvent(e)
}

describe('long press', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('fires after 450 ms held still, not before', () => {
    const cb = vi.fn()
    onLongPress(down('touch'), cb)
    vi.advanceTimersByTime(449)
    expect(cb).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(cb).toHaveBeenCalledTimes(1)
  })

  it.each([
    [110, 100, 1],
    [100, 90, 1],
    [111, 100, 0],
    [100, 111, 0],
  ])('a move to (%d,%d) → %d calls', (x, y, calls) => {
    const cb = vi.fn()
    onLongPress(down('pen'), cb)
    move(x, y)
    vi.advanceTimersByTime(500)
    expect(cb).toHaveBeenCalledTimes(calls)
  })

  it('mouse presses and released presses never fire', () => {
    const cb = vi.fn()
    onLongPress(down('mouse'), cb)
    onLongPress(down('touch'), cb)
    document.dispatchEvent(new Event('pointerup'))
    vi.advanceTimersByTime(1000)
    expect(cb).not.toHaveBeenCalled()
  })

  it('swallows the click after a long press, not one 701 ms later', () => {
    const now = vi.spyOn(performance, 'now')
    now.mockReturnValue(1000)
    onLongPress(down('touch'), () => {})
    vi.advanceTimersByTime(450)
    const seen = vi.fn()
    const btn = document.createElement('button')
    btn.addEventListener('click', seen)
    document.body.appendChild(btn)
    now.mockReturnValue(1600)
    btn.click()
    expect(seen).not.toHaveBeenCalled()
    now.mockReturnValue(1701)
    btn.click()
    expect(seen).toHaveBeenCalledTimes(1)
    now.mockRestore()
  })
})
