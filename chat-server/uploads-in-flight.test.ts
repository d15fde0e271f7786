import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdirSync } from 'node:fs'
import { execFileSync } from 'node:child_process'
import { NO_WRITE_ACCESS } from './file-write-errors.ts'
import { join } from 'node:path'
import { chatForTests } from './test-support.ts'

const MIB = 1024 * 1024
const chat = chatForTests('flight', { uploadLimits: { storedBytes: 3 * MIB, serverBytes: 8 * MIB } })
const rated = chatForTests('rated', { uploadLimits: { rateBytes: 3 * MIB, storedBytes: 100 * MIB } })

async function setup() {
  const owner = await chat.user()
  const member = await chat.user()
  const made = (await chat.call('POST', '/servers', { name: `Полёт ${chat.n}` }, owner.token)).body
  assert.equal((await chat.call('POST', '/servers/join', { name: made.server.name, key: made.joinKey }, member.token)).status, 200)
  return { owner, member, serverId: made.server.id as string, channelId: made.server.channels[0].id as string }
}

const form = (bytes: number) => {
  const f = new FormData()
  f.append('file', new Blob([Buffer.alloc(bytes, 1)]), 'f.bin')
  return f
}
const post = (channelId: string, token: string, body: BodyInit, extra: RequestInit = {}) =>
  fetch(`${chat.srv.origin}/channels/${channelId}/attachments`, { ...extra, method: 'POST', headers: { Authorization: `Bearer ${token}`, ...(extra.headers ?? {}) }, body } as RequestInit)

/** A multipart body that sends its first part, then waits for `go` before the rest. */
function heldBody(bytes: number) {
  let release!: () => void
  const go = new Promise<void>((r) => (release = r))
  let sentFirst!: () => void
  const first = new Promise<void>((r) => (sentFirst = r))
  const boundary = 'qoxheldboundary'
  const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="held.bin"\r\nContent-Type: application/octet-stream\r\n\r\n`)
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`)
  const half = Math.floor(bytes / 2)
  const stream = new ReadableStream<Uint8Array>({
    async start(c) {
      c.enqueue(head)
      c.enqueue(Buffer.alloc(half, 2))
      sentFirst()
      await go
      c.enqueue(Buffer.alloc(bytes - half, 2))
      c.enqueue(tail)
      c.close()
    },
  })
  return { stream, release, first, headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': String(head.length + bytes + tail.length) } }
}

const incoming = () => readdirSync(join(chat.srv.store.dir, 'files', 'incoming'))
const uploadsOf = (userId: string) => [...chat.srv.state.uploads.values()].filter((u) => u.ownerId === userId)

test('an upload refused before it is read still gets its answer (the body is read and dropped up to a bound)', async () => {
  const { member, channelId } = await setup()
  // 20 MiB against a 3 MiB quota: refused on its declared length, while the client is still sending
  const r = await post(channelId, member.token, form(20 * MIB))
  assert.equal(r.status, 413)
  assert.match(((await r.json()) as any).error, /^Место для ваших файлов закончилось/)
  assert.equal((await chat.call('GET', '/health')).status, 200)
})

test('uploads in flight count against the quota: parallel ones cannot pass it together', async () => {
  const { member, channelId } = await setup()
  const statuses = await Promise.all(Array.from({ length: 6 }, () => post(channelId, member.token, form(MIB)).then(async (r) => (await r.arrayBuffer(), r.status))))
  assert.equal(statuses.filter((s) => s === 200).length <= 3, true, JSON.stringify(statuses))
  assert.ok(statuses.every((s) => s === 200 || s === 413), JSON.stringify(statuses))
  assert.ok(uploadsOf(member.user.id).reduce((n, u) => n + u.size, 0) <= 3 * MIB)
})

test('uploads in flight count against the upload rate too: parallel ones cannot pass it together', async () => {
  const owner = await rated.user()
  const made = (await rated.call('POST', '/servers', { name: `Темп ${rated.n}` }, owner.token)).body
  const channelId = made.server.channels[0].id as string
  const answers = await Promise.all(Array.from({ length: 8 }, () =>
    fetch(`${rated.srv.origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${owner.token}` }, body: form(MIB) })
      .then(async (r) => ({ status: r.status, body: (await r.json()) as any }))))
  const ok = answers.filter((a) => a.status === 200)
  assert.ok(ok.length >= 1 && ok.length <= 3, JSON.stringify(answers.map((a) => a.status)))
  for (const a of answers.filter((x) => x.status !== 200)) {
    assert.equal(a.status, 429)
    assert.match(a.body.error, /^Слишком много файлов подряд: не больше 3 МБ за 10 мин\. Попробуйте через /)
  }
  const stored = [...rated.srv.state.uploads.values()].filter((u) => u.ownerId === owner.user.id).reduce((n, u) => n + u.size, 0)
  assert.ok(stored <= 3 * MIB, `${stored} bytes taken within the window`)
})

test('the server-wide total for stored files is a limit too, answered with 413', async () => {
  const people = [await setup(), await setup(), await setup()]
  const statuses: number[] = []
  let text = ''
  for (const p of people) for (let k = 0; k < 2; k++) {
    const r = await post(p.channelId, p.member.token, form(2 * MIB))
    statuses.push(r.status)
    if (r.status === 413) text = ((await r.json()) as any).error
    else await r.arrayBuffer()
  }
  assert.ok(statuses.includes(413), JSON.stringify(statuses))
  assert.equal(text, 'Файл слишком большой: место для файлов на сервере закончилось')
  assert.ok((await chat.srv.ctx.files.held()) <= 8 * MIB)
})

test('an upload that finishes after its owner was banned is not kept', async () => {
  const { owner, member, serverId, channelId } = await setup()
  const held = heldBody(MIB)
  const answer = post(channelId, member.token, held.stream as any, { headers: held.headers, duplex: 'half' } as RequestInit)
  await held.first
  assert.equal((await chat.call('POST', `/servers/${serverId}/bans/${member.user.id}`, {}, owner.token)).status, 200)
  held.release()
  const r = await answer
  assert.equal(r.status, 404)
  assert.equal(((await r.json()) as any).error, 'Канал не найден')
  assert.deepEqual(uploadsOf(member.user.id), [])
  assert.deepEqual(incoming(), [])
})

test('a client gone half-way through an upload leaves nothing behind, and the server goes on', async () => {
  const { member, channelId } = await setup()
  const held = heldBody(2 * MIB)
  const abort = new AbortController()
  const answer = post(channelId, member.token, held.stream as any, { headers: held.headers, duplex: 'half', signal: abort.signal } as RequestInit).catch((e) => e)
  await held.first
  // the server has the first half in its temporary file
  for (let i = 0; i < 200 && incoming().length === 0; i++) await new Promise((r) => setTimeout(r, 10))
  abort.abort()
  await answer
  for (let i = 0; i < 500 && incoming().length > 0; i++) await new Promise((r) => setTimeout(r, 10))
  assert.deepEqual(incoming(), [], 'the temporary file is gone')
  assert.deepEqual(uploadsOf(member.user.id), [])
  const after = await post(channelId, member.token, form(1000))
  assert.equal(after.status, 200)
})

/** Makes a folder unwritable even for root (the immutable mark); false where that is not available. */
function lock(dir: string, on: boolean): boolean {
  try {
    execFileSync('chattr', [on ? '+i' : '-i', dir], { stdio: 'ignore' })
    return true
  } catch {
    return false
  }
}

test('a data folder the server may not write to is told as such, not as a full disk; nothing of the file stays', async (tc) => {
  const { member, channelId } = await setup()
  const files = join(chat.srv.store.dir, 'files')
  // the temporary file cannot be made, or the kept file cannot be put in place
  for (const dir of [join(files, 'incoming'), files]) {
    if (!lock(dir, true)) return tc.skip('chattr is not available here')
    try {
      const r = await post(channelId, member.token, form(4096))
      assert.equal(r.status, 500, dir)
      assert.equal(((await r.json()) as any).error, NO_WRITE_ACCESS, dir)
    } finally {
      lock(dir, false)
    }
    assert.deepEqual(incoming(), [], dir)
    assert.deepEqual(uploadsOf(member.user.id), [], dir)
  }
  assert.equal((await post(channelId, member.token, form(4096))).status, 200)
})
