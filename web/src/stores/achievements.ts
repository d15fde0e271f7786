import { defineStore } from 'pinia'
import { ref } from 'vue'
import { apiFetch, ApiError } from '../lib/api'
import {
  COLLAPSE_ABOVE, COLLAPSED_TOAST_MS, GATHER_MS, TOAST_MS, parseUnlock,
  type Achievement, type AchievementUnlock, type ToastEntry,
} from '../lib/achievements'
import { socket } from '../lib/realtime'
import { snapshotGate } from '../lib/snapshot-gate'
import { playSound } from '../lib/sounds'
import { useAuthStore } from './auth'

// once per page; toast ids count up for the life of the page
let listenersBound = false
let toastSeq = 0

export const useAchievementsStore = defineStore('achievements', () => {
  const mine = ref<Achievement[]>([])
  const mineLoaded = ref(false)
  const mineLoading = ref(false)
  const mineError = ref<string | null>(null)
  const current = ref<ToastEntry | null>(null)
  const queue = ref<ToastEntry[]>([])
  let gathered: { unlock: AchievementUnlock; previousTier: number }[] = []
  let gatherTimer: ReturnType<typeof setTimeout> | null = null
  let displayTimer: ReturnType<typeof setTimeout> | null = null
  // a load still under way at sign-out must not fill the next account's list
  let epoch = 0
  // a tier told while the list is on its way is higher than the list's
  const gate = snapshotGate()

  const auth = useAuthStore()

  async function fetchMine() {
    if (mineLoading.value) return
    const mineEpoch = epoch
    mineLoading.value = true
    mineError.value = null
    try {
      await gate.answer(() => apiFetch<{ achievements: Achievement[] }>('/users/me/achievements', { token: auth.token }), (answer) => {
        if (mineEpoch !== epoch) return false
        mine.value = Array.isArray(answer?.achievements) ? answer.achievements : []
        mineLoaded.value = true
        return true
      })
    } catch (e) {
      if (mineEpoch === epoch) mineError.value = e instanceof ApiError && e.message ? e.message : 'Не удалось загрузить достижения'
    } finally {
      if (mineEpoch === epoch) mineLoading.value = false
    }
  }

  function showNext() {
    if (current.value || queue.value.length === 0) return
    const next = queue.value.shift()!
    current.value = next
    void playSound('achievement')
    displayTimer = setTimeout(dismiss, next.kind === 'collapsed' ? COLLAPSED_TOAST_MS : TOAST_MS)
  }

  function dismiss() {
    if (displayTimer) clearTimeout(displayTimer)
    displayTimer = null
    current.value = null
    showNext()
  }

  function flushGathered() {
    gatherTimer = null
    const taken = gathered
    gathered = []
    if (taken.length > COLLAPSE_ABOVE) queue.value.push({ id: ++toastSeq, kind: 'collapsed', count: taken.length })
    else for (const g of taken) queue.value.push({ id: ++toastSeq, kind: 'achievement', achievement: g.unlock, previousTier: g.previousTier })
    if (mineLoaded.value) void fetchMine()
    showNext()
  }

  function onUnlock(payload: unknown) {
    const unlock = parseUnlock(payload)
    if (!unlock) return
    const previousTier = mine.value.find((a) => a.id === unlock.achievementId)?.tier ?? 0
    gate.event(() => {
      const entry = mine.value.find((a) => a.id === unlock.achievementId)
      if (entry && entry.tier < unlock.tier) {
        entry.tier = unlock.tier
        entry.unlockedAt = unlock.unlockedAt ?? entry.unlockedAt
      }
    })
    gathered.push({ unlock, previousTier })
    if (gatherTimer) clearTimeout(gatherTimer)
    gatherTimer = setTimeout(flushGathered, GATHER_MS)
  }

  function bindListeners() {
    if (listenersBound) return
    listenersBound = true
    socket.on('achievement:unlocked', onUnlock)
  }

  function reset() {
    epoch++
    mineLoading.value = false
    mine.value = []
    mineLoaded.value = false
    mineError.value = null
    if (gatherTimer) clearTimeout(gatherTimer)
    if (displayTimer) clearTimeout(displayTimer)
    gatherTimer = null
    displayTimer = null
    current.value = null
    queue.value = []
    gathered = []
  }

  return { mine, mineLoaded, mineLoading, mineError, current, queue, fetchMine, dismiss, bindListeners, reset }
})
