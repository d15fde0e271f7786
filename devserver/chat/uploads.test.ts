// Attachment files live as long as their message, channel or server.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { chatForTests, type TestUser } from './test-support.ts'

let clock = Date.now()
const chat = chatForTests('files', { now: () => clock })
const { call } = chat

const sockets: Socket[] = []
function sock(token: string): Promise<Socket> {
  const s = ioc(chat.srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  sockets.push(s)
  return new Promise((resolve) => s.once('presence:ready', () => resolve(s)))
}
test.after(() => sockets.forEach((s) => s.disconnect()))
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
