// Handlers: voice channels: who is in which channel with which state, media room tokens, the realtime voice events.
import type { Socket } from 'socket.io'
import { WebhookReceiver } from 'livekit-server-sdk'
import { roomService as mediaRooms } from './media-rooms.ts'
import { mintToken } from './media-tokens.ts'
import { HttpError, JSON_LIMIT, readBody } from './http.ts'
import { AckError, type Ctx, type MediaSettings } from './context.ts'
import type { UserRec } from './state.ts'

// A room token is taken for one join: the media server hands the client refresh tokens of its own
// after that (which nobody can revoke), so who may stay in a room is checked as people enter it.
export const TOKEN_TTL_S = 60
/** Where the media server posts its webhooks, when they are on. */
export const WEBHOOK_PATH = '/media/webhook'
// a removal the media server did not answer (down, frozen) is tried again for this long
const REMOVE_RETRY_MS = 60_000
// Someone whose chat connection went (the program killed or quit) leaves the media room this much
// later, unless they are back in that channel by then: a connection that only blinked comes back and
// joins again within it while its call in the media room goes on.
export const LOST_MEDIA_GRACE_MS = 5000
/** Identity suffix of a desktop screen publisher. */
export const SCREEN_SUFFIX = '-screen'

interface VoiceMember {
  userId: string
  username: string
  micEnabled: boolean
  deafened: boolean
  sharingScreen: boolean
  watching: boolean
  watchTarget: string | null
  joinedAt: number
}

interface Session {
  channelId: string
  serverId: string
  socketId: string
  /** When the current screen share began (for the streaming achievement). */
  sharingSince?: number
  member: VoiceMember
  /** The order of arrival in the channel. */
  arrived: number
}

// Flags a client may report about itself; anything else in a state report is ignored.
const FLAGS = ['micEnabled', 'deafened', 'sharingScreen', 'watching'] as const

// The participant name others see in the media room: what every list shows for the person.
const shownName = (u: UserRec) => u.displayName?.trim() || u.username

/** Media settings from the environment; null when any part is missing (voice is then unavailable). */
export function mediaFromEnv(env: NodeJS.ProcessEnv = process.env): MediaSettings | null {
  const url = env.QOX_MEDIA_URL
  const apiKey = env.QOX_MEDIA_API_KEY
  const apiSecret = env.QOX_MEDIA_API_SECRET
  if (!url || !apiKey || !apiSecret) return null
  const webhook = ['1', 'on', 'true'].includes((env.QOX_MEDIA_WEBHOOK ?? '').toLowerCase())
  return { url, apiKey, apiSecret, webhook }
}

export function registerVoice(ctx: Ctx): void {
  const { router, io } = ctx
  // where each user is, whichever process their socket is on; a change is written back whole
  const sessions = ctx.live.mirror<Session>('voice')
  const startedAt = Date.now()
  let arrivals = 0
  /** The members of a channel in order of arrival. */
  const membersOf = (channelId: string): VoiceMember[] =>
    [...sessions.current()].filter(([, s]) => s.channelId === channelId).sort(([, a], [, b]) => a.arrived - b.arrived).map(([, s]) => s.member)
  // whose connection dropped while in a channel, and when: their call may have gone on in the media room
  const dropped = new Map<string, { channelId: string; at: number }>()

  function voiceChannel(userId: string, channelId: unknown): { serverId: string; channelId: string } {
    const sc = typeof channelId === 'string' ? ctx.servers?.channelFor(userId, channelId) : null
    if (!sc || sc.channel.type !== 'VOICE') throw new AckError('Голосовой канал не найден')
    return { serverId: sc.serverId, channelId: sc.channel.id }
  }

  const toServer = (serverId: string, event: string, payload: unknown) => {
    // one emit to the members' rooms: the packet is made once, not once per member
    const rooms = (ctx.servers?.membersOf(serverId) ?? []).map((id) => `user:${id}`)
    if (rooms.length) io.to(rooms).emit(event, payload)
  }

  // Someone the server takes out also loses the media room: their token would still let them listen.
  // A media server that cannot be reached (restarting, frozen) is asked again for a while; one that
  // restarted lets the person back in with a refresh token, and the webhook below puts them out.
  const retries = new Set<ReturnType<typeof setTimeout>>()
  ctx.closeHooks.push(() => {
    for (const t of retries) clearTimeout(t)
    retries.clear()
  })
  const roomService = ctx.media ? mediaRooms(ctx.media) : null
  async function dropFromMedia(room: string, identity: string, until = Date.now() + REMOVE_RETRY_MS, unless?: () => boolean) {
    if (!roomService || unless?.()) return
    try {
      await roomService.removeParticipant(room, identity)
    } catch (e) {
      // not found: not in the room; other refusals will not change on a retry
      const status = (e as { status?: number }).status
      if (status !== undefined && status < 500) return
      const last = Date.now() + 1000 > until
      console.warn(`[chat] voice: media room not reached${last ? '' : ', trying again'}:`, e instanceof Error ? e.message : e)
      if (last) return
      const t = setTimeout(() => {
        retries.delete(t)
        void dropFromMedia(room, identity, until, unless)
      }, 1000)
      // housekeeping only: it never keeps the process up
      t.unref?.()
      retries.add(t)
    }
  }

  // Which rooms each user was handed tokens for (channel id -> server id): someone who loses a
  // server loses every such room, whether or not they are in it right now.
  const issued = new Map<string, Map<string, string>>()
  // tokens handed to each user so far: a leave's late removal must not put out a join begun after it
  const entries = new Map<string, number>()
  function revokeLost(userId: string) {
    const rooms = issued.get(userId)
    if (!rooms) return
    for (const [channelId] of [...rooms]) {
      if (ctx.servers?.channelFor(userId, channelId)) continue
      rooms.delete(channelId)
      void dropFromMedia(channelId, userId)
      void dropFromMedia(channelId, `${userId}${SCREEN_SUFFIX}`)
    }
    if (rooms.size === 0) issued.delete(userId)
  }

  function remove(userId: string, opts: { fromMedia?: boolean } = {}) {
    const s = sessions.latest(userId)
    if (!s) {
      if (opts.fromMedia) revokeLost(userId)
      return
    }
    sessions.set(userId, null)
    if (opts.fromMedia) {
      void dropFromMedia(s.channelId, userId)
      void dropFromMedia(s.channelId, `${userId}${SCREEN_SUFFIX}`)
      issued.get(userId)?.delete(s.channelId)
      revokeLost(userId)
    }
    ctx.achievements?.add(userId, 'voice-hours', Math.floor((Date.now() - s.member.joinedAt) / 1000))
    endSharing(userId, s)
    told(s)
  }

  /** Everyone in the server hears that the person left the place. */
  function told(s: Session) {
    const userId = s.member.userId
    const payload = { channelId: s.channelId, userId }
    toServer(s.serverId, 'voice:left', payload)
    // the person may have lost the server already: tell them too
    if (!(ctx.servers?.membersOf(s.serverId) ?? []).includes(userId)) io.to(`user:${userId}`).emit('voice:left', payload)
  }

  function endSharing(userId: string, s: Session) {
    if (s.sharingSince === undefined) return
    ctx.achievements?.add(userId, 'stream-hours', Math.floor((Date.now() - s.sharingSince) / 1000))
    s.sharingSince = undefined
  }

  // People who lost the server (or the channel) since they joined leave its voice channels.
  function prune(serverId: string) {
    for (const [userId, s] of [...sessions.current()]) {
      if (s.serverId !== serverId) continue
      if (!ctx.servers?.channelFor(userId, s.channelId)) remove(userId, { fromMedia: true })
    }
  }

  const view = (m: VoiceMember) => ({ ...m })

  router.add('POST', '/voice/token', async ({ req }) => {
    const u = ctx.requireUser(req)
    const body = await ctx.json(req)
    const sc = typeof body.channelId === 'string' ? ctx.servers?.channelFor(u.id, body.channelId) : null
    if (!sc || sc.channel.type !== 'VOICE') throw new HttpError(404, 'Голосовой канал не найден')
    const media = ctx.media
    if (!media) throw new HttpError(503, 'Сервер голоса не настроен')
    const rooms = issued.get(u.id) ?? new Map<string, string>()
    rooms.set(sc.channel.id, sc.serverId)
    issued.set(u.id, rooms)
    entries.set(u.id, (entries.get(u.id) ?? 0) + 1)
    if (body.publisher === true) {
      // the desktop screen publisher joins as "<user>-screen": only for someone who is in that channel now
      if (sessions.latest(u.id)?.channelId !== sc.channel.id) throw new HttpError(403, 'Показывать экран можно только из своего голосового канала')
      const token = await mintToken({
        apiKey: media.apiKey,
        apiSecret: media.apiSecret,
        identity: `${u.id}${SCREEN_SUFFIX}`,
        name: shownName(u),
        ttlSeconds: TOKEN_TTL_S,
        grant: { roomJoin: true, room: sc.channel.id, canPublish: true, canSubscribe: false, canPublishData: false },
      })
      return { token, url: media.url }
    }
    const token = await mintToken({
      apiKey: media.apiKey,
      apiSecret: media.apiSecret,
      identity: u.id,
      name: shownName(u),
      ttlSeconds: TOKEN_TTL_S,
      grant: { roomJoin: true, room: sc.channel.id, canPublish: true, canSubscribe: true, canPublishData: true },
    })
    return { token, url: media.url }
  })

  // The media server tells who entered a room (signed with the API key and secret). Anyone who may not
  // be in that voice channel now (kicked, banned, gone from the server, no longer let in) is put out:
  // the media server never revokes a token, and its refresh tokens outlive a kick.
  if (ctx.media?.webhook) {
    const receiver = new WebhookReceiver(ctx.media.apiKey, ctx.media.apiSecret)
    router.add('POST', WEBHOOK_PATH, async ({ req }) => {
      const body = (await readBody(req, JSON_LIMIT)).toString('utf8')
      let event
      try {
        event = await receiver.receive(body, req.headers.authorization)
      } catch {
        throw new HttpError(401, 'Неверная подпись')
      }
      const room = event.room?.name
      const identity = event.participant?.identity
      if (event.event !== 'participant_joined' || !room || !identity) return {}
      const userId = identity.endsWith(SCREEN_SUFFIX) ? identity.slice(0, -SCREEN_SUFFIX.length) : identity
      if (ctx.servers?.channelFor(userId, room)?.channel.type === 'VOICE') {
        // known as someone with a way into the room (after a restart of ours too), for a later removal
        const kept = issued.get(userId) ?? new Map<string, string>()
        kept.set(room, ctx.servers.channelFor(userId, room)!.serverId)
        issued.set(userId, kept)
        return {}
      }
      console.warn(`[chat] voice: ${identity} entered media room ${room} without a place there: removed`)
      void dropFromMedia(room, identity)
      return {}
    })
  }

  router.add('GET', '/servers/:id/voice', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const serverId = params.id
    if (!ctx.servers?.membersOf(serverId).includes(u.id)) throw new HttpError(404, 'Сервер не найден')
    prune(serverId)
    const voice: Record<string, ReturnType<typeof view>[]> = {}
    // every voice channel this person can see, an empty one too: nobody may have joined it since this
    // server started, and a client that kept a list from before a restart clears it only when told
    for (const channelId of ctx.servers.channelIdsOf(serverId)) {
      if (ctx.servers.channelFor(u.id, channelId)?.channel.type !== 'VOICE') continue
      voice[channelId] = membersOf(channelId).map(view)
    }
    return { voice }
  })

  function join(socket: Socket, user: UserRec, payload: any) {
    const { serverId, channelId } = voiceChannel(user.id, payload?.channelId)
    const before = sessions.latest(user.id)
    // joining another channel is a move
    if (before && before.channelId !== channelId) remove(user.id)
    // a second join of the same channel (a reconnection, another tab) keeps the place and the time
    const kept = before?.channelId === channelId ? before : null
    const rec: VoiceMember = kept?.member ?? {
      userId: user.id, username: user.username, micEnabled: true, deafened: false,
      sharingScreen: false, watching: false, watchTarget: null, joinedAt: Date.now(),
    }
    const arrived = kept?.arrived ?? Date.now() * 1000 + (++arrivals % 1000)
    sessions.set(user.id, { channelId, serverId, socketId: socket.id, sharingSince: kept?.sharingSince, member: rec, arrived })
    if (!kept) {
      const drop = dropped.get(user.id)
      void keepMediaTime(channelId, user.id, arrived, drop?.channelId === channelId ? drop.at : startedAt)
    }
    dropped.delete(user.id)
    prune(serverId)
    toServer(serverId, 'voice:joined', { channelId, ...view(rec) })
    return { channelId, members: membersOf(channelId).map(view) }
  }

  // After a restart of this server, or after their connection dropped for a moment, members join again
  // while their call went on in the media room: the time in the channel is the media server's, from
  // before that break (`brokeAt`).
  async function keepMediaTime(channelId: string, userId: string, arrived: number, brokeAt: number) {
    if (!roomService) return
    let since: number
    try {
      const p = await roomService.getParticipant(channelId, userId)
      since = Number(p.joinedAtMs) || Number(p.joinedAt) * 1000
    } catch {
      return // not in the room (a first join) or the media server not reached: the time stays
    }
    const s = sessions.latest(userId)
    if (!(since > 0 && since < brokeAt) || s?.channelId !== channelId || s.arrived !== arrived) return
    sessions.set(userId, { ...s, member: { ...s.member, joinedAt: since } })
    toServer(s.serverId, 'voice:state', { channelId, userId, joinedAt: since })
  }

  // only the connection that joined speaks for the place (another tab may have taken it over)
  const holds = (socket: Socket, user: UserRec) => sessions.latest(user.id)?.socketId === socket.id
  const leaveFrom = (socket: Socket, user: UserRec) => {
    if (!holds(socket, user)) return
    const channelId = sessions.latest(user.id)!.channelId
    remove(user.id)
    // the room goes too, voice and desktop share, unless they are back in the channel by then or on
    // their way back (a token asked for since: their new connection has the same identity)
    const entered = entries.get(user.id)
    const back = () => sessions.latest(user.id)?.channelId === channelId || entries.get(user.id) !== entered
    const t = setTimeout(() => {
      retries.delete(t)
      for (const identity of [user.id, `${user.id}${SCREEN_SUFFIX}`]) void dropFromMedia(channelId, identity, undefined, back)
    }, LOST_MEDIA_GRACE_MS)
    t.unref?.()
    retries.add(t)
  }

  ctx.onSocket('voice:join', join)
  ctx.onSocket('voice:leave', (socket, user) => {
    leaveFrom(socket, user)
    return { left: true }
  })
  ctx.onNotice('voice:leave', leaveFrom)
  ctx.onNotice('voice:lost', leaveFrom)

  ctx.onNotice('voice:state', (socket, user, p) => {
    const s = sessions.latest(user.id)
    if (!s || !holds(socket, user)) return
    if (!ctx.servers?.channelFor(user.id, s.channelId)) return remove(user.id, { fromMedia: true })
    const members = membersOf(s.channelId)
    const rec = { ...s.member }
    const change: Record<string, unknown> = {}
    for (const f of FLAGS) if (typeof p[f] === 'boolean') change[f] = rec[f] = p[f]
    if (rec.sharingScreen && s.sharingSince === undefined) s.sharingSince = Date.now()
    if (!rec.sharingScreen) endSharing(user.id, s)
    if ('watchTarget' in p && (p.watchTarget === null || typeof p.watchTarget === 'string')) {
      // only a member of the same channel can be watched
      const t = p.watchTarget === null || members.some((m) => m.userId === p.watchTarget) ? p.watchTarget : null
      change.watchTarget = rec.watchTarget = t
    }
    s.member = rec
    sessions.set(user.id, s)
    if (Object.keys(change).length) toServer(s.serverId, 'voice:state', { channelId: s.channelId, userId: user.id, ...change })
  })

  // A server that stops drops every connection itself: those people have not left (their calls go on in
  // the media room and they join again at the next start), and telling the members still connected
  // that each one left, then that each one came, rang a chime for every member of every call.
  let stopping = false
  ctx.closeHooks.push(() => (stopping = true))
  ctx.disconnectHooks.push((socket, user) => {
    const s = sessions.latest(user.id)
    if (stopping || !s || !holds(socket, user)) return
    dropped.set(user.id, { channelId: s.channelId, at: Date.now() })
    // the media room goes too, after a grace, unless the person is back in the channel by then
    leaveFrom(socket, user)
  })
  ctx.channelDeleteHooks.push((channelId) => {
    for (const [userId, s] of [...sessions.current()]) if (s.channelId === channelId) remove(userId, { fromMedia: true })
  })
  // the places of a process that went away: the others hear that those people left
  sessions.onDrop((_userId, s) => told(s))
  ctx.accountDeleteHooks.push((u) => remove(u.id, { fromMedia: true }))
  ctx.memberLeaveHooks.push((serverId, userId) => {
    prune(serverId)
    revokeLost(userId)
  })
}
