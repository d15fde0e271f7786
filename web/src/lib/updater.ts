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

// Why the update client refused an installation, in the user's words; its failures begin with the
// step that failed ("signature: …"). Empty when the step says nothing a user can act on.
export function installFailureReason(e: unknown): string {
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : ''
  const status = /^download: the update server answered (\d+)/.exec(text)
  if (status) return `сервер обновлений ответил ошибкой ${status[1]}`
  if (text.startsWith('download:')) return 'файл обновления не скачался целиком — проверьте связь и попробуйте ещё раз'
  if (text.startsWith('signature:')) return 'файл обновления не прошёл проверку подписи и не установлен — программа осталась прежней'
  if (text.startsWith('public key:')) return 'в этой сборке нет ключа для проверки обновлений'
  if (text.startsWith('install:')) return 'не удалось заменить файл программы — нет права записи в её папку?'
  return ''
}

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
