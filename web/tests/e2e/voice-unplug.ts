// A microphone unplugged during a call (run by scripts/e2e/voice-unplug.sh, which gives Chromium a
// private PulseAudio with the microphones usb_mic and desk_mic, desk_mic the system's one): bob talks
// on the usb_mic he chose; it is removed; the sound server moves his capture to desk_mic by itself,
// and bob's client says which microphone the others hear now, and goes on sending. (The page is told
// of the change by hand: the browser learns of devices from udev, which a PulseAudio source of its own
// never passes through.)
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import type { Browser, Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { startMediaServer } from '../../../media-server/start.mts'
import { bytesIn, CALL_BROWSER_FLAGS, check, closeServer, createServerAs, env, HANG_MS, joinServerAs, launch, RECORD_PEERS, serveDist, shot, signUp, store, until, waitFor } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const apiKey = 'e2e-unplug'
const apiSecret = randomBytes(24).toString('hex')
const media = await startMediaServer({ apiKey, apiSecret })
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', extraOrigins: [web], media: { url: media.url, apiKey, apiSecret } })
const files = await serveDist(dist, webPort)
// the devices of the PulseAudio the script started, not Chromium's fake ones
const browser = await launch(CALL_BROWSER_FLAGS.filter((f) => f !== '--use-fake-device-for-media-stream'), { ...process.env } as Record<string, string>)

const consoleOf = new Map<Page, string[]>()
async function register(b: Browser, name: string): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript(RECORD_PEERS)
  const page = await ctx.newPage()
  const lines: string[] = []
  consoleOf.set(page, lines)
  page.on('console', (m) => lines.push(m.text()))
  await signUp(page, web, name)
  return page
}
const voiceButton = (page: Page) => page.locator('button.ch.voice', { hasText: 'Голосовой' })
const pactl = (...args: string[]) => execFileSync('pactl', args, { encoding: 'utf8' })

try {
  const alice = await register(browser, 'alice_up')
  const bob = await register(browser, 'bob_up')
  const key = await createServerAs(alice, 'Провода')
  await joinServerAs(bob, 'Провода', key)
  // bob chooses usb_mic (the labels show once the page may use the microphone)
  const usb = await bob.evaluate(async () => {
    const s = await navigator.mediaDevices.getUserMedia({ audio: true })
    for (const t of s.getTracks()) t.stop()
    return (await navigator.mediaDevices.enumerateDevices()).find((d) => d.kind === 'audioinput' && d.label.includes('usb_mic'))?.deviceId ?? null
  })
  check(usb !== null, 'bob\'s browser lists usb_mic')
  check(await store(bob, 'voice', `s.setInputDevice(${JSON.stringify(usb)})`) === true, 'bob chooses usb_mic')
  for (const page of [alice, bob]) {
    await voiceButton(page).click()
    await waitFor('in the call', () => store(page, 'voice', 's.connected && !s.connecting'))
  }
  const using = () => execFileSync('pactl', ['list', 'source-outputs'], { encoding: 'utf8' })
  const sources = pactl('list', 'short', 'sources')
  const usbIndex = sources.split('\n').find((l) => l.split('\t')[1] === 'usb_mic')?.split('\t')[0]
  await until(async () => using(), (out) => usbIndex !== undefined && new RegExp(`Source: ${usbIndex}\\b`).test(out))
  check(true, 'bob\'s capture runs on usb_mic')
  const heard = await until(() => bytesIn(alice, 'audio'), (n) => n > 0)
  check(heard > 0, 'alice receives bob\'s voice')

  // usb_mic goes away
  const module = pactl('list', 'short', 'modules').split('\n').find((l) => l.includes('source_name=usb_mic'))?.split('\t')[0]
  check(module !== undefined, 'usb_mic is a module to unload')
  pactl('unload-module', module!)
  // the browser hears of sound devices coming and going from udev, which a PulseAudio source of its
  // own never passes through: the page is told of the change as the system would tell it
  const listed = await bob.evaluate(async () => {
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'))
    return (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audioinput').map((d) => d.label)
  })
  console.log(`(bob's browser lists the microphones ${listed.join(', ')})`)
  const notice = await waitFor('bob\'s client says which microphone is in use now', () => store(bob, 'voice', 's.error') as Promise<string | null>)
  check(notice === 'Микрофон «usb_mic» отключён — теперь вас слышно через «desk_mic»', `bob reads: ${notice}`)
  await bob.locator('.cl-error', { hasText: 'desk_mic' }).waitFor({ timeout: HANG_MS })
  await shot(bob, 'unplug-notice')
  check(await store(bob, 'voice', 's.connected') === true, 'bob is still in the call')
  const before = await bytesIn(alice, 'audio')
  await until(() => bytesIn(alice, 'audio'), (n) => n > before + 2000)
  check(true, 'and alice still receives his voice')
  check(consoleOf.get(bob)!.some((l) => l.startsWith('[voice] микрофон сменился сам: usb_mic → desk_mic')), 'the console says so too')
} catch (e) {
  for (const [page, lines] of consoleOf) console.log(`--- console of ${page.url()}:\n` + lines.filter((l) => l.startsWith('[voice]')).join('\n'))
  throw e
} finally {
  await browser.close()
  await closeServer(files)
  await chat.close()
  await media.close()
}
