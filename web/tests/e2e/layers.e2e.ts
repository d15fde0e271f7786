// Keyboard users and covering layers, in headless Chromium against the real local chat server: with
// the settings page open, Tab never reaches the server rail under it (where Enter would sign out
// unseen); a profile page opened from it keeps Tab off the settings page too, and so does the voice
// settings dialog off everything below it; once they close, Tab reaches the rail again.
import type { Page } from 'playwright-core'
import { check, closeServer, createServerAs, env, launch, serveDist, shot, signUp, startChat } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const web = `http://127.0.0.1:${webPort}`

const chat = await startChat(chatPort, web)
const files = await serveDist(env('DIST'), webPort)
const browser = await launch()

/** Presses Tab (or Shift+Tab) `n` times and names where the focus went each time. */
async function tabStops(page: Page, n: number, key = 'Tab'): Promise<{ where: string; label: string }[]> {
  const stops: { where: string; label: string }[] = []
  for (let i = 0; i < n; i++) {
    await page.keyboard.press(key)
    stops.push(await page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null
      const label = el ? (el.getAttribute('title') || el.getAttribute('aria-label') || el.textContent || el.tagName).trim().slice(0, 40) : ''
      const where = !el || el === document.body ? 'body'
        : el.closest('.sss-box') ? 'dialog'
        : el.closest('.profile-page') ? 'profile'
        : el.closest('.settings-page') ? 'settings'
        : el.closest('.rail') ? 'rail'
        : 'view'
      return { where, label }
    }))
  }
  return stops
}
/** Enough presses to go round every focusable element of the document at least once. */
const allStops = (page: Page) => page.evaluate(() => document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]').length + 4)
const outside = (stops: { where: string; label: string }[], allowed: string[]) =>
  [...new Set(stops.filter((s) => !allowed.includes(s.where)).map((s) => `${s.where}: ${s.label}`))].slice(0, 12)

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await context.newPage()
  await signUp(page, web, 'tab_user')
  await createServerAs(page, 'Клавиатура')
  await page.locator('textarea[name=message]').waitFor()

  await page.click('button[title="Настройки аккаунта"]')
  await page.locator('.settings-page').waitFor()
  const n = await allStops(page)
  const forward = await tabStops(page, n)
  const back = await tabStops(page, n, 'Shift+Tab')
  await shot(page, 'layers-settings-tab')
  check(forward.some((s) => s.where === 'settings'), `Tab moves through the settings page (${forward.length} presses)`)
  const strayed = outside([...forward, ...back], ['settings', 'body'])
  check(strayed.length === 0, `Tab and Shift+Tab never leave the settings page for what it covers (${strayed.join(' | ') || 'none'})`)

  // a page over a page: the one below takes no focus either
  await page.click('.settings-page button.open-profile')
  await page.locator('.profile-page').waitFor()
  const onProfile = await tabStops(page, await allStops(page))
  const strayedProfile = outside(onProfile, ['profile', 'body'])
  check(onProfile.some((s) => s.where === 'profile') && strayedProfile.length === 0,
    `with the profile over the settings page Tab stays on the profile (${strayedProfile.join(' | ') || 'none'})`)
  await shot(page, 'layers-profile-tab')
  // Escape closes the top page only
  await page.keyboard.press('Escape')
  await page.locator('.profile-page').waitFor({ state: 'detached' })
  check(await page.locator('.settings-page').count() === 1, 'Escape closes the profile and leaves the settings page')
  await page.keyboard.press('Escape')
  await page.locator('.settings-page').waitFor({ state: 'detached' })

  // the voice settings dialog covers the whole window too
  await page.click('button.vb.settings')
  await page.locator('.sss-box').waitFor()
  const inDialog = await tabStops(page, await allStops(page))
  const strayedDialog = outside(inDialog, ['dialog', 'body'])
  check(inDialog.some((s) => s.where === 'dialog') && strayedDialog.length === 0,
    `with the voice settings dialog open Tab stays in it (${strayedDialog.join(' | ') || 'none'})`)
  await shot(page, 'layers-dialog-tab')
  await page.keyboard.press('Escape')
  await page.locator('.sss-box').waitFor({ state: 'detached' })

  // nothing covers the rail any more: Tab reaches its buttons again
  const open = await tabStops(page, await allStops(page))
  check(open.some((s) => s.where === 'rail' && s.label === 'Выйти из аккаунта'), 'with the pages closed Tab reaches «Выйти из аккаунта» in the rail again')
  await context.close()
  console.log('layers: all passed')
} finally {
  await browser.close()
  await closeServer(files)
  await chat.close()
}
