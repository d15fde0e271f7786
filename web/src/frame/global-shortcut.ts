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
