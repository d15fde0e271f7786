// A native screen share from qox watched in Chromium, as a person would use it: alice in qox shares
// the second monitor (a bright picture with a running time code), bob in a headless Chromium watches.
// The diagnostics panel is compared with what bob decodes; resolution, frame rate and codec are changed
// live through the dialog; AV1 is shown as unavailable; the shared monitor is removed mid-share.
// Env as desktop-voice.ts; run by `DESKTOP_FLOW=desktop-screen scripts/e2e/desktop-voice.sh`.
import { execFileSync, spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import { join } from 'node:path'
import { chromium, type Browser, type Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { mediaFromEnv } from '../../../chat-server/voice.ts'
import { roomService } from '../../../chat-server/media-rooms.ts'
import { startMediaServer } from '../../../media-server/start.mts'
import { clickJoin, CALL_BROWSER_FLAGS, mediaRoom, CALL_ENGINE_FLAGS, RECORD_PEERS, attachShell, launchQox, check, closeServer, env, freePort, launch, serveDist, shot, signInSeeded, store, waitFor, HANG_MS } from './harness.ts'

// Where the monitor outline window stands ("x,y"), or "unmapped"/"none".
function outlineAt(): string {
  const line = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' }).split('\n').find((l) => l.includes('"monitor-highlight"'))
  if (!line) return 'none'
  const info = execFileSync('xwininfo', ['-id', line.trim().split(/\s+/)[0]], { encoding: 'utf8' })
  if (!/Map State:\s+IsViewable/.test(info)) return 'unmapped'
  return `${/Absolute upper-left X:\s+(-?\d+)/.exec(info)?.[1]},${/Absolute upper-left Y:\s+(-?\d+)/.exec(info)?.[1]}`
}

const qoxBin = env('QOX')
const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const work = env('WORK')
const web = `http://127.0.0.1:${webPort}`
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const started = Date.now()
const audit: string[] = []
const note = (line: string) => (audit.push(line), console.log(`   ${line}`))

interface Viewed { width: number; height: number; fps: number; codec: string; frames: number; audioBytes: number }
// What bob's browser decodes of the share (Chromium's own getStats at the viewer).
async function viewed(page: Page): Promise<Viewed> {
  return page.evaluate(async () => {
    const out = { width: 0, height: 0, fps: 0, codec: '', frames: 0, audioBytes: 0 }
    for (const pc of (window as any).__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      const stats = await pc.getStats()
      stats.forEach((s: any) => {
        if (s.type !== 'inbound-rtp') return
        if (s.kind === 'audio') out.audioBytes += s.bytesReceived ?? 0
        if (s.kind !== 'video' || !(s.framesDecoded > out.frames)) return
        out.width = s.frameWidth ?? 0
        out.height = s.frameHeight ?? 0
        out.fps = s.framesPerSecond ?? 0
        out.frames = s.framesDecoded
        out.codec = (stats.get(s.codecId) as any)?.mimeType ?? ''
      })
    }
    return out
  })
}

// Packets of each audio stream bob receives (by SSRC).
async function audioPackets(page: Page): Promise<Record<string, number>> {
  return page.evaluate(async () => {
    const out: Record<string, number> = {}
    for (const pc of (window as any).__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      ;(await pc.getStats()).forEach((s: any) => {
        if (s.type === 'inbound-rtp' && s.kind === 'audio') out[String(s.ssrc)] = s.packetsReceived ?? 0
      })
    }
    return out
  })
}
// One stream's packets a second at bob over 3 s.
async function soundRate(page: Page, ssrc: string): Promise<number> {
  const a = (await audioPackets(page))[ssrc] ?? 0
  await sleep(3000)
  return (((await audioPackets(page))[ssrc] ?? 0) - a) / 3
}

// Bob's video counters over a window: frames that arrive, that decode, that drop, and lost packets.
async function rates(page: Page, ms = 3000): Promise<{ received: number; decoded: number; dropped: number; lost: number }> {
  const take = () => page.evaluate(async () => {
    const t = { received: 0, decoded: 0, dropped: 0, lost: 0 }
    for (const pc of (window as any).__peers as RTCPeerConnection[]) {
      if (pc.connectionState === 'closed') continue
      ;(await pc.getStats()).forEach((s: any) => {
        if (s.type !== 'inbound-rtp' || s.kind !== 'video') return
        t.received += s.framesReceived ?? 0
        t.decoded += s.framesDecoded ?? 0
        t.dropped += s.framesDropped ?? 0
        t.lost += s.packetsLost ?? 0
      })
    }
    return t
  })
  const a = await take()
  await sleep(ms)
  const b = await take()
  const per = (k: keyof typeof a) => Math.round(((b[k] - a[k]) * 1000) / ms * 10) / 10
  return { received: per('received'), decoded: per('decoded'), dropped: per('dropped'), lost: b.lost - a.lost }
}

// The rows of alice's diagnostics panel, by their label.
async function panel(page: Page): Promise<Record<string, string>> {
  return page.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll('.stats dt')].map((dt) => [dt.textContent!.trim(), (dt.nextElementSibling as HTMLElement).textContent!.replace(/\s+/g, ' ').trim()])),
  )
}
const encoderFps = (rows: Record<string, string>) => Number(rows['Кадры']?.match(/кодировщик (\d+)/)?.[1] ?? NaN)

const apiKey = 'e2e-desktop-screen'
const apiSecret = randomBytes(24).toString('hex')
// killed mid-share and started again on the same ports
let media = await startMediaServer({ apiKey, apiSecret })
const restartMedia = () => startMediaServer({ apiKey, apiSecret, port: media.port, udpPort: media.udpPort })
const room = mediaRoom(roomService({ url: media.url, apiKey, apiSecret }))
const mediaSettings = mediaFromEnv({ QOX_MEDIA_URL: media.url, QOX_MEDIA_API_KEY: apiKey, QOX_MEDIA_API_SECRET: apiSecret })
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', seed: true, extraOrigins: [web], media: mediaSettings })
const files = await serveDist(dist, webPort)
const debugPort = await freePort()
// A bright picture with a running time code over the whole second monitor.
const painter = spawn('python3', ['-c', `
import tkinter as tk, time
r = tk.Tk(); r.overrideredirect(True); r.geometry('1920x1080+1920+0'); r.configure(bg='#f4f4f0')
l = tk.Label(r, font=('DejaVu Sans Mono', 96), bg='#f4f4f0', fg='#202020'); l.place(relx=0.5, rely=0.5, anchor='center')
t0 = time.time()
def tick():
    l.config(text='%09.2f' % (time.time() - t0)); r.after(100, tick)
tick(); r.lift(); r.mainloop()
`], { stdio: 'ignore' })
const qox = launchQox(qoxBin, debugPort, join(work, 'qox.log'), CALL_ENGINE_FLAGS)
let bobBrowser: Browser | null = null
let shell: Browser | null = null

try {
  const attached = await attachShell(debugPort, () => qox.exitCode())
  shell = attached.browser
  const alice: Page = attached.page
  await signInSeeded(alice, 'alice')
  const aliceId = (await store(alice, 'auth', 's.user.id')) as string
  const voiceButton = (p: Page) => p.locator('button.ch.voice', { hasText: 'Голосовой' })
  await clickJoin(alice, voiceButton(alice), 'alice is connected to the voice channel')

  bobBrowser = await launch(CALL_BROWSER_FLAGS)
  const ctx = await bobBrowser.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript(RECORD_PEERS)
  const bob = await ctx.newPage()
  await bob.goto(web + '/')
  await signInSeeded(bob, 'bob', 15000)
  await clickJoin(bob, voiceButton(bob), 'bob is connected to the voice channel')
  check(true, 'alice (qox) and bob (Chromium) are in «Голосовой»')

  // ---- alice shares the second monitor ----
  const pick = async () => {
    const picker = alice.locator('[role=dialog][aria-label="Что показывать"]')
    await picker.waitFor({ timeout: HANG_MS })
    const choices = picker.locator('button.monitor')
    await waitFor('the picker lists both monitors', async () => (await choices.count()) === 2, 5000)
    const previews = picker.locator('button.monitor img.preview')
    await waitFor('both previews are decoded pictures 320 px wide', async () =>
      (await previews.evaluateAll((imgs) => imgs.map((i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth)))
        .filter((w) => w === 320).length === 2, 10000)
    await shot(alice, 'screen-picker')
    await choices.filter({ hasText: 'Монитор 2' }).click()
    await waitFor('alice is sharing', () => store(alice, 'voice', 's.sharingScreen'), 60000)
  }
  await alice.click('button.vb.screen[title="Показать экран"]')
  await pick()
  check((await store(alice, 'voice', 's.error')) === null, 'the native share starts without an error')
  const tile = bob.locator('.screens .cell .tile video')
  await tile.waitFor({ timeout: HANG_MS })
  await waitFor('bob decodes the share', async () => (await viewed(bob)).frames > 20, 20000)

  // ---- the diagnostics against what bob decodes ----
  await alice.locator('.screens .head button.stats-btn').click({ timeout: HANG_MS })
  // A frame rate set is checked as behaviour: the publisher asks for it and neither side goes above it,
  // and frames keep coming; how near a busy machine gets to it is the benches' figure.
  const compare = async (what: string, want: { width: number; height: number; codec: RegExp; fps?: number }) => {
    // both sides settle: the panel's figures and bob's decoded picture agree
    let last = ''
    const got = await waitFor(`${what}: the panel matches bob's picture`, async () => {
      const [rows, v] = [await panel(alice), await viewed(bob)]
      const fps = encoderFps(rows)
      last = `panel ${JSON.stringify(rows)}; bob ${JSON.stringify(v)}`
      const sizeOk = v.width === want.width && v.height === want.height && rows['В сеть'] === `${want.width}×${want.height}`
      const asked = Number(rows['Кадры']?.match(/просили (\d+)/)?.[1] ?? NaN)
      const fpsOk = !want.fps || (asked === want.fps && fps <= want.fps * 1.4 && v.fps <= want.fps * 1.4)
      return sizeOk && fpsOk && want.codec.test(v.codec) && want.codec.test(rows['Кодек'] ?? '') ? { rows, v } : null
    }, 25000).catch((e) => {
      console.log(last)
      throw e
    })
    const frames = got.v.frames
    await waitFor(`${what}: bob's picture keeps coming`, async () => (await viewed(bob)).frames >= frames + 3)
    note(`${what}: panel «В сеть ${got.rows['В сеть']}», «Захват ${got.rows['Захват']}», «${got.rows['Кадры']}», «Звук ${got.rows['Звук']}», «Кодек ${got.rows['Кодек']}»; ` +
      `bob decodes ${got.v.width}×${got.v.height} ${got.v.codec} at ${got.v.fps} fps`)
    return got
  }
  const first = await compare('default settings (native, VP8)', { width: 1920, height: 1080, codec: /vp8/i })
  check(first.rows['Захват'] === '1920×1080', `«Захват» is filled (${first.rows['Захват']})`)
  // the panel's encoder rate, like the sound's, comes from its second measurement on ("—" before it)
  await waitFor('the panel measures the encoder', async () => Number.isFinite(encoderFps(await panel(alice))), 15000)
  // the same 3 s on both sides: the panel's once-a-second figure, averaged, against bob's frame counters;
  // on a busy machine the rate itself wanders from one window to the next, so a window where both
  // agree is waited for (a panel that shows another figure never agrees)
  const agree = (enc: number, received: number) => Math.abs(enc - received) <= Math.max(3, enc * 0.3)
  const windows: string[] = []
  const { enc1, r1 } = await waitFor('a 3 s window where the panel\'s encoder rate is what reaches bob', async () => {
    const samples: number[] = []
    const sampling = (async () => {
      for (let i = 0; i < 6; i++) {
        await sleep(500)
        samples.push(encoderFps(await panel(alice)))
      }
    })()
    const r1 = await rates(bob)
    await sampling
    const enc1 = Math.round((samples.reduce((a, b) => a + b, 0) / samples.length) * 10) / 10
    windows.push(`${enc1}/${r1.received}`)
    return agree(enc1, r1.received) ? { enc1, r1 } : null
  }).catch((e) => { console.log(`windows (panel/bob): ${windows.join(', ')}`); throw e })
  note(`frames over 3 s: panel encoder ${enc1}/s; bob receives ${r1.received}/s, decodes ${r1.decoded}/s, drops ${r1.dropped}/s, lost ${r1.lost} packets (load ${execFileSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).split(' ')[0]}; windows before it: ${windows.length - 1})`)
  check(agree(enc1, r1.received), `the encoder's rate in the panel (${enc1}) is what reaches bob (${r1.received} frames/s)`)
  const sound = await waitFor('bob receives the share\'s sound', async () => (await viewed(bob)).audioBytes > 4000, 15000)
  // the panel shows the sound's rate from its second measurement on ("—" before it)
  let soundRow = ''
  await waitFor('the panel measures the sound', async () => /кбит\/с/.test((soundRow = (await panel(alice))['Звук'] ?? '')), 15000).catch(() => {})
  check(sound && !/не передаётся/.test(soundRow) && /кбит\/с/.test(soundRow), `the panel shows the sound as sent («${soundRow}») while bob receives it`)
  await shot(alice, 'screen-stats-native')
  // qox's own window (1100×700 by default): every row down to «Звук» in view, without scrolling
  const fit = await alice.evaluate(() => {
    const el = document.querySelector('.stats') as HTMLElement
    const rows = [...el.querySelectorAll('dt')]
    const last = rows.find((dt) => dt.textContent!.trim() === 'Звук')
    const box = el.getBoundingClientRect()
    return {
      window: `${window.innerWidth}×${window.innerHeight}`, scrolls: el.scrollHeight > el.clientHeight + 1,
      lastInView: !!last && last.getBoundingClientRect().bottom <= box.bottom && box.bottom <= window.innerHeight,
    }
  })
  check(!fit.scrolls && fit.lastInView, `in qox's ${fit.window} window the panel shows every row down to «Звук» without scrolling (${JSON.stringify(fit)})`)
  await shot(bob, 'screen-viewer-native')
  // bob's own panel over the bright picture: what it says he receives is what his browser decodes
  await bob.locator('.screens .head button.stats-btn').click({ timeout: HANG_MS })
  const recv = await waitFor('bob\'s panel shows the reception', async () => {
    const t = (await bob.locator('.stats .recv').count()) ? await bob.locator('.stats .recv').innerText() : ''
    return /Картинка\s*1920×1080/.test(t) ? t.replace(/\s+/g, ' ') : null
  }, 10000)
  note(`bob's panel: «${recv.slice(0, 160)}»`)
  await shot(bob, 'screen-viewer-stats')
  await bob.click('.stats button.close')

  // ---- live changes through the dialog ----
  const openVideoTab = async () => {
    await alice.click('.channel-list .voice-bar button[title="Настройки голоса и экрана"]')
    const dialog = alice.getByRole('dialog', { name: 'Настройки голоса и экрана' })
    await dialog.waitFor({ timeout: HANG_MS })
    await dialog.locator('button.sss-tab', { hasText: 'Видео' }).click()
    return dialog
  }
  let dialog = await openVideoTab()
  // the engine draws a white square where two scrollbars meet: the tab scrolls only downwards, and that
  // corner is styled wherever one still appears
  const pane = await alice.evaluate(() => {
    const el = document.querySelector('.sss-pane') as HTMLElement
    const corner = [...document.styleSheets].some((sh) => [...sh.cssRules].some((r) => (r as CSSStyleRule).selectorText === '::-webkit-scrollbar-corner'))
    // what the scrollbar leaves of the pane: the bitrate's text ends inside it, clear of the bar
    const value = (document.querySelector('.bitrate-field .value') as HTMLElement).getBoundingClientRect()
    const clear = el.getBoundingClientRect().left + el.clientLeft + el.clientWidth - value.right
    return { sideways: el.scrollWidth - el.clientWidth, downwards: el.scrollHeight > el.clientHeight, corner, clear: Math.round(clear) }
  })
  check(pane.sideways <= 0 && pane.corner, `the video tab does not scroll sideways and the scrollbar corner is styled (${JSON.stringify(pane)})`)
  check(pane.clear >= 4, `«${await alice.locator('.bitrate-field .value').innerText()}» ends ${pane.clear} px clear of the scrollbar`)
  await shot(alice, 'screen-dialog-video')
  const av1 = dialog.locator('select.codec option[value=av1]')
  await waitFor('the dialog marks AV1', async () => /недоступен/.test(await av1.innerText()), 5000)
  check(await av1.evaluate((o) => (o as HTMLOptionElement).disabled), `AV1 is offered as unavailable in the shell («${(await av1.innerText()).trim()}»)`)
  await dialog.locator('select.resolution').selectOption('720p')
  await dialog.locator('button.apply').click()
  await dialog.waitFor({ state: 'detached', timeout: HANG_MS })
  const r720 = await compare('resolution 720p, applied live', { width: 1280, height: 720, codec: /vp8/i })
  check(r720.rows['Захват'] === '1920×1080', 'the capture stays the whole monitor while 1280×720 is sent')

  dialog = await openVideoTab()
  await dialog.locator('select.fps').selectOption('5')
  await dialog.locator('button.apply').click()
  await dialog.waitFor({ state: 'detached', timeout: HANG_MS })
  await compare('5 fps, applied live', { width: 1280, height: 720, codec: /vp8/i, fps: 5 })
  dialog = await openVideoTab()
  await dialog.locator('select.fps').selectOption('30')
  await dialog.locator('button.apply').click()
  await dialog.waitFor({ state: 'detached', timeout: HANG_MS })
  await compare('back to 30 fps, applied live', { width: 1280, height: 720, codec: /vp8/i, fps: 30 })

  dialog = await openVideoTab()
  await dialog.locator('select.codec').selectOption('h264')
  await dialog.locator('.restart-notice').waitFor({ timeout: HANG_MS })
  await shot(alice, 'screen-dialog-codec-restart')
  await dialog.locator('button.restart').click()
  await pick()
  await waitFor('bob has the new share', async () => (await viewed(bob)).codec.toLowerCase().includes('h264'), 25000)
  if ((await alice.locator('.stats').count()) === 0) await alice.locator('.screens .head button.stats-btn').click({ timeout: HANG_MS })
  await compare('codec H.264 after the restart', { width: 1280, height: 720, codec: /h264/i })
  await shot(alice, 'screen-stats-h264')

  // ---- pure colours arrive as they are on the screen (the matrix signalled is the one converted with) ----
  const bands = [[0, 255, 0], [255, 0, 0], [255, 255, 0], [0, 0, 255]]
  const colours = spawn('python3', ['-c', `
import tkinter as tk
r = tk.Tk(); r.overrideredirect(True); r.geometry('1920x540+1920+0')
for i, c in enumerate(${JSON.stringify(bands.map(([r, g, b]) => '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')))}):
    tk.Frame(r, bg=c, width=480, height=540).place(x=480 * i, y=0)
r.lift(); r.mainloop()
`], { stdio: 'ignore' })
  const sampled = () => bob.evaluate((n) => {
    const v = document.querySelector('.screens .cell .tile video') as HTMLVideoElement
    const c = document.createElement('canvas')
    c.width = v.videoWidth
    c.height = v.videoHeight
    const g = c.getContext('2d')!
    g.drawImage(v, 0, 0)
    return Array.from({ length: n }, (_, i) => Array.from(g.getImageData(Math.floor(((i + 0.5) / n) * c.width), Math.floor(c.height / 4), 1, 1).data.slice(0, 3)))
  }, bands.length)
  const off = (got: number[][]) => Math.max(...got.flatMap((px, i) => px.map((v, k) => Math.abs(v - bands[i][k]))))
  let seen: number[][] = []
  try {
    await waitFor('bob sees the pure colours of the screen', async () => off((seen = await sampled())) <= 12, 20000)
  } catch (e) {
    throw new Error(`H.264 colours: sent ${JSON.stringify(bands)}, bob sees ${JSON.stringify(seen)}`)
  }
  note(`H.264 share: pure colours arrive as ${JSON.stringify(seen)} (at most ${off(seen)} levels off)`)
  await shot(bob, 'screen-viewer-h264-colours')
  colours.kill()

  // ---- the shared monitor is redefined as slowly as a busy machine does it ----
  // xrandr redefines a monitor only by deleting it first
  const redefine = (geometry: string) => {
    execFileSync('xrandr', ['--delmonitor', 'RIGHT'])
    execFileSync('xrandr', ['--setmonitor', 'RIGHT', geometry, 'none'])
  }
  const sharedSize = async () => (await viewed(bob)).width
  execFileSync('xrandr', ['--delmonitor', 'RIGHT'])
  await sleep(2500) // what `--delmonitor && --setmonitor` took at load 62, and more
  execFileSync('xrandr', ['--setmonitor', 'RIGHT', '1024/271x600/159+1920+0', 'none'])
  await waitFor('bob gets the redefined monitor\'s size', async () => (await sharedSize()) === 1024, 20000)
  check(await store(alice, 'voice', 's.sharingScreen && s.error === null'), 'a monitor missing for 2.5 s while redefined keeps the share going')
  redefine('1920/508x1080/286+1920+0')
  await waitFor('bob gets the whole monitor again', async () => (await sharedSize()) === 1280, 20000)
  note('monitor redefined over 2.5 s: the share followed it (1024×600, then back)')

  // ---- the shared monitor is moved wholly past the screen's edge ----
  const rootWidth = Number(execFileSync('sh', ['-c', "xdpyinfo | awk '/dimensions:/{split($2,a,\"x\"); print a[1]}'"], { encoding: 'utf8' }).trim())
  redefine(`1920/508x1080/286+${rootWidth + 200}+0`)
  const offText = await waitFor('alice is told that the monitor left the screen', () => store(alice, 'voice', '!s.sharingScreen && s.error'), 25000)
  check(offText === 'Показ экрана остановлен: монитор, который вы показывали, ушёл за край экрана', `monitor moved past the edge: alice reads «${offText}»`)
  await bob.locator('.screens .cell .tile').waitFor({ state: 'detached', timeout: HANG_MS })
  note(`monitor moved past the screen's edge: «${offText}», bob's tile gone`)
  await shot(alice, 'screen-monitor-off-screen')
  redefine('1920/508x1080/286+1920+0')

  // ---- a start that fails says why: AV1, which this machine cannot send (the dialog offers it disabled) ----
  await store(alice, 'voice', "(s.screenSettings = { ...s.screenSettings, codec: 'av1' }, true)")
  await alice.click('button.vb.screen[title="Показать экран"]')
  await alice.locator('[role=dialog][aria-label="Что показывать"] button.monitor', { hasText: 'Монитор 2' }).click({ timeout: HANG_MS })
  const failed = await waitFor('alice reads why the start failed', () => store(alice, 'voice', '!s.sharingScreen && s.error'), 20000)
  check(/^Показ экрана не удался: публикация: .*AV1/.test(failed as string), `a failed start tells its reason: «${failed}»`)
  await shot(alice, 'screen-start-failed')
  const logged = await waitFor('qox logs the failure readably', () =>
    readFileSync(join(work, 'qox.log'), 'utf8').split('\n').find((l) => l.includes('нативный показ не удался')), 10000)
  check(!logged.includes('[object Object]') && logged.includes('unknown: публикация:'), `the log says it in words: «${logged.trim().slice(0, 200)}»`)
  await store(alice, 'voice', "(s.screenSettings = { ...s.screenSettings, codec: 'h264' }, true)")
  await alice.click('button.vb.screen[title="Показать экран"]')
  await pick()
  await waitFor('bob decodes the share again', async () => (await viewed(bob)).frames > 10, 20000)

  // ---- the shared monitor goes away mid-share ----
  execFileSync('xrandr', ['--delmonitor', 'RIGHT'])
  // a monitor that is missing is followed for a few seconds (it may be being redefined) before the share ends
  const told = await waitFor('alice is told that the monitor went away', () => store(alice, 'voice', '!s.sharingScreen && s.error'), 25000)
  check(told === 'Показ экрана остановлен: монитор, который вы показывали, отключён', `alice reads «${told}»`)
  await bob.locator('.screens .cell .tile').waitFor({ state: 'detached', timeout: HANG_MS })
  const channelId = await store(alice, 'voice', 's.activeChannelId') as string
  await waitFor('the publisher leaves the media room', async () => !(await room.identities(channelId)).includes(`${aliceId}-screen`), 15000)
  check(true, 'bob\'s tile goes: the publisher left instead of leaving a still picture')
  note('monitor removed mid-share: alice told, bob\'s tile gone')
  await shot(alice, 'screen-monitor-gone')

  // ---- a monitor that goes while the picker is open leaves its list ----
  execFileSync('xrandr', ['--setmonitor', 'RIGHT', '1920/508x1080/286+1920+0', 'none'])
  await alice.click('button.vb.screen[title="Показать экран"]')
  const picker = alice.locator('[role=dialog][aria-label="Что показывать"]')
  await waitFor('the picker lists both monitors again', async () => (await picker.locator('button.monitor').count()) === 2, 10000)
  await shot(alice, 'screen-picker-two-monitors')
  // the pointer on the entry that goes: the entry vanishes under it without a pointerleave
  await picker.locator('button.monitor', { hasText: 'Монитор 2' }).hover()
  await waitFor('the right monitor is outlined', () => outlineAt() === '1920,0', 10000)
  execFileSync('xrandr', ['--delmonitor', 'RIGHT'])
  await waitFor('the open picker drops the unplugged monitor', async () => (await picker.locator('button.monitor').count()) === 1, 10000)
  await waitFor('the unplugged monitor\'s outline goes with its entry', () => outlineAt() !== '1920,0', 10000)
  check((await picker.locator('button.monitor').first().textContent())!.includes('Основной монитор'), 'the open picker keeps the primary monitor only')
  await shot(alice, 'screen-picker-monitor-gone')
  await picker.locator('button[title="Отмена"]').click()
  note('a monitor unplugged while the picker is open leaves its list')

  // ---- the media server dies mid-share and comes back: the share with it, on its own ----
  execFileSync('xrandr', ['--setmonitor', 'RIGHT', '1920/508x1080/286+1920+0', 'none'])
  // the sound bob receives without the share (alice's voice): the share's sound is the stream it adds
  const voiceOnly = Object.keys(await audioPackets(bob))
  await alice.click('button.vb.screen[title="Показать экран"]')
  await pick()
  await waitFor('bob decodes the new share', async () => (await viewed(bob)).frames > 10, 20000)

  // ---- qox itself frozen 5 s mid-share: the share's sound comes back at its 50 packets a second ----
  const shareSound = await waitFor('bob receives the share\'s sound', async () =>
    Object.keys(await audioPackets(bob)).find((k) => !voiceOnly.includes(k)), 30000)
  const before5 = await waitFor('the share\'s sound arrives at its rate', async () => {
    const r = await soundRate(bob, shareSound)
    return r >= 45 && r <= 55 && r
  }, 30000)
  process.kill(qox.proc.pid!, 'SIGSTOP')
  await sleep(5000)  // the stall itself
  process.kill(qox.proc.pid!, 'SIGCONT')
  let after5 = 0
  await waitFor('the share\'s sound is back at its rate after qox was frozen', async () => {
    after5 = await soundRate(bob, shareSound)
    return after5 >= 45 && after5 <= 55
  }, 60000)
  check(true, `qox frozen 5 s mid-share: the share's sound is back at ${after5.toFixed(1)} packets/s`)
  note(`qox frozen 5 s mid-share: the share's sound ${before5.toFixed(1)} packets/s before, ${after5.toFixed(1)} after`)

  // frozen for half a minute (longer than the 15 s without an answer that counts as lost), then on again
  media.kill('SIGSTOP')
  await sleep(30000)
  media.kill('SIGCONT')
  for (const [who, page] of [['alice', alice], ['bob', bob]] as const)
    await waitFor(`${who} is back in the call after the freeze`, () => store(page, 'voice', 's.connected && !s.reconnecting'), 90000)
  // decoding now: the count grows (a connection made anew counts from 0 again)
  let before = (await viewed(bob)).frames
  await waitFor('bob decodes alice\'s share after the freeze', async () => {
    const now = (await viewed(bob)).frames
    if (now < before) before = now
    return now > before + 10
  }, 60000)
  check(await store(alice, 'voice', 's.sharingScreen && !s.error'), 'the share outlives a 30 s freeze of the media server, with no error line')
  note('media server frozen 30 s mid-share: the share came back by itself')
  await shot(bob, 'screen-back-after-media-freeze')

  media.kill('SIGKILL')
  await media.exited
  // it comes back on the same ports: both are in the call again, and alice's share reaches bob again
  // without anyone starting it (the share joins again as voice does)
  media = await restartMedia()
  for (const [who, page] of [['alice', alice], ['bob', bob]] as const)
    await waitFor(`${who} is back in the call`, () => store(page, 'voice', 's.connected && !s.reconnecting'), 90000)
  await waitFor('alice\'s share is in the restarted media room', async () => (await room.identities(channelId)).includes(`${aliceId}-screen`), 60000)
  await waitFor('bob decodes alice\'s share on the restarted server', async () => (await viewed(bob)).frames > 10, 60000)
  check(await store(alice, 'voice', 's.sharingScreen && !s.error'), 'alice still shares, with no error line')
  note('media server killed mid-share and started again: the share came back by itself')
  await shot(bob, 'screen-back-after-media-restart')
  await alice.click('button.vb.screen[title="Прекратить показ экрана"]')
  console.log('audit:\n' + audit.map((l) => '  ' + l).join('\n'))
  console.log(`desktop-screen: all passed in ${((Date.now() - started) / 1000).toFixed(1)} s`)
} catch (e) {
  console.log(`qox (exit ${qox.exitCode()}) log, last lines:\n` + readFileSync(join(work, 'qox.log'), 'utf8').split('\n').filter((l) => !/Content Security|bus\.cc/.test(l)).slice(-25).join('\n'))
  throw e
} finally {
  painter.kill()
  await bobBrowser?.close().catch(() => undefined)
  await shell?.close().catch(() => undefined)
  await qox.end()
  await closeServer(files)
  await chat.close()
  await media.close()
}
