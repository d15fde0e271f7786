// Marks of a page's audio for the call bench (scripts/bench/call.mts): every audio context, media stream
// source and worklet node the page makes, a tap of two nodes' loudness, and a probe of what each source
// holds queued.
import type { Page } from 'playwright-core'
import { delays } from './sound-delay.ts'

const median = (v: number[]) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)] }

// In both pages before the first join: every AudioContext, every media stream source and every worklet
// node made from here on, so the bench finds the room's context and the ends of the microphone chain.
export const AUDIO_MARKS = () => {
  const w = window as any
  // the bench's functions run in the page as tsx compiled them: it names inner functions with this helper
  w.__name ??= (f: unknown) => f
  if (w.__audio) return
  w.__audio = { taps: [] as unknown[], contexts: [] as AudioContext[], sources: [] as { node: MediaStreamAudioSourceNode; at: number }[], worklets: [] as { node: AudioWorkletNode; name: string; at: number }[] }
  const NativeContext = window.AudioContext
  const hint = w.__latencyHint
  window.AudioContext = class extends NativeContext {
    constructor(o?: AudioContextOptions) {
      super(hint === undefined ? o : { ...o, latencyHint: hint })
      w.__audio.contexts.push(this)
    }
    close() {
      // the taps' nodes come out of a context before it closes (the engine may fall over them otherwise)
      for (const t of w.__audio.taps as { ctx: AudioContext; stop: () => void }[]) if (t.ctx === this) t.stop()
      return super.close()
    }
  } as typeof AudioContext
  const createSource = NativeContext.prototype.createMediaStreamSource as any
  // (the bench's own probes make theirs with it, unrecorded)
  w.__audio.createSource = createSource
  ;(AudioContext.prototype as any).createMediaStreamSource = function (this: AudioContext, s: MediaStream) {
    const node = createSource.call(this, s)
    const rec = { node, at: performance.now(), stream: s, targets: [] as AudioNode[] }
    w.__audio.sources.push(rec)
    const connect = node.connect
    node.connect = function (this: AudioNode, d: any, ...a: any[]) {
      if (d instanceof AudioNode) rec.targets.push(d)
      return (connect as any).call(this, d, ...a)
    } as any
    return node
  }
  // the loudness of two nodes, each 1 ms step, on their context's one clock: a channel each into a tap
  // that plays nothing
  const connect = AudioNode.prototype.connect as any
  w.__audio.tap = (ctx: AudioContext, a: AudioNode, b: AudioNode) => {
    const merger = ctx.createChannelMerger(2)
    connect.call(a, merger, 0, 0)
    connect.call(b, merger, 0, 1)
    const tap = ctx.createScriptProcessor(1024, 2, 1)
    const mute = ctx.createGain()
    mute.gain.value = 0
    connect.call(merger, tap)
    connect.call(tap, mute)
    connect.call(mute, ctx.destination)
    const env: number[][] = [[], []]
    const step = Math.round(ctx.sampleRate / 1000)
    tap.onaudioprocess = (e) => {
      for (let c = 0; c < 2; c++) {
        const d = e.inputBuffer.getChannelData(c)
        for (let i = 0; i + step <= d.length; i += step) {
          let s = 0
          for (let k = i; k < i + step; k++) s += d[k] * d[k]
          env[c].push(Math.sqrt(s / step) * 32767)
        }
      }
    }
    const safe = (f: () => void) => { try { f() } catch { /* gone */ } }
    const t = { ctx, env, stop: () => {
      w.__audio.taps = w.__audio.taps.filter((x: unknown) => x !== t)
      tap.onaudioprocess = null; safe(() => a.disconnect(merger)); safe(() => b.disconnect(merger)); safe(() => tap.disconnect()); safe(() => mute.disconnect())
    } }
    w.__audio.taps.push(t)
    return t
  }
  const NativeWorklet = window.AudioWorkletNode
  window.AudioWorkletNode = class extends NativeWorklet {
    constructor(ctx: BaseAudioContext, name: string, o?: AudioWorkletNodeOptions) {
      super(ctx, name, o)
      w.__audio.worklets.push({ node: this, name, at: performance.now() })
    }
  } as typeof AudioWorkletNode
}

/** Starts a probe of what each media stream source of the page holds queued in front of its context, which no
 * statistics show: the newest source of each stream in each running context is compared, 1 ms step by step, with a
 * fresh one made on the same stream in the same context (empty at its start). How much later the old one plays the
 * bursts is what it holds more. */
export function startQueueProbe(page: Page): Promise<number> {
  return page.evaluate(() => {
    const w = window as any
    const received = new Set<string>()
    for (const pc of w.__peers as RTCPeerConnection[]) for (const r of pc.getReceivers()) if (r.track) received.add(r.track.id)
    const contexts = w.__audio.contexts as AudioContext[]
    const seen = new Set<string>()
    const probes: { what: string; kind: string; env: number[][]; stop: () => void }[] = []
    const boost = [...w.__audio.worklets].reverse().find((x: any) => x.name === 'qox/boost' && x.node.context.state !== 'closed')
    for (const rec of [...w.__audio.sources].reverse()) {
      const ctx = rec.node.context as AudioContext
      const track = rec.stream.getAudioTracks()[0] as MediaStreamTrack | undefined
      const key = `${contexts.indexOf(ctx)}:${track?.id}`
      if (ctx.state !== 'running' || !rec.targets.length || !track || track.readyState !== 'live' || seen.has(key)) continue
      seen.add(key)
      const fresh = w.__audio.createSource.call(ctx, new MediaStream([track])) as MediaStreamAudioSourceNode
      const { env, stop } = w.__audio.tap(ctx, rec.node, fresh)
      // a received voice, a capture, or a track the page made (the chain's output, which the engine gives a
      // device id too); in the room's context, where the chain runs, or another
      const made = !track.getSettings().deviceId || /^MediaStreamAudioDestination/.test(track.label)
      const kind = (received.has(track.id) ? 'voice' : made ? 'made' : 'capture') + (ctx === boost?.node.context ? ' in the room' : '')
      const what = `${kind} (${track.label.slice(0, 24)}, context #${contexts.indexOf(ctx)})`
      probes.push({ what, kind, env, stop })
    }
    w.__queueProbe = probes
    return probes.length
  })
}
/** Ends the probe: per source, what it held more than a fresh one (median of the bursts, ms; null where no burst
 * went through it). */
export async function stopQueueProbe(page: Page): Promise<{ what: string; kind: string; ms: number | null; bursts: number }[]> {
  const got = await page.evaluate(() => {
    const probes = ((window as any).__queueProbe ?? []) as { what: string; kind: string; env: number[][]; stop: () => void }[]
    ;(window as any).__queueProbe = null
    return probes.map((p) => { p.stop(); return { what: p.what, kind: p.kind, env: p.env } })
  })
  const smooth = (e: number[]) => Float64Array.from(e, (_, i) => { let s = 0; for (let k = Math.max(0, i - 4); k <= i; k++) s += e[k]; return s / 5 })
  return got.map(({ what, kind, env }) => {
    const d = delays(smooth(env[1]), smooth(env[0]), 1)
    return { what, kind, ms: d.length ? median(d) : null, bursts: d.length }
  })
}
