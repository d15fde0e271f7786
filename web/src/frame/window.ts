import { invoke } from './core'
import { listen, type UnlistenFn } from './event'
import { WINDOW_RESIZED_EVENT } from './internals'

export interface PhysicalSize {
  width: number
  height: number
}

// The window that shows this page (always "main" here).
export class FrameWindow {
  readonly label = 'main'
  minimize(): Promise<void> { return invoke('plugin:window|minimize') }
  maximize(): Promise<void> { return invoke('plugin:window|maximize') }
  unmaximize(): Promise<void> { return invoke('plugin:window|unmaximize') }
  toggleMaximize(): Promise<void> { return invoke('plugin:window|toggle_maximize') }
  hide(): Promise<void> { return invoke('plugin:window|hide') }
  isMaximized(): Promise<boolean> { return invoke('plugin:window|is_maximized') }
  setFullscreen(fullscreen: boolean): Promise<void> { return invoke('plugin:window|set_fullscreen', { value: fullscreen }) }
  isFullscreen(): Promise<boolean> { return invoke('plugin:window|is_fullscreen') }
  startDragging(): Promise<void> { return invoke('plugin:window|start_dragging') }
  onResized(handler: (size: PhysicalSize) => void): Promise<UnlistenFn> {
    return listen<PhysicalSize>(WINDOW_RESIZED_EVENT, (e) => handler(e.payload))
  }
}

let current: FrameWindow | null = null
export function getCurrentWindow(): FrameWindow {
  return (current ??= new FrameWindow())
}
