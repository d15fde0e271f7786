// livekit-server for the live session test (started on free ports with fresh keys), driven over
// stdin/stdout one JSON line each:
//   {"op":"token","identity","room"}     -> {"token"}
//   {"op":"state","room"}                -> {"participants":[...],"media":["<identity>: <track> <mime>", ...]}
//   {"op":"remove","room","identity"}    -> {"status"}  (the room service's RemoveParticipant)
// "media" lists the tracks the server has received media on (it lists a track once its media arrived),
// the codec in capitals ("audio/OPUS"). Prints {"url"} once listening; ends when stdin closes. Server
// log lines go to stderr.
import { randomBytes } from 'node:crypto'
import { createInterface } from 'node:readline'
import { startMediaServer } from '../../../media-server/start.mts'
import { mintToken } from '../../../chat-server/media-tokens.ts'

const apiKey = 'testkey'
const apiSecret = randomBytes(24).toString('hex')
// its log without the room service's own calls (this harness polls them) and the clock notes
const server = await startMediaServer({ apiKey, apiSecret, log: (line) => { if (!/service\/twirp\.go|rtpstats\//.test(line)) process.stderr.write('[livekit] ' + line + '\n') } })
const out = (v: unknown) => process.stdout.write(JSON.stringify(v) + '\n')
out({ url: server.url })

async function service(method: string, room: string, body: object): Promise<Response> {
  const admin = await mintToken({ apiKey, apiSecret, identity: 'admin', grant: { roomAdmin: true, room } })
  return fetch(`http://127.0.0.1:${server.port}/twirp/livekit.RoomService/${method}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${admin}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  })
}

// the room service answers in protobuf's JSON: field names as in the .proto
type Listed = { participants?: { identity: string; tracks?: { name?: string; mime_type?: string; mimeType?: string }[] }[] }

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
      const res = await service('ListParticipants', room, { room })
      // a room nobody has joined yet is not found: no one in it
      const list: Listed = res.ok ? await res.json() : {}
      const ps = list.participants ?? []
      out({
        participants: ps.map((p) => p.identity),
        media: ps.flatMap((p) => (p.tracks ?? []).filter((t) => t.mime_type ?? t.mimeType).map((t) => {
          const [kind, codec] = (t.mime_type ?? t.mimeType)!.split('/')
          return `${p.identity}: ${t.name} ${kind}/${codec.toUpperCase()}`
        })),
      })
    } else if (req.op === 'remove') {
      const res = await service('RemoveParticipant', room, { room, identity: req.identity })
      out({ status: res.status })
    } else {
      out({ error: 'unknown op' })
    }
  })()
})
rl.on('close', () => {
  void server.close().then(() => process.exit(0))
})
