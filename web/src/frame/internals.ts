// The object the desktop frame injects into the page before any page script runs.
export interface QoxInternals {
  // Resolves with the command's answer, rejects with its failure value (text or object).
  invoke(cmd: string, args?: unknown): Promise<unknown>
  // Native events; returns the function that stops listening.
  listen(event: string, cb: (payload: unknown) => void): () => void
  // Registers a channel for a command's stream of messages; returns its id.
  channel(cb: (message: unknown) => void): number
  unchannel?(id: number): void
}

export const INTERNALS_KEY = '__QOX_INTERNALS__'
// Attribute of elements that move the frameless window.
export const DRAG_REGION_ATTR = 'data-qox-drag-region'
// Frame event sent on every resize of the main window.
export const WINDOW_RESIZED_EVENT = 'qox://window-resized'

export function internals(): QoxInternals {
  const w = window as unknown as Record<string, QoxInternals | undefined>
  const i = w[INTERNALS_KEY]
  if (!i) throw new Error('desktop frame internals are missing')
  return i
}
