// Renders the app icons from public/logo.svg and scripts/maskable.svg with the system Chromium.
import { chromium } from 'playwright-core'
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const pub = join(here, '..', 'public')
const logo = readFileSync(join(pub, 'logo.svg'), 'utf8')
const mask = readFileSync(join(here, 'maskable.svg'), 'utf8')

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] })
const page = await browser.newPage()
for (const [svg, name] of [[logo, 'icon'], [mask, 'maskable']]) {
  for (const size of [192, 512]) {
    await page.setViewportSize({ width: size, height: size })
    const data = Buffer.from(svg).toString('base64')
    await page.setContent(`<html><body style="margin:0;background:transparent"><img src="data:image/svg+xml;base64,${data}" width="${size}" height="${size}" style="display:block"></body></html>`)
    await page.waitForFunction(() => document.images[0].complete)
    await page.screenshot({ path: join(pub, 'icons', `${name}-${size}.png`), omitBackground: true })
  }
}
await browser.close()
