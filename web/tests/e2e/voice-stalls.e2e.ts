// A call when something stalls, in real Chromium on the real local servers (livekit-server of the
// flow's own): two tabs of one account joining at once leave one of them in the call and the other
// saying why; a room context that fell behind real time is replaced by a new one, the microphone chain
// and the voices it plays built anew in it, and the voice goes on; a voice whose packets arrive while its output takes nothing is given a new output, and a
// call in which nobody can be heard says so; the ping goes from the bar while the media server is
// frozen.
import { randomBytes } from 'node:crypto'
import type { Browser, BrowserContext, Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { startMediaServer } from '../../../media-server/start.mts'
import { roomService } from '../../../chat-server/media-rooms.ts'
import { bytesIn, CALL_BROWSER_FLAGS, check, OVERLOAD_CONTEXT, closeServer, createServerAs, env, HANG_MS, joinServerAs, launch, RECORD_PEERS, serveDist, shot, signUp, store, until, waitFor } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`

const apiKey = 'e2e-stalls'
const apiSecret = randomBytes(24).toString('hex')
const media = await startMediaServer({ apiKey, apiSecret })
const rooms = roomService({ url: media.url, apiKey, apiSecret })
const inRoom = async (room: string) => (await rooms.listParticipants(room).catch(() => [])).map((p) => p.identity).sort()
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', extraOrigins: [web], media: { url: media.url, apiKey, apiSecret } })
const files = await serveDist(dist, webPort)
const browser = await launch(CALL_BROWSER_FLAGS)

// Test instrument, run in the page: keeps its audio contexts. And a stand-in for an output that takes
// nothing of a voice whose packets arrive (the browser here always plays what it receives): while
// `__freeze` is set the receivers' own statistics hold totalSamplesReceived where it was ("until
// rebound": only until an element starts playing that track anew; "hard": whatever is done).
const RECORD_AUDIO = () => {
  const w = window as any
  const Native = window.AudioContext
  w.__contexts = [] as AudioContext[]
  window.AudioContext = class extends Native {
    constructor(...args: ConstructorParameters<typeof AudioContext>) {
      super(...args)
      w.__contexts.push(this)
    }
  } as typeof AudioContext
  // how many web audio sources were made of received tracks
  w.__remoteSources = 0
  const create = AudioContext.prototype.createMediaStreamSource
  AudioContext.prototype.createMediaStreamSource = function (this: AudioContext, stream: MediaStream) {
    const ids = new Set<string>()
    for (const pc of (w.__peers ?? []) as RTCPeerConnection[]) for (const r of pc.getReceivers()) if (r.track) ids.add(r.track.id)
    if (stream.getAudioTracks().some((t) => ids.has(t.id))) {
      w.__remoteSources++
      w.__remoteSourceContext = this
    }
    return create.call(this, stream)
  }
  w.__freeze = null as null | 'until rebound' | 'hard'
  w.__replayed = new Set<string>()
  const held = new Map<string, number>()
  w.__startFreeze = (mode: 'until rebound' | 'hard') => {
    w.__freeze = mode
    held.clear()
    w.__replayed.clear()
  }
  document.addEventListener('play', (e) => {
    const el = e.target
    if (!w.__freeze || !(el instanceof HTMLAudioElement) || !(el.srcObject instanceof MediaStream)) return
    for (const t of el.srcObject.getAudioTracks()) w.__replayed.add(t.id)
  }, true)
  const getStats = RTCRtpReceiver.prototype.getStats
  RTCRtpReceiver.prototype.getStats = async function (this: RTCRtpReceiver) {
    const report = await getStats.call(this)
    const id = this.track?.id
    if (!w.__freeze || !id || (w.__freeze === 'until rebound' && w.__replayed.has(id))) return report
    const out = new Map<string, any>()
    report.forEach((v: any, k: string) => {
      if (v.type === 'inbound-rtp') {
        if (!held.has(id)) held.set(id, v.totalSamplesReceived)
        v = { ...v, totalSamplesReceived: held.get(id) }
      }
      out.set(k, v)
    })
    return out as unknown as RTCStatsReport
  }
}

const consoleOf = new Map<Page, string[]>()
function watch(page: Page) {
  const lines: string[] = []
  consoleOf.set(page, lines)
  page.on('console', (m) => lines.push(m.text()))
}
async function register(b: Browser, name: string): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript(RECORD_PEERS)
  await ctx.addInitScript(RECORD_AUDIO)
  const page = await ctx.newPage()
  watch(page)
  await signUp(page, web, name)
  return page
}
async function secondTab(ctx: BrowserContext): Promise<Page> {
  const page = await ctx.newPage()
  watch(page)
  await page.goto(web + '/')
  await page.locator('.rail').waitFor()
  await page.locator('button.tile.srv[title="Затишье"]').click()
  return page
}

/** What the page's receivers of a member's voice counted: packets in, samples taken by the output. */
const received = (page: Page) => page.evaluate(async () => {
  let packets = 0
  let samples = 0
  for (const pc of (window as any).__peers as RTCPeerConnection[]) {
    if (pc.connectionState === 'closed') continue
    ;(await pc.getStats()).forEach((s: any) => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio') {
        packets += s.packetsReceived ?? 0
        samples += s.totalSamplesReceived ?? 0
      }
    })
  }
  return { packets, samples }
})

const voiceButton = (page: Page) => page.locator('button.ch.voice', { hasText: 'Голосовой' })
const REPLACED = 'Вы вошли в этот голосовой канал в другой вкладке или на другом устройстве — здесь звонок завершён'
const NOBODY_HEARD = 'Собеседников не слышно: их голоса приходят, но не воспроизводятся — выйдите из канала и войдите снова'
const started = Date.now()
try {
  const alice = await register(browser, 'alice_st')
  const bob = await register(browser, 'bob_st')
  const aliceId = await store(alice, 'auth', 's.user.id') as string
  const bobId = await store(bob, 'auth', 's.user.id') as string
  const key = await createServerAs(alice, 'Затишье')
  await joinServerAs(bob, 'Затишье', key)
  const channelId = await store(alice, 'servers', 's.voiceChannels[0].id') as string

  // ---- two tabs of one account join at once ----
  const tab2 = await secondTab(alice.context())
  await voiceButton(tab2).waitFor()
  await Promise.all([voiceButton(alice).click(), voiceButton(tab2).click()])
  const settled = (p: Page) => store(p, 'voice', '!s.connecting && (s.connected || s.error !== null)')
  await waitFor('both tabs have finished their join', async () => (await settled(alice)) && (await settled(tab2)))
  // the one the media server put out may learn of it a moment after its join answered
  const outcome = async () => Promise.all([alice, tab2].map((p) => store(p, 'voice', '({ in: s.connected, error: s.error })') as Promise<{ in: boolean; error: string | null }>))
  const both = await until(outcome, (v) => v.filter((t) => t.in).length === 1)
  const winner = both[0].in ? alice : tab2
  const loser = winner === alice ? tab2 : alice
  const lost = both[winner === alice ? 1 : 0]
  check(both.filter((t) => t.in).length === 1, `one of the two tabs is in the call (${JSON.stringify(both)})`)
  check(lost.error === REPLACED, `the other ended its call and says why (${lost.error})`)
  await loser.locator('.cl-error', { hasText: 'в другой вкладке' }).waitFor({ timeout: HANG_MS })
  await shot(loser, 'stalls-second-tab-lost')
  await shot(winner, 'stalls-second-tab-won')
  check((await loser.locator('.channel-list .voice-bar .label').innerText()).trim() === 'Не в голосе', 'its voice bar reads "Не в голосе"')
  check((await until(() => inRoom(channelId), (v) => v.length === 1)).join() === aliceId, 'alice is in the media room once')
  await until(() => store(loser, 'voice', `s.membersOf(${JSON.stringify(channelId)}).length`) as Promise<number>, (n) => n === 1)
  check(await store(winner, 'voice', `s.membersOf(${JSON.stringify(channelId)}).map((m) => m.userId).join()`) === aliceId, 'and listed in the channel once')
  // back to one tab of alice's in the call
  await store(winner, 'voice', 's.leave()')
  await tab2.close()
  await until(() => inRoom(channelId), (v) => v.length === 0)

  for (const page of [alice, bob]) {
    await voiceButton(page).click()
    await waitFor('in the call', () => store(page, 'voice', 's.connected && !s.connecting'))
  }
  await until(() => received(bob), (r) => r.samples > 0)
  await until(() => received(alice), (r) => r.samples > 0)
  check(true, 'alice and bob hear each other')

  // ---- bob's room context falls behind real time (its rendering overloaded for a while) ----
  const sentTrack = () => bob.evaluate(() => {
    const pc = ((window as any).__peers as RTCPeerConnection[]).find((p) => p.connectionState !== 'closed')
    const track = pc?.getSenders().find((s) => s.track?.kind === 'audio')?.track
    return track?.readyState === 'live' ? track.id : null
  })
  const sentBefore = await sentTrack()
  const lagBefore = await bob.evaluate(() => {
    const w = window as any
    const ctx = (w.__contexts as AudioContext[]).find((c) => c.state === 'running' && c.sampleRate === 48000)!
    w.__stalled = w.__overload = ctx
    const t = ctx.getOutputTimestamp()
    return (t.performanceTime ?? 0) - (t.contextTime ?? 0) * 1000
  })
  await bob.evaluate(OVERLOAD_CONTEXT, 4000)
  const lag = await bob.evaluate(async (before) => {
    await new Promise((r) => setTimeout(r, 300))
    const t = ((window as any).__stalled as AudioContext).getOutputTimestamp()
    return (t.performanceTime ?? 0) - (t.contextTime ?? 0) * 1000 - before
  }, lagBefore)
  console.log(`(bob's room context fell ${Math.round(lag)} ms behind)`)
  const rebuilt = await waitFor('bob\'s room audio is built anew', () => consoleOf.get(bob)!.find((l) => l.startsWith('[voice] звук комнаты отстал на')))
  check(true, `bob's client noticed: ${rebuilt}`)
  await waitFor('the context that fell behind is closed', () => bob.evaluate(() => (window as any).__stalled.state === 'closed'))
  await waitFor('the new chain is what bob sends', async () => { const t = await sentTrack(); return t !== null && t !== sentBefore })
  const fresh = await waitFor('alice\'s voice plays through a new running context', () => bob.evaluate(() => {
    const w = window as any
    const c = w.__remoteSourceContext as AudioContext | undefined
    return c && c !== w.__stalled && c.state === 'running' ? true : null
  }))
  check(fresh === true, 'the remote voice is built anew in a new context, the one that fell behind closed')
  const aliceHears = await received(alice)
  const more = await until(() => received(alice), (r) => r.samples > aliceHears.samples && r.packets > aliceHears.packets + 100)
  check(more.packets > aliceHears.packets + 100, 'bob\'s voice keeps arriving at alice after the rebuild')

  // ---- bob's output takes nothing of alice's voice though its packets arrive (the stand-in above) ----
  const rebinds = () => consoleOf.get(bob)!.filter((l) => l.startsWith(`[voice] голос ${aliceId} приходит, но не звучит`)).length
  await bob.evaluate(() => (window as any).__startFreeze('until rebound'))
  await waitFor('bob\'s client gives alice\'s voice a new output', () => rebinds() === 1)
  check(true, 'bob\'s client noticed alice\'s voice arriving unplayed and gave it a new output')
  await waitFor('the new output plays it', () => bob.evaluate(() => (window as any).__replayed.size > 0))
  const replaced = await received(bob)
  await until(() => received(bob), (r) => r.samples > replaced.samples)
  check(await store(bob, 'voice', 's.error') === null, 'the new output plays it, and nothing needs saying')

  await bob.evaluate(() => (window as any).__startFreeze('hard'))
  await bob.locator('.cl-error', { hasText: 'Собеседников не слышно' }).waitFor({ timeout: HANG_MS })
  check(rebinds() === 2 && await store(bob, 'voice', 's.error') === NOBODY_HEARD, 'with the new output taking nothing either, bob reads that nobody can be heard')
  check(await store(bob, 'voice', 's.connected') === true, 'and stays in the call')
  await shot(bob, 'stalls-nobody-heard')
  await bob.evaluate(() => ((window as any).__freeze = null))
  await until(() => store(bob, 'voice', 's.error') as Promise<string | null>, (e) => e === null)
  check(await store(bob, 'voice', 's.error') === null, 'once alice is heard again the notice goes')

  // ---- the media server freezes: no ping is shown while nothing measures it ----
  await until(() => store(bob, 'voice', 's.pingMs') as Promise<number | null>, (v) => v !== null)
  await bob.evaluate(() => {
    const w = window as any
    const s = (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia._s.get('voice')
    w.__pingGone = null
    const t = setInterval(() => {
      if (s.pingMs !== null) return
      clearInterval(t)
      const reconnecting = s.reconnecting
      // what the browser itself still offers: a round trip on a pair it counts as working
      void Promise.all((w.__peers as RTCPeerConnection[]).filter((pc) => pc.connectionState !== 'closed').map((pc) => pc.getStats())).then((all) => {
        let offered = false
        for (const stats of all) stats.forEach((v: any) => {
          if (v.type === 'candidate-pair' && v.state === 'succeeded' && typeof v.currentRoundTripTime === 'number') offered = true
        })
        w.__pingGone = { reconnecting, offered }
      })
    }, 50)
  })
  media.kill('SIGSTOP')
  try {
    const gone = await waitFor('the ping leaves bob\'s bar', () => bob.evaluate(() => (window as any).__pingGone as { reconnecting: boolean; offered: boolean } | null))
    // (Chromium here also stops offering a round trip on a pair it no longer counts as working; the
    // engine of the desktop client, and the receiver reports, keep the last one)
    check(!gone.reconnecting, `the ping left the bar while the room knew of no break yet (the browser still offered a round trip: ${gone.offered})`)
    check(await bob.locator('.channel-list .voice-bar .ping').count() === 0, 'the bar shows no ping')
    await shot(bob, 'stalls-frozen-no-ping')
  } finally {
    media.kill('SIGCONT')
  }
  await until(() => store(bob, 'voice', 's.pingMs') as Promise<number | null>, (v) => v !== null)
  check(await store(bob, 'voice', 's.connected') === true, 'after the server thaws the ping is back and bob is still in the call')
  const inAfter = await bytesIn(alice, 'audio')
  await until(() => bytesIn(alice, 'audio'), (n) => n > inAfter)
  check(true, `alice still receives bob's voice (${bobId})`)
  console.log(`voice stalls flow passed in ${Math.round((Date.now() - started) / 1000)} s`)
} catch (e) {
  for (const [page, lines] of consoleOf) console.log(`--- console of ${page.url()}:\n` + lines.filter((l) => l.startsWith('[voice]')).join('\n'))
  throw e
} finally {
  await browser.close()
  await closeServer(files)
  await chat.close()
  await media.close()
}
