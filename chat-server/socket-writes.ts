// Wiring: how the realtime channel writes to its sockets. Engine.IO hands a WebSocket transport the
// packets queued while its previous write was under way all at once, but each frame then goes out in a
// system call of its own. Under load most writes are such queues (the messages of one commit, each
// broadcast to every member, reach a socket one after the other), so each hand-over is written in one
// call: the same frames in the same order, each one's callback as before.
import type { Server as IoServer } from 'socket.io'

/** What is used of Engine.IO's WebSocket transport: `socket` is its `ws` WebSocket, `_socket` that one's TCP socket. */
interface Transport {
  name: string
  send(packets: unknown[]): void
  socket?: { _socket?: { cork(): void; uncork(): void } }
}

function oneWrite(t: Transport): void {
  if (t.name !== 'websocket') return
  const send = t.send
  t.send = function (this: Transport, packets: unknown[]) {
    const tcp = this.socket?._socket
    if (packets.length < 2 || !tcp) return send.call(this, packets)
    tcp.cork()
    try {
      send.call(this, packets)
    } finally {
      tcp.uncork()
    }
  }
}

/** Each batch of packets a connection's transport is handed goes out in one write (upgraded ones too). */
export function writeQueuesAtOnce(io: IoServer): void {
  io.engine.on('connection', (conn: { transport: Transport; on(event: 'upgrade', f: (t: Transport) => void): void }) => {
    oneWrite(conn.transport)
    conn.on('upgrade', oneWrite)
  })
}
