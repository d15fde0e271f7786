import { describe, expect, it } from 'vitest'
import { formatFileSize, isPreviewImage, safeBaseName } from '../../src/lib/files'
import { shapeRows } from '../../src/lib/message-rows'

describe('formatFileSize', () => {
  it.each([
    [0, '0 Б'], [1023, '1023 Б'], [1024, '1 КБ'], [1536, '2 КБ'],
    [1024 * 1024 - 1, '1024 КБ'], [1024 * 1024, '1.0 МБ'], [1.5 * 1024 * 1024, '1.5 МБ'],
  ])('%d → %s', (n, s) => expect(formatFileSize(n)).toBe(s))
})

describe('attachments', () => {
  it.each([['image/png', true], ['IMAGE/PNG', true], ['image/svg+xml', false], ['text/html', false], [null, false]])(
    'preview of %s: %s', (t, ok) => expect(isPreviewImage(t)).toBe(ok))
  it.each([
    ['report.pdf', 'report.pdf'], ['../../etc/passwd', 'passwd'], ['C:\\Windows\\evil.exe', 'evil.exe'],
    ['..', 'file'], ['a\u0000b?.txt', 'a_b_.txt'], ['', 'file'], ['.bashrc', 'bashrc'],
  ])('safe name of %j is %j', (n, s) => expect(safeBaseName(n)).toBe(s))
})

describe('message rows', () => {
  const at = (min: number, sec = 0) => new Date(2024, 2, 5, 12, min, sec).toISOString()
  const now = new Date(2024, 2, 5, 18, 0)
  it('groups at 4:59 and not at 5:00; replies and attachments are never grouped', () => {
    const rows = shapeRows([
      { id: '1', authorId: 'a', createdAt: at(0) },
      { id: '2', authorId: 'a', createdAt: at(4, 59) },
      { id: '3', authorId: 'a', createdAt: at(9, 59) },
      { id: '4', authorId: 'a', createdAt: at(10), replyTo: { id: '1' } },
      { id: '5', authorId: 'a', createdAt: at(10, 1), attachments: [{}] },
      { id: '6', authorId: 'b', createdAt: at(10, 2) },
    ], null, null, now)
    expect(rows.map((r) => r.grouped)).toEqual([false, true, false, false, false, false])
    expect(rows[0].daySeparator).toBe('Сегодня')
  })
  it('a message after midnight gets a separator and is not grouped', () => {
    const rows = shapeRows([
      { id: '1', authorId: 'a', createdAt: new Date(2024, 2, 4, 23, 58).toISOString() },
      { id: '2', authorId: 'a', createdAt: new Date(2024, 2, 5, 0, 1).toISOString() },
    ], null, null, now)
    expect(rows.map((r) => r.daySeparator)).toEqual(['Вчера', 'Сегодня'])
    expect(rows[1].grouped).toBe(false)
    expect(shapeRows([{ id: '1', authorId: 'a', createdAt: new Date(2024, 1, 1).toISOString() }], null, null, now)[0].daySeparator).toBe('1 февраля 2024 г.')
  })
  it('the unread line sits above the first newer message of others, none when it is the own one', () => {
    const msgs = [
      { id: '1', authorId: 'b', createdAt: at(0) },
      { id: '2', authorId: 'b', createdAt: at(2) },
      { id: '3', authorId: 'b', createdAt: at(3) },
    ]
    const div = new Date(at(1)).getTime()
    expect(shapeRows(msgs, 'me', div, now).map((r) => r.firstUnread)).toEqual([false, true, false])
    const own = [msgs[0], { ...msgs[1], authorId: 'me' }, msgs[2]]
    expect(shapeRows(own, 'me', div, now).some((r) => r.firstUnread)).toBe(false)
  })
})
