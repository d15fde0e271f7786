// Wiring: what the feature modules share: the server context each one registers on, the realtime refusal
// and the small interfaces through which one module reads another. The modules and server.ts all
// import from here, so no module imports the server that loads it.
import type { IncomingMessage } from 'node:http'
import type { Server as IoServer, Socket } from 'socket.io'
import type { Router } from './http.ts'
import type { State, UserRec } from './state.ts'
import type { Areas, Store } from './store.ts'
import type { MessageRow } from './db/messages.ts'
import type { AbuseLimits } from './limits.ts'
import type { Mailer } from './mail.ts'
import type { Live } from './live.ts'
import type { UploadGate, UploadLimits } from './upload-quota.ts'

export type { UploadLimits }

/** Thrown by realtime handlers: becomes {ok:false, error}. */
export class AckError extends Error {}

export interface MediaSettings {
  /** The media server's address handed to clients with each token. */
  url: string
  apiKey: string
  apiSecret: string
  /** Whether the media server's webhooks are taken (at WEBHOOK_PATH): who enters a room is checked. */
  webhook?: boolean
}

/** An uploaded file as it came in, in a temporary file of the data folder until kept. */
export interface IncomingFile {
  filename: string
  mime: string
  size: number
  /** The file's first bytes (what its type and picture size are read from). */
  head: Buffer
  /** Syncs the file and puts it in place; returns the stored name. */
  keep(): Promise<string>
  /** Removes the temporary file. */
  discard(): void
}

export interface Channel { id: string; serverId: string; name: string; type: 'TEXT' | 'VOICE' | 'CATEGORY'; parentId: string | null; position: number; slowmodeSec: number }

export interface ServersApi {
  /** The channel and its server when the user may see it, else null. */
  channelFor(userId: string, channelId: string): { serverId: string; channel: Channel } | null
  /** The user's permission bits in a server (0 when not a member). */
  permissionsIn(serverId: string, userId: string): number
  membersOf(serverId: string): string[]
  /** The member ids as they stand, not copied (read at once, never kept). */
  memberIds(serverId: string): Iterable<string>
  channelIdsOf(serverId: string): string[]
  /** The server a channel belongs to, whoever asks; null for none. */
  serverOfChannel(channelId: string): string | null
  sharesServer(a: string, b: string): boolean
  /** The ids of the servers the user is a member of. */
  serversOf(userId: string): string[]
}

export interface DmApi {
  /** The two participants when the user is one of them, else null; `closed` says why nobody may write there any more. */
  channelFor(userId: string, channelId: string): { peers: [string, string]; closed: string | null } | null
  /** Writes the time of the conversation's last message. */
  touch(channelId: string, time: string): Promise<void>
  /** The conversations the user is in. */
  channelsOf(userId: string): string[]
}

/** Read access to stored messages for other modules (search). */
export interface MessagesApi {
  /** Whether the user may read the channel. */
  canRead(userId: string, channelId: string): boolean
  /** How the client sees stored messages. */
  views(rows: MessageRow[]): Promise<unknown[]>
}

export interface AchievementsApi {
  /** Adds to a user's progress; an award goes out as "achievement:unlocked" when a tier is reached. */
  add(userId: string, achievementId: string, amount: number): void
  /** The same within a transaction: gives what to tell once it is committed. */
  addIn(t: Areas, userId: string, changes: [string, number][]): Promise<() => void>
}

export interface Ctx {
  state: State
  store: Store
  io: IoServer
  router: Router
  origin: () => string
  inviteCode: string | null
  media: MediaSettings | null
  /** Sends the server's letters; null when no mail server is set up. */
  mailer: Mailer | null
  uploadLimits: UploadLimits
  abuseLimits: AbuseLimits
  /** The short-lived state the processes share (in this process alone without Redis). */
  live: Live
  now: () => number
  /** Run when the server closes (timers). */
  closeHooks: (() => void)[]
  /** The signed-in user of a REST request, or 401. */
  requireUser(req: IncomingMessage): UserRec
  bearer(req: IncomingMessage): string | null
  json(req: IncomingMessage): Promise<Record<string, unknown>>
  /** Reads a multipart upload with one field `file` into a temporary file of the data folder. */
  readFile(req: IncomingMessage, limit: number): Promise<IncomingFile>
  /** The upload limits per person and the server's total, met by every upload (over all processes). */
  files: UploadGate
  /** Disconnects the realtime channels of the given tokens (server-side disconnect); resolves once every
   * process has let go of them (with several processes, before the answer that ended them). */
  dropTokens(tokens: string[]): Promise<void>
  onSocket(event: string, handler: (socket: Socket, user: UserRec, payload: any) => unknown | Promise<unknown>): void
  onNotice(event: string, handler: (socket: Socket, user: UserRec, payload: any) => void): void
  connectHooks: ((socket: Socket, user: UserRec) => void)[]
  disconnectHooks: ((socket: Socket, user: UserRec) => void)[]
  userChangeHooks: ((user: UserRec) => void)[]
  /** What each module deletes of an account, all in the one transaction of the deletion. */
  accountDeleteWrites: ((user: UserRec, t: Areas) => Promise<void>)[]
  /** Run once the deletion is committed: caches and broadcasts. */
  accountDeleteHooks: ((user: UserRec) => void)[]
  /** Several processes: an account deleted through another process (which told everyone); the caches let it go. */
  accountGoneHooks: ((userId: string) => void | Promise<void>)[]
  seedHooks: (() => void | Promise<void>)[]
  readyPayload: () => Record<string, unknown>
  /** What each module deletes with a channel, in the transaction that deletes it. */
  channelDeleteWrites: ((channelId: string, t: Areas) => Promise<void>)[]
  /** Run once a channel's deletion is committed. */
  channelDeleteHooks: ((channelId: string) => void)[]
  /** Someone stopped being a member of a server (left, kicked or banned). */
  memberLeaveHooks: ((serverId: string, userId: string) => void)[]
  /** Set by the servers module: membership and rights lookups for other modules. */
  servers?: ServersApi
  dms?: DmApi
  /** Set by the activity module: whether the user is connected through any process. */
  isOnline?: (userId: string) => boolean
  /** Set by the social module: the user's friends. */
  friendsOf?: (userId: string) => string[]
  /** Set by the moderation handlers: a refusal text when automoderation blocks the text. */
  automodCheck?: (serverId: string, userId: string, content: string, extra?: { channelId?: string; phase?: 'send' | 'edit' }) => string | null
  onModeratorDelete?: (serverId: string, actorId: string, authorId: string, channelName: string) => void
  /** Set by the messages module: read access for search. */
  messages?: MessagesApi
  /** Set by the achievements module: progress and awards. */
  achievements?: AchievementsApi
  /** Set by the achievements module: what a sent message adds, written in the message's own transaction; gives what to tell after the commit. */
  onMessageWrite?: (t: Areas, userId: string, m: { content: string; mentionsSelf: boolean }) => Promise<() => void>
  onMessagePinned?: (userId: string) => void
}
