// Handlers (shared by the message features: sending, history, attachments, changes, unread counts):
// what messages.ts makes once and hands to each feature: who may read a channel, how stored messages
// are shown, the broadcast to a channel, and the live state of uploads not sent yet.
import type { Socket } from 'socket.io'
import type { FloodGuard } from './limits.ts'
import type { UploadGate } from './upload-quota.ts'
import type { AttachmentRow, MessageRow } from './db/messages.ts'

/** An upload not sent yet. */
export interface Att { id: string; channelId: string; ownerId: string; filename: string; size: number; mimeType: string; uploadName: string; width: number | null; height: number | null; createdAt: number }

/** Who may read the channel; `audience()` is read on demand, as most checks never need it. */
export type Access = { kind: 'server'; serverId: string; audience: () => Iterable<string>; slowmodeSec: number; name: string } | { kind: 'dm'; audience: () => Iterable<string>; name: string; closed: string | null }

export type Reaction = { emoji: string; userId: string }
/** A stored file as its deletion leaves it to be forgotten. */
export type FileGone = { upload_name: string; owner_id: string; size: number }

export const attRow = (a: Att): AttachmentRow => ({
  id: a.id, channel_id: a.channelId, owner_id: a.ownerId, message_id: null, ord: 0, filename: a.filename, size: a.size, mime_type: a.mimeType,
  upload_name: a.uploadName, width: a.width, height: a.height, created_at: a.createdAt,
})
export const fromAttRow = (r: AttachmentRow): Att => ({
  id: r.id, channelId: r.channel_id, ownerId: r.owner_id, filename: r.filename, size: r.size, mimeType: r.mime_type, uploadName: r.upload_name, width: r.width, height: r.height, createdAt: r.created_at,
})

export interface MessageKit {
  /** Who may read the channel, or null when the user may not. */
  access(userId: string, channelId: unknown): Access | null
  /** The same, or the refusal of a realtime request. */
  needAccess(userId: string, channelId: unknown): Access
  /** How the client sees stored messages. */
  views(rows: MessageRow[]): Promise<Record<string, unknown>[]>
  view(m: MessageRow): Promise<Record<string, unknown>>
  reactionsOf(id: string): Promise<Reaction[]>
  attView(a: Att): Record<string, unknown>
  /** One broadcast to the sockets that joined the channel (but the one excepted). */
  toChannel(channelId: string, event: string, payload: unknown, except?: Socket): void
  /** Strictly increasing ISO times. */
  nowIso(): string
  /** The ids a text mentions in the channel. */
  mentionsIn(content: string, a: Access, authorId: string, channelId: string): string[]
  floods: FloodGuard
  quota: UploadGate
  /** After the commit that deleted their rows: the files' bytes go and their owners' quota is freed. */
  filesGone(list: FileGone[]): void
  /** The channel each socket joined last. */
  joined: WeakMap<Socket, string>
  /** Uploads not sent yet, by id. */
  unsent: Map<string, Att>
  /** Uploads named by a send under way: no second send takes them meanwhile. */
  claimed: Set<string>
  /** Unsent uploads dropped lately (the latest few thousand): a send that still names one is told its name. */
  droppedNames: Map<string, { filename: string; ownerId: string }>
  userRoom(id: string): string
}
