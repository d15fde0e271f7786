// Loads a 10,000-message channel page by page through the window operations.
// Run: cd web && npx vitest bench --run tests/unit/history.bench.ts
import { bench, describe } from 'vitest'
import { mergeNewest, prependOlder, trim, type Window } from '../../src/lib/history'
import type { Message } from '../../src/lib/types'

const TOTAL = 10000
const base = Date.UTC(2026, 0, 1)
const all: Message[] = Array.from({ length: TOTAL }, (_, i) => ({
  id: `m${i}`, channelId: 'c', author: { id: `u${i % 7}`, username: `u${i % 7}` } as any, content: `message number ${i} `.repeat(3),
  createdAt: new Date(base + i * 1000).toISOString(), updatedAt: new Date(base + i * 1000).toISOString(),
  replyTo: null, attachments: [], reactions: [], mentions: [], pinned: false, pinnedAt: null,
}))
const page = (end: number) => ({ messages: all.slice(Math.max(0, end - 50), end), nextCursor: end - 50 > 0 ? `m${end - 50}` : null, nextNewerCursor: null })

function loadWhole(): Window {
  let w = mergeNewest(undefined, page(TOTAL))
  for (let end = TOTAL - 50; end > 0; end -= 50) w = prependOlder(w, page(end))
  return w
}

describe('history windows, 10,000 messages', () => {
  const before = process.memoryUsage().heapUsed
  const t0 = performance.now()
  const w = loadWhole()
  const ms = performance.now() - t0
  console.log(`[bench] ${TOTAL / 50} pages: ${(ms / (TOTAL / 50)).toFixed(3)} ms per page; window ${w.messages.length} messages; heap +${((process.memoryUsage().heapUsed - before) / 1048576).toFixed(1)} MiB`)
  bench('load all pages (prepend older)', () => {
    loadWhole()
  })
  bench('newest-page sync into a full window', () => {
    mergeNewest(w, page(TOTAL))
  })
  bench('trim to 300 on leave', () => {
    trim(w)
  })
})
