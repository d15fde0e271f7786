// Handlers: members' activity: the Spotify track and the game each user reports. A report reaches the sender
// and everyone who shares a server with them; a server's snapshot is for its members only.
import { AckError, type Ctx } from './context.ts'

export interface TrackRec {
  title: string
  artists: string
  album: string | null
  coverUrl: string | null
  trackUrl: string | null
  durationMs: number
}
export interface PlayingRec {
  track: TrackRec
  playing: boolean
  progressMs: number
  updatedAt: number
}
export interface GameRec {
  game: { appId: number; name: string; details: string | null }
  updatedAt: number
}

/** Reports older than this are no longer handed out (the clients drop them at the same age). */
export const ACTIVITY_MAX_AGE_MS = 150_000
/** The time stamps of reports; tests move it instead of the process clock (socket.io keeps time with that). */
export const activityClock = { now: () => Date.now() }
const TEXT_MAX = 300
const URL_MAX = 2048

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v)
const text = (v: unknown, max = TEXT_MAX): string | null => (typeof v === 'string' && v.length <= max ? v : null)
const count = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= 2 ** 40 ? Math.round(v) : null)
/** Only web addresses: the others open them and show them as pictures. */
function webUrl(v: unknown): string | null {
  const s = text(v, URL_MAX)
  if (!s) return null
  try {
    const u = new URL(s)
    return u.protocol === 'https:' || u.protocol === 'http:' ? u.toString() : null
  } catch {
    return null
  }
}

/** The track of a report; null for "no track"; undefined for a payload that is not a report. */
export function cleanTrack(v: unknown): TrackRec | null | undefined {
  if (v === null) return null
  if (!isObj(v)) return undefined
  const title = text(v.title)
  const artists = text(v.artists)
  const durationMs = count(v.durationMs)
  if (!title || artists === null || durationMs === null) return undefined
  const album = v.album === null || v.album === undefined ? null : text(v.album)
  if (album === null && v.album !== null && v.album !== undefined) return undefined
  return { title, artists, album, coverUrl: webUrl(v.coverUrl), trackUrl: webUrl(v.trackUrl), durationMs }
}

/** The game of a report; null for "no game"; undefined for a payload that is not a report. */
export function cleanGame(v: unknown): GameRec['game'] | null | undefined {
  if (v === null) return null
  if (!isObj(v)) return undefined
  const appId = v.appId
  const name = text(v.name, 200)
  if (typeof appId !== 'number' || !Number.isInteger(appId) || appId <= 0 || appId > 0xffffffff || !name || !name.trim()) return undefined
  const details = v.details === null || v.details === undefined ? null : text(v.details, 200)
  if (details === null && v.details !== null && v.details !== undefined) return undefined
  return { appId, name, details }
}

export function registerActivity(ctx: Ctx): void {
  const { io } = ctx
  // the reports and connections of every process: a member's socket may be on another one
  const playing = ctx.live.mirror<PlayingRec>('activity:playing')
  const games = ctx.live.mirror<GameRec>('activity:game')
  const connections = ctx.live.mirror<number>('activity:connections', 'each')

  /** To the sender and everyone who shares a server with them, through their own rooms. */
  const relay = (userId: string, event: string, payload: Record<string, unknown>) => {
    const rooms = new Set([`user:${userId}`])
    for (const serverId of ctx.servers?.serversOf(userId) ?? []) for (const id of ctx.servers!.memberIds(serverId)) rooms.add(`user:${id}`)
    io.to([...rooms]).emit(event, { userId, ...payload })
  }
  const fresh = (at: number) => activityClock.now() - at <= ACTIVITY_MAX_AGE_MS

  ctx.onNotice('activity:playing', (_socket, user, p) => {
    const track = cleanTrack(p?.track)
    if (track === undefined) return
    const updatedAt = activityClock.now()
    if (track === null) {
      playing.set(user.id, null)
      relay(user.id, 'activity:playing', { track: null, playing: false, progressMs: 0, updatedAt })
      return
    }
    const rec: PlayingRec = { track, playing: p.playing === true, progressMs: Math.min(count(p.progressMs) ?? 0, track.durationMs || Infinity), updatedAt }
    playing.set(user.id, rec)
    relay(user.id, 'activity:playing', { ...rec })
  })

  ctx.onNotice('activity:game', (_socket, user, p) => {
    const game = cleanGame(p?.game)
    if (game === undefined) return
    const updatedAt = activityClock.now()
    games.set(user.id, game === null ? null : { game, updatedAt })
    relay(user.id, 'activity:game', { game, updatedAt })
  })

  ctx.onSocket('activity:list', (_socket, user, p) => {
    const serverId = typeof p?.serverId === 'string' ? p.serverId : ''
    const members = serverId && ctx.servers ? ctx.servers.membersOf(serverId) : []
    if (!members.includes(user.id)) throw new AckError('Нет доступа к серверу')
    const activity: Record<string, PlayingRec> = {}
    const game: Record<string, GameRec> = {}
    for (const id of members) {
      const a = playing.latest(id)
      if (a && fresh(a.updatedAt)) activity[id] = a
      const g = games.latest(id)
      if (g && fresh(g.updatedAt)) game[id] = g
    }
    return { serverId, activity, game }
  })

  // a user who goes offline stops listening and playing for the others
  ctx.connectHooks.push((_socket, user) => {
    connections.set(user.id, (connections.mine().get(user.id)?.v ?? 0) + 1)
  })
  const offline = (userId: string) => {
    const updatedAt = activityClock.now()
    if (playing.latest(userId)) {
      playing.set(userId, null)
      relay(userId, 'activity:playing', { track: null, playing: false, progressMs: 0, updatedAt })
    }
    if (games.latest(userId)) {
      games.set(userId, null)
      relay(userId, 'activity:game', { game: null, updatedAt })
    }
  }
  ctx.disconnectHooks.push((_socket, user) => {
    const n = (connections.mine().get(user.id)?.v ?? 1) - 1
    if (n > 0) {
      connections.set(user.id, n)
      return
    }
    connections.forget(user.id)
    // still connected through another process: the reports stand
    if (!connections.each(user.id).length) offline(user.id)
  })
  // a process that went away took its connections along
  connections.onDrop((userId) => offline(userId))
  ctx.isOnline = (userId) => connections.each(userId).length > 0
  ctx.accountDeleteHooks.push((u) => {
    playing.set(u.id, null)
    games.set(u.id, null)
  })
}
