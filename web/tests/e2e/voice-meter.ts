// Test instruments of the voice flows, run in the page: what each member's voice reaches on the tracks
// the hidden audio elements play, what the page sends to its speakers, and its audio elements.
import type { Page } from 'playwright-core'

/**
 * Run in the page before its voice opens: every connection to a context's speakers is mirrored into an
 * analyser of that context, so what the page plays (the mix of the voices) can be measured.
 */
export const RECORD_OUTPUT = () => {
  const w = window as any
  if (w.__outTaps) return
  w.__outTaps = [] as AnalyserNode[]
  const connect = AudioNode.prototype.connect as (this: AudioNode, ...a: unknown[]) => unknown
  AudioNode.prototype.connect = function (this: AudioNode, ...args: unknown[]) {
    const to = args[0]
    if (to instanceof AudioDestinationNode) {
      const ctx = to.context as BaseAudioContext & { __outTap?: AnalyserNode }
      if (!ctx.__outTap) {
        ctx.__outTap = ctx.createAnalyser()
        ctx.__outTap.fftSize = 2048
        w.__outTaps.push(ctx.__outTap)
      }
      connect.call(this, ctx.__outTap)
    }
    return connect.apply(this, args)
  } as typeof AudioNode.prototype.connect
}

/** The loudest sample the page sent to its speakers over a window (all its contexts). */
export async function playedPeak(page: Page, ms: number): Promise<number> {
  return page.evaluate(async (ms) => {
    const taps = ((window as any).__outTaps ?? []) as AnalyserNode[]
    const buf = new Float32Array(2048)
    let top = 0
    const end = performance.now() + ms
    while (performance.now() < end) {
      for (const t of taps) {
        if ((t.context as AudioContext).state === 'closed') continue
        t.getFloatTimeDomainData(buf)
        for (let i = 0; i < buf.length; i++) top = Math.max(top, Math.abs(buf[i]))
      }
      await new Promise((r) => setTimeout(r, 20))
    }
    return top
  }, ms)
}

/**
 * The loudest sample (0..1) each member's voice reached in the page over a window, read on the tracks
 * the page's hidden audio elements play, keyed by the member each element says it plays.
 */
export async function heardPerMember(page: Page, ms: number): Promise<Record<string, number>> {
  return page.evaluate(async (ms) => {
    const w = window as any
    w.__meterCtx ??= new AudioContext()
    const ctx: AudioContext = w.__meterCtx
    if (ctx.state === 'suspended') await ctx.resume().catch(() => {})
    const played = [...document.querySelectorAll('audio')].flatMap((el) =>
      el.srcObject instanceof MediaStream ? el.srcObject.getAudioTracks().filter((t) => t.readyState === 'live').map((t) => ({ t, who: el.dataset.voice ?? '?' })) : [])
    const meters = played.map(({ t, who }) => {
      const src = ctx.createMediaStreamSource(new MediaStream([t]))
      const an = ctx.createAnalyser()
      an.fftSize = 2048
      src.connect(an)
      return { who, an, src }
    })
    const top: Record<string, number> = {}
    const buf = new Float32Array(2048)
    const end = performance.now() + ms
    while (performance.now() < end) {
      for (const m of meters) {
        m.an.getFloatTimeDomainData(buf)
        let p = top[m.who] ?? 0
        for (let i = 0; i < buf.length; i++) p = Math.max(p, Math.abs(buf[i]))
        top[m.who] = p
      }
      await new Promise((r) => setTimeout(r, 20))
    }
    for (const m of meters) m.src.disconnect()
    return top
  }, ms)
}

/** Hidden audio elements of the page, and how many of them play a live track. */
export const audioElements = (page: Page) => page.evaluate(() => {
  const all = [...document.querySelectorAll('audio')]
  const live = all.filter((el) => el.srcObject instanceof MediaStream && el.srcObject.getAudioTracks().some((t) => t.readyState === 'live'))
  return { all: all.length, live: live.length }
})
