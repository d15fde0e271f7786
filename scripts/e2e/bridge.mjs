// Drives the page of a running qox (or the bridge harness) over raw CDP and checks the bridge
// against the real X window. Env: PORT (remote debugging), WIN (X window id of the main window).
import { execFileSync } from 'node:child_process'
import { openPage } from '../lib/cdp-page.mjs'

const PORT = process.env.PORT
const WIN = process.env.WIN
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const sh = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8' })
let failures = 0
function check(ok, what, extra = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${extra ? ' — ' + extra : ''}`)
  if (!ok) failures++
}

const { ws, evaluate, call } = await openPage(PORT, 'qox://localhost')
// a limit only ends a hang: a busy machine maps, moves and repaints windows slowly
async function until(fn, ms = 60000) {
  const end = Date.now() + ms
  while (Date.now() < end) { if (await fn()) return true; await sleep(100) }
  return false
}
function geometry() {
  const out = sh('xdotool', ['getwindowgeometry', WIN])
  const [, x, y] = out.match(/Position: (-?\d+),(-?\d+)/)
  const [, w, h] = out.match(/Geometry: (\d+)x(\d+)/)
  return { x: +x, y: +y, w: +w, h: +h }
}
const netState = () => { try { return sh('xprop', ['-id', WIN, '_NET_WM_STATE']) } catch { return '' } }
const mapState = () => sh('xwininfo', ['-id', WIN]).match(/Map State: (\w+)/)[1]

check(await until(() => evaluate(`'__QOX_INTERNALS__' in window`)), 'the frame internals exist in the page')

// granted and refused calls
let r = await call('plugin:app|version')
check(r.ok && typeof r.value === 'string' && r.value.length > 0, 'a granted command answers', JSON.stringify(r))
r = await call('plugin:window|is_maximized')
check(r.ok && r.value === false, 'is_maximized answers false at start', JSON.stringify(r))
for (const cmd of ['plugin:window|close', 'plugin:opener|open_path', 'plugin:global-shortcut|unregister_all', 'screen_nope']) {
  r = await call(cmd)
  check(!r.ok && r.value === `Command ${cmd} not allowed by ACL`, `${cmd} is refused by the grant table`, JSON.stringify(r))
}
r = await call('plugin:opener|open_url', { url: 'file:///etc/passwd' })
check(!r.ok && /Not allowed to open url/.test(r.value), 'open_url outside the scope is refused', JSON.stringify(r))
r = await call('plugin:window|set_fullscreen', { value: 'yes' })
check(!r.ok && /^invalid args `value` for command `plugin:window\|set_fullscreen`/.test(r.value), 'a wrongly typed argument is refused', JSON.stringify(r))
if (process.env.HARNESS) {
  // the boot code reports the document's first contentful paint, once
  const title = () => { try { return sh('xdotool', ['getwindowname', WIN]).trim() } catch { return '' } }
  check(await until(() => title() === 'harness painted 1'), 'the first paint reaches the frame', title())
  r = await call('screen_monitors', { extra: 1 })
  check(r.ok && Array.isArray(r.value), 'a task command answers from the pool', JSON.stringify(r))
  r = await call('gsi_setup')
  check(!r.ok && r.value === 'Command gsi_setup not found', 'a command without a body answers not found', JSON.stringify(r))
}
if (!process.env.HARNESS) {
  // the screen share's module: nothing shared before it is loaded, loaded from memory by the codec list
  r = await call('screen_stats')
  check(r.ok && r.value === null, 'screen_stats answers null before any share', JSON.stringify(r))
  r = await call('screen_apply', { settings: {} })
  check(!r.ok || r.value === false, 'screen_apply changes nothing before any share', JSON.stringify(r))
  r = await call('screen_codecs')
  check(r.ok && Array.isArray(r.value) && r.value.map((c) => c.codec).join() === 'vp8,vp9,h264,av1' &&
        r.value.find((c) => c.codec === 'vp8').available === true, 'screen_codecs answers from the share module', JSON.stringify(r))
  r = await call('screen_stats')
  check(r.ok && r.value === null, 'screen_stats answers null with the module loaded and nothing shared', JSON.stringify(r))
  r = await call('screen_stop')
  check(r.ok, 'screen_stop answers with nothing shared', JSON.stringify(r))
}

// maximise on the real window, with resized events reaching the page
await evaluate(`window.__resized = 0; __QOX_INTERNALS__.listen('qox://window-resized', () => window.__resized++); true`)
const before = geometry()
r = await call('plugin:window|toggle_maximize')
check(r.ok, 'toggle_maximize answers', JSON.stringify(r))
check(await until(() => /MAXIMIZED_VERT/.test(netState())), 'the X window is maximised', netState().trim())
check(await until(() => call('plugin:window|is_maximized').then((x) => x.value === true)), 'is_maximized reads true')
check(await until(() => evaluate('window.__resized > 0')), 'the page heard the resize')
await call('plugin:window|toggle_maximize')
check(await until(() => !/MAXIMIZED_VERT/.test(netState())), 'toggling again restores the window')
await until(() => { const g = geometry(); return g.w === before.w && g.h === before.h })

// fullscreen on the real window
r = await call('plugin:window|set_fullscreen', { value: true })
check(r.ok && await until(() => /FULLSCREEN/.test(netState())), 'set_fullscreen true makes the X window fullscreen', netState().trim())
check((await call('plugin:window|is_fullscreen')).value === true, 'is_fullscreen reads true')
await call('plugin:window|set_fullscreen', { value: false })
check(await until(() => !/FULLSCREEN/.test(netState())), 'set_fullscreen false leaves fullscreen')
await until(() => { const g = geometry(); return g.w === before.w && g.h === before.h })
await sleep(300)

// global shortcut: pressed and released from keys sent to the X server
await evaluate(`window.__keys = []; true`)
r = await evaluate(`(() => { const id = __QOX_INTERNALS__.channel(m => window.__keys.push(m.state + ':' + m.shortcut));
  return __QOX_INTERNALS__.invoke('plugin:global-shortcut|register', {shortcuts: ['CTRL+SHIFT+KeyJ'], handler: {__qoxChannel: id}}).then(() => 'ok', e => String(e)) })()`)
check(r === 'ok', 'a global shortcut registers', r)
r = await call('plugin:global-shortcut|is_registered', { shortcut: 'CTRL+SHIFT+KeyJ' })
check(r.ok && r.value === true, 'is_registered reads true')
sh('xdotool', ['keydown', 'ctrl+shift+j'])
await sleep(150)
sh('xdotool', ['keyup', 'j', 'keyup', 'shift', 'keyup', 'ctrl'])
check(await until(() => evaluate(`window.__keys.join(',') === 'Pressed:CTRL+SHIFT+KeyJ,Released:CTRL+SHIFT+KeyJ'`)),
  'the shortcut fires pressed and released', await evaluate('window.__keys.join(",")'))
r = await call('plugin:global-shortcut|unregister', { shortcuts: ['CTRL+SHIFT+KeyJ'] })
check(r.ok, 'unregister answers')

// drag region: a press and a move on it moves the window
await evaluate(`(() => { const d = document.createElement('div'); d.id = '__drag'; d.setAttribute('data-qox-drag-region', 'true');
  d.style.cssText = 'position:fixed;left:40px;top:40px;width:200px;height:60px;z-index:99999;background:#f0f'; document.body.appendChild(d); return true })()`)
await sleep(300)
const g0 = geometry()
const sx = g0.x + 140, sy = g0.y + 70
sh('xdotool', ['mousemove', String(sx), String(sy)])
await sleep(100)
sh('xdotool', ['mousedown', '1'])
for (let i = 1; i <= 15; i++) { sh('xdotool', ['mousemove', String(sx + i * 10), String(sy + i * 6)]); await sleep(40) }
await sleep(200)
sh('xdotool', ['mouseup', '1'])
const moved = (g) => Math.abs(g.x - g0.x - 150) <= 30 && Math.abs(g.y - g0.y - 90) <= 30
await until(() => moved(geometry()))
const g1 = geometry()
check(Math.abs(g1.x - g0.x - 150) <= 30 && Math.abs(g1.y - g0.y - 90) <= 30, 'a drag on a drag region moves the window',
  `${g0.x},${g0.y} -> ${g1.x},${g1.y}`)

// a double click on the region toggles maximise
const d0 = geometry()
sh('xdotool', ['mousemove', String(d0.x + 200), String(d0.y + 70), 'click', '--repeat', '2', '--delay', '80', '1'])
check(await until(() => /MAXIMIZED_VERT/.test(netState())), 'a double click on a drag region maximises')
// the second double click goes where the maximised window's region is: once the window has its new size.
// Elsewhere in the region than the first: the engine counts clicks at one place in the page within the
// double-click interval as one run, and the maximised window puts the same place under the pointer, so
// a quick second pair was a triple and a fourth click, no double click
await until(() => geometry().w > d0.w)
await sleep(300)
const dm = geometry()
sh('xdotool', ['mousemove', String(dm.x + 100), String(dm.y + 70), 'click', '--repeat', '2', '--delay', '80', '1'])
check(await until(() => !/MAXIMIZED_VERT/.test(netState())), 'a second double click restores')
await until(() => { const g = geometry(); return g.w === d0.w && g.h === d0.h })
await sleep(300)

// a press on a child without the attribute does not move it
await evaluate(`(() => { const b = document.createElement('button'); b.textContent = 'x'; b.style.cssText = 'position:absolute;left:0;top:0;width:40px;height:40px';
  document.getElementById('__drag').appendChild(b); return true })()`)
await sleep(200)
const h0 = geometry()
sh('xdotool', ['mousemove', String(h0.x + 60), String(h0.y + 60)])
sh('xdotool', ['mousedown', '1'])
for (let i = 1; i <= 8; i++) { sh('xdotool', ['mousemove', String(h0.x + 60 + i * 10), String(h0.y + 60)]); await sleep(40) }
sh('xdotool', ['mouseup', '1'])
await sleep(300)
const h1 = geometry()
check(h1.x === h0.x && h1.y === h0.y, 'a press on a button inside the region does not move the window', `${h0.x},${h0.y} -> ${h1.x},${h1.y}`)

// edge resize: a press on the right border and a move widen the window
const e0 = geometry()
const ex = e0.x + e0.w - 2, ey = e0.y + Math.floor(e0.h / 2)
sh('xdotool', ['mousemove', String(ex), String(ey)])
await sleep(100)
sh('xdotool', ['mousedown', '1'])
for (let i = 1; i <= 10; i++) { sh('xdotool', ['mousemove', String(ex + i * 10), String(ey)]); await sleep(40) }
await sleep(200)
sh('xdotool', ['mouseup', '1'])
await until(() => geometry().w - e0.w >= 60)
const e1 = geometry()
check(e1.w - e0.w >= 60, 'dragging the right edge widens the window', `${e0.w} -> ${e1.w}`)

// the opener: an address inside the scope reaches the system handler ($BROWSER here)
if (process.env.OPENED_FILE) {
  r = await call('plugin:opener|open_url', { url: 'https://example.test/path?q=1' })
  check(r.ok, 'open_url inside the scope answers', JSON.stringify(r))
  const fs = await import('node:fs')
  check(await until(async () => fs.existsSync(process.env.OPENED_FILE) && fs.readFileSync(process.env.OPENED_FILE, 'utf8').includes('https://example.test/path?q=1')),
    'the address reached the system handler')
}

// the opener's page script: a link meant for a new window goes to the system handler too
if (process.env.OPENED_FILE) {
  await evaluate(`(() => { const a = document.createElement('a'); a.href = 'https://example.test/from-link'; a.target = '_blank';
    a.textContent = 'l'; document.body.appendChild(a); a.click(); a.remove(); return true })()`)
  const fs = await import('node:fs')
  check(await until(async () => fs.readFileSync(process.env.OPENED_FILE, 'utf8').includes('https://example.test/from-link')),
    'a target=_blank link opens in the system handler')
  check((await evaluate('location.origin')) === 'qox://localhost', 'the page stays where it was')
}

// a deeply nested argument is refused as an argument error, and the frame goes on answering. The
// page's own JSON.stringify gives up long before 250,000 levels, so the text goes over a second
// client of the channel, as any script in the page could send it.
r = await evaluate(`new Promise((resolve) => {
  const deep = '{"value":' + '['.repeat(250000) + ']'.repeat(250000) + '}'
  const t = qt.webChannelTransport, prev = t.onmessage, got = []
  new QWebChannel(t, (ch) => {
    const q = ch.objects.qox
    q.answer.connect((id, ok, json) => {
      if (id < 900001) return
      got.push(String(json))
      if (got.length === 2) { t.onmessage = prev; resolve(got) }
    })
    q.invoke(900001, 'plugin:window|set_fullscreen', deep)
    q.invoke(900002, 'screen_monitors', deep)
  })
  const mine = t.onmessage
  t.onmessage = (m) => { mine(m); try { prev(m) } catch {} }
  setTimeout(() => resolve(got.length ? got : 'no answer'), 8000)
})`)
check(Array.isArray(r) && r.length === 2 && r.every((e) => /nested deeper than 128 levels/.test(e)), 'a 250,000-level argument is refused', JSON.stringify(r).slice(0, 300))
r = await call('plugin:window|is_maximized')
check(r.ok, 'the frame still answers after a deep argument', JSON.stringify(r))

// a reload lets go of the old document's global shortcuts, so the new one can register them
const registerJ = `(() => { const id = __QOX_INTERNALS__.channel(() => {});
  return __QOX_INTERNALS__.invoke('plugin:global-shortcut|register', {shortcuts: ['CTRL+SHIFT+KeyK'], handler: {__qoxChannel: id}}).then(() => 'ok', e => String(e)) })()`
r = await evaluate(registerJ)
check(r === 'ok', 'a shortcut registers before the reload', r)
await evaluate('window.__beforeReload = 1; setTimeout(() => location.reload(), 50); true')
check(await until(() => evaluate(`!window.__beforeReload && '__QOX_INTERNALS__' in window`).catch(() => false), 8000), 'the page reloads')
r = await evaluate(registerJ)
check(r === 'ok', 'the reloaded page registers the same shortcut', r)
await call('plugin:global-shortcut|unregister', { shortcuts: ['CTRL+SHIFT+KeyK'] })

// a top-level navigation away from the local origin is refused; the page keeps its grants
await evaluate(`location.href = 'https://example.invalid/'; true`)
await sleep(800)
r = await call('plugin:window|is_maximized')
check(r.ok && (await evaluate('location.origin')) === 'qox://localhost', 'navigation to another origin is refused', JSON.stringify(r))

// hide last: the window goes into the tray, and the page cannot show it again
r = await call('plugin:window|hide')
check(r.ok, 'hide answers')
check(await until(() => mapState() !== 'IsViewable'), 'the X window is hidden', mapState())

ws.close()
console.log(failures ? `${failures} check(s) failed` : 'all bridge checks passed')
process.exit(failures ? 1 : 0)
