import { internals } from './internals'

export type UnlistenFn = () => void

export interface FrameEvent<T> {
  event: string
  payload: T
}

export async function listen<T>(event: string, handler: (e: FrameEvent<T>) => void): Promise<UnlistenFn> {
  return internals().listen(event, (payload) => handler({ event, payload: payload as T }))
}
