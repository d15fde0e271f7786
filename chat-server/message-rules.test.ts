import { test } from 'node:test'
import assert from 'node:assert/strict'
import { contentOf, mayDelete, mayPin, mentionedIn, pageOf, reactionFits } from './message-rules.ts'

/** A page as history gives it when the whole channel is at hand: the anchor's index, then a slice. */
function byIndex(list: number[], limit: number, mode: 'latest' | 'before' | 'after' | 'around', at: number) {
  let start: number
  let end: number
  if (mode === 'before') {
    end = at
    start = Math.max(0, end - limit)
  } else if (mode === 'after') {
    start = at + 1
    end = Math.min(list.length, start + limit)
  } else if (mode === 'around') {
    start = Math.max(0, at - Math.floor(limit / 2))
    end = Math.min(list.length, start + limit)
    start = Math.max(0, end - limit)
  } else {
    end = list.length
    start = Math.max(0, end - limit)
  }
  const page = list.slice(start, end)
  return { page, older: start > 0 && page.length > 0, newer: end < list.length && page.length > 0 }
}

test('a page from the index ranges is the page the whole list gives, with the same cursors, for every size, limit, anchor and direction', () => {
  let cases = 0
  for (let n = 0; n <= 13; n++) {
    const list = Array.from({ length: n }, (_, i) => i)
    for (let limit = 1; limit <= 7; limit++) {
      for (const mode of ['latest', 'before', 'after', 'around'] as const) {
        for (let at = 0; at < (mode === 'latest' ? 1 : n); at++) {
          // what the store's queries answer: up to limit+1 on each side, nearest first
          const older = mode === 'after' ? [] : list.slice(0, mode === 'latest' ? n : at).reverse().slice(0, limit + 1)
          const newer = mode === 'before' || mode === 'latest' ? [] : list.slice(mode === 'around' ? at : at + 1).slice(0, limit + 1)
          const got = pageOf(older, newer, limit, mode)
          const want = byIndex(list, limit, mode, at)
          const name = `n=${n} limit=${limit} ${mode} at=${at}`
          assert.deepEqual(got.page, want.page, name)
          assert.equal(got.moreOlder && got.page.length > 0, want.older, `${name}: older cursor`)
          assert.equal(got.moreNewer && got.page.length > 0, want.newer, `${name}: newer cursor`)
          cases++
        }
      }
    }
  }
  assert.ok(cases > 1000)
})

test('what a message may be and who may change it', () => {
  assert.deepEqual(contentOf('  привет  ', false), { text: 'привет' })
  assert.deepEqual(contentOf('   ', false), { refusal: 'Пустое сообщение' })
  assert.deepEqual(contentOf('   ', true), { text: '' })
  assert.deepEqual(contentOf('ж'.repeat(4001), true), { refusal: 'Сообщение длиннее 4000 символов' })
  assert.deepEqual(contentOf(42, false), { refusal: 'Пустое сообщение' })
  const table: [boolean, boolean][] = [
    [mayDelete('a', 'a', false), true], [mayDelete('b', 'a', false), false], [mayDelete('b', 'a', true), true],
    [mayPin('b', 'a', false, false), true], [mayPin('b', 'a', true, false), false], [mayPin('b', 'a', true, true), true], [mayPin('a', 'a', true, false), true],
    [reactionFits(Array.from({ length: 19 }, (_, i) => String(i)), 'x'), true], [reactionFits(Array.from({ length: 20 }, (_, i) => String(i)), 'x'), false], [reactionFits(Array.from({ length: 20 }, (_, i) => String(i)), '3'), true],
  ]
  for (const [i, [got, want]] of table.entries()) assert.equal(got, want, `case ${i}`)
})

test('mentions: persons by login among those who see the channel; everyone only with the right, never the author', () => {
  const people = [{ id: 'a', username: 'Alice' }, { id: 'b', username: 'bob' }, { id: 'c', username: 'carol' }]
  const all = () => true
  assert.deepEqual(mentionedIn('привет @alice и @BOB', people, 'c', false, all), ['a', 'b'])
  assert.deepEqual(mentionedIn('@everyone сбор', people, 'a', false, all), [])
  assert.deepEqual(mentionedIn('@everyone сбор', people, 'a', true, (id) => id !== 'c'), ['b'])
  assert.deepEqual(mentionedIn('почта bob@alice.test', people, 'c', true, all), [])
})
