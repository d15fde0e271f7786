// The gate decides what the own tile shows: alice speaks quietly (a tone at about −30 dB fed to her
// browser's microphone) with the gate above her voice, so bob hears silence and sees her silent — and
// her own tile must not say she speaks. With the gate below her voice, bob hears her and both tiles
// show her speaking. On the real media server.
import { randomBytes } from 'node:crypto'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { startMediaServer } from '../../../media-server/start.mts'
import { CALL_BROWSER_FLAGS, check, closeServer, createServerAs, env, HANG_MS, joinServerAs, launch, RECORD_PEERS, serveDist, shot, signUp, store, until } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`

/** 16-bit mono WAV at 48 kHz: 440 Hz bursts of 0.6 s with 0.4 s pauses, peak `amp` (0..1). */
function quietVoice(seconds: number, amp: number): Buffer {
  const rate = 48000
  const n = rate * seconds
  const data = Buffer.alloc(n * 2)
  for (let i = 0; i < n; i++) {
    const on = (i % rate) < rate * 0.6
    data.writeInt16LE(on ? Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * amp * 32767) : 0, i * 2)
  }
  const h = Buffer.alloc(44)
  h.write('RIFF', 0); h.writeUInt32LE(36 + data.length, 4); h.write('WAVE', 8); h.write('fmt ', 12)
  h.writeUInt32LE(16, 16); h.writeUInt16LE(1, 20); h.writeUInt16LE(1, 22); h.writeUInt32LE(rate, 24)
  h.writeUInt32LE(rate * 2, 28); h.writeUInt16LE(2, 32); h.writeUInt16LE(16, 34); h.write('data', 36); h.writeUInt32LE(data.length, 40)
  return Buffer.concat([h, data])
}

const work = mkdtempSync(join(tmpdir(), 'qox-gate-'))
const wav = join(work, 'quiet.wav')
writeFileSync(wav, quietVoice(120, 0.015))

const apiKey = 'e2e-gate'
const apiSecret = randomBytes(24).toString('hex')
const media = await startMediaServer({ apiKey, apiSecret })
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', extraOrigins: [web], media: { url: media.url, apiKey, apiSecret } })
const files = await serveDist(dist, webPort)
const quietBrowser = await launch([...CALL_BROWSER_FLAGS, `--use-file-for-fake-audio-capture=${wav}`])
const browser = await launch(CALL_BROWSER_FLAGS)

async function register(b: Browser, name: string, stored: Record<string, string>): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript(RECORD_PEERS)
  await ctx.addInitScript((kv: Record<string, string>) => {
    for (const [k, v] of Object.entries(kv)) if (localStorage.getItem(k) === null) localStorage.setItem(k, v)
  }, stored)
  const page = await ctx.newPage()
  await signUp(page, web, name)
  return page
}

/** The loudest sample bob's page receives over a window, over all audio tracks. */
async function loudest(page: Page, ms: number): Promise<number> {
  return page.evaluate(async (ms) => {
    const ctx = new AudioContext()
    await ctx.resume().catch(() => {})
    const meters = ((window as any).__peers as RTCPeerConnection[]).filter((pc) => pc.connectionState !== 'closed')
      .flatMap((pc) => pc.getReceivers()).filter((r) => r.track.kind === 'audio' && r.track.readyState === 'live').map((r) => {
        const src = ctx.createMediaStreamSource(new MediaStream([r.track]))
        const an = ctx.createAnalyser()
        src.connect(an)
        return an
      })
    let top = 0
    const buf = new Float32Array(2048)
    const end = performance.now() + ms
    while (performance.now() < end) {
      for (const an of meters) {
        an.getFloatTimeDomainData(buf)
        for (let i = 0; i < buf.length; i++) top = Math.max(top, Math.abs(buf[i]))
      }
      await new Promise((r) => setTimeout(r, 20))
    }
    await ctx.close()
    return top
  }, ms)
}

/** Whether `page` showed `userId`'s tile as speaking at any time over a window (sampled every 40 ms). */
async function shownSpeaking(page: Page, userId: string, ms: number): Promise<boolean> {
  return page.evaluate(async ([id, ms]) => {
    const s = (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia._s.get('voice')
    const end = performance.now() + (ms as number)
    let seen = false
    while (performance.now() < end) {
      const tile = document.querySelector(`li.vmember[data-user="${id}"]`)
      seen ||= s.isSpeaking(id) || !!tile?.classList.contains('speaking')
      await new Promise((r) => setTimeout(r, 40))
    }
    return seen
  }, [userId, ms] as const)
}

try {
  const alice = await register(quietBrowser, 'alice_g', { qox_mic_gate: '1', qox_mic_gate_db: '-20', qox_noise_suppression: '0' })
  const bob = await register(browser, 'bob_g', {})
  const aliceId = await store(alice, 'auth', 's.user.id') as string
  const key = await createServerAs(alice, 'Порог')
  await joinServerAs(bob, 'Порог', key)
  for (const p of [alice, bob]) {
    await p.locator('button.ch.voice', { hasText: 'Голосовой' }).click()
    await until(() => store(p, 'voice', 's.connected') as Promise<boolean>, (v) => v, 30000)
  }
  await bob.locator(`li.vmember[data-user="${aliceId}"]`).waitFor({ timeout: HANG_MS })
  await alice.locator(`li.vmember[data-user="${aliceId}"]`).waitFor({ timeout: HANG_MS })

  // the gate's meter hears her voice well above the speaking threshold, below the gate
  await alice.evaluate(() => {
    const s = (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia._s.get('voice')
    ;(window as any).__stopMeter = s.watchMicLevel()
  })
  const peakIn = await until(async () => {
    let top = -100
    for (let i = 0; i < 30; i++) {
      top = Math.max(top, await store(alice, 'voice', 's.micLevel') as number)
      await new Promise((r) => setTimeout(r, 50))
    }
    return top
  }, (db) => db > -45 && db < -20, 20000)
  check(peakIn > -45 && peakIn < -20, `alice's microphone reaches the gate at ${peakIn.toFixed(1)} dB, under its −20 dB`)

  const gateOpened = alice.evaluate(async () => {
    const s = (document.querySelector('#app') as any).__vue_app__.config.globalProperties.$pinia._s.get('voice')
    const end = performance.now() + 9000
    let opened = false
    while (performance.now() < end) {
      opened ||= s.micOpen
      await new Promise((r) => setTimeout(r, 20))
    }
    return opened
  })
  const heardGated = await loudest(bob, 3000)
  check(heardGated < 0.003, `with the gate closed bob hears silence (peak ${heardGated.toFixed(4)})`)
  check(!(await shownSpeaking(bob, aliceId, 3000)), 'bob sees alice silent')
  const ownGated = await shownSpeaking(alice, aliceId, 3000)
  await shot(alice, 'voice-gate-closed-own-tile')
  check(!ownGated, 'and alice\'s own tile does not show her speaking either')
  check(!(await gateOpened), 'her gate stayed closed all along')

  // the gate below her voice: it opens, bob hears her, and both tiles show her speaking
  await store(alice, 'voice', 's.setGateThreshold(-45)')
  const heard = await until(() => loudest(bob, 2500), (v) => v > 0.005, 20000)
  check(heard > 0.005, `with the gate at −45 dB bob hears alice (peak ${heard.toFixed(4)})`)
  check(await until(() => shownSpeaking(alice, aliceId, 2500), (v) => v, 15000), 'her own tile shows her speaking')
  await shot(alice, 'voice-gate-open-own-tile')
  check(await until(() => shownSpeaking(bob, aliceId, 2500), (v) => v, 15000), 'and bob sees her speaking')
} finally {
  await quietBrowser.close().catch(() => {})
  await browser.close().catch(() => {})
  await closeServer(files)
  await chat.close()
  await media.close()
  rmSync(work, { recursive: true, force: true })
}
