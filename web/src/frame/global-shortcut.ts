import { Channel, invoke } from './core'

export type ShortcutState = 'Pressed' | 'Released'

export interface ShortcutEvent {
  shortcut: string
  id: number
  state: ShortcutState
}

// Registers one or more accelerators ("CTRL+SHIFT+KeyM"); rejects when any of them is taken.
export async function register(shortcuts: string | string[], handler: (e: ShortcutEvent) => void): Promise<void> {
  const list = Array.isArray(shortcuts) ? shortcuts : [shortcuts]
  const ch = new Channel<ShortcutEvent>()
  ch.onmessage = handler
  await invoke('plugin:global-shortcut|register', { shortcuts: list, handler: ch })
}

export function unregister(shortcuts: string | string[]): Promise<void> {
  const list = Array.isArray(shortcuts) ? shortcuts : [shortcuts]
  return invoke('plugin:global-shortcut|unregister', { shortcuts: list })
}

export function isRegistered(shortcut: string): Promise<boolean> {
  return invoke<boolean>('plugin:global-shortcut|is_registered', { shortcut })
}

export interface RecordedKey {
  code: string
  ctrl: boolean
  shift: boolean
  alt: boolean
  meta: boolean
}
export type RecordMessage = RecordedKey | { ended: true }

// Takes the whole keyboard while a combination is recorded: each press comes to the handler, also
// one that another program's (or our own) shortcut would take. Resolves false when another program
// holds the keyboard.
export async function recordStart(handler: (m: RecordMessage) => void): Promise<boolean> {
  const ch = new Channel<RecordMessage>()
  ch.onmessage = handler
  return invoke<boolean>('plugin:global-shortcut|record_start', { handler: ch })
}

export function recordStop(): Promise<void> {
  return invoke('plugin:global-shortcut|record_stop')
}
