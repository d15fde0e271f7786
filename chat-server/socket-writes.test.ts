import { test } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { chatForTests } from './test-support.ts'

const t = chatForTests('wr')

/** A client as the web client connects: long polling first, then the upgrade to a WebSocket. */
async function upgraded(token: string): Promise<Socket> {
  const s = ioc(t.srv.origin, { auth: { token }, reconnection: false })
  await new Promise((resolve) => s.once('presence:ready', resolve))
  return s
}

for (const [name, connect] of [
  ['a WebSocket from the start', (token: string) => t.sock(token)],
  ['one upgraded from long polling', upgraded],
] as const) {
  test(`events queued for a socket while its last write was under way go out in one write, all of them, in order: ${name}`, async () => {
    const u = await t.user()
    const s = await connect(u.token)
    try {
      const [server] = [...t.srv.io.sockets.sockets.values()].filter((x) => x.data.userId === u.user.id)
      if (server.conn.transport.name !== 'websocket') await new Promise((resolve) => server.conn.once('upgrade', resolve))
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
      // the first goes out at once; the nine after it wait for that write and are handed over together
      for (let n = 0; n < 10; n++) t.srv.io.to(`user:${u.user.id}`).emit('test:n', n)
      await all
      assert.deepEqual(got, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9])
      assert.ok(writes <= 2, `${writes} writes`)
    } finally {
      s.disconnect()
    }
  })
}
