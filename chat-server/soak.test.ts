// A soak of the real server process: 20 members in 5 channels send, edit, react, upload, leave and
// join while the process is killed with SIGKILL and started again on the same data folder, three
// times. After each start every answered write is there, none twice, in order; the clients stay
// signed in and hear new messages again. QOX_SOAK_IN_MEMORY=1 runs it without a data folder (the
// old way), which fails at the first restart.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, type ChildProcess } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { io as ioc, type Socket } from 'socket.io-client'

const MEMBERS = 20
const CHANNELS = 5
const RESTARTS = 3
const OPS_PER_PHASE = 120
const EMOJI = ['👍', '🎉', '❤️', '😂', '🔥']

async function freePort(): Promise<number> {
  const s = createServer()
  await new Promise<void>((r) => s.listen(0, '127.0.0.1', () => r()))
  const port = (s.address() as { port: number }).port
  await new Promise((r) => s.close(r))
  return port
}

/** An answer that did not come: the write may or may not have been taken. */
class Unknown extends Error {}

interface Sent { id: string; channelId: string; author: number; seq: number; content: string; edits: string[]; editsUnknown: string[]; file?: { url: string; sha: string } }

test('killed three times mid-load: every answered write survives, none twice, in order; clients stay signed in', { timeout: 300_000 }, async () => {
  const inMemory = process.env.QOX_SOAK_IN_MEMORY === '1'
  const dir = mkdtempSync(join(tmpdir(), 'qox-soak-'))
  const port = await freePort()
  const origin = `http://127.0.0.1:${port}`
  let child: ChildProcess | null = null
  const start = async () => {
    const args = ['--import', 'tsx', 'main.ts', '--port', String(port), ...(inMemory ? [] : ['--data-dir', dir])]
    // the soak is about durability, not the flood caps: twenty people on one address send fast
    const env = { ...process.env, QOX_ABUSE_LIMITS: 'registerPerAddress=1000/1000,sendPerSocket=1000/6000,sendPerAccount=1000/6000' }
    child = spawn(process.execPath, args, { cwd: new URL('.', import.meta.url).pathname, env, stdio: ['ignore', 'ignore', 'inherit'] })
    const exited = new Promise((r) => child!.once('exit', r))
    for (;;) {
      const ok = await fetch(`${origin}/health`).then((r) => r.ok, () => false)
      if (ok) return
      if (child.exitCode !== null) throw new Error('the chat server exited at start')
      await Promise.race([new Promise((r) => setTimeout(r, 20)), exited])
    }
  }
  const kill = async () => {
    const c = child!
    const gone = new Promise((r) => c.once('exit', r))
    c.kill('SIGKILL')
    await gone
  }

  async function rest(method: string, path: string, body?: unknown, token?: string) {
    const headers: Record<string, string> = {}
    if (body !== undefined) headers['Content-Type'] = 'application/json'
    if (token) headers.Authorization = `Bearer ${token}`
    let res: Response
    try {
      res = await fetch(origin + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) })
    } catch {
      throw new Unknown(`${method} ${path}: no answer`)
    }
    const text = await res.text().catch(() => {
      throw new Unknown(`${method} ${path}: cut off`)
    })
    return { status: res.status, body: text ? JSON.parse(text) : null }
  }

  await start()
  // reconnecting clients keep the test process alive: a failure must close them too, or it is a hang
  let sockets: Socket[] = []
  try {
    // ---- people, a server with five channels, everyone in it ----
    const users: { token: string; id: string }[] = []
    for (let i = 0; i < MEMBERS; i++) {
      const r = await rest('POST', '/auth/register', { username: `soak${i}`, email: `soak${i}@x.test`, password: 'password1', termsAccepted: true })
      assert.equal(r.status, 200)
      users.push({ token: r.body.token, id: r.body.user.id })
    }
    const created = (await rest('POST', '/servers', { name: 'Нагрузка' }, users[0].token)).body
    const serverId = created.server.id as string
    const channels = [created.server.channels[0].id as string]
    for (let c = 1; c < CHANNELS; c++) channels.push((await rest('POST', `/servers/${serverId}/channels`, { name: `канал-${c}`, type: 'TEXT' }, users[0].token)).body.channel.id)
    for (let i = 1; i < MEMBERS; i++) assert.equal((await rest('POST', '/servers/join', { name: 'Нагрузка', key: created.joinKey }, users[i].token)).status, 200)

    // ---- realtime clients that reconnect on their own, as the app does ----
    const refusedSessions: string[] = []
    const rejoined: Promise<unknown>[] = users.map(() => Promise.resolve())
    sockets = users.map((u, i) => {
      const s = ioc(origin, { auth: { token: u.token }, transports: ['websocket'], reconnectionDelay: 50, reconnectionDelayMax: 200 })
      s.on('connect_error', (e) => {
        if (/Сессия|авторизации/.test(e.message)) refusedSessions.push(`soak${i}: ${e.message}`)
      })
      // the channel one looks at is joined again after each reconnection
      s.on('connect', () => {
        rejoined[i] = s.timeout(5000).emitWithAck('channel:join', { channelId: channels[0] }).catch(() => {})
      })
      return s
    })
    const pending = new Map<Socket, Set<(e: Error) => void>>()
    for (const s of sockets) {
      pending.set(s, new Set())
      s.on('disconnect', () => {
        for (const fail of pending.get(s)!) fail(new Unknown('disconnected'))
        pending.get(s)!.clear()
      })
    }
    const connected = () => Promise.all(sockets.map((s) => (s.connected ? null : new Promise((r) => s.once('connect', r)))))
    await connected()
    function ack(i: number, event: string, p: unknown): Promise<any> {
      const s = sockets[i]
      if (!s.connected) return Promise.reject(new Unknown('not connected'))
      return new Promise((resolve, reject) => {
        const fail = (e: Error) => reject(e)
        pending.get(s)!.add(fail)
        s.timeout(60_000).emitWithAck(event, p).then((r) => {
          pending.get(s)!.delete(fail)
          resolve(r)
        }, () => {
          pending.get(s)!.delete(fail)
          reject(new Unknown('no answer'))
        })
      })
    }

    // ---- what was answered (and what was tried without an answer) ----
    const sent: Sent[] = []
    const attempted = new Set<string>() // contents sent, answered or not
    const reactions = new Map<string, Set<number>>() // message id -> users whose reaction was answered
    const reactionsTried = new Map<string, Set<number>>()
    const member = users.map(() => true as boolean | null) // null: a leave or join with no answer
    const retries: { i: number; p: any; file?: Sent['file'] }[] = []
    const seqOf = users.map(() => 0)
    let answered = 0
    const silent = MEMBERS - 1 // never writes, never reads: its unread counts must add up
    const leavers = new Set([3, 7, 11])

    async function send(i: number, channelId: string, file?: { bytes: Buffer; sha: string }) {
      const seq = ++seqOf[i]
      const content = `soak${i} #${seq} в ${channels.indexOf(channelId)}`
      let attachmentIds: string[] = []
      let fileRec: Sent['file']
      if (file) {
        const form = new FormData()
        form.append('file', new Blob([file.bytes]), `f${i}-${seq}.bin`)
        let r: Response
        try {
          r = await fetch(`${origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${users[i].token}` }, body: form })
          const body = (await r.json()) as any
          if (r.status !== 200) throw new Error(`upload ${r.status}: ${body.error}`)
          attachmentIds = [body.attachment.id]
          fileRec = { url: body.attachment.url, sha: file.sha }
        } catch (e) {
          if (e instanceof Error && e.message.startsWith('upload')) throw e
          return // no answer: nothing to send
        }
      }
      const p = { channelId, content, nonce: `n${i}-${seq}`, attachmentIds }
      attempted.add(content)
      try {
        const r = await ack(i, 'message:send', p)
        assert.equal(r.ok, true, JSON.stringify(r))
        sent.push({ id: r.data.id, channelId, author: i, seq, content, edits: [], editsUnknown: [], file: fileRec })
        answered++
      } catch (e) {
        if (!(e instanceof Unknown)) throw e
        // the app sends again with the same client id once it is back
        retries.push({ i, p, file: fileRec })
      }
    }

    async function step(i: number) {
      const roll = Math.random()
      const mine = sent.filter((m) => m.author === i)
      if (leavers.has(i) && roll < 0.1 && member[i] !== null) {
        try {
          const r = member[i]
            ? await rest('DELETE', `/servers/${serverId}/members/${users[i].id}`, undefined, users[i].token)
            : await rest('POST', '/servers/join', { name: 'Нагрузка', key: created.joinKey }, users[i].token)
          assert.equal(r.status, 200, JSON.stringify(r.body))
          member[i] = !member[i]
          answered++
        } catch (e) {
          if (!(e instanceof Unknown)) throw e
          member[i] = null
        }
        return
      }
      if (member[i] !== true) return
      const channelId = channels[Math.floor(Math.random() * CHANNELS)]
      if (roll < 0.55 || !mine.length) return send(i, channelId)
      if (roll < 0.65) {
        const bytes = randomBytes(1024 + Math.floor(Math.random() * 64 * 1024))
        return send(i, channelId, { bytes, sha: createHash('sha256').update(bytes).digest('hex') })
      }
      if (roll < 0.8) {
        const m = mine[Math.floor(Math.random() * mine.length)]
        const content = `${m.content} правка ${m.edits.length + m.editsUnknown.length + 1}`
        try {
          const r = await ack(i, 'message:edit', { messageId: m.id, content })
          assert.equal(r.ok, true, JSON.stringify(r))
          // an edit with no answer before this one may have been taken or not; this one was
          m.editsUnknown = []
          m.edits.push(content)
          answered++
        } catch (e) {
          if (!(e instanceof Unknown)) throw e
          m.editsUnknown.push(content)
        }
        return
      }
      // a reaction to someone's message, once per person and message
      const m = sent[Math.floor(Math.random() * sent.length)]
      if (reactionsTried.get(m.id)?.has(i)) return
      reactionsTried.set(m.id, (reactionsTried.get(m.id) ?? new Set()).add(i))
      try {
        const r = await ack(i, 'reaction:toggle', { messageId: m.id, emoji: EMOJI[i % EMOJI.length] })
        assert.equal(r.ok, true, JSON.stringify(r))
        reactions.set(m.id, (reactions.get(m.id) ?? new Set()).add(i))
        answered++
      } catch (e) {
        if (!(e instanceof Unknown)) throw e
      }
    }

    /** Everyone works at once until `until` says stop. */
    async function load(until: () => boolean) {
      await Promise.all(users.map(async (_, i) => {
        if (i === silent) return
        while (!until()) {
          await step(i)
          await new Promise((r) => setImmediate(r))
        }
      }))
    }

    async function history(channelId: string): Promise<any[]> {
      const out: any[] = []
      let before: string | null = null
      for (;;) {
        const page: any = (await rest('GET', `/channels/${channelId}/messages?limit=50${before ? `&before=${before}` : ''}`, undefined, users[0].token)).body
        out.unshift(...page.messages)
        if (!page.nextCursor) return out
        before = page.nextCursor
      }
    }

    async function check(when: string) {
      for (const [i, u] of users.entries()) assert.equal((await rest('GET', '/auth/me', undefined, u.token)).status, 200, `${when}: soak${i} is still signed in`)
      assert.deepEqual(refusedSessions, [], `${when}: no session was refused`)
      const stored = new Map<string, any>()
      const unreadWant = new Map<string, number>()
      for (const channelId of channels) {
        const list = await history(channelId)
        unreadWant.set(channelId, list.length)
        const contents = list.map((m) => m.content.replace(/ правка \d+$/, ''))
        assert.equal(new Set(contents).size, contents.length, `${when}: no message twice`)
        for (let k = 1; k < list.length; k++) assert.ok(list[k - 1].createdAt < list[k].createdAt, `${when}: history in order`)
        // one person's messages in a channel keep the order they were sent in
        const lastSeq = new Map<string, number>()
        for (const m of list) {
          const [, author, seq] = /^soak(\d+) #(\d+)/.exec(m.content)!.map(Number)
          assert.ok((lastSeq.get(String(author)) ?? 0) < seq, `${when}: soak${author}'s messages in order`)
          lastSeq.set(String(author), seq)
          assert.ok(attempted.has(contents[list.indexOf(m)]), `${when}: only what was sent is there`)
          stored.set(m.id, m)
        }
      }
      for (const m of sent) {
        const got = stored.get(m.id)
        assert.ok(got, `${when}: answered message ${m.content} is there`)
        const allowed = [m.edits.at(-1) ?? m.content, ...m.editsUnknown]
        assert.ok(allowed.includes(got.content), `${when}: ${m.content} reads ${got.content}, one of ${allowed.join(' | ')}`)
        for (const i of reactions.get(m.id) ?? []) assert.ok(got.reactions.some((r: any) => r.userId === users[i].id), `${when}: an answered reaction is there`)
        if (m.file) {
          const r = await fetch(`${origin}${new URL(m.file.url).pathname}`)
          assert.equal(r.status, 200, `${when}: the file of ${m.content}`)
          assert.equal(createHash('sha256').update(Buffer.from(await r.arrayBuffer())).digest('hex'), m.file.sha, `${when}: the file is whole`)
        }
      }
      const memberIds = new Set(((await rest('GET', `/servers/${serverId}/members`, undefined, users[0].token)).body.members as any[]).map((x) => x.userId))
      for (const [i, want] of member.entries()) {
        if (want === null) member[i] = memberIds.has(users[i].id)
        else assert.equal(memberIds.has(users[i].id), want, `${when}: soak${i} membership`)
      }
      const unread = (await rest('GET', '/unread', undefined, users[silent].token)).body.unread as any[]
      for (const channelId of channels) assert.equal(unread.find((e) => e.channelId === channelId)?.unread ?? 0, unreadWant.get(channelId), `${when}: the silent member's unread count`)
    }

    for (let round = 0; round < RESTARTS; round++) {
      const target = answered + OPS_PER_PHASE
      let stop = false
      const working = load(() => stop)
      // killed while writes are in flight, once enough were answered
      while (answered < target) await new Promise((r) => setTimeout(r, 5))
      stop = true
      await kill()
      await working
      await start()
      for (const [i, u] of users.entries()) assert.equal((await rest('GET', '/auth/me', undefined, u.token)).status, 200, `after restart ${round + 1}: soak${i} is still signed in`)
      await connected()
      // what had no answer is sent again with its client id: it must not show twice
      for (const r of retries.splice(0)) {
        const got = await ack(r.i, 'message:send', r.p)
        assert.equal(got.ok, true, JSON.stringify(got))
        if (!sent.some((m) => m.id === got.data.id)) sent.push({ id: got.data.id, channelId: r.p.channelId, author: r.i, seq: Number(/#(\d+)/.exec(r.p.content)![1]), content: r.p.content, edits: [], editsUnknown: [], file: r.file })
      }
      for (const m of sent) {
        const seen = sent.filter((x) => x.id === m.id).length
        assert.equal(seen, 1)
      }
      await check(`after restart ${round + 1}`)
      // the reconnected clients hear new messages again
      await rejoined[1]
      const heard = new Promise((resolve) => sockets[1].once('message:new', resolve))
      await send(0, channels[0])
      assert.equal(((await heard) as any).channelId, channels[0])
    }
    console.log(`# soak: ${answered} answered writes, ${sent.length} messages (${sent.filter((m) => m.file).length} with files), ${RESTARTS} kills`)
  } finally {
    for (const s of sockets) s.disconnect()
    if (child && (child as ChildProcess).exitCode === null) await kill()
    rmSync(dir, { recursive: true, force: true })
  }
})
