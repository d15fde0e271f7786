import { afterEach, expect, it, vi } from 'vitest'
import { useCopyFeedback } from '../../src/lib/copy-feedback'

afterEach(() => vi.useRealTimers())

it('a second markCopied 1 s later keeps the flag until 1.6 s after it', () => {
  vi.useFakeTimers()
  const { copied, markCopied } = useCopyFeedback()
  markCopied()
  vi.advanceTimersByTime(1000)
  markCopied()
  vi.advanceTimersByTime(1599)
  expect(copied.value).toBe(true)
  vi.advanceTimersByTime(1)
  expect(copied.value).toBe(false)
})
