import { afterEach, describe, expect, it, vi } from 'vitest'
import { apiFetch, ApiError, errorText } from '../../src/lib/api'

// fetch is the boundary here: a stubbed fetch stands in for the network (mocked boundary)
function answer(status: number, body: string) {
  return vi.fn(async () => new Response(status === 204 ? null : body, { status }))
}

afterEach(() => vi.unstubAllGlobals())

describe('apiFetch (mocked fetch boundary)', () => {
  const cases: { name: string; status: number; body: string; value?: unknown; error?: [string, number, unknown] }[] = [
    { name: '2xx JSON', status: 200, body: '{"a":1}', value: { a: 1 } },
    { name: '204', status: 204, body: '', value: null },
    { name: 'empty 200', status: 200, body: '', value: null },
    { name: '200 with HTML', status: 200, body: '<html>', error: ['Сервер вернул нечитаемый ответ', 200, undefined] },
    { name: '500 with HTML', status: 500, body: '<html>', error: ['Ошибка 500', 500, undefined] },
    { name: '422 with error and details', status: 422, body: '{"error":"bad","details":[{"message":"first"},{"message":"second"}]}', error: ['bad', 422, [{ message: 'first' }, { message: 'second' }]] },
    { name: '502 without error', status: 502, body: '{"x":1}', error: ['Ошибка 502', 502, undefined] },
  ]
  for (const c of cases) {
    it(c.name, async () => {
      vi.stubGlobal('fetch', answer(c.status, c.body))
      if (c.error) {
        const e = await apiFetch('/x').catch((err) => err)
        expect(e).toBeInstanceOf(ApiError)
        expect([e.message, e.status, e.details]).toEqual(c.error)
        expect(e.name).toBe('ApiError')
      } else {
        expect(await apiFetch('/x')).toEqual(c.value)
      }
    })
  }

  it('names in an answer are read without direction and control characters; texts keep theirs', async () => {
    const body = JSON.stringify({
      messages: [{ content: 'שלום\u200F!', author: { username: 'bob', displayName: '\u202Eнимда' }, attachments: [{ filename: 'счёт\u202Efdp.exe' }] }],
      server: { name: 'сервер\u2066\u2069', channels: [{ name: '\u200Eобщий\u0007' }], roles: [{ name: 'mod\u202D' }] },
    }).replace('\u202E', '\\u202e')
    vi.stubGlobal('fetch', answer(200, body))
    expect(await apiFetch('/x')).toEqual({
      messages: [{ content: 'שלום\u200F!', author: { username: 'bob', displayName: 'нимда' }, attachments: [{ filename: 'счётfdp.exe' }] }],
      server: { name: 'сервер', channels: [{ name: 'общий' }], roles: [{ name: 'mod' }] },
    })
  })

  it('network failure is status 0', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('Failed to fetch') }))
    const e = await apiFetch('/x').catch((err) => err)
    expect([e.message, e.status]).toEqual(['Не удалось связаться с сервером', 0])
  })

  it('sends JSON with the bearer, a form without Content-Type, no header without a token', async () => {
    const f = answer(200, '{}')
    vi.stubGlobal('fetch', f)
    await apiFetch('/a', { method: 'POST', body: { k: 1 }, token: 't1' })
    await apiFetch('/b', { method: 'POST', body: new FormData(), token: '' })
    const [url1, init1] = f.mock.calls[0] as unknown as [string, RequestInit]
    const [, init2] = f.mock.calls[1] as unknown as [string, RequestInit]
    expect(url1).toBe('http://127.0.0.1:8787/a')
    expect(init1.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer t1' })
    expect(init1.body).toBe('{"k":1}')
    expect(init2.headers).toEqual({})
    expect(init2.body).toBeInstanceOf(FormData)
  })
})

describe('first-detail rule', () => {
  it.each([
    [new ApiError('msg', 422, [{ message: 'd1' }, { message: 'd2' }]), 'd1'],
    [new ApiError('msg', 422, []), 'msg'],
    [new ApiError('msg', 400), 'msg'],
    [new Error('plain'), 'Неизвестная ошибка'],
  ])('%s', (e, text) => expect(errorText(e)).toBe(text))
})
