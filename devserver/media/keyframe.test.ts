import { test } from 'node:test'
import assert from 'node:assert/strict'
import { RtcpPayloadSpecificFeedback, PictureLossIndication, ReceiverEstimatedMaxBitrate, RtcpReceiverInfo, RtcpRrPacket } from 'werift'
import { isKeyframeRequest } from './server.ts'

test('keyframe requests: PLI and FIR ask for one, REMB and receiver reports do not', () => {
  // FIR is not exported by werift; its format number (4) is all the check reads.
  const fir = { count: 4, senderSsrc: 1, mediaSsrc: 2 } as unknown as PictureLossIndication
  const cases: [string, unknown, boolean][] = [
    ['PLI', new RtcpPayloadSpecificFeedback({ feedback: new PictureLossIndication({ senderSsrc: 1, mediaSsrc: 2 }) }), true],
    ['FIR', new RtcpPayloadSpecificFeedback({ feedback: fir }), true],
    ['REMB', new RtcpPayloadSpecificFeedback({ feedback: new ReceiverEstimatedMaxBitrate({ bitrate: 1_000_000n, ssrcFeedbacks: [2] } as never) }), false],
    ['receiver report', new RtcpRrPacket({ ssrc: 1, reports: [new RtcpReceiverInfo({ ssrc: 2 } as never)] }), false],
  ]
  for (const [name, pkt, want] of cases) assert.equal(isKeyframeRequest(pkt as never), want, name)
})
