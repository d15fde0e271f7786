// The chat server takes as a server icon every emoji the client's picker offers, and nothing else.
import { expect, it } from 'vitest'
import { emojiGroups } from '@/lib/emoji'
import { isServerIcon } from '../../../chat-server/servers.ts'

it('every emoji of the picker is a valid server icon', () => {
  const refused = emojiGroups.flatMap((g) => g.items.map(([e]) => e)).filter((e) => !isServerIcon(e))
  expect(refused).toEqual([])
})

it.each(['', ' ', 'a', 'Qox', '<img>', '🎮 ', ' 🎮', '🎮a', '12', '#', '🎮'.repeat(9)])('refuses %j', (v) => {
  expect(isServerIcon(v)).toBe(false)
})
