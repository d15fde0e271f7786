import { invoke } from './core'

// Opens the address with the system's default handler; the frame refuses schemes outside its scope.
export function openUrl(url: string): Promise<void> {
  return invoke('plugin:opener|open_url', { url })
}

// Shows a file the shell saved in the file manager; the frame refuses any other path.
export function revealItemInDir(path: string): Promise<void> {
  return invoke('plugin:opener|reveal_item_in_dir', { path })
}
