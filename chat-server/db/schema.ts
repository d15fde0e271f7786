// Store layer: the tables as the queries see them (Kysely's types). One schema for every backend; each
// backend creates it in its own dialect (sqlite-schema.ts for SQLite).
import type { Generated } from 'kysely'

export interface UsersTable {
  id: string
  username: string
  /** Lower case, unique: logins are compared without case. */
  username_key: string
  email: string
  email_key: string
  password_hash: string
  display_name: string | null
  avatar_url: string | null
  avatar_name: string | null
  accent_color: string | null
  bio: string | null
  created_at: string
  public_id: string
}

export interface SessionsTable { key: string; user_id: string }
export interface ResetTokensTable { key: string; user_id: string; expires: number }
export interface UploadsTable { name: string; type: string; size: number; download_name: string | null; owner_id: string }

export interface ServersTable {
  id: string
  seq: number
  name: string
  /** The name as a join compares it. */
  name_key: string
  icon_emoji: string | null
  accent_color: string | null
  owner_id: string
  join_key: string | null
  /** The automoderation settings as JSON. */
  automod: string
}

export interface ChannelsTable { id: string; server_id: string; seq: number; name: string; type: string; parent_id: string | null; position: number; slowmode_sec: number }
export interface RolesTable { id: string; server_id: string; seq: number; name: string; color: string | null; kind: string; permissions: number; position: number }
export interface MembersTable { server_id: string; user_id: string; seq: number; role_id: string; joined_at: string }
export interface BansTable { server_id: string; user_id: string; seq: number; id: string; reason: string | null }
export interface AuditTable {
  /** The entry's number, given by the database: the cursor of the log's pages. */
  seq: Generated<number>
  id: string
  server_id: string
  action: string
  actor_id: string
  target_id: string | null
  meta: string
  created_at: string
}

export interface MessagesTable {
  seq: Generated<number>
  id: string
  channel_id: string
  author_id: string
  content: string
  /** The text as search compares it (folded), indexed for full-text search. */
  search_text: string
  created_at: string
  updated_at: string
  reply_to_id: string | null
  pinned_at: string | null
  nonce: string | null
}
export interface MentionsTable { message_id: string; user_id: string; channel_id: string; author_id: string; created_at: string; ord: number }
export interface ReactionsTable { seq: Generated<number>; message_id: string; emoji: string; user_id: string }
export interface AttachmentsTable {
  id: string
  channel_id: string
  owner_id: string
  /** The message it went out with; null while not sent. */
  message_id: string | null
  ord: number
  filename: string
  size: number
  mime_type: string
  upload_name: string
  width: number | null
  height: number | null
  /** Milliseconds: when it was uploaded. */
  created_at: number
}
export interface ReadMarksTable { user_id: string; channel_id: string; read_at: string }
export interface DmsTable { channel_id: string; seq: number; a: string; b: string; last_message_at: string | null }
export interface FriendshipsTable { a: string; b: string; seq: number }
export interface FriendRequestsTable { id: string; seq: number; from_id: string; to_id: string }
export interface AchievementsTable { user_id: string; achievement_id: string; value: number; tier: number; unlocked_at: string | null }

export interface DB {
  users: UsersTable
  sessions: SessionsTable
  reset_tokens: ResetTokensTable
  uploads: UploadsTable
  servers: ServersTable
  channels: ChannelsTable
  roles: RolesTable
  members: MembersTable
  bans: BansTable
  audit: AuditTable
  messages: MessagesTable
  /** SQLite's full-text index of messages.search_text (rowid = messages.seq). */
  message_search: { rowid: number; search_text: string }
  mentions: MentionsTable
  reactions: ReactionsTable
  attachments: AttachmentsTable
  read_marks: ReadMarksTable
  dms: DmsTable
  friendships: FriendshipsTable
  friend_requests: FriendRequestsTable
  achievements: AchievementsTable
}
