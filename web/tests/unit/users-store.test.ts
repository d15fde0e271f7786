import { beforeEach, describe, expect, it } from 'vitest'
import { watchEffect } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { mergeUser, useUsersStore } from '../../src/stores/users'

beforeEach(() => setActivePinia(createPinia()))

describe('users cache merge rule', () => {
  const cached = { id: 'u', username: 'ann', displayName: 'Анна', accentColor: '#111111', avatarUrl: 'http://a/1' }
  it.each([
    ['partial keeps the rest', { id: 'u', avatarUrl: 'http://a/2' }, { ...cached, avatarUrl: 'http://a/2' }],
    ['null avatar removes it', { id: 'u', avatarUrl: null }, { ...cached, avatarUrl: null }],
    ['null display name falls through to the cached one', { id: 'u', displayName: null }, cached],
    ['empty display name is a value', { id: 'u', displayName: '' }, { ...cached, displayName: '' }],
    ['null accent clears', { id: 'u', accentColor: null }, { ...cached, accentColor: null }],
  ])('%s', (_n, u, want) => expect(mergeUser(u as any, cached)).toEqual(want))

  it('a new user without display name shows the username', () => {
    expect(mergeUser({ id: 'x', username: 'bob' }, undefined)).toEqual({ id: 'x', username: 'bob', displayName: 'bob', accentColor: null, avatarUrl: null })
  })
})

describe('users store lookups', () => {
  it('nameOf, avatarOf, byLogin', () => {
    const s = useUsersStore()
    s.rememberAll([{ id: 'a', username: 'Ann', displayName: '' } as any, { username: 'noid' } as any])
    expect(s.byId.size).toBe(1)
    expect(s.nameOf('zzz', '')).toBe('неизвестный')
    expect(s.nameOf('a', 'запас')).toBe('запас')
    expect(s.avatarOf('a', 'http://fallback')).toBeNull()
    expect(s.avatarOf('zzz', 'http://fallback')).toBe('http://fallback')
    expect(s.byLogin('aNN')?.id).toBe('a')
    s.reset()
    expect(s.get('a')).toBeNull()
  })
})

describe('users store change signal', () => {
  it.each([
    ['the same values again keep the entry and wake no reader', { displayName: 'Анна' }, 0],
    ['a changed name replaces it', { displayName: 'Аня' }, 1],
    ['a new avatar replaces it', { avatarUrl: 'http://a/2' }, 1],
    ['a cleared accent replaces it', { accentColor: null }, 1],
  ])('%s', async (_n, change, runs) => {
    const s = useUsersStore()
    s.remember({ id: 'u', username: 'ann', displayName: 'Анна', accentColor: '#111111', avatarUrl: 'http://a/1' } as any)
    const entry = s.get('u')
    let seen = 0
    const stop = watchEffect(() => void (s.byId.get('u'), seen++), { flush: 'sync' })
    s.remember({ id: 'u', username: 'ann', ...change } as any)
    stop()
    expect(seen - 1).toBe(runs)
    expect(s.get('u') === entry).toBe(runs === 0)
  })
})
