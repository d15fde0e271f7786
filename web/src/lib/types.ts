// Records of the chat as the server sends them.

export interface User {
  id: string
  username: string
  displayName: string | null
  avatarUrl: string | null
  accentColor: string | null
  bio: string | null
  createdAt: string
  publicId: string
  publicIdFormatted: string
  email?: string
}

export interface SessionAnswer {
  token: string
  user: User
}

export interface Outcome {
  ok: boolean
  message: string
}

export interface AckReply<T = unknown> {
  ok: boolean
  error?: string
  data?: T
}

export type ChannelType = 'TEXT' | 'VOICE' | 'CATEGORY'

export interface Channel {
  id: string
  serverId: string
  name: string
  type: ChannelType
  parentId: string | null
  position: number
  slowmodeSec: number
}

export interface Role {
  id: string
  name: string
  color: string | null
  kind: 'OWNER' | 'ADMIN' | 'MEMBER' | 'CUSTOM'
  permissions: number
  position: number
}

export interface Server {
  id: string
  name: string
  iconEmoji: string | null
  accentColor: string | null
  channels: Channel[]
  myRole: Role
  hasJoinKey: boolean
  _count: { members: number }
}

export interface Member {
  userId: string
  serverId?: string
  role: Role
  joinedAt?: string
  user: User
}

export interface Ban {
  id: string
  user: User
  reason: string | null
}

export interface AuditEntry {
  id: string
  action: string
  actor: User
  targetUser: User | null
  meta: Record<string, unknown>
  createdAt: string
}

export interface Automod {
  blockedWords: string[]
  blockLinks: boolean
  spamMessages: number
  spamSeconds: number
  duplicateLimit: number
  mentionLimit: number
}

export interface DmConversation {
  channelId: string
  /** `deleted`: the person deleted their account; the conversation stays readable, closed to writing. */
  peer: User & { deleted?: boolean }
  lastMessageAt: string | null
}

export interface FriendEntry {
  user: User
  online: boolean
  requestId?: string
}

export type FriendState = 'friends' | 'incoming' | 'outgoing' | 'none'

export interface Attachment {
  id: string
  filename: string
  size: number
  mimeType: string
  url: string
  width: number | null
  height: number | null
}

export interface Message {
  id: string
  channelId: string
  author: User
  content: string
  createdAt: string
  updatedAt: string
  replyTo: { id: string; author: User | null; content: string; deleted: boolean } | null
  attachments: Attachment[]
  reactions: { emoji: string; userId: string }[]
  mentions: { userId: string }[]
  pinned: boolean
  pinnedAt: string | null
}

export interface HistoryPage {
  messages: Message[]
  nextCursor: string | null
  nextNewerCursor: string | null
}
