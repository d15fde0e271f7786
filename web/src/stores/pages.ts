import { defineStore } from 'pinia'
import { ref } from 'vue'

export const usePagesStore = defineStore('pages', () => {
  const settingsOpen = ref(false)
  const profileFor = ref<string | null>(null)
  const serverProfileOpen = ref(false)
  return {
    settingsOpen,
    profileFor,
    serverProfileOpen,
    openSettings: () => (settingsOpen.value = true),
    closeSettings: () => (settingsOpen.value = false),
    openProfile: (target: string) => (profileFor.value = target),
    closeProfile: () => (profileFor.value = null),
    openServerProfile: () => (serverProfileOpen.value = true),
    closeServerProfile: () => (serverProfileOpen.value = false),
    reset() {
      settingsOpen.value = false
      profileFor.value = null
      serverProfileOpen.value = false
    },
  }
})
