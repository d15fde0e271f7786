// Benchmark: data folders for the storage benchmark, written straight into the database in large transactions
// (accounts, one server with its members, its log, and the messages of one channel). The chat server
// makes the schema; the rows go in through SQL, and the full-text index is built once at the end.
import { createHash, randomBytes, randomUUID } from 'node:crypto'
import Database from 'better-sqlite3'
import { openStore } from '../store.ts'
import { hashPassword } from '../state.ts'

export interface Made {
  /** Tokens of the owner (who moderates) and of a plain member (who sends). */
  ownerToken: string
  senderToken: string
  serverId: string
  channelId: string
  /** A member the moderation measures act on, and the role they are given. */
  targetIds: string[]
  adminRoleId: string
}

// words of Russian-looking text; "частое" stands in about one message of a hundred
const SYLLABLES = ['ка', 'ро', 'ми', 'на', 'те', 'ло', 'ву', 'за', 'пе', 'ри', 'до', 'сы', 'бе', 'гу', 'жа', 'хо', 'це', 'шу', 'ль', 'ён']
function vocabulary(n: number, seed = 7): string[] {
  let x = seed
  const rnd = () => ((x = (Math.imul(x, 1103515245) + 12345) & 0x7fffffff), x)
  const words = new Set<string>()
  while (words.size < n) {
    const len = 2 + (rnd() % 3)
    let w = ''
    for (let i = 0; i < len; i++) w += SYLLABLES[rnd() % SYLLABLES.length]
    words.add(w)
  }
  return [...words]
}

const tokenKey = (token: string) => createHash('sha256').update(token).digest('base64url')

export async function makeFolder(dir: string, o: { messages: number; members: number; audit: number }): Promise<Made> {
  // the schema as the server makes it
  await openStore({ dir }).close()
  const db = new Database(`${dir}/chat.db`)
  db.pragma('journal_mode = OFF')
  db.pragma('synchronous = OFF')
  const hash = await hashPassword('bench-password')
  const now = Date.now()
  const iso = (ms: number) => new Date(ms).toISOString()
  const users: string[] = []
  const serverId = randomUUID()
  const channelId = randomUUID()
  const roles = { owner: randomUUID(), admin: randomUUID(), member: randomUUID() }
  const ownerToken = randomBytes(32).toString('base64url')
  const senderToken = randomBytes(32).toString('base64url')
  db.transaction(() => {
    const user = db.prepare('INSERT INTO users VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, NULL, NULL, NULL, ?, ?)')
    const member = db.prepare('INSERT INTO members VALUES (?, ?, ?, ?, ?)')
    for (let i = 0; i < o.members; i++) {
      const id = randomUUID()
      users.push(id)
      user.run(id, `bench${i}`, `bench${i}`, `bench${i}@x.test`, `bench${i}@x.test`, hash, iso(now - 86400_000), String(10_000_000 + i))
      member.run(serverId, id, i + 1, i === 0 ? roles.owner : roles.member, iso(now - 86400_000 + i))
    }
    db.prepare('INSERT INTO sessions VALUES (?, ?)').run(tokenKey(ownerToken), users[0])
    db.prepare('INSERT INTO sessions VALUES (?, ?)').run(tokenKey(senderToken), users[1])
    const automod = JSON.stringify({ blockedWords: [], blockLinks: false, spamMessages: 0, spamSeconds: 10, duplicateLimit: 0, mentionLimit: 0 })
    db.prepare('INSERT INTO servers VALUES (?, 1, ?, ?, NULL, NULL, ?, ?, ?)').run(serverId, 'Нагрузка', 'нагрузка', users[0], randomBytes(9).toString('base64url'), automod)
    const role = db.prepare('INSERT INTO roles VALUES (?, ?, ?, ?, NULL, ?, ?, ?)')
    role.run(roles.owner, serverId, 1, 'Владелец', 'OWNER', 255, 100)
    role.run(roles.admin, serverId, 2, 'Администратор', 'ADMIN', 255, 50)
    role.run(roles.member, serverId, 3, 'Участник', 'MEMBER', 0, 0)
    const channel = db.prepare('INSERT INTO channels VALUES (?, ?, ?, ?, ?, NULL, ?, 0)')
    channel.run(channelId, serverId, 1, 'общий', 'TEXT', 0)
    channel.run(randomUUID(), serverId, 2, 'Голосовой', 'VOICE', 1)
    const audit = db.prepare('INSERT INTO audit (id, server_id, action, actor_id, target_id, meta, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)')
    for (let i = 0; i < o.audit; i++) audit.run(randomUUID(), serverId, 'member_kick', users[0], users[1 + (i % (o.members - 1))], '{}', iso(now - o.audit + i))
  })()

  // the index is built once after the rows: the same as adding each row to it, far faster
  const triggers = (db.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'messages'").all() as { sql: string }[]).map((r) => r.sql)
  for (const name of (db.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'messages'").all() as { name: string }[]).map((r) => r.name)) db.exec(`DROP TRIGGER ${name}`)
  const words = vocabulary(3000)
  const insert = db.prepare('INSERT INTO messages (id, channel_id, author_id, content, search_text, created_at, updated_at, reply_to_id, pinned_at, nonce) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL)')
  let x = 12345
  const rnd = () => ((x = (Math.imul(x, 1103515245) + 12345) & 0x7fffffff), x)
  const start = now - o.messages * 10 - 60_000
  const authors = users.slice(0, Math.min(users.length, 50))
  const BATCH = 50_000
  for (let at = 0; at < o.messages; at += BATCH) {
    db.transaction(() => {
      for (let i = at; i < Math.min(o.messages, at + BATCH); i++) {
        const n = 4 + (rnd() % 9)
        const parts: string[] = []
        for (let k = 0; k < n; k++) parts.push(words[rnd() % words.length])
        if (rnd() % 100 === 0) parts.push('частое')
        // already as search compares it: lower case, no punctuation
        const text = parts.join(' ')
        const t = iso(start + i * 10)
        insert.run(randomUUID(), channelId, authors[i % authors.length], text, text, t, t)
      }
    })()
  }
  db.exec("INSERT INTO message_search (message_search) VALUES ('rebuild')")
  db.exec('UPDATE search_indexed SET seq = (SELECT coalesce(max(seq), 0) FROM messages)')
  for (const sql of triggers) db.exec(sql)
  db.pragma('journal_mode = WAL')
  db.close()
  return { ownerToken, senderToken, serverId, channelId, targetIds: users.slice(2, 5), adminRoleId: roles.admin }
}
