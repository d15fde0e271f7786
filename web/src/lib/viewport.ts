// Narrow/touch flags, the on-screen keyboard inset and the back-navigation layer stack.
import { getCurrentInstance, onBeforeUnmount, onMounted, readonly, ref } from 'vue'
import { afterFirstPaint } from './first-paint'

export const NARROW_MAX_WIDTH = 760
export const KEYBOARD_THRESHOLD = 120

const narrow = ref(false)
const touch = ref(false)
const inset = ref(0)

export const isNarrow = readonly(narrow)
export const isTouch = readonly(touch)
export const keyboardInset = readonly(inset)

function trackQuery(query: string, flag: typeof narrow, bodyClass: string): void {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return
  const mq = window.matchMedia(query)
  const apply = () => {
    flag.value = mq.matches
    document.body?.classList.toggle(bodyClass, mq.matches)
  }
  apply()
  if (typeof mq.addEventListener === 'function') mq.addEventListener('change', apply)
  else if (typeof mq.addListener === 'function') mq.addListener(apply)
}

let largestHeight = 0

/** One keyboard measurement; exported for tests. */
export function measureKeyboard(height: number): void {
  largestHeight = Math.max(largestHeight, height)
  const diff = largestHeight - height
  const root = document.documentElement
  if (diff >= KEYBOARD_THRESHOLD) {
    inset.value = Math.round(diff)
    root.style.setProperty('--app-height', `${Math.round(height)}px`)
  } else {
    inset.value = 0
    root.style.removeProperty('--app-height')
  }
}

/** Forgets the tallest height seen; for tests. */
export function resetKeyboardTracking(): void {
  largestHeight = 0
  measureKeyboard(0)
  largestHeight = 0
}

function trackKeyboard(): void {
  const vv = window.visualViewport
  if (!vv) return
  const update = () => measureKeyboard(vv.height)
  vv.addEventListener('resize', update)
  vv.addEventListener('scroll', update)
  // The first height is read once the first view is on screen: read while the modules are evaluated, it
  // made the engine lay out the empty page then (decoding every start font), besides the view's own
  // layout a moment later. No keyboard is open before the first paint.
  afterFirstPaint(update)
}

// Browsers that ignore interactive-widget leave the page scrolled after the keyboard closes.
function scrollBackOnBlur(): void {
  window.addEventListener('focusout', () => {
    if (inset.value === 0 && window.scrollY !== 0) window.scrollTo(0, 0)
  })
}

// ---- back-navigation layers ----

export interface Layer {
  close: () => void
}

const layers: Layer[] = []
let ignoreBacks = 0

export function layerDepth(): number {
  return layers.length
}

export function pushLayer(close: () => void): Layer {
  const layer: Layer = { close }
  layers.push(layer)
  history.pushState({ qoxLayer: layers.length }, '')
  return layer
}

export function popLayer(layer: Layer | null): void {
  if (!layer) return
  const at = layers.lastIndexOf(layer)
  if (at < 0) return
  const wasTop = at === layers.length - 1
  layers.splice(at, 1)
  if (wasTop) {
    ignoreBacks++
    history.back()
  }
}

/** Handles one back navigation; exported for tests. */
export function onBackNavigation(): void {
  if (ignoreBacks > 0) {
    ignoreBacks--
    return
  }
  const top = layers.pop()
  top?.close()
}

/** Drops every layer without touching history; for tests. */
export function resetLayers(): void {
  layers.length = 0
  ignoreBacks = 0
}

export function useBackLayer(close: () => void): void {
  let layer: Layer | null = null
  if (!getCurrentInstance()) return
  onMounted(() => {
    layer = pushLayer(close)
  })
  onBeforeUnmount(() => {
    popLayer(layer)
    layer = null
  })
}

if (typeof window !== 'undefined') {
  trackQuery(`(max-width: ${NARROW_MAX_WIDTH}px)`, narrow, 'narrow')
  trackQuery('(hover: none) and (pointer: coarse)', touch, 'touch')
  trackKeyboard()
  scrollBackOnBlur()
  window.addEventListener('popstate', onBackNavigation)
}
