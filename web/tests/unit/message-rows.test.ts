import { describe, expect, it } from 'vitest'
import { computed, reactive, toRaw } from 'vue'
import { createRowBuilder, createRowCache, foldReactions, shapeRows, type RowMessage } from '../../src/lib/message-rows'

const at = (min: number, sec = 0) => new Date(2024, 2, 5, 12, min, sec).toISOString()
const now = new Date(2024, 2, 5, 18, 0)
const me = { id: 'me', username: 'Me_Name' }
const msg = (id: string, author: string, min: number, extra: Partial<RowMessage> = {}): RowMessage => ({
  id, author: { id: author }, content: `text ${id} @me_name`, createdAt: at(min), updatedAt: at(min), reactions: [], mentions: [], ...extra,
})
const l7 = (i: number) => `x${i}`
const sample = () => [
  msg('1', 'a', 0),
  msg('2', 'a', 1, { reactions: [{ emoji: '🔥', userId: 'me' }] }),
  msg('3', 'b', 2, { replyTo: { id: '1', deleted: false } }),
  msg('4', 'b', 3, { mentions: [{ userId: 'me' }] }),
  msg('5', 'me', 4),
]

describe('row builder', () => {
  it('makes the same decisions as the plain row shapes and derives each message once', () => {
    const list = [...sample(), msg('6', 'me', 20, { replyTo: { id: '1' } }), msg('7', 'me', 21, { attachments: [{}] }), msg('8', 'me', 22, { createdAt: new Date(2024, 2, 6, 0, 1).toISOString() })]
    const b = createRowBuilder()
    const rows = b.build(list, me, new Date(2024, 2, 5, 12, 1, 30).getTime(), now)
    const plain = shapeRows(list.map((m) => ({ ...m, authorId: m.author!.id })), me.id, new Date(2024, 2, 5, 12, 1, 30).getTime(), now)
    expect(rows.map(({ grouped, daySeparator, firstUnread }) => ({ grouped, daySeparator, firstUnread }))).toEqual(plain)
    expect(rows.map((r) => r.grouped)).toEqual([false, true, false, true, false, false, false, false])
    expect(rows[2].firstUnread).toBe(true)
    expect(rows[7].daySeparator).not.toBeNull()
    expect(b.derivations).toBe(list.length)
    expect(rows[0].time).toBe('12:00')
  })

  it('keeps every row object on a second build of the same list', () => {
    const b = createRowBuilder()
    const list = sample()
    const first = b.build(list, me, null, now)
    const second = b.build([...list], me, null, now)
    expect(second.every((r, i) => r === first[i])).toBe(true)
    expect(b.derivations).toBe(list.length)
  })

  it('a builder given the cache of another (the list mounted again for a channel opened again) reuses its rows', () => {
    const cache = createRowCache()
    const list = sample()
    const first = createRowBuilder(cache).build(list, me, null, now)
    const again = createRowBuilder(cache)
    const second = again.build([...list], me, null, now)
    expect(second.every((r, i) => r === first[i])).toBe(true)
    expect(again.derivations).toBe(0)
    // a builder of its own derives everything
    const apart = createRowBuilder()
    apart.build(list, me, null, now)
    expect(apart.derivations).toBe(list.length)
  })

  // each change against a fresh list of five: which rows get new objects, how many messages are derived again
  it.each<[string, (l: RowMessage[]) => RowMessage[], string[], number]>([
    ['a reaction list swapped on one message', (l) => ((l[2].reactions = [{ emoji: '👍', userId: 'b' }]), l), ['3'], 1],
    ['an edit that replaces the message object', (l) => l.map((m) => (m.id === '4' ? { ...m, content: 'новый текст', updatedAt: at(9) } : m)), ['4'], 1],
    ['a pin that replaces the message object, text unchanged: the row holds the new object', (l) => l.map((m) => (m.id === '2' ? { ...m, pinned: true } : m)), ['2'], 0],
    ['a message deleted: its follower loses the grouping', (l) => l.filter((m) => m.id !== '3'), ['4'], 0],
    ['the last message deleted', (l) => l.slice(0, 4), [], 0],
    ['a message by the same author arriving at the end', (l) => [...l, msg('6', 'me', 5)], ['6'], 1],
    ['an older page in front: the first row loses its day separator and joins the group', (l) => [msg('0', 'a', 0, { createdAt: new Date(Date.parse(at(0)) - 30000).toISOString() }), ...l], ['0', '1'], 1],
    ['the quoted message deleted: the quote is marked in place', (l) => ((l[2].replyTo = { id: '1', deleted: true }), l.filter((m) => m.id !== '1')), ['2'], 0],
  ])('%s', (_name, change, changed, derived) => {
    const b = createRowBuilder()
    const list = sample()
    const before = new Map(b.build(list, me, null, now).map((r) => [r.message.id, r]))
    const after = b.build(change(list), me, null, now)
    expect(after.filter((r) => before.get(r.message.id) !== r).map((r) => r.message.id)).toEqual(changed)
    expect(b.derivations - list.length).toBe(derived)
  })

  it('refreshes the folded reactions and mine mark of a swapped reaction list', () => {
    const b = createRowBuilder()
    const list = sample()
    expect(b.build(list, me, null, now)[1].reactions).toEqual([{ emoji: '🔥', count: 1, mine: true }])
    list[1].reactions = [{ emoji: '🔥', userId: 'me' }, { emoji: '🔥', userId: 'b' }, { emoji: '👍', userId: 'b' }]
    expect(b.build(list, me, null, now)[1].reactions).toEqual([{ emoji: '🔥', count: 2, mine: true }, { emoji: '👍', count: 1, mine: false }])
  })

  it('derives every message again when the username or the mention flag changes', () => {
    const b = createRowBuilder()
    const list = sample()
    const first = b.build(list, me, null, now)
    expect(first[0].tokens.find((t) => t.kind === 'mention')).toMatchObject({ self: true })
    const renamed = b.build(list, { id: 'me', username: 'other' }, null, now)
    expect(b.derivations).toBe(2 * list.length)
    expect(renamed.every((r, i) => r !== first[i])).toBe(true)
    expect(renamed[0].tokens.find((t) => t.kind === 'mention')).toMatchObject({ self: false })
    // the mention flag of message 4 follows the signed-in user's id
    list[3].mentions = [{ userId: 'me' }, { userId: 'x' }]
    b.build(list, { id: 'me', username: 'other' }, null, now)
    expect(b.derivations).toBe(2 * list.length)
    b.build(list, { id: 'x', username: 'other' }, null, now)
    expect(b.derivations).toBe(3 * list.length)
  })

  it('marks an edit only when the change came more than a second after writing', () => {
    const b = createRowBuilder()
    const rows = b.build([msg('1', 'a', 0, { updatedAt: new Date(Date.parse(at(0)) + 1000).toISOString() }), msg('2', 'a', 1, { updatedAt: new Date(Date.parse(at(1)) + 1001).toISOString() })], me, null, now)
    expect(rows.map((r) => r.edited)).toEqual([false, true])
  })
})

describe('row builder on a long list', () => {
  // messages whose fields count their reads: a build that goes through the whole list reads them all
  let reads = 0
  const counted = (m: RowMessage): RowMessage => {
    const o = { ...m }
    for (const k of ['author', 'content', 'createdAt', 'mentions', 'replyTo', 'attachments'] as const) {
      const v = o[k]
      Object.defineProperty(o, k, { get: () => (reads++, v), enumerable: true })
    }
    return o
  }
  const long = (from: number, n: number) => Array.from({ length: n }, (_, i) => counted(msg(`m${from + i}`, i % 3 ? 'a' : 'b', from + i)))

  it('an older page in front builds its own rows and the first one after it, whatever the list holds', () => {
    const b = createRowBuilder()
    let list = long(1000, 2000)
    const first = b.build(list, me, null, now)
    for (const page of [long(950, 50), long(900, 50)]) {
      const before = b.build(list, me, null, now)
      reads = 0
      list = [...page, ...list]
      const after = b.build(list, me, null, now)
      expect(reads).toBeLessThan(51 * 8)
      expect(after.slice(51).every((r, i) => r === before[i + 1])).toBe(true)
      expect(after.map((r) => r.id)).toEqual(list.map((m) => m.id))
    }
    // the same decisions as a builder that starts from nothing
    const fresh = createRowBuilder().build(list, me, null, now)
    expect(b.build(list, me, null, now).map(({ grouped, daySeparator, time }) => ({ grouped, daySeparator, time }))).toEqual(
      fresh.map(({ grouped, daySeparator, time }) => ({ grouped, daySeparator, time })),
    )
    expect(first.length).toBe(2000)
  })

  it.each<[string, (l: RowMessage[]) => void, string[]]>([
    ['a message pushed at the end', (l) => void l.push(msg('n1', 'a', 3000)), ['n1']],
    ['a message replaced at its place', (l) => void (l[700] = { ...l[700], content: 'иначе' }), [l7(700)]],
    ['a message taken out of the middle: its follower joins the group before', (l) => void l.splice(700, 1), [l7(701)]],
    ['a message put in the middle', (l) => void l.splice(500, 0, msg('in', 'b', 500)), ['in', l7(500)]],
  ])('a list changed in place: %s', (_n, change, changed) => {
    const b = createRowBuilder()
    // a minute apart, one author but for message 700
    const list = Array.from({ length: 1000 }, (_, i) => msg(l7(i), i === 700 ? 'b' : 'a', i))
    const before = new Map(b.build(list, me, null, now).map((r) => [r.id, r]))
    change(list)
    reads = 0
    const after = b.build(list, me, null, now)
    expect(after.filter((r) => before.get(r.id) !== r).map((r) => r.id)).toEqual(changed)
    expect(after.map((r) => r.id)).toEqual(list.map((m) => m.id))
  })

  it('a watcher of a reactive list depends on the list, not on each message', () => {
    const b = createRowBuilder()
    const state = reactive({ list: Array.from({ length: 300 }, (_, i) => msg(l7(i), 'a', i)) })
    let runs = 0
    const rows = computed(() => (runs++, b.build(state.list, me, null, now)))
    expect(rows.value.length).toBe(300)
    state.list[10].content = 'в том же объекте'
    expect([rows.value.length, runs]).toEqual([300, 1])
    state.list[10] = { ...toRaw(state.list[10]), content: 'новый объект' }
    expect(rows.value[10].tokens.map((t) => t.value).join('')).toBe('новый объект')
    expect(runs).toBe(2)
    // the rows hold the messages' proxies: a row's component reads the quote through them
    expect(rows.value[10].message).toBe(state.list[10])
  })
})

describe('foldReactions', () => {
  it.each<[string, { emoji: string; userId: string }[], ReturnType<typeof foldReactions>]>([
    ['none', [], []],
    ['in order of first use, counted, own marked', [{ emoji: '🔥', userId: 'b' }, { emoji: '👍', userId: 'me' }, { emoji: '🔥', userId: 'me' }], [{ emoji: '🔥', count: 2, mine: true }, { emoji: '👍', count: 1, mine: false }].map((x, i) => (i === 1 ? { ...x, mine: true } : x))],
    ['others only', [{ emoji: '😢', userId: 'b' }, { emoji: '😢', userId: 'c' }], [{ emoji: '😢', count: 2, mine: false }]],
  ])('%s', (_n, input, want) => expect(foldReactions(input, 'me')).toEqual(want))
})
