import { describe, expect, it } from 'vitest'
import { deviceOptions, joinedDate, lastCheckText, micNotes, micStateOfProbe, outputDeviceNote, passwordProblem, profilePatch } from '../../src/lib/account'

describe('profile patch', () => {
  const stored = { displayName: 'Аня', bio: 'привет' }
  it.each([
    ['trailing spaces after the stored nickname save nothing', 'Аня   ', 'привет', null],
    ['only the about text changed: only bio, as typed', 'Аня', ' новое ', { bio: ' новое ' }],
    ['both changed', 'Анна', '', { displayName: 'Анна', bio: '' }],
    ['empty stored values count as empty text', '', '', null],
  ])('%s', (_what, nick, bio, patch) => {
    expect(profilePatch(nick, bio, _what.startsWith('empty') ? { displayName: null, bio: null } : stored)).toEqual(patch)
  })
})

describe('password rules in order', () => {
  it.each([
    ['abc', '1234567', '1234567', 'Пароль должен быть не короче 8 символов'],
    ['abc', '12345678', '12345679', 'Пароли не совпадают'],
    ['12345678', '12345678', '12345678', 'Новый пароль совпадает с текущим'],
    ['12345678', '1234567', '1234567', 'Пароль должен быть не короче 8 символов'],
    ['old-pass', 'new-pass-1', 'new-pass-1', null],
  ])('%s / %s / %s', (cur, next, rep, problem) => expect(passwordProblem(cur, next, rep)).toBe(problem))
})

describe('dates', () => {
  it('registration date: day, full month, year', () => {
    expect(joinedDate(new Date(2025, 11, 15, 12).toISOString())).toBe('15 декабря 2025')
    expect(joinedDate('nonsense')).toBe('—')
  })
  it.each([
    [null, 'ещё не проверяли'],
    [-30_000, 'только что'],
    [-59_999, 'только что'],
    [-60_000, '1 мин назад'],
    [-59 * 60_000, '59 мин назад'],
  ])('last check %s', (offset, text) => {
    const now = new Date(2026, 5, 1, 12, 0).getTime()
    expect(lastCheckText(offset === null ? null : now + (offset as number), now)).toBe(text)
  })
  it('a check an hour ago or more shows the day, month and time', () => {
    const now = new Date(2026, 5, 1, 12, 0).getTime()
    expect(lastCheckText(new Date(2026, 4, 31, 9, 7).getTime(), now)).toBe('31 мая, 09:07')
  })
})

describe('devices and microphone', () => {
  it('names devices without a label by their position among their kind', () => {
    const list = [
      { deviceId: 'a', label: '', kind: 'audioinput' as const },
      { deviceId: 'o', label: '', kind: 'audiooutput' as const },
      { deviceId: 'b', label: 'USB', kind: 'audioinput' as const },
      { deviceId: 'c', label: '', kind: 'audioinput' as const },
    ]
    expect(deviceOptions(list, 'audioinput')).toEqual([{ id: 'a', label: 'Микрофон 1' }, { id: 'b', label: 'USB' }, { id: 'c', label: 'Микрофон 3' }])
    expect(deviceOptions(list, 'audiooutput')).toEqual([{ id: 'o', label: 'Устройство вывода 1' }])
  })
  it('the system\'s default device is listed once, as the list\'s own default, not again as a device', () => {
    // what the desktop window's engine reports: the aliases first, with no labels
    const list = [
      { deviceId: 'default', label: '', kind: 'audioinput' as const },
      { deviceId: 'communications', label: '', kind: 'audioinput' as const },
      { deviceId: 'm1', label: '', kind: 'audioinput' as const },
      { deviceId: 'default', label: 'Default', kind: 'audiooutput' as const },
      { deviceId: 's1', label: 'Speakers', kind: 'audiooutput' as const },
    ]
    expect(deviceOptions(list, 'audioinput')).toEqual([{ id: 'm1', label: 'Микрофон 1' }])
    expect(deviceOptions(list, 'audiooutput')).toEqual([{ id: 's1', label: 'Speakers' }])
  })
  it.each([
    // the desktop window on Windows points to the Windows settings
    [true, 'windows', /^Доступ запрещён системой\. Включите его в Windows: Параметры/, null],
    // on Linux there are no such settings: the window grants itself, the system's sound is what is left
    [true, 'linux', /«Запросить снова» — Qox сам разрешает микрофон.*PulseAudio или PipeWire/, /Windows|Параметры/],
    // a browser's own permission, whatever the system
    [false, 'windows', /^Доступ запрещён\. Откройте значок замка/, /Windows/],
    [false, 'linux', /^Доступ запрещён\. Откройте значок замка/, /Windows|PulseAudio/],
  ] as const)('a denied microphone, desktop %s on %s: the note for that place', (desktop, os, says, never) => {
    const [first] = micNotes('denied', desktop, os)
    expect(first).toMatch(says)
    if (never) expect(first).not.toMatch(never)
  })
  it.each([
    [true, /^Окно Qox не умеет выбирать устройство вывода/, /браузер/],
    [false, /^Этот браузер не позволяет выбирать устройство вывода/, /Окно Qox/],
  ])('the output device that cannot be chosen, desktop %s: said of the right window', (desktop, says, never) => {
    expect(outputDeviceNote(desktop)).toMatch(says)
    expect(outputDeviceNote(desktop)).not.toMatch(never)
  })
  it('maps probes and picks the notes', () => {
    expect(micStateOfProbe('unavailable')).toBe('unsupported')
    expect(micNotes('granted', false)).toEqual([])
    expect(micNotes('denied', false)[0]).toMatch(/^Доступ запрещён\. Откройте значок замка/)
    expect(micNotes('missing', false)).toEqual(['Микрофон не найден — проверьте, что он подключён.', 'Без этого разрешения микрофон не работает в голосовых каналах.'])
    expect(micNotes('prompt', false)).toEqual(['Без этого разрешения микрофон не работает в голосовых каналах.'])
  })
})
