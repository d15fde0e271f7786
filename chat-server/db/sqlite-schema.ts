// Store layer (SQLite backend): the schema's versions. Each step takes a database of the version before
// it one further; all the steps a start needs run in one transaction, so a folder is migrated whole or
// not at all.
import type Database from 'better-sqlite3'
import { fold } from '../search-text.ts'

/** The key-and-document tables of the first two versions. */
const DOC_TABLES = ['users', 'sessions', 'reset_tokens', 'uploads', 'servers', 'messages', 'attachments', 'dms', 'friendships', 'friend_requests', 'read_marks', 'unread', 'achievements']

const RELATIONAL = `
CREATE TABLE users (
  id TEXT PRIMARY KEY, username TEXT NOT NULL, username_key TEXT NOT NULL UNIQUE, email TEXT NOT NULL, email_key TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL, display_name TEXT, avatar_url TEXT, avatar_name TEXT, accent_color TEXT, bio TEXT,
  created_at TEXT NOT NULL, public_id TEXT NOT NULL UNIQUE);
CREATE TABLE sessions (key TEXT PRIMARY KEY, user_id TEXT NOT NULL);
CREATE INDEX sessions_by_user ON sessions (user_id);
CREATE TABLE reset_tokens (key TEXT PRIMARY KEY, user_id TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE INDEX reset_tokens_by_user ON reset_tokens (user_id);
CREATE TABLE uploads (name TEXT PRIMARY KEY, type TEXT NOT NULL, size INTEGER NOT NULL, download_name TEXT, owner_id TEXT NOT NULL);
CREATE INDEX uploads_by_owner ON uploads (owner_id);
CREATE TABLE servers (
  id TEXT PRIMARY KEY, seq INTEGER NOT NULL, name TEXT NOT NULL, name_key TEXT NOT NULL, icon_emoji TEXT, accent_color TEXT,
  owner_id TEXT NOT NULL, join_key TEXT, automod TEXT NOT NULL);
CREATE INDEX servers_by_name ON servers (name_key);
CREATE TABLE channels (
  id TEXT PRIMARY KEY, server_id TEXT NOT NULL, seq INTEGER NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL, parent_id TEXT,
  position INTEGER NOT NULL, slowmode_sec INTEGER NOT NULL);
CREATE INDEX channels_by_server ON channels (server_id, seq);
CREATE TABLE roles (
  id TEXT PRIMARY KEY, server_id TEXT NOT NULL, seq INTEGER NOT NULL, name TEXT NOT NULL, color TEXT, kind TEXT NOT NULL,
  permissions INTEGER NOT NULL, position INTEGER NOT NULL);
CREATE INDEX roles_by_server ON roles (server_id, seq);
CREATE TABLE members (server_id TEXT NOT NULL, user_id TEXT NOT NULL, seq INTEGER NOT NULL, role_id TEXT NOT NULL, joined_at TEXT NOT NULL, PRIMARY KEY (server_id, user_id));
CREATE INDEX members_by_user ON members (user_id);
CREATE INDEX members_in_order ON members (server_id, seq);
CREATE TABLE bans (server_id TEXT NOT NULL, user_id TEXT NOT NULL, seq INTEGER NOT NULL, id TEXT NOT NULL, reason TEXT, PRIMARY KEY (server_id, user_id));
CREATE INDEX bans_by_user ON bans (user_id);
CREATE TABLE audit (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL, server_id TEXT NOT NULL, action TEXT NOT NULL, actor_id TEXT NOT NULL,
  target_id TEXT, meta TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX audit_by_server ON audit (server_id, seq);
CREATE INDEX audit_by_time ON audit (created_at);
CREATE TABLE messages (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, channel_id TEXT NOT NULL, author_id TEXT NOT NULL, content TEXT NOT NULL,
  search_text TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, reply_to_id TEXT, pinned_at TEXT, nonce TEXT);
CREATE INDEX messages_by_channel ON messages (channel_id, created_at, id, author_id);
CREATE INDEX messages_by_author ON messages (author_id);
CREATE INDEX messages_pinned ON messages (channel_id, created_at, id) WHERE pinned_at IS NOT NULL;
CREATE INDEX messages_by_nonce ON messages (author_id, nonce) WHERE nonce IS NOT NULL;
-- results come newest first, never ranked: no table of sizes to write with each message
CREATE VIRTUAL TABLE message_search USING fts5(search_text, content='messages', content_rowid='seq', tokenize='trigram case_sensitive 1', columnsize=0);
CREATE TRIGGER messages_search_add AFTER INSERT ON messages BEGIN
  INSERT INTO message_search (rowid, search_text) VALUES (new.seq, new.search_text);
END;
CREATE TRIGGER messages_search_drop AFTER DELETE ON messages BEGIN
  INSERT INTO message_search (message_search, rowid, search_text) VALUES ('delete', old.seq, old.search_text);
END;
CREATE TRIGGER messages_search_change AFTER UPDATE OF search_text ON messages BEGIN
  INSERT INTO message_search (message_search, rowid, search_text) VALUES ('delete', old.seq, old.search_text);
  INSERT INTO message_search (rowid, search_text) VALUES (new.seq, new.search_text);
END;
CREATE TABLE mentions (message_id TEXT NOT NULL, user_id TEXT NOT NULL, channel_id TEXT NOT NULL, author_id TEXT NOT NULL, created_at TEXT NOT NULL, ord INTEGER NOT NULL, PRIMARY KEY (message_id, user_id));
CREATE INDEX mentions_by_user ON mentions (user_id, channel_id, created_at);
CREATE TABLE reactions (seq INTEGER PRIMARY KEY AUTOINCREMENT, message_id TEXT NOT NULL, emoji TEXT NOT NULL, user_id TEXT NOT NULL);
CREATE UNIQUE INDEX reactions_once ON reactions (message_id, emoji, user_id);
CREATE INDEX reactions_by_user ON reactions (user_id);
CREATE TABLE attachments (
  id TEXT PRIMARY KEY, channel_id TEXT NOT NULL, owner_id TEXT NOT NULL, message_id TEXT, ord INTEGER NOT NULL, filename TEXT NOT NULL,
  size INTEGER NOT NULL, mime_type TEXT NOT NULL, upload_name TEXT NOT NULL, width INTEGER, height INTEGER, created_at INTEGER NOT NULL);
CREATE INDEX attachments_by_message ON attachments (message_id);
CREATE INDEX attachments_by_owner ON attachments (owner_id, created_at);
CREATE INDEX attachments_by_channel ON attachments (channel_id);
CREATE TABLE read_marks (user_id TEXT NOT NULL, channel_id TEXT NOT NULL, read_at TEXT NOT NULL, PRIMARY KEY (user_id, channel_id));
CREATE INDEX read_marks_by_channel ON read_marks (channel_id);
CREATE TABLE dms (channel_id TEXT PRIMARY KEY, seq INTEGER NOT NULL, a TEXT NOT NULL, b TEXT NOT NULL, last_message_at TEXT);
CREATE TABLE friendships (a TEXT NOT NULL, b TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (a, b));
CREATE TABLE friend_requests (id TEXT PRIMARY KEY, seq INTEGER NOT NULL, from_id TEXT NOT NULL, to_id TEXT NOT NULL);
CREATE TABLE achievements (user_id TEXT NOT NULL, achievement_id TEXT NOT NULL, value REAL NOT NULL, tier INTEGER NOT NULL, unlocked_at TEXT, PRIMARY KEY (user_id, achievement_id));
`

/** The rows of the key-and-document folder go into the tables of their own. */
function fromDocuments(db: Database.Database) {
  for (const t of DOC_TABLES) db.exec(`ALTER TABLE ${t} RENAME TO old_${t}`)
  db.exec('DROP INDEX IF EXISTS messages_by_channel')
  db.exec(RELATIONAL)
  const docs = <T>(t: string) => (db.prepare(`SELECT key, data FROM old_${t} ORDER BY rowid`).all() as { key: string; data: string }[]).map((r) => ({ key: r.key, v: JSON.parse(r.data) as T }))

  const users = db.prepare('INSERT INTO users VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)')
  for (const { v: u } of docs<any>('users')) users.run(u.id, u.username, u.username.toLowerCase(), u.email, u.email.toLowerCase(), u.passwordHash, u.displayName ?? null, u.avatarUrl ?? null, u.avatarName ?? null, u.accentColor ?? null, u.bio ?? null, u.createdAt, u.publicId)
  const sessions = db.prepare('INSERT INTO sessions VALUES (?, ?)')
  for (const { key, v } of docs<{ userId: string }>('sessions')) sessions.run(key, v.userId)
  const resets = db.prepare('INSERT INTO reset_tokens VALUES (?, ?, ?)')
  for (const { key, v } of docs<{ userId: string; expires: number }>('reset_tokens')) resets.run(key, v.userId, v.expires)
  const uploads = db.prepare('INSERT INTO uploads VALUES (?, ?, ?, ?, ?)')
  const stored = new Set<string>()
  for (const { key, v } of docs<any>('uploads')) {
    uploads.run(key, v.type, v.size, v.downloadName ?? null, v.ownerId)
    stored.add(key)
  }

  const server = db.prepare('INSERT INTO servers VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)')
  const channel = db.prepare('INSERT INTO channels VALUES (?, ?, ?, ?, ?, ?, ?, ?)')
  const role = db.prepare('INSERT INTO roles VALUES (?, ?, ?, ?, ?, ?, ?, ?)')
  const member = db.prepare('INSERT INTO members VALUES (?, ?, ?, ?, ?)')
  const ban = db.prepare('INSERT INTO bans VALUES (?, ?, ?, ?, ?)')
  const audit = db.prepare('INSERT INTO audit VALUES (?, ?, ?, ?, ?, ?, ?, ?)')
  let n = 0
  for (const { v: s } of docs<any>('servers')) {
    server.run(s.id, ++n, s.name, s.name.toLowerCase(), s.iconEmoji ?? null, s.accentColor ?? null, s.ownerId, s.joinKey ?? null, JSON.stringify(s.automod))
    s.channels.forEach((c: any, i: number) => channel.run(c.id, s.id, i, c.name, c.type, c.parentId ?? null, c.position, c.slowmodeSec ?? 0))
    s.roles.forEach((r: any, i: number) => role.run(r.id, s.id, i, r.name, r.color ?? null, r.kind, r.permissions, r.position))
    s.members.forEach(([id, m]: [string, any], i: number) => member.run(s.id, id, i, m.roleId, m.joinedAt))
    s.bans.forEach(([id, b]: [string, any], i: number) => ban.run(s.id, id, i, b.id, b.reason ?? null))
    // the log was kept newest first; its numbers stay, as clients may hold one as a cursor
    for (const e of [...s.audit].reverse()) audit.run(e.seq, e.id, s.id, e.action, e.actorId, e.targetId ?? null, JSON.stringify(e.meta ?? {}), e.createdAt)
  }

  const message = db.prepare('INSERT INTO messages (id, channel_id, author_id, content, search_text, created_at, updated_at, reply_to_id, pinned_at, nonce) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)')
  const mention = db.prepare('INSERT OR IGNORE INTO mentions VALUES (?, ?, ?, ?, ?, ?)')
  const reaction = db.prepare('INSERT OR IGNORE INTO reactions (message_id, emoji, user_id) VALUES (?, ?, ?)')
  const sentWith = new Map<string, { messageId: string; ord: number }>()
  for (const { v: m } of docs<any>('messages')) {
    message.run(m.id, m.channelId, m.authorId, m.content, fold(m.content), m.createdAt, m.updatedAt, m.replyToId ?? null, m.pinned ? (m.pinnedAt ?? m.updatedAt) : null, m.nonce ?? null)
    ;(m.mentions ?? []).forEach((x: { userId: string }, i: number) => mention.run(m.id, x.userId, m.channelId, m.authorId, m.createdAt, i))
    for (const r of m.reactions ?? []) reaction.run(m.id, r.emoji, r.userId)
    ;(m.attachmentIds ?? []).forEach((id: string, i: number) => sentWith.set(id, { messageId: m.id, ord: i }))
  }
  const attachment = db.prepare('INSERT INTO attachments VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)')
  for (const { v: a } of docs<any>('attachments')) {
    const sent = sentWith.get(a.id)
    // one marked sent whose message is gone went with it, and one whose file is gone is shown by nobody
    if ((a.used && !sent) || !stored.has(a.uploadName)) continue
    attachment.run(a.id, a.channelId, a.ownerId, sent?.messageId ?? null, sent?.ord ?? 0, a.filename, a.size, a.mimeType, a.uploadName, a.width ?? null, a.height ?? null, a.createdAt)
  }
  const mark = db.prepare('INSERT OR REPLACE INTO read_marks VALUES (?, ?, ?)')
  for (const { key, v } of docs<string | null>('read_marks')) {
    const at = key.indexOf('|')
    if (v && at > 0) mark.run(key.slice(0, at), key.slice(at + 1), v)
  }
  const dm = db.prepare('INSERT INTO dms VALUES (?, ?, ?, ?, ?)')
  n = 0
  for (const { v: d } of docs<any>('dms')) dm.run(d.channelId, ++n, d.a, d.b, d.lastMessageAt ?? null)
  const friends = db.prepare('INSERT OR IGNORE INTO friendships VALUES (?, ?, ?)')
  n = 0
  for (const { key } of docs('friendships')) {
    const [a, b] = key.split('|')
    if (a && b) friends.run(a, b, ++n)
  }
  const request = db.prepare('INSERT INTO friend_requests VALUES (?, ?, ?, ?)')
  n = 0
  for (const { v: r } of docs<any>('friend_requests')) request.run(r.id, ++n, r.from, r.to)
  const achievement = db.prepare('INSERT INTO achievements VALUES (?, ?, ?, ?, ?)')
  for (const { key, v } of docs<[string, { value: number; tier: number; unlockedAt: string | null }][]>('achievements')) {
    for (const [id, p] of v) achievement.run(key, id, p.value, p.tier, p.unlockedAt ?? null)
  }
  // the unread counts kept beside the messages are counted from the messages and read marks now
  for (const t of DOC_TABLES) db.exec(`DROP TABLE old_${t}`)
}

/** What a folder must be brought up to; each step takes a folder of the version before it one further. */
export const MIGRATIONS: ((db: Database.Database) => void)[] = [
  // 1: every table as key and document, kept in the order the rows were first written (rowid)
  (db) => {
    for (const t of DOC_TABLES) db.exec(`CREATE TABLE ${t} (key TEXT PRIMARY KEY, data TEXT NOT NULL)`)
  },
  // 2: messages carry their channel in a column of its own, so one channel is read without the others
  (db) => {
    db.exec('ALTER TABLE messages ADD COLUMN channel_id TEXT')
    db.exec("UPDATE messages SET channel_id = json_extract(data, '$.channelId')")
    db.exec('CREATE INDEX messages_by_channel ON messages (channel_id)')
  },
  // 3: a table of its own for each kind of thing, read by query
  fromDocuments,
  // 4: new messages go into the search index once per commit, all in one piece, not one by one as
  // each is written; an edit or delete of one not yet there leaves the index alone
  (db) => db.exec(`
    CREATE TABLE search_indexed (seq INTEGER NOT NULL);
    INSERT INTO search_indexed SELECT coalesce(max(seq), 0) FROM messages;
    DROP TRIGGER messages_search_add;
    DROP TRIGGER messages_search_drop;
    DROP TRIGGER messages_search_change;
    CREATE TRIGGER messages_search_drop AFTER DELETE ON messages WHEN old.seq <= (SELECT seq FROM search_indexed) BEGIN
      INSERT INTO message_search (message_search, rowid, search_text) VALUES ('delete', old.seq, old.search_text);
    END;
    CREATE TRIGGER messages_search_change AFTER UPDATE OF search_text ON messages WHEN old.seq <= (SELECT seq FROM search_indexed) BEGIN
      INSERT INTO message_search (message_search, rowid, search_text) VALUES ('delete', old.seq, old.search_text);
      INSERT INTO message_search (rowid, search_text) VALUES (new.seq, new.search_text);
    END;`),
]

/** What a commit that wrote messages runs last: the new ones (still there) go into the search index. */
export const INDEX_NEW_MESSAGES = [
  'INSERT INTO message_search (rowid, search_text) SELECT seq, search_text FROM messages WHERE seq > (SELECT seq FROM search_indexed)',
  'UPDATE search_indexed SET seq = (SELECT max(seq) FROM messages) WHERE seq < (SELECT max(seq) FROM messages)',
]
export const SCHEMA_VERSION = MIGRATIONS.length
