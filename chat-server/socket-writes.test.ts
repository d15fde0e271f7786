import { test } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import type { Socket as ServerSocket } from 'socket.io'
import { chatForTests } from './test-support.ts'

const t = chatForTests('wr')

/** A client as the web client connects: long polling first, then the upgrade to a WebSocket. */
async function upgraded(token: string): Promise<Socket> {
  const s = ioc(t.srv.origin, { auth: { token }, reconnection: false })
  await new Promise((resolve) => s.once('presence:ready', resolve))
  return s
}

/** The user's socket at the server, once it writes through a WebSocket. */
async function serverSide(userId: string): Promise<ServerSocket> {
  const [server] = [...t.srv.io.sockets.sockets.values()].filter((x) => x.data.userId === userId)
  if (server.conn.transport.name !== 'websocket') await new Promise((resolve) => server.conn.once('upgrade', resolve))
  return server
}

for (const [name, connect] of [
  ['a WebSocket from the start', (token: string) => t.sock(token)],
  ['one upgraded from long polling', upgraded],
] as const) {
  test(`the events a socket is sent within one turn go out in one write, all of them, in order: ${name}`, async () => {
    const u = await t.user()
    const s = await connect(u.token)
    try {
      const server = await serverSide(u.user.id)
      // the TCP socket under the WebSocket: its writes are counted
      const tcp = (server.conn as any).transport.socket._socket
      let writes = 0
      for (const m of ['_write', '_writev']) {
        const f = tcp[m]
        tcp[m] = function (...a: unknown[]) {
          writes++
          return f.apply(this, a)
        }
      }
      const got: number[] = []
      const all = new Promise<void>((resolve) => s.on('test:n', (n: number) => got.push(n) === 10 && resolve()))
      for (let n = 0; n < 10; n++) t.srv.io.to(`user:${u.user.id}`).emit('test:n', n)
      await all
      assert.deepEqual(got, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9])
      assert.equal(writes, 1)
    } finally {
      s.disconnect()
    }
  })
}

test('what a socket is sent in the turn the server closes it reaches the client before the close', async () => {
  const u = await t.user()
  const s = await t.sock(u.token)
  const server = await serverSide(u.user.id)
  const order: string[] = []
  const closed = new Promise<void>((resolve) => s.once('disconnect', (reason) => resolve(void order.push(`disconnect: ${reason}`))))
  s.on('test:last', (n: number) => order.push(`test:last ${n}`))
  server.emit('test:last', 1)
  server.emit('test:last', 2)
  server.disconnect(true)
  await closed
  assert.deepEqual(order, ['test:last 1', 'test:last 2', 'disconnect: io server disconnect'])
})
