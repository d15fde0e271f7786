// Global keys of two qox on one display: the first (alice) holds Ctrl+Shift+M and Ctrl+Shift+D; the
// second (bob) wants the same, finds them taken and tries again every few seconds, and holds F9 for
// push-to-talk. While alice records a new key her own stay grabbed (bob's retries do not take them);
// the recording takes the whole keyboard, so F9, which bob holds, reaches it and is told as taken.
// Env: QOX (the executable), CHAT_PORT (the port of the built-in chat origin), WORK (a private folder).
// Run by scripts/e2e/desktop-hotkeys.sh, which provides the X server and window manager.
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { startChatServer } from '../../../chat-server/server.ts'
import { HANG_MS, attachShell, check, env, freePort, launchQox, shot, signInSeeded, waitFor } from './harness.ts'

const qoxBin = env('QOX')
const chatPort = Number(env('CHAT_PORT'))
const work = env('WORK')
const chat = await startChatServer({ port: chatPort, host: '127.0.0.1', seed: true })

const started: ReturnType<typeof launchQox>[] = []
const browsers: Browser[] = []
async function startQox(name: string): Promise<Page> {
  const debugPort = await freePort()
  const q = launchQox(qoxBin, debugPort, join(work, `qox-${name}.log`), undefined, join(work, name))
  started.push(q)
  const { browser, page } = await attachShell(debugPort, q.exitCode)
  browsers.push(browser)
  return page
}
const takenNotes = (page: Page) => page.locator('.key-taken').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.action))
const keyText = (page: Page, action: string) => page.locator(`.key-row[data-action="${action}"] .key-btn`).innerText()
async function openVoiceSettings(page: Page) {
  await page.locator('button.vb.settings').first().click()
  await page.locator('.key-row[data-action="mic"]').waitFor()
}

try {
  const alice = await startQox('alice')
  await signInSeeded(alice, 'alice')
  await alice.locator('textarea[name=message]').waitFor()
  await openVoiceSettings(alice)
  check((await takenNotes(alice)).length === 0, 'the first qox holds Ctrl+Shift+M and Ctrl+Shift+D')

  // the second one on the same display, with push-to-talk on F9 (stored before it signs in)
  const bob = await startQox('bob')
  await bob.getByText('С возвращением').waitFor({ timeout: HANG_MS })
  await bob.evaluate(() => localStorage.setItem('qox_hotkeys', JSON.stringify({
    mic: { code: 'KeyM', ctrl: true, shift: true, alt: false, meta: false },
    deafen: { code: 'KeyD', ctrl: true, shift: true, alt: false, meta: false },
    ptt: { code: 'F9', ctrl: false, shift: false, alt: false, meta: false },
  })))
  await bob.reload()
  await signInSeeded(bob, 'bob')
  await bob.locator('textarea[name=message]').waitFor()
  await openVoiceSettings(bob)
  await waitFor('the second qox finds both keys taken', async () => (await takenNotes(bob)).join() === 'mic,deafen' || null)
  check(true, 'the second qox finds Ctrl+Shift+M and Ctrl+Shift+D taken and holds F9')

  // alice records a new microphone key; meanwhile bob tries to take hers again, and fails
  const micKey = alice.locator('.key-row[data-action="mic"] .key-btn')
  await micKey.click()
  await waitFor('the recording runs', async () => (await micKey.getAttribute('class'))?.includes('recording') || null)
  // a negative check: two of bob's tries (every 5 s) go by
  await bob.waitForTimeout(11_000)
  await shot(alice, 'desktop-hotkeys-recording')
  check((await takenNotes(bob)).join() === 'mic,deafen', `bob's tries during the recording took none of alice's keys (bob's taken: ${(await takenNotes(bob)).join() || 'none'})`)
  check((await micKey.getAttribute('class'))?.includes('recording'), 'the recording still runs')

  // F9, which bob holds, reaches alice's recording
  execFileSync('xdotool', ['key', 'F9'])
  await waitFor('F9 recorded', async () => (await keyText(alice, 'mic')).trim() === 'F9' || null)
  await waitFor('F9 told as taken', async () => (await takenNotes(alice)).includes('mic') || null)
  await shot(alice, 'desktop-hotkeys-taken')
  check((await alice.locator('.key-taken[data-action="mic"]').innerText()).includes('занято другой программой'),
    'a combination another program holds is recorded and told as taken')
  check((await takenNotes(alice)).join() === 'mic', 'alice still holds Ctrl+Shift+D')
  check((await micKey.getAttribute('class'))?.includes('recording') === false, 'the recording ended with the key')
  check(!(await takenNotes(bob)).includes('ptt'), 'bob still holds F9')
  await browsers[0].close().catch(() => undefined)
  await browsers[1].close().catch(() => undefined)
  console.log('desktop-hotkeys: all passed')
} finally {
  for (const q of started) await q.end()
  await chat.close()
}
