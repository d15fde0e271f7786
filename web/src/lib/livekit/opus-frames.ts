// 10 ms Opus frames for the voice. The browser sizes its Opus frames from the `ptime` of the answer
// it gets, and the media server's answer carries none, so every voice packet waited 20 ms to fill and
// the receiver's jitter buffer held two of them. The answer is given a ptime of 10 ms on its mono Opus
// sections: the voice; a section with stereo Opus is shared sound, which keeps its longer frames.

export const VOICE_PTIME_MS = 10

/** The answer with `a=ptime` on each audio section whose Opus is mono and that has no ptime yet. */
export function withVoicePtime(sdp: string): string {
  const eol = sdp.includes('\r\n') ? '\r\n' : '\n'
  const lines = sdp.split(eol)
  const trailing = lines[lines.length - 1] === '' ? lines.pop() : undefined
  const out: string[] = []
  let section: string[] = []
  const flush = () => {
    if (section.length && voiceSection(section)) {
      // after the last attribute, before the empty end of the section if any
      let at = section.length
      while (at > 0 && section[at - 1] === '') at--
      section.splice(at, 0, 'a=ptime:' + VOICE_PTIME_MS)
    }
    out.push(...section)
    section = []
  }
  for (const line of lines) {
    if (line.startsWith('m=')) flush()
    if (line.startsWith('m=') || section.length) section.push(line)
    else out.push(line)
  }
  flush()
  if (trailing !== undefined) out.push(trailing)
  return out.join(eol)
}

function voiceSection(section: string[]): boolean {
  if (!section[0].startsWith('m=audio ')) return false
  if (section.some((l) => l.startsWith('a=ptime:'))) return false
  const opus = section
    .map((l) => /^a=rtpmap:(\d+) opus\//i.exec(l)?.[1])
    .filter((pt): pt is string => pt !== undefined)
  if (opus.length === 0) return false
  return !opus.some((pt) => section.some((l) => l.startsWith(`a=fmtp:${pt} `) && /(^|[ ;])stereo=1(;|$)/.test(l.slice(l.indexOf(' ') + 1))))
}

let installed = false

/** Gives every answer this page sets its voice ptime; a browser that refuses the result gets the answer as it came. */
export function installVoicePtime(): void {
  if (installed || typeof RTCPeerConnection === 'undefined') return
  installed = true
  const proto = RTCPeerConnection.prototype
  const set = proto.setRemoteDescription as (this: RTCPeerConnection, d: RTCSessionDescriptionInit) => Promise<void>
  proto.setRemoteDescription = async function (this: RTCPeerConnection, desc?: RTCSessionDescriptionInit): Promise<void> {
    if (desc?.type !== 'answer' || !desc.sdp) return set.call(this, desc as RTCSessionDescriptionInit)
    const sdp = withVoicePtime(desc.sdp)
    if (sdp === desc.sdp) return set.call(this, desc)
    try {
      await set.call(this, { type: 'answer', sdp })
    } catch (e) {
      // a state error is the same for either text: only a refusal of the text itself is tried again
      if (this.signalingState !== 'have-local-offer') throw e
      console.warn('[voice] ответ сервера с кадрами по 10 мс не принят, берём его как есть:', e)
      await set.call(this, desc)
    }
  } as typeof proto.setRemoteDescription
}
