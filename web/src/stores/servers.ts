import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { apiFetch, errorText } from '../lib/api'
import { hasPermission, Permission, rightsOf } from '../lib/permissions'
import { socket } from '../lib/realtime'
import { useSpotifyStore } from './spotify'
import { useSteamStore } from './steam'
import { useVoiceStore } from './voice'
import { isNarrow, popLayer, pushLayer, type Layer } from '../lib/viewport'
import type { AuditEntry, Automod, Ban, Channel, Member, Role, Server } from '../lib/types'
import { useAuthStore } from './auth'
import { usePresenceStore } from './presence'
import { useUsersStore } from './users'
import { draftKey, readDraft } from '../lib/composer-draft'
import { snapshotGate } from '../lib/snapshot-gate'

let listenersBound = false

// A realtime payload as it arrives (possibly null): each handler checks the fields it reads before using them.
type Incoming = Record<string, any>

// the side panels' loads must not hold up or break the server switch
function quietly(load: () => Promise<unknown> | unknown): Promise<unknown> {
  try {
    return Promise.resolve(load()).catch(() => undefined)
  } catch {
    return Promise.resolve()
  }
}

const byPositionDesc = (roles: Role[]) => [...roles].sort((a, b) => b.position - a.position)
const byPosition = <T extends { position: number }>(list: T[]) => [...list].sort((a, b) => a.position - b.position)
/** Puts the item in place of the one with its id, or appends it: the REST answer and the realtime event may both bring it. */
export function mergeById<T extends { id: string }>(list: T[], item: T): T[] {
  const at = list.findIndex((x) => x.id === item.id)
  if (at < 0) return [...list, item]
  const next = [...list]
  next[at] = { ...list[at], ...item }
  return next
}
const firstText = (s: Server | undefined | null) => s?.channels.find((c) => c.type === 'TEXT')?.id ?? null

export const useServersStore = defineStore('servers', () => {
  const servers = ref<Server[]>([])
  const members = ref<Member[]>([])
  const roles = ref<Role[]>([])
  const bans = ref<Ban[]>([])
  const auditLog = ref<AuditEntry[]>([])
  const auditCursor = ref<string | null>(null)
  const automod = ref<Automod | null>(null)
  const activeServerId = ref<string | null>(null)
  const activeChannelId = ref<string | null>(null)
  const view = ref<'server' | 'home'>('server')
  const drawer = ref<'channels' | 'members' | null>(null)
  const loading = ref(false)
  const error = ref<string | null>(null)
  let drawerLayer: Layer | null = null

  /** The place one was reading went away (channel deleted, server gone): what happened and the text left unsent there. */
  const placeLost = ref<{ text: string; draft: string; note?: string } | null>(null)
  const draftIn = (serverName: string, channelName: string | undefined) => readDraft(draftKey(auth.user?.username, serverName, channelName)).trim()
  const dismissPlaceLost = () => (placeLost.value = null)
  const auth = useAuthStore()
  const users = useUsersStore()
  const presence = usePresenceStore()

  const activeServer = computed(() => servers.value.find((s) => s.id === activeServerId.value) ?? null)
  const activeChannel = computed(() => activeServer.value?.channels.find((c) => c.id === activeChannelId.value) ?? null)
  const channelsOfType = (t: Channel['type']) => activeServer.value?.channels.filter((c) => c.type === t) ?? []
  const textChannels = computed(() => channelsOfType('TEXT'))
  const voiceChannels = computed(() => channelsOfType('VOICE'))
  const categories = computed(() => byPosition(channelsOfType('CATEGORY')))
  const rootTextChannels = computed(() => textChannels.value.filter((c) => c.parentId === null))
  const rootVoiceChannels = computed(() => voiceChannels.value.filter((c) => c.parentId === null))
  const channelsOf = (categoryId: string) =>
    byPosition((activeServer.value?.channels ?? []).filter((c) => c.parentId === categoryId && c.type !== 'CATEGORY'))
  const rights = computed(() => rightsOf(activeServer.value?.myRole ?? null))
  const canManage = computed(() => rights.value.canManage)
  const isOwner = computed(() => rights.value.isOwner)
  const canManageServer = computed(() => rights.value.canManageServer)
  const canManageRoles = computed(() => rights.value.canManageRoles)
  const canKickMembers = computed(() => rights.value.canKickMembers)
  const canBanMembers = computed(() => rights.value.canBanMembers)
  const canViewAudit = computed(() => rights.value.canViewAudit)
  const canDeleteMessages = computed(() => rights.value.canDeleteMessages)

  /** The failure of the last action taken from the member list: told there, by the members, not under the channels. */
  const memberError = ref<string | null>(null)
  async function run<T>(request: () => Promise<T>, failure = error): Promise<T | null> {
    loading.value = true
    failure.value = null
    try {
      return await request()
    } catch (e) {
      failure.value = errorText(e)
      return null
    } finally {
      loading.value = false
    }
  }
  const api = <T = any>(path: string, method = 'GET', body?: unknown) =>
    run(() => apiFetch<T>(path, { method, body, token: auth.token }))
  const moderate = <T = any>(path: string, method: string, body?: unknown) =>
    run(() => apiFetch<T>(path, { method, body, token: auth.token }), memberError)
  const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object'

  // ---- navigation ----
  function openDrawer(kind: 'channels' | 'members') {
    if (!isNarrow.value) return
    if (!drawer.value) drawerLayer = pushLayer(() => {
      drawer.value = null
      drawerLayer = null
    })
    drawer.value = kind
  }

  function closeDrawer() {
    if (!drawer.value) return
    drawer.value = null
    const layer = drawerLayer
    drawerLayer = null
    popLayer(layer)
  }

  async function selectServer(serverId: string) {
    const previous = activeServerId.value
    view.value = 'server'
    if (previous !== serverId) memberError.value = null
    activeServerId.value = serverId
    activeChannelId.value = firstText(servers.value.find((s) => s.id === serverId))
    openDrawer('channels')
    if (previous && previous !== serverId) presence.unsubscribe(previous)
    await Promise.all([
      fetchMembers(),
      fetchRoles(),
      presence.fetchServerPresence(serverId),
      quietly(() => useVoiceStore().fetchServerVoice(serverId)),
      quietly(() => useSpotifyStore().fetchServerActivity(serverId)),
      quietly(() => useSteamStore().fetchServerGames(serverId)),
    ].map((p) => Promise.resolve(p).catch(() => undefined)))
  }

  function selectChannel(channelId: string) {
    activeChannelId.value = channelId
    closeDrawer()
  }

  function openHome(channelId: string | null = null) {
    view.value = 'home'
    activeServerId.value = null
    members.value = []
    bans.value = []
    automod.value = null
    auditLog.value = []
    auditCursor.value = null
    activeChannelId.value = channelId
    if (channelId === null) openDrawer('channels')
    else closeDrawer()
  }

  const openDm = (channelId: string) => openHome(channelId)

  // ---- loads ----
  // Every answer that brings servers, channels, members, roles, bans, the log or automod goes through the
  // gate, and so does every realtime event of these: one that came while an answer was on its way is
  // applied over that answer again (the socket and the request are two ways).
  const gate = snapshotGate()
  // `since`: the people cache's mark when the request went out (profiles told after it are newer); an
  // answer to a session that has ended since (signed out, another account in) is not taken at all
  function taken<T>(call: () => Promise<T | null>, take: (answer: Record<string, any> & T, since: number) => boolean) {
    const since = users.mark()
    const token = auth.token
    return gate.answer(call, (answer) => isObject(answer) && auth.token === token && take(answer as Record<string, any> & T, since))
  }
  function applyUpdate(serverId: string, patch: Record<string, unknown>) {
    const s = servers.value.find((x) => x.id === serverId)
    if (s) Object.assign(s, patch)
  }

  async function fetchServers() {
    const took = await taken(() => api<{ servers: Server[] }>('/servers'), (answer) => {
      if (!Array.isArray(answer.servers)) return false
      servers.value = answer.servers
      return true
    })
    if (!took) return
    if (activeServerId.value && !servers.value.some((s) => s.id === activeServerId.value)) {
      activeServerId.value = null
      activeChannelId.value = null
      members.value = []
    }
    if (view.value === 'server' && !activeServerId.value && servers.value.length) await selectServer(servers.value[0].id)
  }

  async function fetchMembers() {
    const id = activeServerId.value
    if (!id) return
    const took = await taken(() => api<{ members: Member[] }>(`/servers/${encodeURIComponent(id)}/members`), (answer, since) => {
      if (activeServerId.value !== id) return false
      members.value = answer.members ?? []
      users.rememberAll(members.value.map((m) => m.user), since)
      return true
    })
    if (!took) return
    if (canBanMembers.value) void fetchBans()
    if (canManageServer.value) void fetchAutomod()
  }

  async function fetchBans() {
    const id = activeServerId.value
    if (!id) return
    await taken(() => api<{ bans: Ban[] }>(`/servers/${encodeURIComponent(id)}/bans`), (answer, since) => {
      if (activeServerId.value !== id) return false
      bans.value = answer.bans ?? []
      users.rememberAll(bans.value.map((b) => b.user), since)
      return true
    })
  }

  async function fetchRoles() {
    const id = activeServerId.value
    if (!id) return
    await taken(() => api<{ roles: Role[] }>(`/servers/${encodeURIComponent(id)}/roles`), (answer) => {
      if (activeServerId.value !== id) return false
      roles.value = byPositionDesc(answer.roles ?? [])
      return true
    })
  }

  function placeRole(role: Role) {
    roles.value = byPositionDesc(mergeById(roles.value, role))
  }

  async function createRole(body: Record<string, unknown>): Promise<boolean> {
    const id = activeServerId.value
    if (!id) return false
    return taken(() => api<{ role: Role }>(`/servers/${encodeURIComponent(id)}/roles`, 'POST', body), (answer) => {
      if (answer.role) placeRole(answer.role)
      return true
    })
  }

  async function updateRole(roleId: string, body: Record<string, unknown>): Promise<boolean> {
    const id = activeServerId.value
    if (!id) return false
    return taken(() => api<{ role: Role }>(`/servers/${encodeURIComponent(id)}/roles/${encodeURIComponent(roleId)}`, 'PATCH', body), (answer) => {
      if (answer.role) placeRole(answer.role)
      return true
    })
  }

  async function deleteRole(roleId: string): Promise<boolean> {
    const id = activeServerId.value
    if (!id) return false
    return taken(() => api(`/servers/${encodeURIComponent(id)}/roles/${encodeURIComponent(roleId)}`, 'DELETE'), () => {
      if (error.value) return false
      roles.value = roles.value.filter((r) => r.id !== roleId)
      return true
    })
  }

  async function fetchAudit(actions: string[] = [], more = false): Promise<boolean> {
    const id = activeServerId.value
    if (!id) return false
    const q = new URLSearchParams()
    if (actions.length) q.set('actions', actions.join(','))
    if (more && auditCursor.value) q.set('before', auditCursor.value)
    const qs = q.toString()
    return taken(() => api<{ entries: AuditEntry[]; nextCursor: string | null }>(`/servers/${encodeURIComponent(id)}/audit${qs ? `?${qs}` : ''}`), (answer, since) => {
      if (activeServerId.value !== id) return false
      const entries = answer.entries ?? []
      auditLog.value = more ? [...auditLog.value, ...entries] : entries
      auditCursor.value = answer.nextCursor ?? null
      for (const e of entries) {
        users.remember(e.actor, since)
        if (e.targetUser) users.remember(e.targetUser, since)
      }
      return true
    })
  }

  async function fetchAutomod(): Promise<boolean> {
    const id = activeServerId.value
    if (!id || !canManageServer.value) return false
    return taken(() => api<{ automod: Automod }>(`/servers/${encodeURIComponent(id)}/automod`), (answer) => {
      if (activeServerId.value !== id) return false
      automod.value = answer.automod ?? null
      return true
    })
  }

  async function updateAutomod(patch: Partial<Automod>): Promise<Automod | null> {
    const id = activeServerId.value
    if (!id) return null
    const took = await taken(() => api<{ automod: Automod }>(`/servers/${encodeURIComponent(id)}/automod`, 'PATCH', patch), (answer) => {
      if (activeServerId.value !== id) return false
      automod.value = answer.automod ?? null
      return true
    })
    return took ? automod.value : null
  }

  // ---- server actions ----
  async function createServer(name: string): Promise<string | null> {
    let made = null as { id: string; joinKey: string | null } | null
    await taken(() => api<{ server: Server; joinKey: string }>('/servers', 'POST', { name }), (answer) => {
      if (!answer.server) return false
      servers.value = mergeById(servers.value, answer.server)
      made = { id: answer.server.id, joinKey: answer.joinKey ?? null }
      return true
    })
    if (!made) return null
    const { id, joinKey } = made
    await selectServer(id)
    return joinKey
  }

  async function joinServer(name: string, key: string): Promise<boolean> {
    let joined = ''
    const took = await taken(() => api<{ server: Server }>('/servers/join', 'POST', { name, key }), (answer) => {
      if (!answer.server) return false
      servers.value = mergeById(servers.value, answer.server)
      joined = answer.server.id
      return true
    })
    if (!took) return false
    await selectServer(joined)
    return true
  }

  async function updateServer(serverId: string, patch: Record<string, unknown>): Promise<boolean> {
    return taken(() => api<{ server: Server }>(`/servers/${encodeURIComponent(serverId)}`, 'PATCH', patch), (answer) => {
      if (!answer.server) return false
      servers.value = servers.value.map((s) => (s.id === serverId ? answer.server : s))
      return true
    })
  }

  async function regenerateJoinKey(serverId: string): Promise<string | null> {
    const answer = await api<{ joinKey: string }>(`/servers/${encodeURIComponent(serverId)}/join-key`, 'POST')
    if (!isObject(answer)) return null
    const s = servers.value.find((x) => x.id === serverId)
    if (s) s.hasJoinKey = true
    return answer.joinKey ?? null
  }

  async function removeServer(serverId: string) {
    presence.unsubscribe(serverId)
    const s = servers.value.find((x) => x.id === serverId)
    const voice = useVoiceStore()
    if (s && voice.activeChannelId && s.channels.some((c) => c.id === voice.activeChannelId)) {
      try {
        await voice.leave()
      } catch {
        /* the voice store reports its own failures */
      }
    }
    servers.value = servers.value.filter((x) => x.id !== serverId)
    if (activeServerId.value === serverId) {
      activeServerId.value = null
      activeChannelId.value = null
      members.value = []
      roles.value = []
      bans.value = []
      automod.value = null
      if (view.value === 'server' && servers.value.length) await selectServer(servers.value[0].id)
    }
  }

  async function leaveServer(serverId: string): Promise<boolean> {
    const me = auth.user?.id
    if (!me) return false
    await api(`/servers/${encodeURIComponent(serverId)}/members/${encodeURIComponent(me)}`, 'DELETE')
    if (error.value) return false
    await removeServer(serverId)
    return true
  }

  async function deleteServer(serverId: string): Promise<boolean> {
    await api(`/servers/${encodeURIComponent(serverId)}`, 'DELETE')
    if (error.value) return false
    await removeServer(serverId)
    return true
  }

  // ---- channels ----
  function mergeChannel(ch: Partial<Channel> & { id: string; serverId: string }) {
    const s = servers.value.find((x) => x.id === ch.serverId)
    const at = s ? s.channels.findIndex((c) => c.id === ch.id) : -1
    if (!s || at < 0) return
    s.channels[at] = { ...s.channels[at], ...ch }
  }

  function dropChannel(serverId: string, channelId: string) {
    const s = servers.value.find((x) => x.id === serverId)
    if (!s) return
    const ch = s.channels.find((c) => c.id === channelId)
    s.channels = s.channels.filter((c) => c.id !== channelId)
    if (activeServerId.value === serverId && activeChannelId.value === channelId) {
      if (view.value === 'server') placeLost.value = { text: `Канал «${ch?.name ?? ''}» удалён`, draft: draftIn(s.name, ch?.name) }
      activeChannelId.value = firstText(s)
    }
  }

  async function createChannel(name: string, type: Channel['type'], parentId: string | null = null): Promise<boolean> {
    const id = activeServerId.value
    if (!id) return false
    const body = { name, type, parentId: type === 'CATEGORY' ? null : parentId }
    return taken(() => api<{ channel: Channel }>(`/servers/${encodeURIComponent(id)}/channels`, 'POST', body), (answer) => {
      if (!answer.channel) return false
      const s = servers.value.find((x) => x.id === id)
      if (s) s.channels = mergeById(s.channels, answer.channel)
      if (answer.channel.type === 'TEXT') activeChannelId.value = answer.channel.id
      return true
    })
  }

  async function patchChannel(channelId: string, body: Record<string, unknown>): Promise<boolean> {
    return taken(() => api<{ channel: Channel }>(`/channels/${encodeURIComponent(channelId)}`, 'PATCH', body), (answer) => {
      if (!answer.channel) return false
      mergeChannel(answer.channel)
      return true
    })
  }
  const moveChannel = (channelId: string, parentId: string | null) => patchChannel(channelId, { parentId })
  const setSlowmode = (channelId: string, seconds: number) => patchChannel(channelId, { slowmodeSec: seconds })

  async function deleteChannel(channelId: string): Promise<boolean> {
    const id = activeServerId.value
    await api(`/channels/${encodeURIComponent(channelId)}`, 'DELETE')
    if (error.value) return false
    if (id) dropChannel(id, channelId)
    return true
  }

  // ---- members ----
  function memberRole(serverId: string, userId: string, role: Role) {
    if (serverId === activeServerId.value) {
      const m = members.value.find((x) => x.userId === userId)
      if (m) m.role = role
    }
    if (userId === auth.user?.id) {
      const s = servers.value.find((x) => x.id === serverId)
      if (s) s.myRole = role
    }
  }

  /** The server's own count wins over counting here, for every listed server (rail and profile page). */
  function setMemberCount(serverId: unknown, count: unknown) {
    const s = servers.value.find((x) => x.id === serverId)
    if (s && typeof count === 'number' && Number.isInteger(count) && count >= 0) s._count = { ...s._count, members: count }
  }

  function memberRemoved(serverId: string, userId: string) {
    if (serverId !== activeServerId.value) return
    const before = members.value.length
    members.value = members.value.filter((m) => m.userId !== userId)
    const s = activeServer.value
    if (members.value.length < before && s) s._count.members = Math.max(0, s._count.members - 1)
  }

  async function updateMemberRole(userId: string, roleId: string): Promise<boolean> {
    const id = activeServerId.value
    if (!id) return false
    const path = `/servers/${encodeURIComponent(id)}/members/${encodeURIComponent(userId)}`
    return taken(() => moderate<{ member: Member }>(path, 'PATCH', { roleId }), (answer) => {
      if (!answer.member?.role) return false
      memberRole(id, userId, answer.member.role)
      return true
    })
  }

  async function kickMember(userId: string): Promise<boolean> {
    const id = activeServerId.value
    if (!id) return false
    await moderate(`/servers/${encodeURIComponent(id)}/members/${encodeURIComponent(userId)}`, 'DELETE')
    if (memberError.value) return false
    memberRemoved(id, userId)
    return true
  }

  async function banMember(userId: string, reason?: string): Promise<boolean> {
    const id = activeServerId.value
    if (!id) return false
    await moderate(`/servers/${encodeURIComponent(id)}/bans/${encodeURIComponent(userId)}`, 'POST', reason ? { reason } : {})
    if (memberError.value) return false
    memberRemoved(id, userId)
    return true
  }

  async function unbanMember(userId: string): Promise<boolean> {
    const id = activeServerId.value
    if (!id) return false
    await moderate(`/servers/${encodeURIComponent(id)}/bans/${encodeURIComponent(userId)}`, 'DELETE')
    return !memberError.value
  }

  // ---- realtime ----
  function bindListeners() {
    if (listenersBound) return
    listenersBound = true
    const listed = (id: unknown) => servers.value.find((s) => s.id === id)
    // a change of state: through the gate, so an answer on its way does not put the older state back
    const on = (event: string, handle: (p: Incoming) => unknown) => socket.on(event, (p: Incoming) => gate.event(() => void handle(p)))
    on('member:role', (p: Incoming) => p?.role && memberRole(p.serverId, p.userId, p.role))
    on('roles:updated', (p: Incoming) => {
      if (!p || !Array.isArray(p.roles)) return
      const byId = new Map<string, Role>(p.roles.map((r: Role) => [r.id, r]))
      // one's own role in a server not open changes too: opening it reads no role of one's own again
      const s = listed(p.serverId)
      if (s && byId.has(s.myRole.id)) s.myRole = byId.get(s.myRole.id)!
      if (p.serverId !== activeServerId.value) return
      roles.value = p.roles
      for (const m of members.value) if (byId.has(m.role.id)) m.role = byId.get(m.role.id)!
    })
    // a server made or joined in another session of this person: listed here too, not opened
    on('server:added', (p: Incoming) => {
      if (isObject(p?.server) && typeof p.server.id === 'string' && Array.isArray(p.server.channels) && !listed(p.server.id)) servers.value = [...servers.value, p.server as Server]
    })
    socket.on('member:joined', (p: Incoming) => {
      if (p?.member?.userId === auth.user?.id && !listed(p?.serverId) && auth.token) void fetchServers()
    })
    on('member:joined', (p: Incoming) => {
      if (!p?.member) return
      const known = p.serverId === activeServerId.value && !members.value.some((m) => m.userId === p.member.userId)
      if (known) {
        members.value = [...members.value, p.member]
        users.remember(p.member.user)
        const s = activeServer.value
        if (s) s._count.members += 1
      }
      setMemberCount(p.serverId, p.memberCount)
    })
    on('member:removed', (p: Incoming) => {
      if (!p || p.userId === auth.user?.id) return
      memberRemoved(p.serverId, p.userId)
      setMemberCount(p.serverId, p.memberCount)
    })
    on('server:removed', (p: Incoming) => {
      if (typeof p?.serverId !== 'string') return
      const gone = listed(p.serverId)
      if (gone && gone.id === activeServerId.value && view.value === 'server') {
        const name = `«${gone.name}»`
        const why = p.reason === 'deleted' ? `Сервер ${name} удалён` : p.reason === 'kicked' ? `Вас исключили с сервера ${name}` : p.reason === 'banned' ? `Вас заблокировали на сервере ${name}` : p.reason === 'left' ? `Вы вышли с сервера ${name}` : `Сервер ${name} больше недоступен`
        placeLost.value = { text: why, draft: draftIn(gone.name, gone.channels.find((c) => c.id === activeChannelId.value)?.name) }
      }
      if (listed(p.serverId)) void removeServer(p.serverId)
      else presence.unsubscribe(p.serverId)
    })
    on('server:updated', (p: Incoming) => {
      if (typeof p?.serverId !== 'string' || !isObject(p.server)) return
      const { myRole: _keep, ...rest } = p.server
      applyUpdate(p.serverId, rest)
    })
    on('bans:updated', (p: Incoming) => {
      const s = listed(p?.serverId)
      if (!s || s.id !== activeServerId.value || !hasPermission(s.myRole.permissions, Permission.BAN_MEMBERS)) return
      bans.value = Array.isArray(p.bans) ? p.bans : []
    })
    on('audit:new', (p: Incoming) => {
      const s = listed(p?.serverId)
      if (!s || s.id !== activeServerId.value || !hasPermission(s.myRole.permissions, Permission.VIEW_AUDIT) || !p.entry) return
      if (auditLog.value.some((e) => e.id === p.entry.id)) return
      auditLog.value = [p.entry, ...auditLog.value].slice(0, 100)
      users.remember(p.entry.actor)
      if (p.entry.targetUser) users.remember(p.entry.targetUser)
    })
    on('automod:updated', (p: Incoming) => {
      if (p?.serverId === activeServerId.value) automod.value = p.automod ?? null
    })
    on('channel:updated', (p: Incoming) => p?.channel && mergeChannel(p.channel))
    on('channel:deleted', (p: Incoming) => p && dropChannel(p.serverId, p.channelId))
    // changes made while the channel was not yet (or no longer) connected never arrive: read the lists again
    socket.on('presence:ready', () => {
      if (auth.token) void fetchServers()
      if (activeServerId.value) void fetchMembers()
    })
  }

  function reset() {
    placeLost.value = null
    memberError.value = null
    servers.value = []
    members.value = []
    roles.value = []
    bans.value = []
    auditLog.value = []
    automod.value = null
    auditCursor.value = null
    activeServerId.value = null
    activeChannelId.value = null
    error.value = null
    view.value = 'server'
    closeDrawer()
  }

  return {
    servers, members, roles, bans, auditLog, auditCursor, automod, activeServerId, activeChannelId, view, drawer, loading, error,
    activeServer, activeChannel, textChannels, voiceChannels, categories, rootTextChannels, rootVoiceChannels, channelsOf,
    canManage, isOwner, canManageServer, canManageRoles, canKickMembers, canBanMembers, canViewAudit, canDeleteMessages,
    fetchServers, selectServer, selectChannel, openHome, openDm, openDrawer, closeDrawer, bindListeners, reset,
    fetchMembers, fetchBans, fetchRoles, createRole, updateRole, deleteRole, fetchAudit, fetchAutomod, updateAutomod,
    createServer, joinServer, updateServer, regenerateJoinKey, leaveServer, deleteServer,
    createChannel, moveChannel, setSlowmode, deleteChannel, updateMemberRole, kickMember, banMember, unbanMember,
    placeLost, dismissPlaceLost, memberError,
  }
})
