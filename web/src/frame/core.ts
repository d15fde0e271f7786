import { internals } from './internals'

// A stream of messages from a native command (global-shortcut events and the like).
export class Channel<T = unknown> {
  readonly id: number
  onmessage: (message: T) => void = () => {}

  constructor() {
    this.id = internals().channel((m) => this.onmessage(m as T))
  }

  toJSON(): { __qoxChannel: number } {
    return { __qoxChannel: this.id }
  }
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return internals().invoke(cmd, args) as Promise<T>
}
