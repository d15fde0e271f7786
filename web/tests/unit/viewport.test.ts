import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FIRST_PAINT_FALLBACK_MS } from '../../src/lib/first-paint'
import { layerDepth, measureKeyboard, onBackNavigation, popLayer, pushLayer, resetKeyboardTracking, resetLayers, keyboardInset } from '../../src/lib/viewport'

describe('back-navigation layers', () => {
  let back: ReturnType<typeof vi.spyOn>
  let push: ReturnType<typeof vi.spyOn>
  beforeEach(() => {
    resetLayers()
    push = vi.spyOn(history, 'pushState').mockImplementation(() => {})
    // history.back() arrives later as a popstate; simulate it at once
    back = vi.spyOn(history, 'back').mockImplementation(() => onBackNavigation())
  })
  afterEach(() => vi.restoreAllMocks())

  it('pushes a history entry with the new depth', () => {
    pushLayer(() => {})
    pushLayer(() => {})
    expect(push.mock.calls.map((c) => c[0])).toEqual([{ qoxLayer: 1 }, { qoxLayer: 2 }])
  })

  it('back twice closes the top layer, then the other', () => {
    const closed: string[] = []
    pushLayer(() => closed.push('a'))
    pushLayer(() => closed.push('b'))
    onBackNavigation()
    expect(closed).toEqual(['b'])
    onBackNavigation()
    expect(closed).toEqual(['b', 'a'])
    onBackNavigation()
    expect(closed).toEqual(['b', 'a'])
  })

  it('closing the top layer itself goes back once without closing the other', () => {
    const closed: string[] = []
    pushLayer(() => closed.push('a'))
    const b = pushLayer(() => closed.push('b'))
    popLayer(b)
    expect(back).toHaveBeenCalledTimes(1)
    expect(closed).toEqual([])
    expect(layerDepth()).toBe(1)
    onBackNavigation()
    expect(closed).toEqual(['a'])
  })

  it('closing a layer below the top leaves history and the top alone', () => {
    const closed: string[] = []
    const a = pushLayer(() => closed.push('a'))
    pushLayer(() => closed.push('b'))
    popLayer(a)
    expect(back).not.toHaveBeenCalled()
    onBackNavigation()
    expect(closed).toEqual(['b'])
    expect(layerDepth()).toBe(0)
  })

  it('popping null or an unknown layer does nothing', () => {
    pushLayer(() => {})
    popLayer(null)
    popLayer({ close: () => {} })
    expect(layerDepth()).toBe(1)
    expect(back).not.toHaveBeenCalled()
  })
})

describe('keyboard inset', () => {
  beforeEach(() => resetKeyboardTracking())
  it.each([
    [800, 681, 0, null],
    [800, 680, 120, '680px'],
    [800, 500.4, 300, '500px'],
  ])('tallest %d, now %d → inset %d', (tall, now, inset, appHeight) => {
    measureKeyboard(tall)
    measureKeyboard(now)
    expect(keyboardInset.value).toBe(inset)
    const v = document.documentElement.style.getPropertyValue('--app-height')
    expect(v === '' ? null : v).toBe(appHeight)
  })
})

describe('scroll back when focus leaves', () => {
  it.each([
    ['no keyboard, scrolled: back to the top left', 0, 40, true],
    ['no keyboard, at the top: nothing', 0, 0, false],
    ['keyboard open: nothing', 300, 40, false],
  ])('%s', async (_name, tallMinusNow, scrollY, scrolls) => {
    // the module as loaded once: later tests load fresh copies, each with its own listener
    resetKeyboardTracking()
    measureKeyboard(800)
    measureKeyboard(800 - tallMinusNow)
    vi.spyOn(window, 'scrollY', 'get').mockReturnValue(scrollY)
    const scrollTo = vi.spyOn(window, 'scrollTo').mockImplementation(() => {})
    const input = document.createElement('input')
    document.body.appendChild(input)
    input.dispatchEvent(new FocusEvent('focusout', { bubbles: true }))
    input.remove()
    expect(scrollTo.mock.calls.some((c) => c[0] === 0 && c[1] === 0)).toBe(scrolls)
    vi.restoreAllMocks()
  })
})

describe('narrow and touch flags at load', () => {
  afterEach(() => (window as any).happyDOM.setViewport({ width: 1024, height: 768 }))
  it.each([
    [760, true],
    [761, false],
  ])('a window %d px wide is narrow: %s', async (width, narrow) => {
    ;(window as any).happyDOM.setViewport({ width, height: 800 })
    vi.resetModules()
    const vp = await import('../../src/lib/viewport')
    expect(vp.isNarrow.value).toBe(narrow)
    expect(document.body.classList.contains('narrow')).toBe(narrow)
    expect(vp.isTouch.value).toBe(document.body.classList.contains('touch'))
  })
})

// Reading the visual viewport's height makes the engine lay the page out there and then: at load the
// page is still empty, and the first view's own layout follows a moment later.
describe('the first keyboard measurement', () => {
  const own = Object.getOwnPropertyDescriptor(window, 'visualViewport')
  afterEach(() => {
    vi.useRealTimers()
    if (own) Object.defineProperty(window, 'visualViewport', own)
    else delete (window as { visualViewport?: unknown }).visualViewport
  })
  it('waits for the first paint, then takes the height as the tallest', async () => {
    vi.useFakeTimers()
    let reads = 0
    let height = 700
    const vv = Object.defineProperty(new EventTarget(), 'height', { get: () => (reads++, height) })
    Object.defineProperty(window, 'visualViewport', { configurable: true, get: () => vv })
    vi.resetModules()
    const vp = await import('../../src/lib/viewport')
    expect(reads).toBe(0)
    // no paint timing here: the fallback stands in for the first paint
    await vi.advanceTimersByTimeAsync(FIRST_PAINT_FALLBACK_MS + 10)
    expect(reads).toBe(1)
    height = 400
    vv.dispatchEvent(new Event('resize'))
    expect(vp.keyboardInset.value).toBe(300)
  })
})
