// The local media server for the live session test, driven over stdin/stdout one JSON line each:
//   {"op":"token","identity","room"}     -> {"token"}
//   {"op":"state","room"}                -> {"participants":[...],"media":["<identity>: <track> <mime>", ...]}
//   {"op":"remove","room","identity"}    -> {"status"}  (through the room service's HTTP route)
// Prints {"url"} once listening; ends when stdin closes. Server log lines go to stderr.
import { randomBytes } from 'node:crypto'
import { createInterface } from 'node:readline'
import { startMediaServer } from '../../../devserver/media/server.ts'
import { mintToken } from '../../../chat-server/media-tokens.ts'

const apiKey = 'testkey'
const apiSecret = randomBytes(24).toString('hex')
const media: string[] = []
const server = await startMediaServer({
  port: 0,
  apiKey,
  apiSecret,
  log: (line) => {
    process.stderr.write('[media] ' + line + '\n')
    const m = /^media from (.+)$/.exec(line)
    if (m) media.push(m[1])
  },
})
const url = `ws://127.0.0.1:${server.port}`
const out = (v: unknown) => process.stdout.write(JSON.stringify(v) + '\n')
out({ url })

const rl = createInterface({ input: process.stdin })
rl.on('line', (line) => {
  void (async () => {
    let req: { op?: string; identity?: string; room?: string } = {}
    try {
      req = JSON.parse(line)
    } catch {
      out({ error: 'bad request' })
      return
    }
    const room = req.room ?? 'room'
    if (req.op === 'token') {
      out({ token: await mintToken({ apiKey, apiSecret, identity: req.identity ?? 'user', room }) })
    } else if (req.op === 'state') {
      out({ participants: server.participantsOf(room), media })
    } else if (req.op === 'remove') {
      const admin = await mintToken({ apiKey, apiSecret, identity: 'admin', grant: { roomAdmin: true, room } })
      const res = await fetch(`http://127.0.0.1:${server.port}/twirp/livekit.RoomService/RemoveParticipant`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${admin}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ room, identity: req.identity }),
      })
      out({ status: res.status })
    } else {
      out({ error: 'unknown op' })
    }
  })()
})
rl.on('close', () => {
  void server.stop().then(() => process.exit(0))
})
