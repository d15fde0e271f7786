// Attachment files live as long as their message, channel or server, and each person's files are
// limited in what they keep stored and in how fast they upload them.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import type { Socket } from 'socket.io-client'
import { chatForTests, type TestUser } from './test-support.ts'
import { DEFAULT_UPLOAD_LIMITS, uploadLimitsFromEnv } from './upload-quota.ts'

let clock = Date.now()
const chat = chatForTests('files', { now: () => clock, uploadLimits: { storedBytes: 10_000, rateBytes: 20_000, rateWindowMs: 60_000 } })
const { call, sock } = chat

const ack = (s: Socket, ev: string, p: unknown) => s.timeout(2000).emitWithAck(ev, p) as Promise<{ ok: boolean; error?: string; data?: any }>

async function upload(channelId: string, token: string, bytes = 4000) {
  const form = new FormData()
  form.append('file', new Blob([Buffer.alloc(bytes, 1)]), 'данные.bin')
  const r = await fetch(`${chat.srv.origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: form })
  return { status: r.status, retryAfter: r.headers.get('retry-after'), body: (await r.json()) as any }
}

/** An owner with a server, a socket and the first text channel. */
async function owned() {
  const owner = await chat.user()
  const created = await call('POST', '/servers', { name: `Файлы ${chat.n}` }, owner.token)
  const s = await sock(owner.token)
  return { owner, s, server: created.body.server, channelId: created.body.server.channels[0].id as string }
}
/** Uploads a file and sends it; gives the message id and the file's address. */
async function sent(s: Socket, owner: TestUser, channelId: string) {
  const up = await upload(channelId, owner.token)
  assert.equal(up.status, 200, JSON.stringify(up.body))
  const m = await ack(s, 'message:send', { channelId, content: 'файл', attachmentIds: [up.body.attachment.id] })
  assert.equal(m.ok, true, m.error)
  return { messageId: m.data.id as string, url: up.body.attachment.url as string }
}
const statusOf = async (url: string) => (await fetch(url)).status
const stored = (url: string) => chat.srv.state.uploads.has(new URL(url).pathname.split('/').pop()!)

test('a deleted message\'s file is gone at its address and its storage is freed', async () => {
  const { owner, s, channelId } = await owned()
  const kept = await sent(s, owner, channelId)
  const gone = await sent(s, owner, channelId)
  assert.equal(await statusOf(gone.url), 200)
  assert.equal((await ack(s, 'message:delete', { messageId: gone.messageId })).ok, true)
  assert.equal(await statusOf(gone.url), 404)
  assert.equal(stored(gone.url), false, 'the bytes are freed')
  assert.equal(await statusOf(kept.url), 200, 'the other message keeps its file')
})

test('deleting a channel or a server takes its files along, sent and not yet sent', async () => {
  const { owner, s, server, channelId } = await owned()
  const other = (await call('POST', `/servers/${server.id}/channels`, { name: 'второй', type: 'TEXT' }, owner.token)).body.channel.id as string
  const inChannel = await sent(s, owner, other)
  const draft = (await upload(other, owner.token, 10)).body.attachment.url as string
  const elsewhere = await sent(s, owner, channelId)
  assert.equal((await call('DELETE', `/channels/${other}`, undefined, owner.token)).status, 200)
  for (const url of [inChannel.url, draft]) {
    assert.equal(await statusOf(url), 404, url)
    assert.equal(stored(url), false)
  }
  assert.equal(await statusOf(elsewhere.url), 200, 'the other channel keeps its file')
  assert.equal((await call('DELETE', `/servers/${server.id}`, undefined, owner.token)).status, 200)
  assert.equal(await statusOf(elsewhere.url), 404, 'and the server\'s deletion takes the rest')
  assert.equal(stored(elsewhere.url), false)

  // an account's deletion deletes the servers it owns, and their files with them
  const next = await owned()
  const left = await sent(next.s, next.owner, next.channelId)
  assert.equal((await call('DELETE', '/auth/account', { password: 'password1' }, next.owner.token)).status, 200)
  assert.equal(await statusOf(left.url), 404)
})

test('what a person keeps stored is limited; a deleted message gives its room back', async () => {
  const { owner, s, channelId } = await owned()
  const first = await sent(s, owner, channelId)
  assert.equal((await upload(channelId, owner.token)).status, 200, 'a file not yet sent counts as stored too')
  const full = await upload(channelId, owner.token, 2001)
  assert.equal(full.status, 413)
  const text = 'Место для ваших файлов закончилось: занято 8 КБ из 10 КБ. Удалите сообщения со старыми вложениями'
  assert.deepEqual(full.body, { error: text, details: [{ message: text }] })
  assert.equal((await upload(channelId, owner.token, 2000)).status, 200, 'a file that just fits is taken')
  assert.equal((await ack(s, 'message:delete', { messageId: first.messageId })).ok, true)
  assert.equal((await upload(channelId, owner.token)).status, 200)
  // another person has their own room
  const other = await owned()
  assert.equal((await upload(other.channelId, other.owner.token)).status, 200)
})

test('the upload rate is limited per person and frees up as the window moves on', async () => {
  const { owner, s, channelId } = await owned()
  // each file is sent and deleted again, so only the rate limits
  const cycle = async () => {
    const m = await sent(s, owner, channelId)
    assert.equal((await ack(s, 'message:delete', { messageId: m.messageId })).ok, true)
  }
  for (let i = 0; i < 3; i++) await cycle()
  clock += 30_000
  for (let i = 0; i < 2; i++) await cycle()
  const fast = await upload(channelId, owner.token)
  assert.equal(fast.status, 429)
  const text = 'Слишком много файлов подряд: не больше 20 КБ за 1 мин. Попробуйте через 30 с'
  assert.deepEqual(fast.body, { error: text, details: [{ message: text }] })
  assert.equal(fast.retryAfter, '30')
  const other = await owned()
  assert.equal((await upload(other.channelId, other.owner.token)).status, 200, 'someone else is not slowed down')
  clock += 30_001
  assert.equal((await upload(channelId, owner.token)).status, 200, 'the first files have left the window')
})

test('the limits are settings: defaults, and values from the environment in megabytes and minutes', () => {
  const MIB = 1024 * 1024
  assert.deepEqual(DEFAULT_UPLOAD_LIMITS, { storedBytes: 500 * MIB, rateBytes: 250 * MIB, rateWindowMs: 600_000, serverBytes: 20 * 1024 * MIB })
  const cases: [NodeJS.ProcessEnv, typeof DEFAULT_UPLOAD_LIMITS][] = [
    [{}, DEFAULT_UPLOAD_LIMITS],
    [{ QOX_UPLOAD_STORED_MB: '2000', QOX_UPLOAD_RATE_MB: '0.5', QOX_UPLOAD_RATE_MINUTES: '1', QOX_FILES_TOTAL_MB: '100' }, { storedBytes: 2000 * MIB, rateBytes: MIB / 2, rateWindowMs: 60_000, serverBytes: 100 * MIB }],
    [{ QOX_UPLOAD_STORED_MB: '-1', QOX_UPLOAD_RATE_MB: 'много', QOX_UPLOAD_RATE_MINUTES: '0', QOX_FILES_TOTAL_MB: '' }, DEFAULT_UPLOAD_LIMITS],
  ]
  for (const [env, want] of cases) assert.deepEqual(uploadLimitsFromEnv(env), want, JSON.stringify(env))
})
