// Shared parts of the media end-to-end drivers: the probe page served beside livekit-client, headless
// Chromium, a check counter and a bounded poll.
import http from 'node:http'
import fs from 'node:fs'
import path from 'node:path'
import { createRequire } from 'node:module'
import net from 'node:net'
import { spawn, type ChildProcess } from 'node:child_process'
import type { Browser, Page } from 'playwright-core'

const here = path.dirname(new URL(import.meta.url).pathname)
export const webModules = path.resolve(here, '../../../web/node_modules')
const require = createRequire(path.join(webModules, 'x.js'))
const { chromium } = require('playwright-core') as typeof import('playwright-core')

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

export async function until<T>(f: () => Promise<T> | T, ok: (v: T) => boolean, ms: number): Promise<T> {
  const end = Date.now() + ms
  let v = await f()
  while (!ok(v) && Date.now() < end) { await sleep(200); v = await f() }
  return v
}

export class Checks {
  failures = 0
  check(ok: boolean, what: string): void {
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`)
    if (!ok) this.failures++
  }
}

export interface Probe {
  browser: Browser
  pageUrl: string
  /** A new probe page; its console errors are printed with the given label. */
  page(label: string): Promise<Page>
  /** The probe page inside the desktop shell's engine (Qt WebEngine, engine-page.cpp built at `exe`). */
  enginePage(label: string, exe: string): Promise<Page>
  close(): Promise<void>
}

export async function openProbe(): Promise<Probe> {
  const lkFile = path.join(webModules, 'livekit-client/dist/livekit-client.umd.js')
  const pageFile = path.join(here, 'page.html')
  const statics = http.createServer((req, res) => {
    const f = req.url === '/livekit-client.umd.js' ? lkFile : req.url === '/' ? pageFile : null
    if (!f) { res.writeHead(404); res.end(); return }
    res.writeHead(200, { 'Content-Type': f.endsWith('.js') ? 'text/javascript' : 'text/html' })
    res.end(fs.readFileSync(f))
  })
  await new Promise<void>((r) => statics.listen(0, '127.0.0.1', () => r()))
  const pageUrl = `http://127.0.0.1:${(statics.address() as { port: number }).port}/`
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
  ] })
  const ctx = await browser.newContext({ permissions: ['microphone'] })
  const engines: ChildProcess[] = []
  const watch = (p: Page, label: string) =>
    p.on('console', (m) => { if (m.type() === 'error' && !m.text().includes('access_token')) console.log(`  [${label}] ${m.text()}`) })
  return {
    browser, pageUrl,
    async page(label) {
      const p = await ctx.newPage()
      watch(p, label)
      await p.goto(pageUrl)
      return p
    },
    async enginePage(label, exe) {
      const port = await freePort()
      const child = spawn(exe, [pageUrl], { stdio: 'ignore', env: { ...process.env, QT_QPA_PLATFORM: 'offscreen',
        QTWEBENGINE_REMOTE_DEBUGGING: String(port), QTWEBENGINE_DISABLE_SANDBOX: '1',
        QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream --allow-loopback-in-peer-connection ' +
          '--disable-features=WebRtcHideLocalIpsWithMdns --autoplay-policy=no-user-gesture-required --disable-gpu' } })
      engines.push(child)
      const end = Date.now() + 20000
      for (;;) {
        try {
          const list = await (await fetch(`http://127.0.0.1:${port}/json`)).json() as { url: string }[]
          if (list.some((x) => x.url === pageUrl)) break
        } catch { /* not listening yet */ }
        if (Date.now() > end || child.exitCode !== null) throw new Error(`${exe} did not open the page`)
        await sleep(200)
      }
      const shell = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true } as never)
      const p = shell.contexts()[0].pages().find((x) => x.url() === pageUrl)!
      watch(p, label)
      await p.waitForFunction(() => !!(window as any).probe)
      return p
    },
    async close() {
      for (const e of engines) if (e.exitCode === null) e.kill('SIGTERM')
      await browser.close().catch(() => {})
      statics.close()
    },
  }
}

function freePort(): Promise<number> {
  return new Promise((resolve) => {
    const s = net.createServer()
    s.listen(0, '127.0.0.1', () => { const { port } = s.address() as net.AddressInfo; s.close(() => resolve(port)) })
  })
}
