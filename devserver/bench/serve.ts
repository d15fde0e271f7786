// One server process for the chat benchmark: the chat server with N members in one server, or a bare
// Socket.IO server that only relays to a room. Prints one JSON line: origin, tokens, channel.
import { Server as IoServer } from 'socket.io'
import { createServer } from 'node:http'
import type { AddressInfo } from 'node:net'
import { startChatServer } from '../chat/server.ts'

const [kind, countText] = process.argv.slice(2)
const count = Number(countText)
if ((kind !== 'chat' && kind !== 'bare') || !Number.isInteger(count) || count < 2) {
  console.error('usage: serve.ts chat|bare N')
  process.exit(2)
}

if (kind === 'bare') {
  const http = createServer()
  const io = new IoServer(http, { maxHttpBufferSize: 1e6 })
  io.on('connection', (socket) => {
    socket.on('channel:join', (p, ack) => {
      socket.join(`chan:${p.channelId}`)
      ack({ ok: true })
    })
    // the plain broadcast: stamp, relay to the room, acknowledge
    socket.on('message:send', (p, ack) => {
      const m = { id: `${Date.now()}-${Math.random()}`, channelId: p.channelId, content: p.content, nonce: p.nonce, createdAt: new Date().toISOString() }
      io.to(`chan:${p.channelId}`).emit('message:new', m)
      ack({ ok: true, data: { id: m.id } })
    })
  })
  await new Promise<void>((r) => http.listen(0, '127.0.0.1', () => r()))
  const port = (http.address() as AddressInfo).port
  console.log(JSON.stringify({ origin: `http://127.0.0.1:${port}`, tokens: Array.from({ length: count }, (_, i) => `t${i}`), channelId: 'c' }))
} else {
  const srv = await startChatServer()
  const call = async (method: string, path: string, body: unknown, token: string) => {
    const r = await fetch(srv.origin + path, { method, headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` }, body: JSON.stringify(body) })
    return r.json() as Promise<any>
  }
  // accounts made directly (one password hash for all): registering 200 people would time scrypt, not the chat
  const first = await srv.state.createUser('bench0', 'bench0@x.test', 'bench-password')
  const tokens: string[] = []
  for (let i = 0; i < count; i++) {
    const u = i === 0 ? first : { ...first, id: `${first.id.slice(0, 24)}${String(i).padStart(12, '0')}`, username: `bench${i}`, email: `bench${i}@x.test`, publicId: srv.state.newPublicId() }
    srv.state.users.set(u.id, u)
    tokens.push(srv.state.openSession(u.id))
  }
  const made = await call('POST', '/servers', { name: 'Нагрузка' }, tokens[0])
  for (const t of tokens.slice(1)) await call('POST', '/servers/join', { name: 'Нагрузка', key: made.joinKey }, t)
  console.log(JSON.stringify({ origin: srv.origin, tokens, channelId: made.server.channels[0].id }))
}
