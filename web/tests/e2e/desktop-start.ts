// qox at a start with a stored session and its chat server unreachable, then with the Russian
// keyboard layout. The real local chat server sits behind a TCP relay on the chat origin built into
// qox. A first run signs alice in (so the session is stored in qox's profile) and is ended at once
// with SIGTERM (the engine writes local storage only a while later, or at its shut-down); the second
// run starts with the relay off, as a tray app before the network is up: the card says why, the
// session is kept, and once the relay is on qox enters by itself. Then `setxkbmap ru` and Ctrl on the
// K key (which types «л») opens the search panel.
// Env: QOX (the executable), CHAT_PORT (the port of the built-in chat origin), WORK (a private folder).
// Run by scripts/e2e/desktop-start.sh, which provides the X server and window manager.
import { execFileSync } from 'node:child_process'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { HANG_MS, attachShell, check, env, freePort, launchQox, shot, signInSeeded, tcpRelay } from './harness.ts'

const qoxBin = env('QOX')
const chatPort = Number(env('CHAT_PORT'))
const work = env('WORK')
const WAIT = 'Нет связи с сервером. Сессия сохранена — вход продолжится сам, как только сервер ответит.'

const backendPort = await freePort()
const chat = await startChatServer({ port: backendPort, host: '127.0.0.1', seed: true })
const relay = tcpRelay(chatPort, backendPort)

let qox = null as ReturnType<typeof launchQox> | null
async function startQox(run: string): Promise<{ browser: Browser; page: Page }> {
  const debugPort = await freePort()
  const started = launchQox(qoxBin, debugPort, join(work, `qox-${run}.log`))
  qox = started
  return attachShell(debugPort, started.exitCode)
}
const quitQox = async () => qox?.end()
const storedToken = (page: Page) => page.evaluate(() => localStorage.getItem('qox_token'))
/** Whether the engine has written `text` into the profile's local storage files. */
function onDisk(dir: string, text: string): boolean {
  return readdirSync(dir, { withFileTypes: true }).some((e) => {
    const p = join(dir, e.name)
    if (e.isDirectory()) return onDisk(p, text)
    return p.includes('Local Storage') && readFileSync(p).includes(text)
  })
}

try {
  // first run: sign in, so that the profile holds a session
  await relay.up()
  let { browser, page } = await startQox('first')
  await signInSeeded(page, 'alice')
  await page.locator('textarea[name=message]').waitFor()
  const token = await storedToken(page)
  check(!!token, 'the first run stores the session')
  // ended at once, as a session logout would: what the page stored a moment ago is on disk all the same
  await browser.close().catch(() => undefined)
  await quitQox()
  check(qox?.exitCode() === 0 && onDisk(work, token!), `qox ended right after the sign-in (exit ${qox?.exitCode()}) with the session written to its profile`)

  // second run, the server unreachable
  await relay.down()
  ;({ browser, page } = await startQox('cold'))
  await page.locator('.auth-wait', { hasText: WAIT }).waitFor({ timeout: HANG_MS }).catch(async (e) => {
    await shot(page, 'desktop-cold-start-failed')
    throw new Error(`${e} — the page shows: ${await page.locator('body').innerText().catch(() => '?')}`)
  })
  check((await storedToken(page)) === token, 'a cold start without the server says why on the card and keeps the session')
  await shot(page, 'desktop-cold-start-waiting')
  await relay.up()
  await page.locator('.rail').waitFor({ timeout: HANG_MS })
  await page.locator('textarea[name=message]').waitFor()
  check((await storedToken(page)) === token, 'the server back, qox enters by itself with the same session')
  await shot(page, 'desktop-cold-start-entered')

  // the Russian layout: the K key types «л»; Ctrl on it opens the search
  execFileSync('setxkbmap', ['ru'])
  await page.evaluate(() => {
    ;(window as any).__lastKey = null
    document.addEventListener('keydown', (e) => ((window as any).__lastKey = { key: e.key, code: e.code, ctrl: e.ctrlKey }), { capture: true })
  })
  await page.locator('.content-head .title').click()
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+Cyrillic_el'])
  const search = page.locator('aside[aria-label="Поиск по каналу"]')
  await search.waitFor({ timeout: HANG_MS })
  const seen = await page.evaluate(() => (window as any).__lastKey)
  check(seen?.key === 'л' && seen?.code === 'KeyK' && seen?.ctrl, `Ctrl+K with the ru layout (the page got ${JSON.stringify(seen)}) opens the search panel`)
  await shot(page, 'desktop-ctrl-k-ru')
  execFileSync('setxkbmap', ['us'])
  await browser.close().catch(() => undefined)
  console.log('desktop-start: all passed')
} finally {
  try {
    execFileSync('setxkbmap', ['us'])
  } catch {}
  await quitQox()
  await relay.down()
  await chat.close()
}
