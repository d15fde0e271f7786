// The web client's side of the update client: finds an update, keeps the one found and installs
// it with progress. The frame's modules are imported on first use, so a browser never loads them.
import { isDesktop } from './desktop'

export const UPDATE_CHECK_INTERVAL_MS = 360 * 60 * 1000

export interface UpdateInfo {
  version: string
  notes: string
  date: string
}

export interface UpdateProgress {
  received: number
  total: number | null
}

interface PendingUpdate {
  version: string
  close: () => Promise<void>
  install: (onProgress: (p: UpdateProgress) => void) => Promise<void>
}

let pendingUpdate: PendingUpdate | null = null
let installInProgress = false

export function hasPendingUpdate(): boolean {
  return pendingUpdate !== null
}

export function releasePendingUpdate(): void {
  const p = pendingUpdate
  pendingUpdate = null
  // The update being installed keeps its handle: closing it would pull it from under the install.
  if (p && !installInProgress) p.close().catch(() => {})
}

export async function checkForUpdate(): Promise<UpdateInfo | null> {
  if (!isDesktop) return null
  const { check } = await import('../frame/updater')
  const update = await check()
  releasePendingUpdate()
  if (!update) return null
  pendingUpdate = {
    version: update.version,
    close: () => update.close(),
    install: async (onProgress) => {
      let received = 0
      let total: number | null = null
      await update.downloadAndInstall((e) => {
        if (e.event === 'Started') {
          total = e.data?.contentLength ?? null
          received = 0
        } else if (e.event === 'Progress') {
          received += e.data.chunkLength
        }
        onProgress({ received, total })
      })
    },
  }
  return { version: update.version, notes: update.body ?? '', date: update.date ?? '' }
}

export async function installPendingUpdate(onProgress: (p: UpdateProgress) => void): Promise<boolean> {
  if (!isDesktop || !pendingUpdate) return false
  installInProgress = true
  try {
    await pendingUpdate.install(onProgress)
    return true
  } finally {
    installInProgress = false
  }
}

export async function getAppVersion(): Promise<string | null> {
  if (!isDesktop) return null
  return (await import('../frame/app')).getVersion()
}
