// Push-to-talk mode on its own: the voice store reads it and the hotkeys set it, without importing each other.
import { readBool, writeBool } from './storage'

export const PTT_MODE_KEY = 'qox_ptt_mode'

let pttMode = readBool(PTT_MODE_KEY, false)

export function isPttMode(): boolean {
  return pttMode
}

export function setPttMode(on: boolean): void {
  pttMode = on
  writeBool(PTT_MODE_KEY, on)
}

// Whether the push-to-talk key is down now: a join made while it is held opens the microphone.
let pttHeld = false

export function isPttHeld(): boolean {
  return pttMode && pttHeld
}

export function setPttHeld(down: boolean): void {
  pttHeld = down
}
