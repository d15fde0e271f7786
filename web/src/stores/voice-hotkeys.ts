// The voice hotkeys wired to the voice store: the keys and their listeners live in lib/hotkeys,
// what a press does lives here, beside the store it drives.
import type { GlobalHotkeyHandlers } from '../lib/desktop'
import { bindHotkeys, isPttMode } from '../lib/hotkeys'
import { setPttHeld } from '../lib/ptt-mode'
import { useVoiceStore } from './voice'

// a key press must never throw into the shell's or the page's key handling
function voiceCall(name: string, act: (voice: ReturnType<typeof useVoiceStore>) => unknown): void {
  try {
    const r = act(useVoiceStore())
    if (r instanceof Promise) r.catch((e) => console.warn('[voice]', name, e))
  } catch (e) {
    console.warn('[voice]', name, e)
  }
}

function makeHandlers(): GlobalHotkeyHandlers {
  return {
    onMicToggle: () => voiceCall('toggleMic', (v) => v.toggleMic()),
    onDeafenToggle: () => voiceCall('toggleDeafen', (v) => v.toggleDeafen()),
    onPttDown: () => {
      setPttHeld(true)
      if (isPttMode()) voiceCall('setMicEnabled', (v) => v.setMicEnabled(true, { sound: false, persist: false }))
    },
    onPttUp: () => {
      setPttHeld(false)
      if (isPttMode()) voiceCall('setMicEnabled', (v) => v.setMicEnabled(false, { sound: false, persist: false }))
    },
  }
}

/** Binds the three actions to the voice store; the returned function unbinds them. */
export function bindVoiceHotkeys(): () => void {
  return bindHotkeys(makeHandlers())
}
