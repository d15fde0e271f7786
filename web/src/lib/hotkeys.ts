// Voice hotkeys: microphone toggle, deafen toggle and push-to-talk. Global shortcuts of the system in
// the desktop shell (they work while the window is hidden), key listeners of the page in a browser.
import { ref, watch } from 'vue'
import {
  applyGlobalHotkeysReport, isDesktop, retryTakenGlobalHotkeys, type GlobalHotkeyHandlers, type GlobalHotkeys, type HotkeyCombo,
} from './desktop'
import { readString, writeJson } from './storage'
import { isPttMode } from './ptt-mode'

export type { HotkeyCombo } from './desktop'
export type HotkeyAction = 'mic' | 'deafen' | 'ptt'
export type Hotkeys = GlobalHotkeys

export const HOTKEYS_KEY = 'qox_hotkeys'
export { PTT_MODE_KEY, isPttMode, setPttMode } from './ptt-mode'

const combo = (code: string, ctrl: boolean, shift: boolean): HotkeyCombo => ({ code, ctrl, shift, alt: false, meta: false })

export const defaultHotkeys: Readonly<{ mic: HotkeyCombo; deafen: HotkeyCombo; ptt: HotkeyCombo }> = Object.freeze({
  mic: Object.freeze(combo('KeyM', true, true)),
  deafen: Object.freeze(combo('KeyD', true, true)),
  ptt: Object.freeze(combo('Space', true, false)),
})

function isCombo(v: unknown): v is HotkeyCombo {
  if (!v || typeof v !== 'object') return false
  const c = v as Record<string, unknown>
  return (
    typeof c.code === 'string' && c.code.length > 0 &&
    typeof c.ctrl === 'boolean' && typeof c.shift === 'boolean' && typeof c.alt === 'boolean' && typeof c.meta === 'boolean'
  )
}

const copy = (c: HotkeyCombo | null): HotkeyCombo | null =>
  c ? { code: c.code, ctrl: c.ctrl, shift: c.shift, alt: c.alt, meta: c.meta } : null

/** The stored bindings; a fresh or unreadable record binds mic and deafen and leaves push-to-talk unbound. */
export function loadHotkeys(): Hotkeys {
  const fresh = (): Hotkeys => ({ mic: copy(defaultHotkeys.mic), deafen: copy(defaultHotkeys.deafen), ptt: null })
  const text = readString(HOTKEYS_KEY)
  if (text === null) return fresh()
  let parsed: unknown
  try {
    parsed = JSON.parse(text)
  } catch {
    return fresh()
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return fresh()
  const o = parsed as Record<string, unknown>
  // null is a deliberate "unbound"; anything else that is not a combination is a corrupt entry
  const pick = (v: unknown, fallback: HotkeyCombo) => (isCombo(v) ? copy(v) : v === null ? null : copy(fallback))
  return {
    mic: pick(o.mic, defaultHotkeys.mic),
    deafen: pick(o.deafen, defaultHotkeys.deafen),
    ptt: isCombo(o.ptt) ? copy(o.ptt) : null,
  }
}

let hotkeys: Hotkeys = loadHotkeys()
let hotkeyHandlers: GlobalHotkeyHandlers | null = null
let removeListeners: (() => void) | null = null

/** True while the settings dialog records a combination: the bound keys then do nothing. */
export const hotkeyCapturing = ref(false)

/** Actions whose global combination another program holds; their keys stay recorded and are taken
 * as soon as that program lets them go. */
export const takenHotkeys = ref<HotkeyAction[]>([])
export const TAKEN_RETRY_MS = 5000
let retryTimer: ReturnType<typeof setInterval> | null = null

function stopRetrying() {
  if (retryTimer !== null) clearInterval(retryTimer)
  retryTimer = null
}

function noteTaken(taken: HotkeyAction[]) {
  takenHotkeys.value = taken
  if (taken.length === 0) return stopRetrying()
  if (retryTimer !== null) return
  retryTimer = setInterval(() => {
    if (!hotkeyHandlers || hotkeyCapturing.value) return
    void retryTakenGlobalHotkeys().then((still) => {
      // a newer apply decides what is taken now
      if (retryTimer !== null && !hotkeyCapturing.value) noteTaken(still)
    })
  }, TAKEN_RETRY_MS)
}

// what the last apply asked the shell for ('' after unbinding)
let appliedKeys = ''

function applyGlobal(keys: Hotkeys, handlers: GlobalHotkeyHandlers, letGo = false): void {
  stopRetrying()
  appliedKeys = letGo ? '' : JSON.stringify(keys)
  const run = applyGlobalHotkeysReport(keys, handlers)
  // unbound, every key is let go on purpose: what was taken stays shown
  if (!letGo) void run.then(noteTaken)
}

// The global shortcuts stay grabbed while a combination is recorded: let go, another program (a
// second Qox on the same display) would take them meanwhile. The dialog records under a keyboard grab
// of its own, which the bound keys do not fire through. Its end registers what it changed.
watch(hotkeyCapturing, (capturing) => {
  if (!isDesktop || !hotkeyHandlers || capturing) return
  if (JSON.stringify(getHotkeys()) !== appliedKeys) applyGlobal(getHotkeys(), hotkeyHandlers)
}, { flush: 'sync' })

export function getHotkeys(): Hotkeys {
  return { mic: copy(hotkeys.mic), deafen: copy(hotkeys.deafen), ptt: copy(hotkeys.ptt) }
}

export function setHotkey(action: HotkeyAction, value: HotkeyCombo | null): void {
  hotkeys = { ...hotkeys, [action]: copy(value) }
  writeJson(HOTKEYS_KEY, hotkeys)
  // while recording, the end of the recording registers them again
  if (isDesktop && hotkeyHandlers && !hotkeyCapturing.value) applyGlobal(getHotkeys(), hotkeyHandlers)
}

const NAMED_KEYS: Record<string, string> = {
  Space: 'Пробел',
  ArrowUp: '↑',
  ArrowDown: '↓',
  ArrowLeft: '←',
  ArrowRight: '→',
  Backspace: 'Backspace',
  Delete: 'Del',
  Insert: 'Ins',
  Home: 'Home',
  End: 'End',
  PageUp: 'Page Up',
  PageDown: 'Page Down',
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backslash: '\\',
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Semicolon: ';',
  Quote: "'",
  Backquote: '`',
}

export function keyLabel(code: string): string {
  if (Object.prototype.hasOwnProperty.call(NAMED_KEYS, code)) return NAMED_KEYS[code]
  let m = /^Key([A-Z])$/.exec(code)
  if (m) return m[1]
  m = /^Digit([0-9])$/.exec(code)
  if (m) return m[1]
  m = /^Numpad([0-9])$/.exec(code)
  if (m) return 'Num ' + m[1]
  // F1..F24 and everything unnamed show as the code itself
  return code
}

export function formatHotkey(c: HotkeyCombo): string {
  const parts: string[] = []
  if (c.ctrl) parts.push('Ctrl')
  if (c.alt) parts.push('Alt')
  if (c.shift) parts.push('Shift')
  if (c.meta) parts.push('Win')
  parts.push(keyLabel(c.code))
  return parts.join('+')
}

const MODIFIER_CODES = new Set([
  'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight',
])

type KeyLike = Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey'>

/** The combination a key press in the settings dialog stands for, or null when it cannot be one. */
export function comboFromKeyEvent(e: KeyLike): HotkeyCombo | null {
  if (!e.code || MODIFIER_CODES.has(e.code)) return null
  const c: HotkeyCombo = { code: e.code, ctrl: !!e.ctrlKey, shift: !!e.shiftKey, alt: !!e.altKey, meta: !!e.metaKey }
  // Shift alone only changes the letter typed
  if (c.shift && !c.ctrl && !c.alt && !c.meta) return null
  return c
}

/** Combinations a browser keeps for itself (new tab, close, window, quit, tab switching). */
export function isBrowserReservedCombo(c: HotkeyCombo): boolean {
  if (c.meta || !c.ctrl) return false
  if (c.code === 'KeyT' || c.code === 'KeyW' || c.code === 'KeyN' || c.code === 'Tab') return true
  if (/^Digit[0-9]$/.test(c.code) && !c.shift) return true
  return c.code === 'KeyQ' && c.shift
}

export function matchesCombo(e: KeyLike, c: HotkeyCombo): boolean {
  return e.code === c.code && e.ctrlKey === c.ctrl && e.shiftKey === c.shift && e.altKey === c.alt && e.metaKey === c.meta
}

function inField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null
  if (!el || typeof el.tagName !== 'string') return false
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable === true
}

const MODIFIER_OF: Record<string, keyof Omit<HotkeyCombo, 'code'>> = {
  ControlLeft: 'ctrl', ControlRight: 'ctrl', ShiftLeft: 'shift', ShiftRight: 'shift',
  AltLeft: 'alt', AltRight: 'alt', MetaLeft: 'meta', MetaRight: 'meta',
}

/** Whether releasing the key with this code breaks the held combination. */
export function releasesCombo(code: string, c: HotkeyCombo): boolean {
  if (code === c.code) return true
  const m = MODIFIER_OF[code]
  return m !== undefined && c[m]
}

function addPageListeners(h: GlobalHotkeyHandlers): () => void {
  let pttHeld = false
  const onKeyDown = (e: KeyboardEvent) => {
    if (hotkeyCapturing.value || e.repeat) return
    const field = inField(e.target)
    const ptt = hotkeys.ptt
    if (isPttMode() && ptt && matchesCombo(e, ptt) && (ptt.ctrl || ptt.alt || ptt.meta || !field)) {
      e.preventDefault()
      pttHeld = true
      h.onPttDown()
      return
    }
    if (field) return
    if (hotkeys.mic && matchesCombo(e, hotkeys.mic)) {
      e.preventDefault()
      h.onMicToggle()
    } else if (hotkeys.deafen && matchesCombo(e, hotkeys.deafen)) {
      e.preventDefault()
      h.onDeafenToggle()
    }
  }
  const onKeyUp = (e: KeyboardEvent) => {
    const ptt = hotkeys.ptt
    if (!isPttMode() || !ptt || hotkeyCapturing.value) return
    // Only a press we acted on is released (typing a space in a field must not switch the microphone
    // off). Releasing the modifier first would leave the exact combination unmatched and the
    // microphone open: while the key is held, letting go of any of its keys ends push-to-talk.
    if (pttHeld && (matchesCombo(e, ptt) || releasesCombo(e.code, ptt))) {
      pttHeld = false
      h.onPttUp()
    }
  }
  // the microphone never stays open after switching away
  const onBlur = () => {
    pttHeld = false
    h.onPttUp()
  }
  document.addEventListener('keydown', onKeyDown)
  document.addEventListener('keyup', onKeyUp)
  window.addEventListener('blur', onBlur)
  return () => {
    document.removeEventListener('keydown', onKeyDown)
    document.removeEventListener('keyup', onKeyUp)
    window.removeEventListener('blur', onBlur)
  }
}

/** Binds the three actions to the given handlers; the returned function unbinds them. */
export function bindHotkeys(handlers: GlobalHotkeyHandlers): () => void {
  if (isDesktop) {
    // the shortcuts stay grabbed during a recording; should one fire anyway, it does nothing then
    const idle = (f: () => void) => () => {
      if (!hotkeyCapturing.value) f()
    }
    const guarded: GlobalHotkeyHandlers = {
      onMicToggle: idle(() => handlers.onMicToggle()),
      onDeafenToggle: idle(() => handlers.onDeafenToggle()),
      onPttDown: idle(() => handlers.onPttDown()),
      // a release always ends push-to-talk
      onPttUp: () => handlers.onPttUp(),
    }
    hotkeyHandlers = guarded
    applyGlobal(getHotkeys(), guarded)
    return () => {
      if (hotkeyHandlers !== guarded) return
      hotkeyHandlers = null
      applyGlobal({ mic: null, deafen: null, ptt: null }, guarded, true)
      takenHotkeys.value = []
    }
  }
  hotkeyHandlers = handlers
  removeListeners?.()
  const remove = addPageListeners(handlers)
  removeListeners = remove
  return () => {
    remove()
    if (removeListeners === remove) removeListeners = null
    if (hotkeyHandlers === handlers) hotkeyHandlers = null
  }
}
