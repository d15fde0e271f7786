import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { socket } from '../../src/lib/realtime'
import * as notif from '../../src/lib/notifications'
import { useUnreadStore } from '../../src/stores/unread'
import { useAuthStore } from '../../src/stores/auth'
import { useServersStore } from '../../src/stores/servers'

// The browser's Notification and the realtime socket are boundaries without a stand-in in happy-dom:
// a recording Notification class and direct calls of the bound listeners stand in (mocked boundaries).
const shown: { title: string; opts: NotificationOptions; n: any }[] = []
class FakeNotification {
  static permission = 'granted'
  static requestPermission = async () => 'granted'
  onclick: (() => void) | null = null
  closed = false
  constructor(public title: string, opts: NotificationOptions) {
    shown.push({ title, opts, n: this })
  }
  close() {
    this.closed = true
  }
}
let visible = true
const fire = (event: string, payload: unknown) => (socket.listeners(event) as ((p: unknown) => void)[]).forEach((l) => l(payload))
const notice = (over: Partial<Record<string, unknown>> = {}) => ({ channelId: 'c1', serverId: 's1', authorId: 'other', authorName: 'Боб', channelName: 'общий', mentionedIds: [], preview: 'привет', ...over })

// listeners are bound once per page, so the file shares one store set, reset between tests
beforeAll(() => setActivePinia(createPinia()))
beforeEach(() => {
  localStorage.clear()
  shown.length = 0
  visible = true
  vi.stubGlobal('Notification', FakeNotification)
  notif.setVisibilityProbe(() => visible)
  notif.resetNotificationsForTests()
  useUnreadStore().reset()
  useServersStore().reset()
  useAuthStore().token = 't'
  useAuthStore().user = { id: 'me' } as any
})
afterEach(() => vi.unstubAllGlobals())

describe('notification preferences', () => {
  it.each([
    [null, { messages: false, mentions: true }],
    ['not json', { messages: false, mentions: true }],
    ['[1]', { messages: false, mentions: true }],
    ['{"messages":"yes","mentions":false}', { messages: false, mentions: false }],
    ['{"messages":true}', { messages: true, mentions: true }],
  ])('%s', (raw, want) => expect(notif.parseNotificationPrefs(raw)).toEqual(want))

  it.each([
    ['a'.repeat(130), 120, 'a'.repeat(120) + '…'],
    ['a'.repeat(120), 120, 'a'.repeat(120)],
    [' строка\n\nдве  ', 120, 'строка две'],
    ['ab😀cd', 3, 'ab😀…'],
    ['😀😀😀', 3, '😀😀😀'],
  ])('truncatePreview %j to %i', (text, limit, want) => expect(notif.truncatePreview(text, limit)).toBe(want))
})

describe('unread store (mocked socket and Notification boundaries)', () => {
  it('open channel and visible page: marked read, nothing counted', async () => {
    const u = useUnreadStore()
    u.bindListeners()
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"lastReadAt":"2026-01-01T00:00:00.000Z"}')))
    const emit = vi.spyOn(socket, 'emit')
    await u.openChannel('c1')
    fire('unread:new', notice())
    expect(u.unreadOf('c1')).toBe(0)
    expect(emit.mock.calls.filter((c) => c[0] === 'read:mark').length).toBe(2)
    emit.mockRestore()
  })

  it('hidden page: counted, mentions summed, one notification per 4 s', () => {
    const u = useUnreadStore()
    u.bindListeners()
    visible = false
    const t0 = Date.now()
    const now = vi.spyOn(Date, 'now')
    for (const dt of [0, 1000, 3000, 4000]) {
      now.mockReturnValue(t0 + dt)
      fire('unread:new', notice({ mentionedIds: ['me'] }))
    }
    now.mockRestore()
    expect([u.unreadOf('c1'), u.mentionsOf('c1'), u.serverUnread.s1, u.serverMentions.s1]).toEqual([4, 4, 4, 4])
    expect(shown.map((s) => s.title)).toEqual(['Упоминание от Боб в #общий', 'Упоминание от Боб в #общий'])
    expect(shown[0].opts).toMatchObject({ icon: '/logo.svg', tag: 'qox-message', silent: true, body: 'привет' })
  })

  it('own messages never count; default prefs do not notify plain messages; visible pages never notify', () => {
    const u = useUnreadStore()
    u.bindListeners()
    fire('unread:new', notice({ authorId: 'me' }))
    expect(u.unreadOf('c1')).toBe(0)
    fire('unread:new', notice({ channelId: 'c2' }))
    expect(u.unreadOf('c2')).toBe(1)
    visible = false
    fire('unread:new', notice({ channelId: 'c3' }))
    expect(shown.length).toBe(0)
    fire('read:updated', { channelId: 'c2' })
    expect(u.unreadOf('c2')).toBe(0)
  })

  it('a DM mention reads "личные сообщения" and its click opens the conversation', () => {
    const u = useUnreadStore()
    u.bindListeners()
    visible = false
    fire('unread:new', notice({ channelId: 'dm1', serverId: null, mentionedIds: ['me'] }))
    expect(shown[0].title).toBe('Упоминание от Боб в #личные сообщения')
    expect([u.dmUnread, u.dmMentions]).toEqual([1, 1])
    shown[0].n.onclick()
    expect(shown[0].n.closed).toBe(true)
    const servers = useServersStore()
    expect([servers.view, servers.activeChannelId]).toEqual(['home', 'dm1'])
  })

  it('read-at is fetched once per channel after sign-in; a failure caches null', async () => {
    const u = useUnreadStore()
    const f = vi.fn(async () => {
      throw new TypeError('down')
    })
    vi.stubGlobal('fetch', f)
    await u.openChannel('c9')
    await u.openChannel('c9')
    expect(f).toHaveBeenCalledTimes(1)
    expect(u.dividerFor('c9')).toBeNull()
    expect(u.lastReadAtByChannel.has('c9')).toBe(true)
  })
})

describe('unread store: sounds, window state and click actions (mocked socket, Notification and audio boundaries)', () => {
  const played: string[] = []
  let clock = 0
  beforeEach(async () => {
    played.length = 0
    const sounds = await import('../../src/lib/sounds')
    // the audio output is a boundary: record which cue would load, then give up
    sounds._setSoundBackendForTests(
      {
        now: () => (clock += 1000),
        createContext: () => ({}) as AudioContext,
        fetchBytes: async (url: string) => {
          played.push(url)
          throw new Error('no audio here')
        },
      },
      { 'x/message.ogg': 'message', 'x/mention.ogg': 'mention' },
    )
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  })
  afterEach(() => vi.restoreAllMocks())

  it.each([
    // channel (c1 is open), window visible, mentioned → count, cues loaded, notifications
    ['c1', true, false, 0, [], 0],
    ['c1', false, false, 1, ['message'], 0],
    ['c1', false, true, 1, ['mention'], 1],
    ['c2', true, true, 1, ['mention'], 0],
    ['c2', true, false, 1, ['message'], 0],
  ])('notice in %s, visible %s, mention %s: count %i, sounds %j, notifications %i', async (channel, vis, mention, count, sounds, notes) => {
    const u = useUnreadStore()
    u.bindListeners()
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"lastReadAt":null}')))
    await u.openChannel('c1')
    visible = vis
    fire('unread:new', notice({ channelId: channel, mentionedIds: mention ? ['me'] : [] }))
    await new Promise((r) => setTimeout(r, 0))
    expect(u.unreadOf(channel)).toBe(count)
    expect(played).toEqual(sounds)
    expect(shown.length).toBe(notes)
  })

  it('a message counted while hidden stays counted once the window shows, until the channel is opened again', async () => {
    const u = useUnreadStore()
    u.bindListeners()
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"lastReadAt":null}')))
    await u.openChannel('c1')
    visible = false
    fire('unread:new', notice())
    visible = true
    expect(u.unreadOf('c1')).toBe(1)
    await u.openChannel('c1')
    expect(u.unreadOf('c1')).toBe(0)
  })

  it('with the messages preference on, a plain message is titled "author — #channel"; its click selects server and channel', () => {
    notif.setNotificationPrefs({ messages: true })
    vi.stubGlobal('fetch', vi.fn(async () => new Response('[]')))
    const u = useUnreadStore()
    u.bindListeners()
    visible = false
    fire('unread:new', notice({ serverId: 's7', channelId: 'c7', channelName: 'музыка' }))
    expect(shown.map((s) => s.title)).toEqual(['Боб — #музыка'])
    shown[0].n.onclick()
    const servers = useServersStore()
    expect([servers.view, servers.activeServerId, servers.activeChannelId]).toEqual(['server', 's7', 'c7'])
  })

  it('a notification that fails to be created does not start the 4 s quiet time', () => {
    visible = false
    let fail = true
    class Flaky extends FakeNotification {
      constructor(title: string, opts: NotificationOptions) {
        if (fail) throw new Error('refused')
        super(title, opts)
      }
    }
    vi.stubGlobal('Notification', Flaky)
    expect(notif.showMessageNotification('mention', 'Боб', 'общий', 'x', () => {}, 10_000)).toBe(false)
    fail = false
    expect(notif.showMessageNotification('mention', 'Боб', 'общий', 'x', () => {}, 11_000)).toBe(true)
    expect(shown.length).toBe(1)
  })
})
