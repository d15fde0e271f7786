import { defineStore } from 'pinia'
import { ref } from 'vue'
import { isDesktop } from '../lib/desktop'
import { UPDATE_CHECK_INTERVAL_MS, checkForUpdate, getAppVersion, installFailureReason, installPendingUpdate } from '../lib/updater'

export const useUpdatesStore = defineStore('updates', () => {
  const available = ref<string | null>(null)
  const installing = ref(false)
  const percent = ref<number | null>(null)
  const lastCheckedAt = ref<Date | null>(null)
  const error = ref<string | null>(null)
  const currentVersion = ref<string | null>(null)
  // The last refused installation, for the notice that says why: its version and reason (may be empty).
  const installFailure = ref<{ version: string; reason: string } | null>(null)
  let timer: ReturnType<typeof setInterval> | null = null

  async function check(): Promise<string | null> {
    if (!isDesktop) return null
    if (installing.value) return available.value
    error.value = null
    try {
      const found = await checkForUpdate()
      lastCheckedAt.value = new Date()
      available.value = found?.version ?? null
      return available.value
    } catch (e) {
      error.value = 'Не удалось проверить обновления'
      console.error('[updates] проверка не удалась:', e)
      return null
    }
  }

  async function install(): Promise<boolean> {
    if (!isDesktop || available.value === null || installing.value) return false
    const version = available.value
    error.value = null
    installFailure.value = null
    installing.value = true
    percent.value = null
    try {
      const started = await installPendingUpdate(({ received, total }) => {
        percent.value = total !== null && total > 0 ? Math.min(100, Math.round((received / total) * 100)) : null
      })
      // Nothing to install after all: the install screen must not stay up for good.
      if (!started) {
        installing.value = false
        percent.value = null
      }
      return started
    } catch (e) {
      error.value = 'Не удалось установить обновление'
      installFailure.value = { version, reason: installFailureReason(e) }
      console.error('[updates] установка не удалась:', e)
      installing.value = false
      percent.value = null
      return false
    }
  }

  function startChecking() {
    if (!isDesktop || timer !== null) return
    // The periodic check only offers what it finds; installing is the user's click.
    timer = setInterval(() => void check(), UPDATE_CHECK_INTERVAL_MS)
  }

  function stopChecking() {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  async function loadCurrentVersion() {
    if (!isDesktop || currentVersion.value !== null) return
    try {
      currentVersion.value = await getAppVersion()
    } catch (e) {
      console.error('[updates] не удалось узнать версию:', e)
    }
  }

  function dismissInstallFailure() {
    installFailure.value = null
  }

  return { available, installing, percent, lastCheckedAt, error, currentVersion, installFailure, check, install, dismissInstallFailure, startChecking, stopChecking, loadCurrentVersion }
})
