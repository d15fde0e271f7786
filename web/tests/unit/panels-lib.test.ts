import { describe, expect, it } from 'vitest'
import { applyPinUpdate, mayUnpin, pinDate, resultTime, snippet } from '../../src/lib/panels'
import type { Message } from '../../src/lib/types'

const msg = (id: string, over: Partial<Message> = {}): Message => ({
  id, channelId: 'c1', author: { id: 'u1', username: 'u1' } as any, content: id, createdAt: '2026-03-05T11:03:00.000Z', updatedAt: '2026-03-05T11:03:00.000Z',
  replyTo: null, attachments: [], reactions: [], mentions: [], pinned: true, pinnedAt: '2026-03-06T09:00:00.000Z', ...over,
})

describe('entry texts', () => {
  it.each([
    ['  привет\n\n  мир\t ', 'привет мир'],
    ['', '📎 вложение'],
    [' \n ', '📎 вложение'],
    ['x'.repeat(110), 'x'.repeat(110)],
    ['x'.repeat(111), 'x'.repeat(110) + '…'],
    [`${'а'.repeat(108)}   бв`, `${'а'.repeat(108)} б…`],
    ['😀'.repeat(111), '😀'.repeat(110) + '…'],
  ])('snippet of %j', (content, want) => {
    expect(snippet(content)).toBe(want)
  })

  it('result time is day, short month and 24-hour time in Russian; pin date has the year and prefers the pin time', () => {
    const local = new Date(2026, 2, 5, 14, 3).toISOString()
    expect(resultTime(local)).toBe('5 мар., 14:03')
    expect(pinDate({ pinnedAt: new Date(2025, 11, 31, 23, 0).toISOString(), createdAt: local })).toBe('31 дек. 2025 г.')
    expect(pinDate({ pinnedAt: null, createdAt: local })).toBe('5 мар. 2026 г.')
    expect(resultTime('not a date')).toBe('')
  })
})

describe('who may unpin', () => {
  it.each([
    ['conversation, another person’s message', { isDm: true, ownId: 'me', canDeleteMessages: false }, 'other', true],
    ['server, own message', { isDm: false, ownId: 'me', canDeleteMessages: false }, 'me', true],
    ['server, another person’s message without the right', { isDm: false, ownId: 'me', canDeleteMessages: false }, 'other', false],
    ['server, another person’s message with the right', { isDm: false, ownId: 'me', canDeleteMessages: true }, 'other', true],
    ['signed out', { isDm: false, ownId: null, canDeleteMessages: false }, 'other', false],
  ])('%s', (_name, ctx, author, want) => {
    expect(mayUnpin({ author: { id: author } as any }, ctx)).toBe(want)
  })
})

describe('pin list updates', () => {
  it('a newly pinned message goes first, a pinned one is replaced in place, an unpinned one leaves', () => {
    const pins = [msg('a'), msg('b')]
    expect(applyPinUpdate(pins, msg('c')).map((m) => m.id)).toEqual(['c', 'a', 'b'])
    const edited = applyPinUpdate(pins, msg('b', { content: 'правка' }))
    expect(edited.map((m) => [m.id, m.content])).toEqual([['a', 'a'], ['b', 'правка']])
    expect(applyPinUpdate(pins, msg('a', { pinned: false })).map((m) => m.id)).toEqual(['b'])
    expect(applyPinUpdate(pins, msg('z', { pinned: false }))).toBe(pins)
    expect(pins.map((m) => m.id)).toEqual(['a', 'b'])
  })
})
