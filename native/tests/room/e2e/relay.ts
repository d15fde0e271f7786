// A lossy leg between the native publisher and livekit-server, in the test: the publisher's signalling
// goes through a WebSocket proxy that points each side's ICE candidates at a UDP relay (so neither can
// reach the other but through it), and the relay drops a share of the publisher's RTP on its way to the
// server (STUN, DTLS and RTCP pass).
import { createSocket, type RemoteInfo } from 'node:dgram'
import { createServer, type IncomingMessage } from 'node:http'
import type { AddressInfo } from 'node:net'
import { devModules } from './probe.ts'

const { WebSocket, WebSocketServer } = devModules('ws') as typeof import('ws')
const { SignalRequest, SignalResponse } = devModules('@livekit/protocol') as typeof import('@livekit/protocol')

export interface LossyLeg {
  /** The URL the publisher is given instead of the server's. */
  url: string
  /** RTP packets dropped / passed so far. */
  counts(): { dropped: number; passed: number }
  setLoss(fraction: number): void
  /** Drops every datagram both ways (STUN and DTLS too): the media path is cut. */
  setCut(cut: boolean): void
  /** Signalling connections the publisher has opened through the proxy. */
  connections(): number
  close(): void
}

export async function lossyLeg(serverPort: number, serverUdpPort: number, loss: number): Promise<LossyLeg> {
  const toClient = createSocket('udp4')
  const toServer = createSocket('udp4')
  await new Promise<void>((r) => toClient.bind(0, '127.0.0.1', () => r()))
  await new Promise<void>((r) => toServer.bind(0, '127.0.0.1', () => r()))
  const relayPort = (toClient.address() as AddressInfo).port
  const serverSide = (toServer.address() as AddressInfo).port
  let client: Pick<RemoteInfo, 'address' | 'port'> | undefined
  let dropped = 0, passed = 0, cut = false, connections = 0
  toClient.on('message', (msg, from) => {
    client = from
    if (cut) return
    // RTP (not RTCP: payload types 200-206 once the marker bit is masked off)
    const rtp = msg.length > 12 && (msg[0] & 0xc0) === 0x80 && ((msg[1] & 0x7f) < 64 || (msg[1] & 0x7f) > 95)
    if (rtp && Math.random() < loss) { dropped++; return }
    if (rtp) passed++
    toServer.send(msg, serverUdpPort, '127.0.0.1')
  })
  toServer.on('message', (msg) => {
    if (client && !cut) toClient.send(msg, client.port, client.address)
  })

  const point = (text: string) => text.split(` 127.0.0.1 ${serverUdpPort} `).join(` 127.0.0.1 ${relayPort} `)
  // the publisher's candidate: where the relay sends to it; the server is told the relay's other side
  const pointBack = (text: string) => text.replace(/ 127\.0\.0\.1 (\d+) typ host/g, (_, port) => {
    client ??= { address: '127.0.0.1', port: Number(port) }
    return ` 127.0.0.1 ${serverSide} typ host`
  })
  const http = createServer()
  const wss = new WebSocketServer({ server: http })
  wss.on('connection', (down, req: IncomingMessage) => {
    connections++
    const up = new WebSocket(`ws://127.0.0.1:${serverPort}${req.url}`)
    const early: Buffer[] = []
    up.on('open', () => { for (const m of early.splice(0)) up.send(m) })
    down.on('message', (raw: Buffer) => {
      const r = SignalRequest.fromBinary(new Uint8Array(raw))
      if (r.message.case === 'trickle') r.message.value.candidateInit = pointBack(r.message.value.candidateInit)
      const m = Buffer.from(r.toBinary())
      if (up.readyState === WebSocket.OPEN) up.send(m); else early.push(m)
    })
    up.on('message', (m: Buffer) => {
      const r = SignalResponse.fromBinary(new Uint8Array(m))
      if (r.message.case === 'trickle') r.message.value.candidateInit = point(r.message.value.candidateInit)
      if (r.message.case === 'answer' || r.message.case === 'offer') r.message.value.sdp = point(r.message.value.sdp)
      down.send(Buffer.from(r.toBinary()))
    })
    up.on('close', () => down.close())
    down.on('close', () => up.close())
    up.on('error', () => down.close())
  })
  await new Promise<void>((r) => http.listen(0, '127.0.0.1', () => r()))
  return {
    url: `ws://127.0.0.1:${(http.address() as AddressInfo).port}`,
    counts: () => ({ dropped, passed }),
    setLoss: (f) => { loss = f },
    setCut: (c) => { cut = c },
    connections: () => connections,
    close() { wss.close(); http.close(); toClient.close(); toServer.close() },
  }
}
