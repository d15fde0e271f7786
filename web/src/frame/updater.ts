import { Channel, invoke } from './core'

// Events of a download, in order: one "Started", a "Progress" per piece received, one "Finished".
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

interface UpdateMetadata {
  rid: number
  currentVersion: string
  version: string
  date?: string | null
  body?: string | null
}

// An update the frame found; holds a native handle until closed.
export class Update {
  readonly rid: number
  readonly currentVersion: string
  readonly version: string
  readonly date: string | undefined
  readonly body: string | undefined

  constructor(m: UpdateMetadata) {
    this.rid = m.rid
    this.currentVersion = m.currentVersion
    this.version = m.version
    this.date = m.date ?? undefined
    this.body = m.body ?? undefined
  }

  // Downloads, checks the signature and installs; the program then restarts, so on success the
  // promise never settles. Any failure rejects.
  async downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void> {
    const ch = new Channel<DownloadEvent>()
    if (onEvent) ch.onmessage = onEvent
    await invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent: ch })
  }

  async close(): Promise<void> {
    await invoke('plugin:resources|close', { rid: this.rid })
  }
}

// null when the running version is current.
export async function check(): Promise<Update | null> {
  const m = await invoke<UpdateMetadata | null>('plugin:updater|check')
  return m ? new Update(m) : null
}
