import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { socket } from '../../src/lib/realtime'
import { useServersStore } from '../../src/stores/servers'
import { useAuthStore } from '../../src/stores/auth'

// REST is stubbed at fetch and realtime events are fed to the bound listeners (mocked boundaries)
const role = (kind: string, permissions: number, position: number) => ({ id: `r-${kind}-${position}`, name: kind, color: null, kind, permissions, position })
const ch = (id: string, serverId: string, type: string, parentId: string | null = null, position = 0) => ({ id, serverId, name: id, type, parentId, position, slowmodeSec: 0 })
const server = (id: string, channels: any[], myRole = role('MEMBER', 0, 0)) => ({ id, name: id, iconEmoji: null, accentColor: null, channels, myRole, hasJoinKey: false, _count: { members: 2 } })
const fire = (event: string, payload: unknown) => (socket.listeners(event) as ((p: unknown) => void)[]).forEach((l) => l(payload))

type Pending = { path: string; resolve: (body: unknown) => void }
let pending: Pending[] = []
beforeEach(() => {
  setActivePinia(createPinia())
  pending = []
  vi.stubGlobal('fetch', vi.fn((url: string) => new Promise((resolve) => pending.push({ path: url.replace(/^https?:\/\/[^/]+/, ''), resolve: (b) => resolve(new Response(JSON.stringify(b), { status: 200 })) }))))
})
afterEach(() => vi.unstubAllGlobals())
const answer = async (prefix: string, body: unknown) => {
  const i = pending.findIndex((p) => p.path.startsWith(prefix))
  if (i < 0) throw new Error(`no request ${prefix}: ${pending.map((p) => p.path)}`)
  pending.splice(i, 1)[0].resolve(body)
  await new Promise((r) => setTimeout(r, 0))
}

describe('servers store rules (mocked fetch and socket boundaries)', () => {
  it('first listed server opens with its first text channel; a stale member list is dropped', async () => {
    const s = useServersStore()
    const loaded = s.fetchServers()
    await answer('/servers', { servers: [server('a', [ch('v', 'a', 'VOICE'), ch('t', 'a', 'TEXT', 'cat')]), server('b', [ch('v2', 'b', 'VOICE')])] })
    expect([s.activeServerId, s.activeChannelId]).toEqual(['a', 't'])
    void s.selectServer('b')
    expect(s.activeChannelId).toBeNull()
    await answer('/servers/a/members', { members: [{ userId: 'x', role: role('MEMBER', 0, 0), user: { id: 'x', username: 'x' } }] })
    expect(s.members).toEqual([])
    await answer('/servers/b/members', { members: [{ userId: 'y', role: role('MEMBER', 0, 0), user: { id: 'y', username: 'y' } }] })
    expect(s.members.map((m) => m.userId)).toEqual(['y'])
    await answer('/servers/a/roles', { roles: [] })
    await answer('/servers/b/roles', { roles: [role('MEMBER', 0, 0), role('OWNER', 255, 100)] })
    expect(s.roles.map((r) => r.kind)).toEqual(['OWNER', 'MEMBER'])
    // the voice snapshot of each server is asked for too
    await answer('/servers/a/voice', { voice: {} })
    await answer('/servers/b/voice', { voice: {} })
    await loaded
  })

  it('events: joins counted once, removals never below 0, audit cut to 100, myRole kept on server:updated', async () => {
    const s = useServersStore()
    useAuthStore().user = { id: 'me' } as any
    s.bindListeners()
    s.servers = [server('a', [ch('t', 'a', 'TEXT')], role('ADMIN', 255, 50))] as any
    s.activeServerId = 'a'
    const m = { userId: 'n', role: role('MEMBER', 0, 0), user: { id: 'n', username: 'n' } }
    fire('member:joined', { serverId: 'a', member: m })
    fire('member:joined', { serverId: 'a', member: m })
    expect([s.members.length, s.activeServer?._count.members]).toEqual([1, 3])
    fire('member:removed', { serverId: 'a', userId: 'ghost' })
    fire('member:removed', { serverId: 'a', userId: 'n' })
    expect([s.members.length, s.activeServer?._count.members]).toEqual([0, 2])
    s.auditLog = Array.from({ length: 100 }, (_, i) => ({ id: `e${i}`, actor: { id: 'q' } }) as any)
    fire('audit:new', { serverId: 'a', entry: { id: 'new', actor: { id: 'q', username: 'q' }, targetUser: null } })
    expect([s.auditLog.length, s.auditLog[0].id, s.auditLog[99].id]).toEqual([100, 'new', 'e98'])
    fire('server:updated', { serverId: 'a', server: { name: 'renamed', myRole: role('MEMBER', 0, 0) } })
    expect([s.activeServer?.name, s.canManage]).toEqual(['renamed', true])
    fire('member:role', { serverId: 'a', userId: 'me', role: role('MEMBER', 0, 0) })
    expect(s.canManage).toBe(false)
    fire('channel:deleted', { serverId: 'a', channelId: 't' })
    expect(s.activeChannelId).toBeNull()
  })

  it('createChannel of a category sends parentId null and keeps the active channel', async () => {
    const s = useServersStore()
    s.servers = [server('a', [ch('t', 'a', 'TEXT')], role('ADMIN', 255, 50))] as any
    s.activeServerId = 'a'
    s.activeChannelId = 't'
    const f = globalThis.fetch as unknown as ReturnType<typeof vi.fn>
    const done = s.createChannel('Категория', 'CATEGORY', 'something')
    expect(JSON.parse((f.mock.calls[0][1] as RequestInit).body as string)).toEqual({ name: 'Категория', type: 'CATEGORY', parentId: null })
    await answer('/servers/a/channels', { channel: ch('c', 'a', 'CATEGORY') })
    expect(await done).toBe(true)
    expect(s.activeChannelId).toBe('t')
  })

  it('fetchAudit without filters sends no query part', async () => {
    const s = useServersStore()
    s.servers = [server('a', [], role('ADMIN', 255, 50))] as any
    s.activeServerId = 'a'
    const done = s.fetchAudit()
    expect(pending[0].path).toBe('/servers/a/audit')
    await answer('/servers/a/audit', { entries: [], nextCursor: 'c1' })
    await done
    void s.fetchAudit(['member_ban', 'member_kick'], true)
    expect(pending[0].path).toBe('/servers/a/audit?actions=member_ban%2Cmember_kick&before=c1')
  })
})
