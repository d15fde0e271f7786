// One server process for the chat benchmark: the chat server with N members in one server, or a bare
// Socket.IO server that only relays to a room (bare-turns: writing as the chat server does). Prints
// one JSON line: origin, tokens, channel.
import { Server as IoServer } from 'socket.io'
import { createServer } from 'node:http'
import { spawn, type ChildProcess } from 'node:child_process'
import { randomUUID } from 'node:crypto'
import inspector from 'node:inspector'
import { statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import type { AddressInfo } from 'node:net'
import { startChatServer } from '../../chat-server/server.ts'
import { writeEachTurnAtOnce } from '../../chat-server/socket-writes.ts'

process.on('SIGTERM', () => process.exit(0))

// QOX_BENCH_PROFILE=dir: a CPU profile of the sending phase only ("start"/"stop" lines on stdin).
// QOX_BENCH_PERF=dir instead samples the event loop's thread with perf while it is on a core (the
// inspector samples wall time, which counts the time the thread waits for a busy machine's cores).
const profileDir = process.env.QOX_BENCH_PROFILE
const perfDir = process.env.QOX_BENCH_PERF
if (profileDir || perfDir) {
  let stop: () => Promise<void>
  let begin: () => Promise<void>
  if (perfDir) {
    let perf: ChildProcess | null = null
    begin = async () => {
      const out = join(perfDir, `${kind}-${count}-${process.pid}.data`)
      perf = spawn('perf', ['record', '-q', ...(process.env.QOX_BENCH_PERF_GRAPH ? ['-g'] : []), '-e', 'cpu-clock', '-F', '4000', '-t', String(process.pid), '-o', out], { stdio: 'ignore' })
      // sampling has begun once perf has written its file's header
      while (!(statSync(out, { throwIfNoEntry: false })?.size)) await new Promise((r) => setTimeout(r, 20))
    }
    stop = () => new Promise((r) => {
      perf!.once('exit', () => r())
      perf!.kill('SIGINT')
    })
  } else {
    const session = new inspector.Session()
    session.connect()
    const post = (method: string, params?: object) => new Promise<any>((resolve, reject) => session.post(method, params, (err, r) => (err ? reject(err) : resolve(r))))
    await post('Profiler.enable')
    // QOX_BENCH_PROFILE_US: the sampling interval (the inspector's default is 1 ms, coarse beside a send)
    if (process.env.QOX_BENCH_PROFILE_US) await post('Profiler.setSamplingInterval', { interval: Number(process.env.QOX_BENCH_PROFILE_US) })
    begin = () => post('Profiler.start')
    stop = async () => {
      const { profile } = await post('Profiler.stop')
      writeFileSync(join(profileDir!, `${kind}-${count}-${process.pid}.cpuprofile`), JSON.stringify(profile))
    }
  }
  createInterface({ input: process.stdin }).on('line', async (line) => {
    if (line === 'start') {
      await begin()
      console.log('started')
    }
    if (line === 'stop') {
      await stop()
      console.log('profiled')
    }
  })
}

const [kind, countText] = process.argv.slice(2)
const count = Number(countText)
if ((kind !== 'chat' && kind !== 'bare' && kind !== 'bare-turns') || !Number.isInteger(count) || count < 2) {
  console.error('usage: serve.ts chat|bare|bare-turns N')
  process.exit(2)
}

if (kind === 'bare' || kind === 'bare-turns') {
  const http = createServer()
  const io = new IoServer(http, { maxHttpBufferSize: 1e6 })
  // bare-turns: with the chat server's way of writing (a socket's packets of one turn in one write)
  if (kind === 'bare-turns') writeEachTurnAtOnce(io)
  // the sender as the chat server shows an author, so both sides send messages of one size
  const author = { id: randomUUID(), username: 'bench1', displayName: null, avatarUrl: null, accentColor: null, bio: null, createdAt: new Date().toISOString(), publicId: '12345678', publicIdFormatted: '1234-5678' }
  io.on('connection', (socket) => {
    socket.on('channel:join', (p, ack) => {
      socket.join(`chan:${p.channelId}`)
      ack({ ok: true })
    })
    // the plain broadcast: stamp, relay to the room, acknowledge
    socket.on('message:send', (p, ack) => {
      const t = new Date().toISOString()
      const m = { id: randomUUID(), channelId: p.channelId, author, content: p.content, createdAt: t, updatedAt: t, replyTo: null, attachments: [], reactions: [], mentions: [], pinned: false, pinnedAt: null, nonce: p.nonce }
      io.to(`chan:${p.channelId}`).emit('message:new', m)
      ack({ ok: true, data: { id: m.id } })
    })
  })
  await new Promise<void>((r) => http.listen(0, '127.0.0.1', () => r()))
  const port = (http.address() as AddressInfo).port
  const channelId = randomUUID()
  console.log(JSON.stringify({ origin: `http://127.0.0.1:${port}`, tokens: Array.from({ length: count }, (_, i) => `t${i}`), sender: 1, channelId }))
} else {
  // durable writes to a temporary data folder, as the server's default; QOX_CHAT_SYNC=full measures commits synced one by one
  // the caps stay in the path (their cost is part of a send) but never refuse: the bench sends as fast as it can
  const roomy = { burst: 1e6, perMinute: 1e6 }
  const srv = await startChatServer({ durability: process.env.QOX_CHAT_SYNC === 'full' ? 'full' : 'normal', abuseLimits: { sendPerSocket: roomy, sendPerAccount: roomy } })
  const call = async (method: string, path: string, body: unknown, token: string) => {
    const r = await fetch(srv.origin + path, { method, headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` }, body: JSON.stringify(body) })
    return r.json() as Promise<any>
  }
  // accounts made directly (one password hash for all): registering 200 people would time scrypt, not the chat
  const { user: first, token } = await srv.state.createUser('bench0', 'bench0@x.test', 'bench-password')
  const tokens: string[] = [token!]
  for (let i = 1; i < count; i++) {
    const u = { ...first, id: `${first.id.slice(0, 24)}${String(i).padStart(12, '0')}`, username: `bench${i}`, email: `bench${i}@x.test`, publicId: srv.state.newPublicId() }
    srv.state.users.set(u.id, u)
    tokens.push(await srv.state.openSession(u.id))
  }
  const made = await call('POST', '/servers', { name: 'Нагрузка' }, tokens[0])
  for (const t of tokens.slice(1)) await call('POST', '/servers/join', { name: 'Нагрузка', key: made.joinKey }, t)
  // a plain member sends (the owner would skip automoderation)
  console.log(JSON.stringify({ origin: srv.origin, tokens, sender: 1, channelId: made.server.channels[0].id }))
}
