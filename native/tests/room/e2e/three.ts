// Three participants in Chromium on livekit-server: a share, its owner leaves, a new share starts later.
// The viewer that stayed must accept the subscriber re-offers in between and receive the new share.
import { Checks, openProbe, startServer, until } from './probe.ts'

const c = new Checks()
const server = await startServer()
const url = server.url
const room = 'voice-3'
const probe = await openProbe()
type V = { frames: number; width: number } | undefined
try {
  // The viewer that stays is in the desktop shell's engine when it is built (its older Chromium is the strict one).
  const engine = process.env.MEDIA_ENGINE_PAGE
  const alice = engine ? await probe.enginePage('alice', engine) : await probe.page('alice')
  // carol joins before bob: her microphone is the first section alice receives (the one the bundle rides on)
  const pages = { alice, carol: await probe.page('carol'), bob: await probe.page('bob') }
  for (const [who, p] of Object.entries(pages)) {
    const token = await server.token(who, room)
    const r = await p.evaluate(([u, t]) => (window as any).probe.join(u, t, true), [url, token] as const)
    c.check(r.ok, `${who} joins (${r.error ?? r.identity})`)
  }
  const framesOf = (viewer: keyof typeof pages, sharer: string) =>
    pages[viewer].evaluate((s) => (window as any).probe.state.videoBy[s] as V, sharer)

  await pages.carol.evaluate(() => (window as any).probe.share())
  const first = await until(() => framesOf('alice', 'carol'), (v) => !!v && v.frames > 10, 20000)
  c.check(!!first && first.frames > 10, `alice decodes carol's share (${first?.frames ?? 0} frames)`)

  await pages.carol.evaluate(() => (window as any).probe.leave())
  const gone = await until(() => pages.alice.evaluate(() => (window as any).probe.participants() as string[]),
    (v) => !v.includes('carol'), 10000)
  c.check(!gone.includes('carol'), 'alice sees carol leave')

  await pages.bob.evaluate(() => (window as any).probe.share())
  const second = await until(() => framesOf('alice', 'bob'), (v) => !!v && v.frames > 10, 20000)
  c.check(!!second && second.frames > 10, `alice decodes bob's later share (${second?.frames ?? 0} frames)`)
  if (process.env.MEDIA_SHOT) await pages.alice.screenshot({ path: process.env.MEDIA_SHOT })
  // the bundle stayed on its transport: every open connection of alice's is connected and bob's voice still flows
  type In = { state: string; mids: Record<string, number> }[]
  const inbound = () => pages.alice.evaluate(() => (window as any).probe.state.inbound() as Promise<In>)
  const total = (v: In) => v.reduce((n, pc) => n + Object.values(pc.mids).reduce((a, b) => a + (b || 0), 0), 0)
  const a = await inbound()
  const b = await until(inbound, (v) => total(v) > total(a) + 2000, 5000)
  const states = b.map((pc) => pc.state).filter((x) => x !== 'closed')
  c.check(states.every((x) => x === 'connected'), `alice's peer connections stay connected (${states.join(', ')})`)
  c.check(total(b) > total(a) + 2000, `media keeps reaching alice after the re-offers (+${total(b) - total(a)} bytes)`)
  const refused = await pages.alice.evaluate(() => (window as any).probe.state.sdpErrors as string[])
  c.check(refused.length === 0, `Chromium took every description the server sent alice (${refused.join('; ') || 'none refused'})`)
  if (process.env.MEDIA_SDP_DUMP) console.log((await pages.alice.evaluate(() => (window as any).probe.state.remoteSdps as string[])).join('\n-----\n'))
} catch (e) {
  c.check(false, `unexpected: ${e instanceof Error ? e.stack : e}`)
} finally {
  await probe.close()
  await server.close()
}
console.log(c.failures === 0 ? 'media three-party e2e: all passed' : `media three-party e2e: ${c.failures} failed`)
process.exit(c.failures === 0 ? 0 : 1)
