import { describe, expect, it } from 'vitest'
import { emojiGroups, searchEmoji } from '@/lib/emoji'

const all = emojiGroups.flatMap((g) => g.items)

describe('emoji table', () => {
  it('holds 242 distinct emoji', () => {
    expect(all).toHaveLength(242)
    expect(new Set(all.map(([e]) => e)).size).toBe(242)
  })

  it('has the seven groups in order with their sizes', () => {
    expect(emojiGroups.map((g) => [g.title, g.items.length])).toEqual([
      ['Смайлы', 55],
      ['Жесты', 25],
      ['Сердца', 24],
      ['Люди', 23],
      ['Животные', 36],
      ['Еда', 39],
      ['Занятия', 40],
    ])
  })

  it.each([
    ['Смайлы', '😀 😄 😁 😆 😅 🤣 😂 🙂 🙃 😉 😊 😇 🥰 😍 🤩 😘 😋 😜 🤪 😝 🤗 🤭 🫢 🤫 🤔 🤨 😐 😑 😶 😏 😒 🙄 😬 😮 😲 😳 🥺 😢 😭 😤 😠 😡 🤬 😈 💀 💩 🤡 👻 👽 🤖 😺 😻 🙈 🙉 🙊'],
    ['Жесты', '👋 ✋ 🖖 👌 ✌️ 🤞 🤟 🤘 🤙 👈 👉 👆 👇 👍 👎 ✊ 👊 👏 🙌 🤝 🙏 💪 🧠 👀 🤳'],
    ['Сердца', '❤️ 🧡 💛 💚 💙 💜 🖤 🤍 💔 💕 💖 💘 💝 💯 🔥 ⭐ ✨ 🌟 ⚡ 💥 💫 🎉 🎊 🎈'],
    ['Люди', '🫠 🏃 🚶 🕺 💃 🧘 🤷 🤦 🤒 🥳 🥴 😴 🤤 😷 🥱 🤯 🤠 😎 🎅 🧙 🧚 🧛 🦸'],
    ['Животные', '🐶 🐱 🐭 🐹 🐰 🦊 🐻 🐼 🐨 🐯 🦁 🐮 🐷 🐸 🐵 🦉 🐺 🐴 🦄 🐝 🦋 🐌 🐞 🐢 🐍 🦖 🐙 🦈 🐬 🐟 🐋 🦅 🕊️ 🦔 🐈 🐕'],
    ['Еда', '🍏 🍎 🍐 🍊 🍋 🍌 🍉 🍇 🍓 🍒 🍑 🥭 🍍 🥝 🍅 🥑 🍔 🍟 🍕 🌭 🍜 🍣 🍚 🍳 🍗 🍰 🎂 🧁 🍫 🍩 🍪 🍬 🍿 ☕ 🍵 🍺 🍷 🥤 🧊'],
    ['Занятия', '⚽ 🏀 🏈 ⚾ 🎾 🏐 🎱 🏓 🥊 🎯 🎮 🕹️ 🎲 🎧 🎤 🎵 🎸 🎹 🎺 🎻 🥁 🎬 📺 📷 💻 🖥️ ⌨️ 📱 🔋 💡 🔧 🔨 ⚙️ 🧩 🚀 🛸 🏆 🥇 🥈 🥉'],
  ])('group %s holds exactly its emoji in order', (title, emoji) => {
    expect(emojiGroups.find((g) => g.title === title)?.items.map(([e]) => e)).toEqual(emoji.split(' '))
  })

  it.each([
    ['😀', 'smile улыбка'],
    ['😍', 'влюблён глаза'],
    ['🤫', 'shh тихо секрет'],
    ['👍', 'thumbsup плюс ок'],
    ['❤️', 'red сердце любовь'],
    ['🔥', 'fire огонь жар'],
    ['🎉', 'tada праздник ура'],
    ['😢', 'cry плачу'],
    ['🙈', 'не вижу'],
    ['🏆', 'trophy кубок победа'],
  ])('%s has the keywords "%s"', (emoji, keywords) => {
    expect(all.find(([e]) => e === emoji)?.[1]).toBe(keywords)
  })

  it('keeps the variation selector on the emoji that carry one', () => {
    for (const e of ['✌️', '❤️', '🕊️', '🕹️', '🖥️', '⌨️', '⚙️']) {
      expect(all.some(([x]) => x === e)).toBe(true)
    }
  })

  it('gives every item one to three words, English first where there is English', () => {
    for (const [emoji, keywords] of all) {
      const words = keywords.split(' ')
      expect(words.length, emoji).toBeGreaterThanOrEqual(1)
      expect(words.length, emoji).toBeLessThanOrEqual(3)
      expect(words.every((w) => w.length > 0), emoji).toBe(true)
      expect(keywords, emoji).toBe(keywords.toLowerCase())
      // Latin words, when present, come before the Russian ones
      const latin = words.map((w) => /^[a-z]+$/.test(w))
      expect(latin.indexOf(false) === -1 || !latin.slice(latin.indexOf(false)).includes(true), emoji).toBe(true)
    }
    expect(all.filter(([, k]) => !/[a-z]/.test(k))).toHaveLength(28)
  })
})

describe('searchEmoji', () => {
  it.each<[string, string[]]>([
    ['smile', ['😀', '😄']],
    ['ура', ['🙌', '🎉', '⌨️']],
    ['SMILE', ['😀', '😄']],
    ['  Smile  ', ['😀', '😄']],
    ['ОГОНЬ', ['🔥']],
    ['не вижу', ['🙈']],
    ['кубок', ['🏆']],
    ['zzzz', []],
    ['', []],
    ['   ', []],
    ['😀', []],
    ['🔥', []],
  ])('%j gives %j', (query, expected) => {
    expect(searchEmoji(query)).toEqual(expected)
  })

  it('stops a one-letter query at 64 results, in table order', () => {
    const hits = searchEmoji('a')
    const everyMatch = all.filter(([, k]) => k.includes('a')).map(([e]) => e)
    expect(everyMatch.length).toBeGreaterThan(64)
    expect(hits).toEqual(everyMatch.slice(0, 64))
  })

  it('honours a smaller limit', () => {
    expect(searchEmoji('сердце', 3)).toEqual(['❤️', '🧡', '💛'])
    expect(searchEmoji('сердце', 0)).toEqual([])
  })
})
