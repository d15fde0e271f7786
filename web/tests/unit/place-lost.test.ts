import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { socket } from '../../src/lib/realtime'
import { useServersStore } from '../../src/stores/servers'
import { useAuthStore } from '../../src/stores/auth'
import { draftKey, writeDraft } from '../../src/lib/composer-draft'

// REST is stubbed at fetch and realtime events fed to the bound listeners (mocked boundaries).
const role = { id: 'r', name: 'MEMBER', color: null, kind: 'MEMBER', permissions: 0, position: 0 }
const ch = (id: string, name: string) => ({ id, serverId: 'a', name, type: 'TEXT', parentId: null, position: 0, slowmodeSec: 0 })
const server = () => ({ id: 'a', name: 'Клуб', iconEmoji: null, accentColor: null, channels: [ch('t1', 'общий'), ch('t2', 'флуд')], myRole: role, hasJoinKey: false, _count: { members: 2 } })
const fire = (event: string, payload: unknown) => (socket.listeners(event) as ((p: unknown) => void)[]).forEach((l) => l(payload))

// the listeners are bound once per page: one store for the file, reset between the cases
beforeAll(() => setActivePinia(createPinia()))
beforeEach(() => {
  useServersStore().reset()
  localStorage.clear()
  vi.stubGlobal('fetch', vi.fn(async (url: string) => new Response(JSON.stringify(String(url).endsWith('/servers') ? { servers: [server()] } : { members: [], roles: [] }), { status: 200 })))
  useAuthStore().user = { id: 'me', username: 'me' } as any
})
afterEach(() => vi.unstubAllGlobals())

describe('the place one reads goes away (mocked fetch and socket boundaries)', () => {
  it('a deleted channel: said by name, with the text left unsent there; another channel opens', async () => {
    const s = useServersStore()
    s.bindListeners()
    await s.fetchServers()
    expect(s.activeChannelId).toBe('t1')
    writeDraft(draftKey('me', 'Клуб', 'общий'), 'почти дописал')
    fire('channel:deleted', { serverId: 'a', channelId: 't1' })
    expect(s.placeLost).toEqual({ text: 'Канал «общий» удалён', draft: 'почти дописал' })
    expect(s.activeChannelId).toBe('t2')
    s.dismissPlaceLost()
    expect(s.placeLost).toBeNull()
  })

  it.each([
    ['banned', 'Вас заблокировали на сервере «Клуб»'],
    ['kicked', 'Вас исключили с сервера «Клуб»'],
    ['deleted', 'Сервер «Клуб» удалён'],
    [undefined, 'Сервер «Клуб» больше недоступен'],
  ])('the server gone (%s): said so, with the draft', async (reason, text) => {
    const s = useServersStore()
    s.bindListeners()
    await s.fetchServers()
    writeDraft(draftKey('me', 'Клуб', 'общий'), 'текст')
    fire('server:removed', { serverId: 'a', reason })
    expect(s.placeLost).toEqual({ text, draft: 'текст' })
  })
})
