// Voice and a native screen share inside the desktop shell: alice in qox joins the seeded server's
// voice channel (her microphone is the PulseAudio test source, opened without a prompt), bob in a
// headless Chromium joins too and hears her; alice shares a monitor picked in the shell, bob sees
// and decodes it, alice reads the native figures in the diagnostics, stops and leaves.
// Env: QOX (the executable), CHAT_PORT (the port of the built-in chat origin), WEB_PORT (bob's copy of
// the web client), DIST (the built web client), WORK (a private folder), GRANT_RECORD (the file where
// qox keeps its microphone grants).
// Run by scripts/e2e/desktop-voice.sh, which provides the X server, window manager and PulseAudio.
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import { join } from 'node:path'
import { chromium, type Browser, type Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { mediaFromEnv } from '../../../chat-server/voice.ts'
import { roomService } from '../../../chat-server/media-rooms.ts'
import { startMediaServer } from '../../../media-server/start.mts'
import { clickJoin, CALL_BROWSER_FLAGS, mediaRoom, CALL_ENGINE_FLAGS, RECORD_CAPTURES, RECORD_PEERS, attachShell, launchQox, micOut, micProcessing, check, closeServer, env, freePort, launch, serveDist, shot, signInSeeded, store, waitFor, HANG_MS } from './harness.ts'

const qoxBin = env('QOX')
const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const work = env('WORK')
const grantRecord = env('GRANT_RECORD')
const web = `http://127.0.0.1:${webPort}`
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const started = Date.now()

// a pinia store's value, read in the page

async function inbound(page: Page, kind: 'audio' | 'video'): Promise<{ bytes: number; frames: number }> {
  return page.evaluate(async (k) => {
    const total = { bytes: 0, frames: 0 }
    for (const pc of (window as any).__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      ;(await pc.getStats()).forEach((s: any) => {
        if (s.type !== 'inbound-rtp' || s.kind !== k) return
        total.bytes += s.bytesReceived ?? 0
        total.frames += s.framesDecoded ?? 0
      })
    }
    return total
  }, kind)
}

// The Opus parameters the microphone is sent with (the media server's answer as the sender took it).
async function sentVoiceFmtp(page: Page): Promise<string | null> {
  return page.evaluate(async () => {
    let line: string | null = null
    for (const pc of (window as any).__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      const all = await pc.getStats()
      all.forEach((s: any) => {
        if (s.type !== 'outbound-rtp' || s.kind !== 'audio' || !s.codecId || !(s.packetsSent > 0)) return
        line = all.get(s.codecId)?.sdpFmtpLine ?? ''
      })
    }
    return line
  })
}

// What the received voice sounds like: the level and loudest frequency of the loudest received audio
// track, measured on the tracks themselves (the client plays them through Web Audio with the elements
// muted, so the receivers' own level statistics read zero).
async function heard(page: Page): Promise<{ db: number; hz: number }> {
  return page.evaluate(async () => {
    const tracks = ((window as any).__peers as RTCPeerConnection[])
      .filter((pc) => pc.connectionState !== 'closed')
      .flatMap((pc) => pc.getReceivers().map((r) => r.track))
      .filter((t) => t.kind === 'audio' && t.readyState === 'live')
    const ctx = new AudioContext({ sampleRate: 48000 })
    await ctx.resume()
    // one analyser per track: a stream source would play only the first of several tracks
    const taps = tracks.map((t) => {
      const an = ctx.createAnalyser()
      an.fftSize = 4096
      ctx.createMediaStreamSource(new MediaStream([t])).connect(an)
      return an
    })
    await new Promise((r) => setTimeout(r, 700))
    let best = { db: -Infinity, hz: 0 }
    for (const an of taps) {
      const time = new Float32Array(an.fftSize)
      an.getFloatTimeDomainData(time)
      const freq = new Float32Array(an.frequencyBinCount)
      an.getFloatFrequencyData(freq)
      const db = 20 * Math.log10(Math.sqrt(time.reduce((a, x) => a + x * x, 0) / time.length) || 1e-9)
      let peak = 1
      for (let i = 1; i < freq.length; i++) if (freq[i] > freq[peak]) peak = i
      if (db > best.db) best = { db, hz: (peak * 48000) / an.fftSize }
    }
    await ctx.close()
    return best
  })
}

const apiKey = 'e2e-desktop-voice'
const apiSecret = randomBytes(24).toString('hex')
const media = await startMediaServer({ apiKey, apiSecret })
const room = mediaRoom(roomService({ url: media.url, apiKey, apiSecret }))
// the chat server's media settings as it reads them from its environment (kept out of qox's own)
const mediaSettings = mediaFromEnv({ QOX_MEDIA_URL: media.url, QOX_MEDIA_API_KEY: apiKey, QOX_MEDIA_API_SECRET: apiSecret })
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', seed: true, extraOrigins: [web], media: mediaSettings })
const files = await serveDist(dist, webPort)
const debugPort = await freePort()
const qox = launchQox(qoxBin, debugPort, join(work, 'qox.log'), CALL_ENGINE_FLAGS)
let bobBrowser: Browser | null = null
let shell: Browser | null = null

try {
  // ---- alice inside the shell ----
  const attached = await attachShell(debugPort, () => qox.exitCode())
  shell = attached.browser
  const alice: Page = attached.page
  const aliceConsole: string[] = []
  alice.on('console', (m) => aliceConsole.push(m.text()))

  await signInSeeded(alice, 'alice')
  const aliceId = (await store(alice, 'auth', 's.user.id')) as string
  const voiceButton = (p: Page) => p.locator('button.ch.voice', { hasText: 'Голосовой' })
  // the page is loaded already: the capture and peer records go in before the call makes any
  await alice.evaluate(RECORD_PEERS)
  await alice.evaluate(RECORD_CAPTURES)
  await clickJoin(alice, voiceButton(alice), 'alice is connected to the voice channel')
  const channelId = (await store(alice, 'voice', 's.activeChannelId')) as string
  check((await store(alice, 'voice', 's.error')) === null && (await store(alice, 'voice', 's.micEnabled')) === true,
    'alice joins «Голосовой» in the shell with her microphone on')
  const grants = existsSync(grantRecord) ? readFileSync(grantRecord, 'utf8') : ''
  check(grants.includes('qox://localhost'), 'the microphone was granted by the shell itself (no prompt)')
  const micMedia = await waitFor('the media server receives alice\'s microphone', async () =>
    (await room.tracks(channelId, aliceId)).find((t) => t.includes(' audio/')), 15000)
  check(true, `alice's microphone publishes («${micMedia}»)`)

  // ---- bob in a browser, in the same channel ----
  bobBrowser = await launch(CALL_BROWSER_FLAGS)
  const ctx = await bobBrowser.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript(RECORD_PEERS)
  const bob = await ctx.newPage()
  await bob.goto(web + '/')
  await signInSeeded(bob, 'bob', 15000)
  await clickJoin(bob, voiceButton(bob), 'bob is connected to the voice channel')
  check((await store(bob, 'voice', 's.activeChannelId')) === channelId, 'bob joins the same voice channel from the browser')
  await bob.locator(`.vmember[data-user="${aliceId}"]`).waitFor({ timeout: HANG_MS })
  const listed = await bob.locator(`.vmember[data-user="${aliceId}"]`).innerText()
  check(listed.includes('Алиса'), `bob sees alice in the channel's member list («${listed.trim()}»)`)
  const audio = await waitFor('bob receives alice\'s audio', async () => {
    const a = await inbound(bob, 'audio')
    return a.bytes > 2000 ? a : null
  }, 15000)
  check(audio.bytes > 2000, `alice's audio reaches bob (${audio.bytes} bytes received)`)
  // the test microphone hears a 440 Hz tone
  const tone = await waitFor('bob hears the tone from alice\'s microphone', async () => {
    const h = await heard(bob)
    return h.db > -40 && Math.abs(h.hz - 440) < 30 ? h : null
  }, 10000).catch(async (e) => {
    console.log('received sound:', JSON.stringify(await heard(bob)))
    throw e
  })
  check(true, `bob hears alice's microphone: ${tone.hz.toFixed(0)} Hz at ${tone.db.toFixed(1)} dB`)
  // the shell's engine renders sound in periods of 256 frames: with its own 512 a call is heard 20-40 ms later
  const period = await alice.evaluate(async () => {
    const c = new AudioContext({ latencyHint: 'interactive' })
    const frames = Math.round(c.baseLatency * c.sampleRate)
    await c.close()
    return frames
  })
  check(period === 256, `qox's engine renders sound in periods of ${period} frames (256 asked for)`)
  // the shell's engine sends pauses as plain noise frames, which the receivers' jitter buffers hold
  // longer: its voice goes out without DTX, a browser's keeps it (unless its capture came out in stereo:
  // the client sends stereo without DTX whatever it is asked)
  const [aliceFmtp, bobFmtp] = [await sentVoiceFmtp(alice), await sentVoiceFmtp(bob)]
  check(aliceFmtp !== null && !/usedtx=1/.test(aliceFmtp) && bobFmtp !== null && /usedtx=1|stereo=1/.test(bobFmtp),
    `qox sends its voice without DTX («${aliceFmtp}»), the browser with it («${bobFmtp}»)`)

  // ---- noise suppression switched in the call, in the shell's engine: each switch gets its capture ----
  for (let i = 0; i < 3; i++) {
    const ns = (await store(alice, 'voice', 's.noiseSuppression')) as boolean
    const out = await waitFor(`alice's capture follows noise suppression ${ns ? 'on' : 'off'}`, async () => {
      const o = await micOut(alice)
      return JSON.stringify(o.live) === micProcessing(!ns) && o.sends === (ns ? 'processed' : 'capture') ? o : null
    }, 15000).catch(async (e) => {
      console.log('alice\'s microphone:', JSON.stringify(await micOut(alice)))
      throw e
    })
    check(true, `noise suppression ${ns ? 'on' : 'off'} in qox: ${JSON.stringify(out)}`)
    if (i < 2) await store(alice, 'voice', 's.toggleNoiseSuppression()')
  }
  const toneAgain = await waitFor('bob still hears the tone after the switches', async () => {
    const h = await heard(bob)
    return h.db > -40 && Math.abs(h.hz - 440) < 30 ? h : null
  }, 10000)
  check(true, `bob still hears alice after the switches: ${toneAgain.hz.toFixed(0)} Hz at ${toneAgain.db.toFixed(1)} dB`)

  // ---- recording a bound combination in the settings dialog: the shell lets its shortcuts go ----
  const keys = (combo: string) => execFileSync('xdotool', ['key', '--clearmodifiers', combo])
  const deafened = () => store(alice, 'voice', 's.deafened') as Promise<boolean>
  keys('ctrl+shift+d')
  await waitFor('Ctrl+Shift+D deafens alice through the global shortcut', async () => (await deafened()) === true, 10000)
  keys('ctrl+shift+d')
  await waitFor('and undeafens her again', async () => (await deafened()) === false, 10000)
  check(true, 'the shell\'s global shortcut Ctrl+Shift+D toggles deafening')
  await alice.click('.channel-list .voice-bar button[title="Настройки голоса и экрана"]')
  const dialog = alice.getByRole('dialog', { name: 'Настройки голоса и экрана' })
  await dialog.waitFor({ timeout: HANG_MS })
  await dialog.locator('.key-btn').first().click()
  await dialog.locator('.recording-note').waitFor({ timeout: HANG_MS })
  // the shell's grab takes the keyboard from the window too: a recording that stopped when the window
  // lost the focus ended a moment after it began, before anyone had time to press a key
  await waitFor('the shell holds the keyboard (the window has lost the focus) or the recording ended', async () =>
    !(await dialog.locator('.recording-note').isVisible()) || !(await alice.evaluate(() => document.hasFocus())))
  check(await dialog.locator('.recording-note').isVisible(), 'the recording goes on while the shell holds the keyboard')
  // the keyboard is taken asynchronously: press until the dialog has it (a press before that meets the
  // shell's own grab, which does nothing while a recording runs)
  const note = await waitFor('the dialog records the bound combination', async () => {
    const n = dialog.locator('.hotkey-note')
    if (await n.count()) return (await n.innerText()).trim()
    keys('ctrl+shift+d')
    return null
  }, 30000)
  check(note === 'Уже занято: «наушники»', `recording Ctrl+Shift+D while it is bound shows «${note}»`)
  check((await deafened()) === false, 'and the press did not deafen alice')
  await shot(alice, 'desktop-hotkey-taken')
  await alice.keyboard.press('Escape')
  await dialog.waitFor({ state: 'detached', timeout: HANG_MS })
  keys('ctrl+shift+d')
  await waitFor('after the recording the shortcut works again', async () => (await deafened()) === true, 10000)
  keys('ctrl+shift+d')
  await waitFor('and undeafens her', async () => (await deafened()) === false, 10000)
  check(true, 'once the dialog is closed, Ctrl+Shift+D is the global shortcut again')

  // ---- alice shares a monitor picked in the shell ----
  // Paint the desktop a colour to find in bob's picture and put alice's window over the middle of the
  // primary monitor: a blue middle then shows that the second monitor is the one shared.
  execFileSync('xsetroot', ['-solid', '#2060e0'])
  const xdo = (...args: string[]) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim()
  for (const id of xdo('search', '--onlyvisible', '--pid', String(qox.proc.pid)).split('\n').filter(Boolean)) {
    if (Number(xdo('getwindowgeometry', '--shell', id).match(/WIDTH=(\d+)/)?.[1] ?? 0) > 50) xdo('windowmove', id, '400', '200')
  }
  await alice.click('button.vb.screen[title="Показать экран"]')
  const picker = alice.locator('[role=dialog][aria-label="Что показывать"]')
  await picker.waitFor({ timeout: HANG_MS })
  const choices = picker.locator('button.monitor')
  await waitFor('the picker lists both monitors', async () => (await choices.count()) === 2, 5000)
  // LEFT is the primary monitor of the X server, RIGHT the second one
  const names = await choices.locator('.names').allInnerTexts()
  const flat = names.map((n) => n.replace(/\s+/g, ' ').trim()).sort()
  const [secondW, secondH] = (process.env.SECOND_MONITOR ?? '1920x1080').split('x').map(Number)
  check(flat.join(' | ') === `Монитор 2 ${secondW}×${secondH} | Основной монитор 1920×1080`, `the picker shows the two monitors (${flat.join(', ')})`)
  const previews = await waitFor('both previews are drawn', async () => {
    const w = await choices.locator('img.preview').evaluateAll((imgs) => imgs.map((i) => (i as HTMLImageElement).naturalWidth))
    return w.length === 2 && w.every((x) => x > 0) ? w : null
  }, 10000)
  check(true, `each monitor has a preview (${previews.join(', ')} px wide)`)
  await shot(alice, 'desktop-monitor-picker')
  await choices.filter({ hasText: 'Монитор 2' }).click()
  await waitFor('alice is sharing', () => store(alice, 'voice', 's.sharingScreen'), 20000)
  check((await store(alice, 'voice', 's.error')) === null, 'the native share starts without an error')
  const screenMedia = await waitFor('the media server receives the native screen', async () =>
    (await room.tracks(channelId, `${aliceId}-screen`)).find((t) => t.startsWith('screen video/')), 20000)
  check((await room.identities(channelId)).includes(`${aliceId}-screen`), `the media server has ${aliceId}-screen publishing «screen» («${screenMedia}»)`)

  const tile = bob.locator('.screens .cell .tile video')
  await tile.waitFor({ timeout: HANG_MS })
  const named = await bob.locator('.screens .head .names').innerText()
  check(/alice|Алиса/.test(named), `bob sees alice's screen tile, named («${named.trim()}»)`)
  const entry = JSON.parse((await store(bob, 'voice', 'JSON.stringify(s.screenShares)')) as string)
  check(entry.length === 1 && entry[0].userId === aliceId && entry[0].native === true, 'the tile is alice\'s, from her desktop publisher')
  // sound is on by default: the other programs' sound goes along
  const shareSound = await waitFor('the media server receives the share\'s sound', async () =>
    (await room.tracks(channelId, `${aliceId}-screen`)).find((t) => t.startsWith('screen-audio audio/')), 15000)
  await waitFor('bob\'s tile knows the share has sound', async () =>
    JSON.parse((await store(bob, 'voice', 'JSON.stringify(s.screenShares)')) as string)[0]?.hasAudio === true, 10000)
  check(true, `the share carries its sound to bob («${shareSound}»)`)
  const width = await waitFor('bob\'s video decodes frames', () => tile.evaluate((v: HTMLVideoElement) => v.videoWidth), 20000)
  // a still desktop compresses to little: count decoded frames rather than bytes
  const video = await waitFor('bob decodes a stream of frames', async () => {
    const v = await inbound(bob, 'video')
    return v.frames >= 10 ? v : null
  }, 15000)
  check(width === secondW, `bob's tile shows the monitor's decoded frames (${width} px wide, ${video.frames} frames, ${video.bytes} bytes)`)
  const [r, g, b] = await tile.evaluate((v: HTMLVideoElement) => {
    const c = document.createElement('canvas')
    c.width = 64
    c.height = 36
    const cx = c.getContext('2d')!
    cx.drawImage(v, 0, 0, 64, 36)
    return [...cx.getImageData(32, 18, 1, 1).data.slice(0, 3)]
  })
  check(Math.abs(r - 0x20) < 40 && Math.abs(g - 0x60) < 40 && Math.abs(b - 0xe0) < 40, `bob sees the picked monitor itself (centre pixel ${r},${g},${b})`)
  await shot(bob, 'desktop-screen-tile')
  const bobId = (await store(bob, 'auth', 's.user.id')) as string
  await waitFor('alice sees that bob watches', () =>
    store(alice, 'voice', `s.membersOf(s.activeChannelId).find((m) => m.userId === '${bobId}')?.watching === true`), 10000)
  check(true, 'alice sees that bob watches her screen')

  // alice's diagnostics show the native publisher's figures
  await alice.locator('.screens .head button.stats-btn').click({ timeout: HANG_MS })
  const stats = await waitFor('alice\'s diagnostics show the native figures', async () => {
    const t = await alice.locator('.stats').innerText()
    return t.includes('Ваша трансляция') && /Кодек\s*vp8/i.test(t) && /захват \d/.test(t) && /В сеть\s*\d+×\d+/.test(t) ? t : null
  }, 10000)
  check(true, `alice's diagnostics show the native share (${stats.match(/В сеть\s*\d+×\d+/)![0].replace(/\s+/g, ' ')}, ${stats.match(/захват \d+/)![0]})`)
  await shot(alice, 'desktop-screen-stats')
  await alice.click('.stats button.close')

  // alice stops: the publisher leaves the room and bob's tile goes
  await alice.click('button.vb.screen[title="Прекратить показ экрана"]')
  await waitFor('alice no longer shares', async () => (await store(alice, 'voice', 's.sharingScreen')) === false, 10000)
  await bob.locator('.screens .cell .tile').waitFor({ state: 'detached', timeout: HANG_MS })
  await waitFor('the publisher leaves the media room', async () => !(await room.identities(channelId)).includes(`${aliceId}-screen`), 15000)
  check(true, 'alice stops: her publisher leaves the room and bob\'s tile goes')
  await waitFor('bob sees that alice no longer shares', () =>
    store(bob, 'voice', `s.membersOf(s.activeChannelId).find((m) => m.userId === '${aliceId}')?.sharingScreen === false`), 10000)
  check(true, 'bob\'s member list no longer marks alice as sharing')

  // alice leaves the voice channel
  await alice.click('button.vb.leave')
  await waitFor('alice is out of the voice channel', async () => (await store(alice, 'voice', 's.activeChannelId')) === null, 10000)
  await bob.locator(`.vmember[data-user="${aliceId}"]`).waitFor({ state: 'detached', timeout: HANG_MS })
  await waitFor('alice leaves the media room', async () => !(await room.identities(channelId)).includes(aliceId), 15000)
  check(true, 'alice leaves: bob no longer lists her and the room lets her go')
  check(!aliceConsole.some((l) => l.includes('показ не удался')), `no share failure was logged in the shell (${aliceConsole.length} console lines read)`)
  await store(bob, 'voice', 's.leave()')

  // the devices section speaks of this window, not of a browser
  await alice.locator('button[title="Настройки аккаунта"]').click()
  const settings = alice.getByRole('dialog', { name: 'Настройки' })
  await settings.getByRole('button', { name: 'Устройства' }).click()
  const outputNote = settings.locator('#settings-devices .output-note')
  if (await outputNote.count()) {
    const said = (await outputNote.innerText()).trim()
    check(said.startsWith('Окно Qox не умеет выбирать устройство вывода') && !said.includes('браузер'), `in qox the output device note names the window («${said}»)`)
    // the note stands in the select's place: as much room below it as below a field, not pressed to the next row
    const [gap, fieldGap] = await settings.locator('#settings-devices').evaluate((s) => [
      s.querySelector('.mic-access')!.getBoundingClientRect().top - s.querySelector('.output-note')!.getBoundingClientRect().bottom,
      parseFloat(getComputedStyle(s.querySelector('label.field')!).marginBottom),
    ])
    check(gap >= fieldGap, `the output note keeps ${gap} px to the microphone access row (a field keeps ${fieldGap})`)
  }
  await shot(alice, 'desktop-settings-devices')
  console.log(`desktop-voice: all passed in ${((Date.now() - started) / 1000).toFixed(1)} s`)
} finally {
  await bobBrowser?.close().catch(() => undefined)
  await shell?.close().catch(() => undefined)
  await qox.end()
  await closeServer(files)
  await chat.close()
  await media.close()
}
