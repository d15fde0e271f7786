// A short-lived "copied" flag shown after a successful clipboard write.
import { getCurrentInstance, onBeforeUnmount, ref, type Ref } from 'vue'

export function useCopyFeedback(durationMs = 1600): { copied: Ref<boolean>; markCopied: () => void } {
  const copied = ref(false)
  let timer: ReturnType<typeof setTimeout> | null = null
  const stop = () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
  function markCopied() {
    copied.value = true
    stop()
    timer = setTimeout(() => {
      copied.value = false
      timer = null
    }, durationMs)
  }
  if (getCurrentInstance()) onBeforeUnmount(stop)
  return { copied, markCopied }
}
