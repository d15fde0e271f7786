import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { sortConversations, useDmStore } from '../../src/stores/dm'
import { useFriendsStore } from '../../src/stores/friends'

beforeEach(() => setActivePinia(createPinia()))
const peer = (id: string) => ({ id, username: id }) as any
const conv = (channelId: string, lastMessageAt: string | null) => ({ channelId, peer: peer(`p${channelId}`), lastMessageAt })

describe('dm ordering and merge', () => {
  it.each([
    [[conv('a', null), conv('b', '2026-01-01T10:00:00.000Z'), conv('c', '2026-01-01T12:00:00.000Z')], ['c', 'b', 'a']],
    [[conv('x', null), conv('y', null)], ['x', 'y']],
    [[conv('b', '2026-01-01T10:00:00.000Z'), conv('n', null), conv('a', '2026-01-02T00:00:00.000Z')], ['a', 'b', 'n']],
  ])('sorted %#', (list, want) => expect(sortConversations(list).map((c) => c.channelId)).toEqual(want))

  it('merge keeps a known time when the new record has none; touch ignores non-DM channels', () => {
    const dm = useDmStore()
    dm.merge(conv('a', '2026-01-01T10:00:00.000Z'))
    dm.merge(conv('a', null))
    dm.merge(conv('b', null))
    expect(dm.conversations.map((c) => [c.channelId, c.lastMessageAt])).toEqual([['a', '2026-01-01T10:00:00.000Z'], ['b', null]])
    dm.touch('server-channel', '2026-02-01T00:00:00.000Z')
    dm.touch('b', '2026-02-01T00:00:00.000Z')
    expect(dm.sorted.map((c) => c.channelId)).toEqual(['b', 'a'])
    expect(dm.byChannel(null)).toBeNull()
    expect(dm.isDmChannel('a')).toBe(true)
  })
})

describe('friends stateOf', () => {
  it('friends wins over request lists', () => {
    const f = useFriendsStore()
    f.friends = [{ user: peer('u'), online: true }]
    f.incoming = [{ user: peer('u'), online: true, requestId: 'r1' }, { user: peer('v'), online: false, requestId: 'r2' }]
    f.outgoing = [{ user: peer('w'), online: false }]
    expect(['u', 'v', 'w', 'z'].map(f.stateOf)).toEqual(['friends', 'incoming', 'outgoing', 'none'])
    expect(f.pendingCount).toBe(2)
  })
})
