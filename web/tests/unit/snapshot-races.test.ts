import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

// A realtime event that reaches the page while the answer of a list/detail request is on its way.
// The stores are the real code; the socket is a stand-in (never connected: events are fed to its
// listeners) and fetch is held at the boundary until the test answers it.
const role = (id: string, kind: string, permissions: number, position: number, name = id) => ({ id, name, color: null, kind, permissions, position })
const ch = (id: string, type = 'TEXT', parentId: string | null = null, name = id) => ({ id, serverId: 'a', name, type, parentId, position: 0, slowmodeSec: 0 })
const admin = role('r-admin', 'ADMIN', 255, 50)
const server = (channels: any[], name = 'Сервер') => ({ id: 'a', name, iconEmoji: null, accentColor: null, channels, myRole: admin, hasJoinKey: false, _count: { members: 2 } })
const user = (id: string) => ({ id, username: id })
const member = (id: string, r = role('r-member', 'MEMBER', 0, 0)) => ({ userId: id, serverId: 'a', role: r, joinedAt: '2026-01-01T00:00:00.000Z', user: user(id) })

type Pending = { method: string; path: string; resolve: (body: unknown) => void }
let pending: Pending[] = []
let realtime: typeof import('../../src/lib/realtime')
let servers: ReturnType<typeof import('../../src/stores/servers').useServersStore>

beforeEach(async () => {
  vi.resetModules()
  setActivePinia(createPinia())
  pending = []
  vi.stubGlobal('fetch', vi.fn((url: string, init?: RequestInit) => new Promise((resolve) => pending.push({
    method: init?.method ?? 'GET',
    path: url.replace(/^https?:\/\/[^/]+/, ''),
    resolve: (b) => resolve(new Response(JSON.stringify(b), { status: 200, headers: { 'Content-Type': 'application/json' } })),
  }))))
  realtime = await import('../../src/lib/realtime')
  servers = (await import('../../src/stores/servers')).useServersStore()
  ;(await import('../../src/stores/auth')).useAuthStore().user = { id: 'me', username: 'me' } as any
  servers.bindListeners()
})
afterEach(() => vi.unstubAllGlobals())

const fire = (event: string, payload: unknown) => (realtime.socket.listeners(event) as ((p: unknown) => void)[]).forEach((l) => l(payload))
function answer(method: string, path: string, body: unknown) {
  const at = pending.findIndex((p) => p.method === method && p.path === path)
  if (at < 0) throw new Error(`no ${method} ${path} on its way: ${pending.map((p) => `${p.method} ${p.path}`)}`)
  pending.splice(at, 1)[0].resolve(body)
}
/** Waits for the store call; the loads it starts on the way (opening a server) are answered empty. */
async function settled(call: Promise<unknown>) {
  let over = false
  void call.finally(() => (over = true))
  const empty: Record<string, unknown> = { members: { members: [] }, roles: { roles: [] }, voice: { voice: {} } }
  while (!over) {
    await vi.waitUntil(() => over || pending.length > 0)
    for (const p of pending.splice(0)) p.resolve(empty[p.path.split('/').pop()!] ?? {})
  }
  return call
}
/** The server is listed and open, with what the case starts from. */
function opened(channels = [ch('t'), ch('v', 'VOICE')]) {
  servers.servers = [server(channels)] as any
  servers.activeServerId = 'a'
  servers.activeChannelId = 't'
}

type Case = {
  name: string
  before?: () => void
  /** The request on its way (the store call) and the answer it gets. */
  call: () => Promise<unknown>
  request: [string, string]
  answer: unknown
  /** Events that reach the page while the answer is on its way. */
  events: [string, unknown][]
  /** What the state shows once the answer is taken in. */
  seen: () => unknown
  want: unknown
}

const channelNames = () => servers.servers.find((s) => s.id === 'a')?.channels.map((c) => `${c.name}${c.parentId ? `<${c.parentId}` : ''}`)
const cases: Case[] = [
  {
    name: 'the server list: a channel renamed meanwhile keeps its new name',
    call: () => servers.fetchServers(),
    request: ['GET', '/servers'],
    answer: { servers: [server([ch('t', 'TEXT', null, 'старое')])] },
    events: [['channel:updated', { channel: ch('t', 'TEXT', null, 'новое') }]],
    seen: channelNames,
    want: ['новое'],
  },
  {
    name: 'the server list: a channel deleted meanwhile stays deleted',
    call: () => servers.fetchServers(),
    request: ['GET', '/servers'],
    answer: { servers: [server([ch('t'), ch('gone')])] },
    events: [['channel:deleted', { serverId: 'a', channelId: 'gone' }]],
    seen: channelNames,
    want: ['t'],
  },
  {
    name: 'a join: a category made and a channel moved into it meanwhile are kept',
    call: () => servers.joinServer('Сервер', 'key'),
    request: ['POST', '/servers/join'],
    answer: { server: server([ch('t'), ch('v', 'VOICE')]) },
    events: [
      ['server:updated', { serverId: 'a', server: { channels: [ch('t'), ch('v', 'VOICE'), ch('cat', 'CATEGORY')] } }],
      ['channel:updated', { channel: ch('v', 'VOICE', 'cat') }],
    ],
    seen: channelNames,
    want: ['t', 'v<cat', 'cat'],
  },
  {
    name: 'a join: the server renamed meanwhile keeps its new name',
    call: () => servers.joinServer('Сервер', 'key'),
    request: ['POST', '/servers/join'],
    answer: { server: server([ch('t')], 'Старое') },
    events: [['server:updated', { serverId: 'a', server: { ...server([ch('t')], 'Новое'), myRole: role('r-member', 'MEMBER', 0, 0) } }]],
    seen: () => [servers.servers[0]?.name, servers.servers[0]?.myRole.id],
    want: ['Новое', 'r-admin'],
  },
  {
    name: 'the member list: one who joined, one who left and one given a role meanwhile',
    before: () => opened(),
    call: () => servers.fetchMembers(),
    request: ['GET', '/servers/a/members'],
    answer: { members: [member('me', admin), member('leaver'), member('promoted')] },
    events: [
      ['member:joined', { serverId: 'a', member: member('newcomer'), memberCount: 3 }],
      ['member:removed', { serverId: 'a', userId: 'leaver', memberCount: 2 }],
      ['member:role', { serverId: 'a', userId: 'promoted', role: admin }],
    ],
    seen: () => [servers.members.map((m) => `${m.userId}:${m.role.id}`), servers.activeServer?._count.members],
    want: [['me:r-admin', 'promoted:r-admin', 'newcomer:r-member'], 2],
  },
  {
    name: 'the roles: a role renamed, one made and one deleted meanwhile',
    before: () => opened(),
    call: () => servers.fetchRoles(),
    request: ['GET', '/servers/a/roles'],
    answer: { roles: [admin, role('r-old', 'CUSTOM', 0, 5, 'Старая'), role('r-gone', 'CUSTOM', 0, 4)] },
    events: [['roles:updated', { serverId: 'a', roles: [admin, role('r-old', 'CUSTOM', 0, 5, 'Новая'), role('r-made', 'CUSTOM', 0, 3)] }]],
    seen: () => servers.roles.map((r) => r.name),
    want: ['r-admin', 'Новая', 'r-made'],
  },
  {
    name: "a role's own edit: another edit told meanwhile is the later one",
    before: () => opened(),
    call: () => servers.updateRole('r-x', { name: 'Моя' }),
    request: ['PATCH', '/servers/a/roles/r-x'],
    answer: { role: role('r-x', 'CUSTOM', 0, 5, 'Моя') },
    events: [['roles:updated', { serverId: 'a', roles: [admin, role('r-x', 'CUSTOM', 8, 5, 'Чужая')] }]],
    seen: () => servers.roles.map((r) => `${r.name}:${r.permissions}`),
    want: ['r-admin:255', 'Чужая:8'],
  },
  {
    name: "a channel's own rename: another rename told meanwhile is the later one",
    before: () => opened(),
    call: () => servers.setSlowmode('t', 10),
    request: ['PATCH', '/channels/t'],
    answer: { channel: { ...ch('t'), slowmodeSec: 10 } },
    events: [['channel:updated', { channel: { ...ch('t', 'TEXT', null, 'позже'), slowmodeSec: 10 } }]],
    seen: channelNames,
    want: ['позже', 'v'],
  },
  {
    name: 'the bans: a ban told meanwhile',
    before: () => opened(),
    call: () => servers.fetchBans(),
    request: ['GET', '/servers/a/bans'],
    answer: { bans: [] },
    events: [['bans:updated', { serverId: 'a', bans: [{ id: 'b1', user: user('bad'), reason: null }] }]],
    seen: () => servers.bans.map((b) => b.user.id),
    want: ['bad'],
  },
  {
    name: 'automod: a change told meanwhile',
    before: () => opened(),
    call: () => servers.fetchAutomod(),
    request: ['GET', '/servers/a/automod'],
    answer: { automod: { blockLinks: false } },
    events: [['automod:updated', { serverId: 'a', automod: { blockLinks: true } }]],
    seen: () => servers.automod?.blockLinks,
    want: true,
  },
  {
    name: 'the log: an entry told meanwhile is kept at the top',
    before: () => opened(),
    call: () => servers.fetchAudit(),
    request: ['GET', '/servers/a/audit'],
    answer: { entries: [{ id: 'e1', action: 'channel_create', actor: user('x'), targetUser: null, meta: {} }], nextCursor: null },
    events: [['audit:new', { serverId: 'a', entry: { id: 'e2', action: 'channel_update', actor: user('x'), targetUser: null, meta: {} } }]],
    seen: () => servers.auditLog.map((e) => e.id),
    want: ['e2', 'e1'],
  },
]

describe('an event that comes while a snapshot answer is on its way (stand-in socket, fetch held at the boundary)', () => {
  it.each(cases)('$name', async (c) => {
    c.before?.()
    const done = c.call()
    await vi.waitFor(() => expect(pending.map((p) => `${p.method} ${p.path}`)).toContain(c.request.join(' ')))
    for (const [event, payload] of c.events) fire(event, payload)
    answer(...c.request, c.answer)
    await settled(done)
    expect(c.seen()).toEqual(c.want)
  })

  it("an answer to a session that has ended meanwhile is not taken into the next account's lists", async () => {
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    auth.token = 'first-session'
    const done = servers.fetchServers()
    await vi.waitFor(() => expect(pending.length).toBe(1))
    servers.reset()
    auth.token = 'next-account'
    answer('GET', '/servers', { servers: [server([ch('t')], 'Чужой')] })
    await settled(done)
    expect(servers.servers).toEqual([])
  })

  it('an event from before the request went out is not applied again over the answer', async () => {
    opened([ch('t', 'TEXT', null, 'первое')])
    fire('channel:updated', { channel: ch('t', 'TEXT', null, 'второе') })
    const done = servers.fetchServers()
    await vi.waitFor(() => expect(pending.length).toBe(1))
    // renamed a third time after that event, before the list was read
    answer('GET', '/servers', { servers: [server([ch('t', 'TEXT', null, 'третье')])] })
    await settled(done)
    expect(channelNames()).toEqual(['третье'])
  })
})

// acknowledged requests on the stand-in socket are held until the test answers them
type Ack = { event: string; payload: any; reply: (data: unknown) => void }
function heldAcks(): Ack[] {
  const acks: Ack[] = []
  const s = realtime.socket as any
  s.connected = true
  s.timeout = () => ({ emit: (event: string, payload: unknown, cb: (err: unknown, reply: unknown) => void) => void acks.push({ event, payload, reply: (data) => cb(null, { ok: true, data }) }) })
  return acks
}
const ackOf = async (acks: Ack[], event: string) => {
  await vi.waitFor(() => expect(acks.some((a) => a.event === event)).toBe(true))
  return acks.splice(acks.findIndex((a) => a.event === event), 1)[0]
}

describe('the other stores kept from snapshots (stand-in socket, fetch held at the boundary)', () => {
  it.each([
    ['told while the list is on its way: the told one stays', true, 'Новое'],
    ['told before the list was asked for: the list is the later one', false, 'Из списка'],
])('a profile %s', async (_what, meanwhile, want) => {
    const users = (await import('../../src/stores/users')).useUsersStore()
    users.bindListeners()
    opened()
    const told = () => fire('user:updated', { user: { ...user('x'), displayName: 'Новое' } })
    if (!meanwhile) told()
    const done = servers.fetchMembers()
    await vi.waitFor(() => expect(pending.map((p) => p.path)).toContain('/servers/a/members'))
    if (meanwhile) told()
    answer('GET', '/servers/a/members', { members: [{ ...member('x'), user: { ...user('x'), displayName: 'Из списка' } }] })
    await done
    expect(users.nameOf('x')).toBe(want)
  })

  it("a page of messages: an author's profile told while the page is on its way stays", async () => {
    const users = (await import('../../src/stores/users')).useUsersStore()
    users.bindListeners()
    const msgs = (await import('../../src/stores/messages')).useMessagesStore()
    const acks = heldAcks()
    ;(realtime.socket as any).connect = () => realtime.socket
    const done = msgs.openChannel('t')
    ;(await ackOf(acks, 'channel:join')).reply({})
    await vi.waitFor(() => expect(pending.some((p) => p.path.startsWith('/channels/t/messages'))).toBe(true))
    fire('user:updated', { user: { ...user('x'), displayName: 'Новое' } })
    const page = pending.find((p) => p.path.startsWith('/channels/t/messages'))!
    pending.splice(pending.indexOf(page), 1)
    const at = '2026-01-01T00:00:00.000Z'
    page.resolve({ messages: [{ id: 'm1', channelId: 't', author: { ...user('x'), displayName: 'Из страницы' }, content: 'привет', createdAt: at, updatedAt: at, reactions: [], attachments: [] }], nextCursor: null })
    await settled(done)
    expect([msgs.messages.map((m) => m.id), users.nameOf('x')]).toEqual([['m1'], 'Новое'])
  })

  it('achievements: a tier told while the list is on its way stays', async () => {
    const achievements = (await import('../../src/stores/achievements')).useAchievementsStore()
    achievements.bindListeners()
    const done = achievements.fetchMine()
    await vi.waitFor(() => expect(pending.map((p) => p.path)).toContain('/users/me/achievements'))
    fire('achievement:unlocked', { achievementId: 'messages', title: 'Собеседник', tier: 2, kind: 'tiered', tiers: [10, 100, 1000] })
    answer('GET', '/users/me/achievements', { achievements: [{ id: 'messages', title: 'Собеседник', kind: 'tiered', tier: 1, progress: 20, tiers: [10, 100, 1000] }] })
    await done
    expect(achievements.mine.map((a) => a.tier)).toEqual([2])
    // its toast's timers go with the store
    achievements.reset()
  })

  it('pins: a pin and a delete told while the pin list is on its way', async () => {
    const msgs = (await import('../../src/stores/messages')).useMessagesStore()
    const panels = (await import('../../src/stores/panels')).usePanelsStore()
    msgs.currentChannelId = 't'
    const at = '2026-01-01T00:00:00.000Z'
    const msg = (id: string, pinned: boolean) => ({ id, channelId: 't', author: user('x'), content: id, createdAt: at, updatedAt: at, pinned, reactions: [], attachments: [] })
    panels.openPins()
    await vi.waitFor(() => expect(pending.map((p) => p.path)).toContain('/channels/t/pins'))
    fire('message:updated', msg('new-pin', true))
    fire('message:deleted', { id: 'gone', channelId: 't' })
    answer('GET', '/channels/t/pins', { messages: [msg('old-pin', true), msg('gone', true)] })
    await vi.waitFor(() => expect(panels.pinsLoading).toBe(false))
    expect(panels.pins.map((m) => m.id)).toEqual(['new-pin', 'old-pin'])
  })

  it('presence: a status told while the list is on its way is the later one', async () => {
    const presence = (await import('../../src/stores/presence')).usePresenceStore()
    presence.bindListeners()
    const acks = heldAcks()
    const done = presence.fetchServerPresence('a')
    ;(await ackOf(acks, 'presence:subscribe')).reply({})
    const list = await ackOf(acks, 'presence:list')
    fire('presence:update', { userId: 'x', status: 'offline' })
    list.reply({ serverId: 'a', presence: { x: 'online', y: 'online' } })
    await done
    expect([presence.isOnline('x'), presence.isOnline('y')]).toEqual([false, true])
  })

  it('friends: one who ended the friendship while the list is on its way is not listed again', async () => {
    const friends = (await import('../../src/stores/friends')).useFriendsStore()
    friends.bindListeners()
    const done = friends.fetchFriends()
    await vi.waitFor(() => expect(pending.map((p) => p.path)).toContain('/friends'))
    fire('friend:removed', { userId: 'ex' })
    answer('GET', '/friends', { friends: [{ user: user('ex'), online: false }, { user: user('pal'), online: false }], incoming: [], outgoing: [] })
    expect(await done).toBe(true)
    expect(friends.friends.map((f) => f.user.id)).toEqual(['pal'])
  })

  it('direct messages: a conversation opened while the list is on its way is kept', async () => {
    const dm = (await import('../../src/stores/dm')).useDmStore()
    dm.bindListeners()
    const done = dm.fetchConversations()
    await vi.waitFor(() => expect(pending.map((p) => p.path)).toContain('/dm'))
    fire('dm:opened', { conversation: { channelId: 'd2', peer: user('new'), lastMessageAt: null } })
    answer('GET', '/dm', { conversations: [{ channelId: 'd1', peer: user('old'), lastMessageAt: null }] })
    await done
    expect(dm.conversations.map((c) => c.channelId)).toEqual(['d1', 'd2'])
  })
})
