import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { socket } from '../../src/lib/realtime'
import { useMessagesStore } from '../../src/stores/messages'
import { useAuthStore } from '../../src/stores/auth'
import { useUsersStore } from '../../src/stores/users'

// Uploads are stubbed at fetch and realtime events fed to the bound listeners (mocked boundaries).
const fire = (event: string, payload: unknown) => (socket.listeners(event) as ((p: unknown) => void)[]).forEach((l) => l(payload))
const file = (name: string, size: number, type = 'text/plain') => {
  const f = new File(['x'], name, { type })
  Object.defineProperty(f, 'size', { value: size })
  return f
}

beforeAll(() => setActivePinia(createPinia()))
beforeEach(() => {
  const m = useMessagesStore()
  m.reset()
  m.currentChannelId = 'c1'
  useAuthStore().user = { id: 'me' } as any
  vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ attachment: { id: 'srv' } }))))
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('attachment drafts (mocked fetch boundary)', () => {
  it('seven files: the first five are taken with the limit text; then any addition is refused', () => {
    const m = useMessagesStore()
    m.addDraftFiles(Array.from({ length: 7 }, (_, i) => file(`f${i}.txt`, 10)))
    expect(m.drafts.length).toBe(5)
    expect(m.error).toBe('Взяли только первые 5: предел 5 файлов на сообщение')
    expect(m.draftsFull).toBe(true)
    m.addDraftFiles([file('more.txt', 1)])
    expect(m.error).toBe('К одному сообщению можно приложить не больше 5 файлов')
  })

  it.each([
    [26214400, 1, null],
    [26214401, 0, '«big.bin» больше 25 МБ'],
    [0, 0, '«big.bin» пустой (0 байт): отправлять нечего'],
  ])('a file of %i bytes', (size, count, err) => {
    const m = useMessagesStore()
    m.addDraftFiles([file('big.bin', size, '')])
    expect(m.drafts.length).toBe(count)
    expect(m.error).toBe(err)
    if (count) expect(m.drafts[0].mimeType).toBe('application/octet-stream')
  })

  it('several files refused at once are all named; the good ones are attached', async () => {
    const m = useMessagesStore()
    m.addDraftFiles([file('empty.txt', 0), file('ok.txt', 3), file('huge.iso', 26214401), file('blank.md', 0)])
    expect(m.drafts.map((d) => d.filename)).toEqual(['ok.txt'])
    expect(m.error).toBe('«empty.txt» пустой (0 байт): отправлять нечего; «huge.iso» больше 25 МБ; «blank.md» пустой (0 байт): отправлять нечего')
    // a later choice starts its own line
    m.addDraftFiles([file('zero.txt', 0)])
    expect(m.error).toBe('«zero.txt» пустой (0 байт): отправлять нечего')
  })

  it('uploads refused together are all named, after the files refused before upload', async () => {
    const m = useMessagesStore()
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ error: 'Слишком много загрузок' }), { status: 429 })))
    m.addDraftFiles([file('a.txt', 3), file('b.txt', 3), file('c.txt', 0)])
    await vi.waitFor(() => expect(m.drafts.every((d) => d.status === 'error')).toBe(true))
    expect(m.error).toBe('«c.txt» пустой (0 байт): отправлять нечего; «a.txt»: Слишком много загрузок; «b.txt»: Слишком много загрузок')
  })

  it.each([
    ['отчёт\u0007\tмай\n.txt', 'отчётмай.txt'],
    ['счёт\u202Efdp.exe', 'счётfdp.exe'],
    ['\u2067a\u2069\u202Ab\u202C\u200E\u200Fc\u202B\u202D\u2066\u2068.txt', 'abc.txt'],
  ])('control and direction characters leave the name %j before it is uploaded; the rest of the name stays', async (name, plain) => {
    const m = useMessagesStore()
    m.addDraftFiles([file(name, 3)])
    expect(m.drafts[0].filename).toBe(plain)
    const form = (vi.mocked(fetch).mock.calls[0][1] as RequestInit).body as FormData
    expect((form.get('file') as File).name).toBe(plain)
  })

  it('upload success makes the draft ready; failure names the file; a removed draft ignores its answer', async () => {
    const m = useMessagesStore()
    m.addDraftFiles([file('ok.txt', 3)])
    await vi.waitFor(() => expect(m.drafts[0].status).toBe('ready'))
    expect(m.drafts[0].serverId).toBe('srv')
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ error: 'Файл не принят' }), { status: 413 })))
    m.addDraftFiles([file('bad.txt', 3)])
    await vi.waitFor(() => expect(m.drafts[1].status).toBe('error'))
    expect(m.error).toBe('«bad.txt»: Файл не принят')
    m.addDraftFiles([file('gone.txt', 3)])
    m.removeDraft(m.drafts[2].localId)
    await new Promise((r) => setTimeout(r, 10))
    expect(m.drafts.map((d) => d.filename)).toEqual(['ok.txt', 'bad.txt'])
  })
})

describe('typing (mocked socket boundary)', () => {
  it('an entry expires 5 s after its last event, a message clears it, self is never listed', () => {
    vi.useFakeTimers()
    const m = useMessagesStore()
    m.connect()
    socket.disconnect()
    fire('typing', { channelId: 'c1', userId: 'u2', username: 'bob' })
    fire('typing', { channelId: 'c1', userId: 'me', username: 'me' })
    expect(m.typingUsers).toEqual(['bob'])
    vi.advanceTimersByTime(4000)
    fire('typing', { channelId: 'c1', userId: 'u2', username: 'bob' })
    vi.advanceTimersByTime(4000)
    expect(m.typingUsers).toEqual(['bob'])
    vi.advanceTimersByTime(1001)
    expect(m.typingUsers).toEqual([])
    fire('typing', { channelId: 'c1', userId: 'u2', username: 'bob' })
    fire('message:new', { id: 'x', channelId: 'c1', author: { id: 'u2', username: 'bob' }, content: 'hi', createdAt: 't', updatedAt: 't', replyTo: null, attachments: [], reactions: [], mentions: [], pinned: false, pinnedAt: null })
    expect(m.typingUsers).toEqual([])
    expect(m.messages.map((x) => x.id)).toEqual(['x'])
  })

  it('typing:start at most once per 2 s', () => {
    const m = useMessagesStore()
    const emit = vi.spyOn(socket, 'emit')
    const t0 = 1_000_000
    for (const dt of [0, 500, 1999, 2000, 2100, 4100]) m.notifyTyping(t0 + dt)
    expect(emit.mock.calls.filter((c) => c[0] === 'typing:start').length).toBe(3)
    emit.mockRestore()
  })
})

describe('drafts the server dropped (mocked socket and fetch boundaries)', () => {
  it('the chips of dropped uploads go, in their own channel, and the person is told the file names', async () => {
    const m = useMessagesStore()
    m.connect()
    socket.disconnect()
    let n = 0
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ attachment: { id: `srv${++n}` } }))))
    m.addDraftFiles([file('отчёт.pdf', 10), file('план.txt', 10), file('фото.png', 10)])
    await vi.waitFor(() => expect(m.drafts.every((d) => d.status === 'ready')).toBe(true))
    const ids = m.drafts.map((d) => d.serverId)
    fire('attachments:dropped', { attachments: [{ id: ids[0], channelId: 'c1', filename: 'отчёт.pdf' }, { id: 'other', channelId: 'c9', filename: 'x' }] })
    expect(m.drafts.map((d) => d.filename)).toEqual(['план.txt', 'фото.png'])
    expect(m.error).toBe('Файл «отчёт.pdf» убран из сообщения: сервер освободил место для новых загрузок. Приложите его снова')
    // the next drops, one upload at a time, join the line that is up
    fire('attachments:dropped', { attachments: [{ id: ids[1], channelId: 'c1', filename: 'план.txt' }] })
    fire('attachments:dropped', { attachments: [{ id: ids[2], channelId: 'c1', filename: 'фото.png' }] })
    expect(m.drafts).toEqual([])
    expect(m.error).toBe('Файлы «отчёт.pdf», «план.txt», «фото.png» убраны из сообщения: сервер освободил место для новых загрузок. Приложите их снова')
  })
})

describe('typing names', () => {
  it('the typing line names people by their display name when known, else by the login', () => {
    const m = useMessagesStore()
    m.connect()
    socket.disconnect()
    useUsersStore().remember({ id: 'u2', username: 'bob', displayName: 'Боб', avatarUrl: null, accentColor: null } as any)
    fire('typing', { channelId: 'c1', userId: 'u2', username: 'bob' })
    fire('typing', { channelId: 'c1', userId: 'u3', username: 'carol' })
    expect(m.typingNames).toEqual(['Боб', 'carol'])
    expect(m.typingUsers).toEqual(['bob', 'carol'])
  })
})
