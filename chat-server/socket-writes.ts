// Wiring: how the realtime channel writes to its sockets. Engine.IO writes each packet it hands a
// WebSocket with a system call of its own, and a packet waits for the previous one's write; under load
// a socket is handed many in one turn of the event loop (the messages of one commit, each broadcast to
// every member, an answer beside them). Each WebSocket's packets of a turn are written together at the
// turn's end instead: the same frames in the same order, each one's callback as before, and whatever
// is held is written before the socket is closed.
import type { Server as IoServer } from 'socket.io'

/** What is used of Engine.IO's WebSocket transport: `socket` is its `ws` WebSocket, `_socket` that one's TCP socket. */
interface Transport {
  name: string
  send(packets: unknown[]): void
  doClose(fn: () => void): void
  socket?: { _socket?: { cork(): void; uncork(): void } }
}
interface Held {
  /** Engine.IO's own `send` of the transport. */
  send: (packets: unknown[]) => void
  /** What it was handed this turn, hand-over by hand-over. */
  batches: unknown[][]
}

const held = new Map<Transport, Held>()
let due = false

function writeHeld(): void {
  due = false
  const all = [...held]
  held.clear()
  for (const [t, h] of all) write(t, h)
}

function write(t: Transport, h: Held): void {
  const tcp = t.socket?._socket
  tcp?.cork()
  try {
    for (const packets of h.batches) h.send.call(t, packets)
  } finally {
    tcp?.uncork()
  }
}

function holdWrites(t: Transport): void {
  if (t.name !== 'websocket') return
  const send = t.send
  const doClose = t.doClose
  t.send = function (this: Transport, packets: unknown[]) {
    let h = held.get(this)
    if (!h) held.set(this, (h = { send, batches: [] }))
    h.batches.push(packets)
    if (!due) {
      due = true
      process.nextTick(writeHeld)
    }
  }
  t.doClose = function (this: Transport, fn: () => void) {
    const h = held.get(this)
    if (h) {
      held.delete(this)
      write(this, h)
    }
    doClose.call(this, fn)
  }
}

/** The packets each WebSocket is handed within a turn of the event loop go out in one write (upgraded connections too). */
export function writeEachTurnAtOnce(io: IoServer): void {
  io.engine.on('connection', (conn: { transport: Transport; on(event: 'upgrade', f: (t: Transport) => void): void }) => {
    holdWrites(conn.transport)
    conn.on('upgrade', holdWrites)
  })
}
