import { afterEach, describe, expect, it, vi } from 'vitest'
import { withVoicePtime } from '../../src/lib/livekit/opus-frames'

// the shape of livekit-server's answer to a publisher: the microphone, shared sound, shared video, data
const ANSWER = [
  'v=0',
  'o=- 4215 2 IN IP4 127.0.0.1',
  's=-',
  't=0 0',
  'a=group:BUNDLE 0 1 2 3',
  'm=audio 9 UDP/TLS/RTP/SAVPF 63 111',
  'c=IN IP4 0.0.0.0',
  'a=mid:0',
  'a=rtpmap:63 red/48000/2',
  'a=fmtp:63 111/111',
  'a=rtpmap:111 opus/48000/2',
  'a=fmtp:111 minptime=10;useinbandfec=1',
  'a=recvonly',
  'm=audio 9 UDP/TLS/RTP/SAVPF 111',
  'c=IN IP4 0.0.0.0',
  'a=mid:1',
  'a=rtpmap:111 opus/48000/2',
  'a=fmtp:111 minptime=10;useinbandfec=1;stereo=1',
  'a=recvonly',
  'm=video 9 UDP/TLS/RTP/SAVPF 96',
  'a=mid:2',
  'a=rtpmap:96 VP8/90000',
  'm=application 9 UDP/DTLS/SCTP webrtc-datachannel',
  'a=mid:3',
  '',
].join('\r\n')

const sections = (sdp: string) => sdp.split(/\r\n(?=m=)/).slice(1)

describe('the voice ptime in the answer', () => {
  it('goes on the mono Opus sections only, once, the rest of the text as it was', () => {
    const out = withVoicePtime(ANSWER)
    const [mic, sound, video, data] = sections(out)
    expect(mic.split('\r\n')).toContain('a=ptime:10')
    for (const s of [sound, video, data]) expect(s).not.toContain('a=ptime')
    expect(out.match(/a=ptime/g)).toHaveLength(1)
    expect(out.endsWith('\r\n')).toBe(true)
    expect(out.replace('a=ptime:10\r\n', '')).toBe(ANSWER)
    // applied again it changes nothing
    expect(withVoicePtime(out)).toBe(out)
  })

  it.each([
    ['a ptime the server set', ANSWER.replace('a=recvonly', 'a=ptime:20\r\na=recvonly')],
    ['no Opus in the audio', ANSWER.replace(/a=rtpmap:111 opus/g, 'a=rtpmap:111 PCMU')],
    ['sound of two channels', ANSWER.replace('useinbandfec=1\r\n', 'useinbandfec=1;stereo=1\r\n')],
  ])('leaves the microphone alone with %s', (_, sdp) => {
    expect(sections(withVoicePtime(sdp))[0]).toBe(sections(sdp)[0])
  })

  it('reads sprop-stereo as no stereo, and keeps bare line ends', () => {
    const sdp = ANSWER.replace('useinbandfec=1\r\n', 'useinbandfec=1;sprop-stereo=1\r\n').replace(/\r\n/g, '\n')
    const out = withVoicePtime(sdp)
    expect(out).not.toContain('\r')
    expect(out.split('\n')).toContain('a=ptime:10')
  })
})

// A stand-in for the browser's peer connection (jsdom has none): what the page hands it is the
// boundary. The browser's own use of the ptime is checked by the call bench and the voice flows.
describe('answers through the page (stand-in peer connection)', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    vi.resetModules()
  })

  async function setUp(refuse: (sdp: string) => Error | null) {
    const seen: (RTCSessionDescriptionInit | undefined)[] = []
    class StandIn {
      signalingState = 'have-local-offer'
      async setRemoteDescription(d?: RTCSessionDescriptionInit) {
        seen.push(d)
        const e = d?.sdp ? refuse(d.sdp) : null
        if (e) throw e
      }
    }
    vi.stubGlobal('RTCPeerConnection', StandIn)
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const m = await import('../../src/lib/livekit/opus-frames')
    m.installVoicePtime()
    m.installVoicePtime() // a second room does not wrap it twice
    return { pc: new StandIn() as unknown as RTCPeerConnection, seen, StandIn }
  }

  it('sets the answer with the ptime, and an offer as it came', async () => {
    const { pc, seen } = await setUp(() => null)
    await pc.setRemoteDescription({ type: 'answer', sdp: ANSWER })
    await pc.setRemoteDescription({ type: 'offer', sdp: ANSWER })
    expect(seen).toHaveLength(2)
    expect(seen[0]!.sdp).toContain('a=ptime:10')
    expect(seen[1]!.sdp).toBe(ANSWER)
  })

  it('falls back to the answer as it came when the browser refuses the text', async () => {
    const { pc, seen } = await setUp((sdp) => (sdp.includes('a=ptime') ? new DOMException('bad', 'OperationError') : null))
    await pc.setRemoteDescription({ type: 'answer', sdp: ANSWER })
    expect(seen.map((d) => d!.sdp!.includes('a=ptime'))).toEqual([true, false])
  })

  it('passes on a refusal that the text does not cause', async () => {
    const { pc, seen } = await setUp(() => new DOMException('closed', 'InvalidStateError'))
    ;(pc as unknown as { signalingState: string }).signalingState = 'closed'
    await expect(pc.setRemoteDescription({ type: 'answer', sdp: ANSWER })).rejects.toThrow('closed')
    expect(seen).toHaveLength(1)
  })
})
