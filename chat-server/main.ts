// Wiring (the entry point): the command line and the environment's settings, the data folder or
// database, and the chat server started on them.
import { startChatServer, type ChatServer } from './server.ts'
import { SEED_USERS } from './seed.ts'
import { WEBHOOK_PATH, mediaFromEnv } from './voice.ts'
import { sizeText, uploadLimitsFromEnv } from './upload-quota.ts'
import { abuseLimitsFromEnv } from './limits.ts'
import { StoreError } from './store.ts'
import { redacted } from './store-postgres.ts'
import { mailFromEnv } from './mail.ts'

function usage(): never {
  console.error('usage: chat [--port N] [--host ADDR] [--data-dir DIR] [--seed] [--invite-code CODE] [--origin URL]... [--media-webhook]')
  process.exit(2)
}

const args = process.argv.slice(2)
let port = 8787
let host = '127.0.0.1'
let seed = false
let inviteCode: string | null = process.env.QOX_INVITE_CODE || null
const extraOrigins: string[] = []
let mediaWebhook = false
// the database and the files; without one everything goes into a temporary folder removed at exit
let dataDir: string | null = process.env.QOX_CHAT_DATA_DIR || null
for (let i = 0; i < args.length; i++) {
  const a = args[i]
  if (a === '--port') {
    port = Number(args[++i])
    if (!Number.isInteger(port) || port < 0 || port > 65535) usage()
  } else if (a === '--host') host = args[++i] ?? usage()
  else if (a === '--seed') seed = true
  else if (a === '--data-dir') dataDir = args[++i] ?? usage()
  else if (a === '--invite-code') inviteCode = args[++i] ?? usage()
  else if (a === '--origin') extraOrigins.push(args[++i] ?? usage())
  else if (a === '--media-webhook') mediaWebhook = true
  else usage()
}

// the media server's address, key and secret are settings (QOX_MEDIA_URL, QOX_MEDIA_API_KEY, QOX_MEDIA_API_SECRET);
// its webhooks are taken with QOX_MEDIA_WEBHOOK=1 or --media-webhook
const media = mediaFromEnv()
if (media && mediaWebhook) media.webhook = true
// per-user limits on attachment files: QOX_UPLOAD_STORED_MB, QOX_UPLOAD_RATE_MB, QOX_UPLOAD_RATE_MINUTES
const uploadLimits = uploadLimitsFromEnv()
/** A setting read from the environment; one that cannot be read stops the start with its message. */
function setting<T>(read: () => T): T {
  try {
    return read()
  } catch (e) {
    console.error(`[chat] ${(e as Error).message}`)
    process.exit(2)
  }
}
// caps on sends, typing, sign-in failures and registrations: QOX_ABUSE_LIMITS (see limits.ts)
const abuseLimits = setting(() => abuseLimitsFromEnv())
// reset letters over SMTP: QOX_SMTP_HOST, QOX_SMTP_PORT, QOX_SMTP_SECURE, QOX_SMTP_USER, QOX_SMTP_PASSWORD, QOX_MAIL_FROM, QOX_RESET_URL
const mail = setting(() => mailFromEnv())
// QOX_CHAT_SYNC=full: each commit is synced to the disk as well (a power cut loses nothing answered; slower)
const durability = process.env.QOX_CHAT_SYNC === 'full' ? 'full' : 'normal'
// several processes behind one address share a Redis: QOX_CHAT_REDIS_URL=redis://host:port
const redisUrl = process.env.QOX_CHAT_REDIS_URL || null
// several processes share one PostgreSQL (QOX_CHAT_DATABASE_URL=postgres://user@host:port/db); the data folder then holds the files only
const databaseUrl = process.env.QOX_CHAT_DATABASE_URL || null
if (databaseUrl && !/^postgres(ql)?:\/\//.test(databaseUrl)) {
  console.error('[chat] QOX_CHAT_DATABASE_URL: expected postgres://user@host:port/database')
  process.exit(2)
}
let server: ChatServer
try {
  server = await startChatServer({ port, host, seed, inviteCode, extraOrigins, media, mail, uploadLimits, abuseLimits, dataDir, durability, redisUrl, databaseUrl })
} catch (e) {
  if (!(e instanceof StoreError)) throw e
  console.error(`[chat] ${e.message}`)
  process.exit(1)
}
console.log(`[chat] listening on ${server.origin}`)
if (redisUrl) console.log('[chat] sharing events and caps with the other processes through Redis')
if (media?.webhook) console.log(`[chat] media webhooks taken at ${server.origin}${WEBHOOK_PATH}`)
else if (media) console.log('[chat] media webhooks off: a kicked member is put out of the room only at the kick')
if (databaseUrl) console.log(`[chat] data in PostgreSQL at ${redacted(databaseUrl)}; files in ${dataDir ?? 'a temporary folder'}`)
else console.log(dataDir ? `[chat] data in ${dataDir} (commits ${durability === 'full' ? 'synced' : 'not synced'} one by one)` : '[chat] no data folder (--data-dir, QOX_CHAT_DATA_DIR): everything goes at exit')
console.log(`[chat] files per user: ${sizeText(uploadLimits.storedBytes)} stored, ${sizeText(uploadLimits.rateBytes)} per ${uploadLimits.rateWindowMs / 60_000} min; ${sizeText(uploadLimits.serverBytes)} for the whole server`)
console.log(media ? `[chat] voice tokens for ${media.url}` : '[chat] voice off: QOX_MEDIA_URL, QOX_MEDIA_API_KEY and QOX_MEDIA_API_SECRET are not all set')
console.log(mail ? `[chat] reset letters through ${mail.host}:${mail.port}, linking to ${mail.resetUrl}` : '[chat] password reset by mail off: QOX_SMTP_HOST, QOX_MAIL_FROM and QOX_RESET_URL are not set')
if (seed) console.log(`[chat] demo users: ${SEED_USERS.map((u) => u.username).join(', ')} (password from QOX_SEED_PASSWORD or the local default)`)

let stopping = false
async function stop() {
  if (stopping) return
  stopping = true
  await server.close()
  process.exit(0)
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
