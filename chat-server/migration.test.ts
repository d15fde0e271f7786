// A data folder written by the key-and-document version of the server (fixtures/schema2, made with
// fixtures/make-old-folder.ts against that version) opens in this one and answers every read as it did.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import Database from 'better-sqlite3'
import { startChatServer } from './server.ts'
import { restCaller } from './test-support.ts'
import { SCHEMA_VERSION, StoreError } from './store.ts'
import { readAll } from './fixtures/read-all.ts'

const FIXTURE = new URL('./fixtures/schema2', import.meta.url).pathname
const recorded = JSON.parse(readFileSync(join(FIXTURE, 'answers.json'), 'utf8'))

/** Runs `fn` on a copy of the fixture folder, removed after. */
async function onCopy(fn: (dir: string) => Promise<void>) {
  const dir = mkdtempSync(join(tmpdir(), 'qox-migrate-'))
  cpSync(FIXTURE, dir, { recursive: true })
  rmSync(join(dir, 'answers.json'))
  try {
    await fn(dir)
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}
/** Runs `fn` on the folder's database, opened by itself. */
function withDb<T>(dir: string, fn: (db: Database.Database) => T, readonly = false): T {
  const db = new Database(join(dir, 'chat.db'), { readonly })
  try {
    return fn(db)
  } finally {
    db.close()
  }
}

/** What the migrated folder answers, with the old server's address put where the new one's stands. */
async function answersOf(dir: string) {
  const srv = await startChatServer({ dataDir: dir })
  try {
    const call = restCaller(() => srv.origin)
    const strict = async (method: string, path: string, body?: unknown, token?: string) => {
      const r = await call(method, path, body, token)
      if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${r.text}`)
      return r.body
    }
    const got = await readAll(strict, recorded)
    return JSON.parse(JSON.stringify(got).replaceAll(srv.origin, recorded.origin))
  } finally {
    await srv.close()
  }
}

// The old server kept unread counts beside the messages and never took a deleted or edited message
// out of them: the migrated folder counts from the messages, so those answers are the right ones.
const general = recorded.channels[0]
const side = recorded.channels[1]
const server = recorded.serverId
const RIGHT_COUNTS: Record<string, unknown> = {
  // the reader read the channel after the first two messages; of the 63 after, one was deleted and one edited to no mention
  'reader unread': { unread: [{ channelId: general, serverId: server, unread: 62, mentions: 6 }, { channelId: side, serverId: server, unread: 1, mentions: 0 }] },
  'mod unread': { unread: [{ channelId: general, serverId: server, unread: 64, mentions: 0 }, { channelId: side, serverId: server, unread: 1, mentions: 0 }] },
}

function checkAnswers(got: Record<string, unknown>) {
  for (const [name, want] of Object.entries(recorded.answers as Record<string, unknown>)) {
    assert.deepEqual(got[name], RIGHT_COUNTS[name] ?? want, name)
  }
}

test('a folder of the key-and-document version is migrated whole: every read answers as before (unread counts now right)', () => onCopy(async (dir) => {
  checkAnswers(await answersOf(dir))
  withDb(dir, (db) => {
    assert.equal(db.pragma('user_version', { simple: true }), SCHEMA_VERSION)
    const count = (t: string) => (db.prepare(`SELECT count(*) AS n FROM ${t}`).get() as { n: number }).n
    assert.deepEqual([count('users'), count('members'), count('bans'), count('reactions'), count('messages')], [5, 4, 1, 3, 66])
    assert.ok(count('audit') >= 8, 'the log entries are rows')
    assert.equal((db.prepare("SELECT count(*) AS n FROM sqlite_master WHERE name LIKE 'old_%'").get() as { n: number }).n, 0)
  }, true)
  // and it opens again as it is
  checkAnswers(await answersOf(dir))
}))

test('a folder of the first schema is migrated on start and keeps everything', () => onCopy(async (dir) => {
  // the folder as the first version wrote it: messages without their channel column
  withDb(dir, (db) => {
    db.exec('DROP INDEX messages_by_channel')
    db.exec('ALTER TABLE messages DROP COLUMN channel_id')
    db.pragma('user_version = 1')
  })
  checkAnswers(await answersOf(dir))
}))

test('a migration that fails half-way leaves the folder at its version, nothing of it converted', () => onCopy(async (dir) => {
  // the last document read is not JSON: every table before it was already converted
  withDb(dir, (db) => db.prepare("INSERT INTO achievements (key, data) VALUES ('broken', '{')").run())
  await assert.rejects(startChatServer({ dataDir: dir }), (e: unknown) => e instanceof StoreError && /не читается/.test(e.message))
  withDb(dir, (db) => {
    assert.equal(db.pragma('user_version', { simple: true }), 2)
    const tables = (db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").all() as { name: string }[]).map((r) => r.name)
    assert.ok(tables.includes('unread') && !tables.includes('members') && !tables.some((t) => t.startsWith('old_')), tables.join(' '))
    assert.equal((db.prepare('SELECT count(*) AS n FROM messages').get() as { n: number }).n, 66)
  }, true)
  // with the broken row gone the same folder migrates
  withDb(dir, (db) => db.prepare("DELETE FROM achievements WHERE key = 'broken'").run())
  checkAnswers(await answersOf(dir))
}))
