import { describe, expect, it } from 'vitest'
import { emojiGroups, searchEmoji } from '../../src/lib/emoji'

const all = emojiGroups.flatMap((g) => g.items)

describe('emoji table', () => {
  it('has 7 groups of the given sizes, 242 items, no duplicates, 28 Russian-only keyword texts', () => {
    expect(emojiGroups.map((g) => [g.title, g.items.length])).toEqual([
      ['Смайлы', 55], ['Жесты', 25], ['Сердца', 24], ['Люди', 23], ['Животные', 36], ['Еда', 39], ['Занятия', 40],
    ])
    expect(all.length).toBe(242)
    expect(new Set(all.map(([e]) => e)).size).toBe(242)
    expect(all.filter(([, k]) => !/[a-z]/.test(k)).length).toBe(28)
    for (const [, k] of all) expect(k.split(' ').length).toBeGreaterThanOrEqual(1), expect(k.split(' ').length).toBeLessThanOrEqual(3)
  })

  it.each([
    ['😀', 'smile улыбка'], ['😍', 'влюблён глаза'], ['🤫', 'shh тихо секрет'], ['👍', 'thumbsup плюс ок'], ['❤️', 'red сердце любовь'],
    ['🔥', 'fire огонь жар'], ['🎉', 'tada праздник ура'], ['😢', 'cry плачу'], ['🙈', 'не вижу'], ['🏆', 'trophy кубок победа'],
  ])('%s keywords', (e, k) => expect(all.find(([x]) => x === e)?.[1]).toBe(k))

  it.each([
    ['smile', ['😀', '😄']],
    ['ура', ['🙌', '🎉', '⌨️']],
    ['  SMILE ', ['😀', '😄']],
    ['   ', []],
    ['😀', []],
    ['zzzz', []],
  ])('searchEmoji(%j)', (q, want) => expect(searchEmoji(q as string)).toEqual(want))

  it('a one-letter query stops at 64', () => {
    expect(searchEmoji('a').length).toBe(64)
    expect(searchEmoji('a', 5).length).toBe(5)
  })
})
