// @vitest-environment node
// Lyrics lookup against the LRCLIB stand-in over real HTTP; local storage is an in-memory one
// (the node environment has none).
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { startExtServer, type ExtServer } from '../../../devserver/ext/server.ts'
import { MemoryStorage } from './support/activity'
import { LYRICS_CACHE_KEY, lookupLyrics, lyricsKey } from '@/lib/lyrics'

let ext: ExtServer
const storage = new MemoryStorage()
beforeAll(async () => {
  ext = await startExtServer()
  vi.stubGlobal('localStorage', storage)
  vi.stubEnv('VITE_LRCLIB_URL', ext.origin)
})
afterAll(async () => {
  vi.unstubAllGlobals()
  vi.unstubAllEnvs()
  await ext.close()
})
beforeEach(() => {
  storage.clear()
  ext.lrclib.mode = 'ok'
  ext.lrclib.records.length = 0
  ext.lrclib.requests.length = 0
})

const t = (title: string, artists = 'Кино', durationMs = 245400) => ({ title, artists, durationMs })
const cache = () => JSON.parse(storage.getItem(LYRICS_CACHE_KEY) ?? '{}')

describe('lookupLyrics', () => {
  it('asks /api/get with the duration in whole seconds and caches what it found', async () => {
    ext.lrclib.add({ trackName: 'Звезда', artistName: 'Кино', duration: 245, plainLyrics: 'а\nб', syncedLyrics: '[00:01.00] а\n[00:02.50] б' })
    const r = await lookupLyrics(t('Звезда'))
    expect(r).toEqual({ synced: [{ timeMs: 1000, text: 'а' }, { timeMs: 2500, text: 'б' }], plain: 'а\nб' })
    expect(ext.lrclib.requests).toEqual([{ path: '/api/get', query: { track_name: 'Звезда', artist_name: 'Кино', duration: '245' } }])
    expect(cache()[lyricsKey(t('Звезда'))].synced).toHaveLength(2)
    // the second time comes from the cache
    expect(await lookupLyrics(t('Звезда'))).toEqual(r)
    expect(ext.lrclib.requests).toHaveLength(1)
  })

  it('falls back to /api/search: the first record with synced lyrics, else the first with plain', async () => {
    ext.lrclib.add({ trackName: 'Кукушка (live)', artistName: 'Кино', duration: 10, plainLyrics: 'только текст', syncedLyrics: null })
    ext.lrclib.add({ trackName: 'Кукушка', artistName: 'Кино', duration: 11, plainLyrics: 'x', syncedLyrics: '[00:01.00] песня' })
    const r = await lookupLyrics(t('Кукушка', 'Кино', 400000))
    expect(r?.synced).toEqual([{ timeMs: 1000, text: 'песня' }])
    expect(ext.lrclib.requests.map((q) => q.path)).toEqual(['/api/get', '/api/search'])
    ext.lrclib.records.splice(1, 1)
    expect(await lookupLyrics(t('Кукушка', 'Кино', 500000))).toEqual({ synced: null, plain: 'только текст' })
  })

  it('nothing found answers null and is cached, so it is not asked again', async () => {
    expect(await lookupLyrics(t('Нет такой'))).toBeNull()
    expect(cache()[lyricsKey(t('Нет такой'))]).toMatchObject({ synced: null, plain: null })
    expect(await lookupLyrics(t('Нет такой'))).toEqual({ synced: null, plain: null })
    expect(ext.lrclib.requests).toHaveLength(2)
  })

  it.each(['broken', 'drop'] as const)('an unreachable service (%s) throws and caches nothing', async (mode) => {
    ext.lrclib.mode = mode
    await expect(lookupLyrics(t('Звезда'))).rejects.toBeTruthy()
    expect(storage.getItem(LYRICS_CACHE_KEY)).toBeNull()
    ext.lrclib.mode = 'ok'
    expect(await lookupLyrics(t('Звезда'))).toBeNull()
  })

  it.each(['limited', 'failing'] as const)('a %s service caches nothing, so the lyrics come once it answers', async (mode) => {
    ext.lrclib.add({ trackName: 'Звезда', artistName: 'Кино', duration: 245, plainLyrics: 'текст', syncedLyrics: null })
    ext.lrclib.mode = mode
    await expect(lookupLyrics(t('Звезда'))).rejects.toMatchObject({ name: 'LyricsServiceError' })
    expect(storage.getItem(LYRICS_CACHE_KEY)).toBeNull()
    ext.lrclib.mode = 'ok'
    expect(await lookupLyrics(t('Звезда'))).toEqual({ synced: null, plain: 'текст' })
  })

  it('keeps the 30 newest entries: the oldest goes when a new track is stored', async () => {
    const full: Record<string, unknown> = {}
    for (let i = 0; i < 30; i++) full[`t${i}|a|1`] = { synced: null, plain: `p${i}`, fetchedAt: 1000 + (i === 7 ? -500 : i) }
    storage.setItem(LYRICS_CACHE_KEY, JSON.stringify(full))
    await lookupLyrics(t('Новая'))
    const keys = Object.keys(cache())
    expect(keys).toHaveLength(30)
    expect(keys).not.toContain('t7|a|1')
    expect(keys).toContain(lyricsKey(t('Новая')))
  })

  it('an unreadable cache counts as empty', async () => {
    storage.setItem(LYRICS_CACHE_KEY, '{not json')
    ext.lrclib.add({ trackName: 'Звезда', artistName: 'Кино', duration: 245, plainLyrics: 'текст', syncedLyrics: null })
    expect(await lookupLyrics(t('Звезда'))).toEqual({ synced: null, plain: 'текст' })
    expect(Object.keys(cache())).toEqual([lyricsKey(t('Звезда'))])
  })
})
