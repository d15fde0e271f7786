import { describe, expect, it } from 'vitest'
import { appendNewer, mergeNewest, outside, prependOlder, sameJson, trim, upsert, type Window } from '../../src/lib/history'
import type { Message } from '../../src/lib/types'

const t = (i: number) => new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString()
const msg = (i: number, content = `m${i}`): Message => ({ id: `id${i}`, channelId: 'c', author: { id: 'a' } as any, content, createdAt: t(i), updatedAt: t(i), replyTo: null, attachments: [], reactions: [], mentions: [], pinned: false, pinnedAt: null })
const range = (a: number, b: number) => Array.from({ length: b - a + 1 }, (_, k) => msg(a + k))
const ids = (w: Window) => w.messages.map((m) => m.id.slice(2)).join(',')

describe('history window algebra', () => {
  it('upsert replaces in place, appends, or inserts by time', () => {
    const list = [msg(1), msg(3)]
    expect(upsert(list, msg(4))).toBe(true)
    expect(upsert(list, msg(2))).toBe(true)
    expect(upsert(list, msg(3, 'edited'))).toBe(false)
    expect(list.map((m) => m.content)).toEqual(['m1', 'm2', 'edited', 'm4'])
  })

  it.each([
    ['no window: the page replaces', undefined, range(10, 12), 'c9', '10,11,12', 'c9'],
    ['no overlap: the page replaces (detached window)', { messages: range(1, 3), older: null, newer: 'n' } as Window, range(10, 12), 'c9', '10,11,12', 'c9'],
    ['overlap: merged, older cursor kept', { messages: range(5, 11), older: 'old', newer: null } as Window, range(10, 13), 'c9', '5,6,7,8,9,10,11,12,13', 'old'],
    ['overlap: a message deleted meanwhile drops out', { messages: [...range(5, 10), msg(11), msg(12)], older: null, newer: null } as Window, [msg(10), msg(12), msg(13)], 'c9', '5,6,7,8,9,10,12,13', null],
    // the page is the newest there is: what the window has past its end was deleted meanwhile (a message
    // that comes while the page is read is replayed onto the merged window)
    ['overlap: the newest messages deleted meanwhile drop out', { messages: range(5, 12), older: null, newer: null } as Window, range(8, 10), 'c7', '5,6,7,8,9,10', null],
  ])('mergeNewest: %s', (_n, win, page, next, want, older) => {
    const out = mergeNewest(win, { messages: page, nextCursor: next, nextNewerCursor: null })
    expect(ids(out)).toBe(want)
    expect(out.older).toBe(older)
    expect(out.newer).toBeNull()
  })

  // the page brings messages 10–12 again; which objects the merged window holds afterwards
  it.each<[string, (m: Message) => Message, boolean]>([
    ['unchanged', (m) => ({ ...m, author: { ...m.author } }), true],
    ['edited', (m) => ({ ...m, content: 'правка', updatedAt: t(99) }), false],
    ['a reaction added', (m) => ({ ...m, reactions: [{ emoji: '🔥', userId: 'b' }] as any }), false],
    ['the quote deleted', (m) => ({ ...m, replyTo: { id: 'id1', deleted: true } as any }), false],
    ['pinned', (m) => ({ ...m, pinned: true, pinnedAt: t(50) }), false],
    ['a field the window did not have', (m) => ({ ...m, extra: 1 }) as Message, false],
    ['a field gone', (m) => { const { pinnedAt: _, ...rest } = m; return rest as Message }, false],
  ])('mergeNewest keeps the window\'s object of a message the page brings %s', (_n, change, kept) => {
    const had = range(5, 12)
    const page = had.slice(5).map(change)
    const out = mergeNewest({ messages: [...had], older: 'old', newer: null }, { messages: page, nextCursor: 'c9', nextNewerCursor: null })
    expect(ids(out)).toBe('5,6,7,8,9,10,11,12')
    expect(out.messages.slice(0, 5).every((m, i) => m === had[i])).toBe(true)
    expect(out.messages.slice(5).map((m, i) => m === (kept ? had[5 + i] : page[i]))).toEqual([true, true, true])
    expect(out.messages.slice(5)).toEqual(page)
  })

  it.each<[string, Window | undefined, number, 'newer' | 'older' | null]>([
    ['no window', undefined, 5, null],
    ['an empty window', { messages: [], older: 'c', newer: 'd' }, 5, null],
    ['inside the window', { messages: range(10, 20), older: 'c', newer: null }, 15, null],
    ['before a window older pages precede', { messages: range(10, 20), older: 'c', newer: null }, 5, 'older'],
    ['before a window never synced (made by one new message)', { messages: range(10, 10), older: undefined, newer: null }, 5, 'older'],
    ['before a window that starts at the first message', { messages: range(10, 20), older: null, newer: null }, 5, null],
    ['past a window that reaches the newest', { messages: range(10, 20), older: 'c', newer: null }, 25, null],
    ['past a window left behind by a jump', { messages: range(10, 20), older: 'c', newer: 'd' }, 25, 'newer'],
  ])('outside: %s', (_, win, i, where) => {
    expect(outside(win, msg(i))).toBe(where)
  })

  it('sameJson compares plain values as the server sends them', () => {
    expect([sameJson({ a: [1, { b: null }] }, { a: [1, { b: null }] }), sameJson([], {}), sameJson({}, []), sameJson({ a: undefined }, { b: undefined }),
      sameJson(null, {}), sameJson('1', 1), sameJson([1, 2], [1, 2, 3])]).toEqual([true, false, false, false, false, false, false])
  })

  it('never-synced window takes the page cursor on overlap', () => {
    const out = mergeNewest({ messages: [msg(12)], older: undefined, newer: null }, { messages: range(10, 12), nextCursor: 'id9', nextNewerCursor: null })
    expect([ids(out), out.older]).toEqual(['10,11,12', 'id9'])
  })

  it('prepend and append skip what is already there', () => {
    const w: Window = { messages: range(5, 7), older: 'id5', newer: 'id7' }
    expect(ids(prependOlder(w, { messages: range(3, 5), nextCursor: null, nextNewerCursor: 'x' }))).toBe('3,4,5,6,7')
    const appended = appendNewer(w, { messages: range(7, 9), nextCursor: 'x', nextNewerCursor: null })
    expect([ids(appended), appended.newer]).toEqual(['5,6,7,8,9', null])
  })

  it('an older page is checked against the start of the window only, same times at the edge included', () => {
    // ids read from the window's messages: a long window is not gone through for every older page
    let reads = 0
    const counted = (m: Message): Message => {
      const id = m.id
      return Object.defineProperty({ ...m }, 'id', { get: () => (reads++, id), enumerable: true })
    }
    const same = (i: number, at: number) => ({ ...msg(i), createdAt: t(at) })
    const w: Window = { messages: [same(5, 5), same(6, 5), ...range(7, 1000)].map(counted), older: 'id5', newer: null }
    const out = prependOlder(w, { messages: [msg(3), msg(4), same(6, 5)], nextCursor: 'id3', nextNewerCursor: null })
    expect(reads).toBeLessThan(10)
    expect(ids(out).split(',').slice(0, 5)).toEqual(['3', '4', '5', '6', '7'])
    expect(out.messages.length).toBe(998)
  })

  it('trim keeps the newest 300 and points the older cursor at the oldest kept', () => {
    const w: Window = { messages: range(1, 350), older: null, newer: null }
    const out = trim(w)
    expect([out.messages.length, out.messages[0].id, out.older]).toEqual([300, 'id51', 'id51'])
    expect(trim({ messages: range(1, 300), older: null, newer: null }).older).toBeNull()
  })
})
