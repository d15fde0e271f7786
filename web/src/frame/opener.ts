import { invoke } from './core'

// Opens the address with the system's default handler; the frame refuses schemes outside its scope.
export function openUrl(url: string): Promise<void> {
  return invoke('plugin:opener|open_url', { url })
}
