import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

type Desktop = typeof import('../../src/lib/desktop')

// Fake frame internals: records every call, answers from a table, delivers channel messages.
function fakeInternals(answers: Record<string, (args: any) => unknown> = {}) {
  const calls: { cmd: string; args: any }[] = []
  const listeners = new Map<string, Set<(p: unknown) => void>>()
  const channels = new Map<number, (m: unknown) => void>()
  let nextId = 1
  const internals = {
    invoke(cmd: string, args: unknown) {
      const plain = JSON.parse(JSON.stringify(args ?? {}))
      calls.push({ cmd, args: plain })
      const a = answers[cmd]
      if (!a) return Promise.reject(`Command ${cmd} not found`)
      try {
        return Promise.resolve(a(plain))
      } catch (e) {
        return Promise.reject(e)
      }
    },
    listen(event: string, cb: (p: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event)!.add(cb)
      return () => listeners.get(event)!.delete(cb)
    },
    channel(cb: (m: unknown) => void) {
      const id = nextId++
      channels.set(id, cb)
      return id
    },
  }
  return {
    internals,
    calls,
    emit: (event: string, payload: unknown) => listeners.get(event)?.forEach((cb) => cb(payload)),
    send: (id: number, m: unknown) => channels.get(id)?.(m),
  }
}

async function load(internals?: unknown): Promise<Desktop> {
  vi.resetModules()
  if (internals) (window as any).__QOX_INTERNALS__ = internals
  else delete (window as any).__QOX_INTERNALS__
  return import('../../src/lib/desktop')
}

const flush = () => new Promise((r) => setTimeout(r, 0))

afterEach(() => {
  delete (window as any).__QOX_INTERNALS__
  vi.restoreAllMocks()
})

describe('desktop bridge in a browser', () => {
  let d: Desktop
  beforeEach(async () => {
    d = await load()
  })

  it('is not the desktop and offers no drag attribute', () => {
    expect(d.isDesktop).toBe(false)
    expect(d.dragRegion).toEqual({})
  })

  it('falls back without sending anything', async () => {
    expect(await d.screenMonitors()).toEqual([])
    expect(await d.screenStart({ url: 'u', token: 't', monitorId: '1', settings: {} })).toEqual({ code: 'screen-unsupported' })
    expect(await d.screenApply({})).toBe(false)
    expect(await d.screenStats()).toBeNull()
    expect(await d.allowMicPermission()).toBe(false)
    expect(await d.isWindowMaximized()).toBe(false)
    expect(await d.isFullscreen()).toBe(false)
    expect(await d.applyGlobalHotkeys({ mic: null, deafen: null, ptt: { code: 'Space', ctrl: true, alt: false, shift: false, meta: false } }, { onMicToggle() {}, onDeafenToggle() {}, onPttDown() {}, onPttUp() {} })).toBe(true)
    await expect(d.screenStop()).resolves.toBeUndefined()
    await expect(d.openExternal('https://x')).resolves.toBeUndefined()
    expect(typeof d.onScreenEnded(() => {})).toBe('function')
  })

  it.each(['beginSpotifyAuth', 'steamGame', 'gsiSetup'] as const)('%s rejects with the desktop-only text', async (name) => {
    await expect(d[name]()).rejects.toThrow('Только в desktop-приложении')
  })
})

describe('desktop bridge in the shell (fake internals)', () => {
  it('passes commands with their payloads and resolves answers', async () => {
    const f = fakeInternals({
      screen_monitors: () => [{ id: '1', name: 'LEFT', width: 1920, height: 1080, primary: true, preview: '' }],
      screen_apply: (a) => a.settings.fps === 30,
      screen_highlight_show: () => null,
      allow_mic_permission: () => null,
    })
    const d = await load(f.internals)
    expect(d.isDesktop).toBe(true)
    expect(d.dragRegion).toEqual({ 'data-qox-drag-region': 'true' })
    expect((await d.screenMonitors())[0].name).toBe('LEFT')
    expect(await d.screenApply({ fps: 30 })).toBe(true)
    await d.screenHighlightShow('7')
    expect(await d.allowMicPermission()).toBe(true)
    expect(f.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['screen_monitors', {}],
      ['screen_apply', { settings: { fps: 30 } }],
      ['screen_highlight_show', { monitorId: '7' }],
      ['allow_mic_permission', { origin: window.location.origin }],
    ])
  })

  it('rejects screenStart with the error object, not resolving it', async () => {
    const err = { code: 'unknown', message: 'boom' }
    const f = fakeInternals({ screen_start: () => { throw err } })
    const d = await load(f.internals)
    await expect(d.screenStart({ url: 'u', token: 't', monitorId: '1', settings: {} })).rejects.toEqual(err)
  })

  it('allowMicPermission answers false with the console warning on failure', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const d = await load(fakeInternals().internals)
    expect(await d.allowMicPermission()).toBe(false)
    expect(warn).toHaveBeenCalledWith('[desktop] разрешение микрофона не выставлено:', 'Command allow_mic_permission not found')
  })

  it('openExternal warns and never rejects', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const f = fakeInternals({ 'plugin:opener|open_url': () => { throw 'not allowed by scope' } })
    const d = await load(f.internals)
    await expect(d.openExternal('file:///etc/passwd')).resolves.toBeUndefined()
    expect(f.calls).toEqual([{ cmd: 'plugin:opener|open_url', args: { url: 'file:///etc/passwd' } }])
    expect(warn).toHaveBeenCalledWith('[desktop] ссылка не открылась:', 'not allowed by scope')
  })

  it.each([
    [true, ['plugin:window|is_maximized', 'plugin:window|unmaximize', 'plugin:window|set_fullscreen', 'plugin:window|set_fullscreen', 'plugin:window|maximize']],
    [false, ['plugin:window|is_maximized', 'plugin:window|set_fullscreen', 'plugin:window|set_fullscreen']],
  ])('setFullscreen on a window maximised=%s restores that state', async (max, expected) => {
    const f = fakeInternals({
      'plugin:window|is_maximized': () => max,
      'plugin:window|unmaximize': () => null,
      'plugin:window|maximize': () => null,
      'plugin:window|set_fullscreen': () => null,
    })
    const d = await load(f.internals)
    await d.setFullscreen(true)
    await d.setFullscreen(false)
    expect(f.calls.map((c) => c.cmd)).toEqual(expected)
    expect(f.calls.filter((c) => c.cmd === 'plugin:window|set_fullscreen').map((c) => c.args.value)).toEqual([true, false])
  })

  it('events reach listeners until they stop', async () => {
    const f = fakeInternals()
    const d = await load(f.internals)
    const reasons: string[] = []
    const stop = d.onScreenEnded((r) => reasons.push(r))
    const auth: string[] = []
    d.onSpotifyAuth((p) => auth.push(p))
    await flush()
    f.emit('screen://ended', { reason: 'room-closed' })
    f.emit('spotify://auth', 'code=abc&state=1')
    stop()
    f.emit('screen://ended', { reason: 'late' })
    expect(reasons).toEqual(['room-closed'])
    expect(auth).toEqual(['code=abc&state=1'])
  })

  it('overlapping applyGlobalHotkeys calls run one after the other', async () => {
    const registered = new Set<string>()
    const f = fakeInternals({
      'plugin:global-shortcut|register': (a) => {
        if (registered.has(a.shortcuts[0])) throw 'already registered'
        registered.add(a.shortcuts[0])
        return null
      },
      'plugin:global-shortcut|unregister': (a) => { a.shortcuts.forEach((s: string) => registered.delete(s)); return null },
    })
    const d = await load(f.internals)
    const h = { onMicToggle() {}, onDeafenToggle() {}, onPttDown() {}, onPttUp() {} }
    const combo = { code: 'KeyM', ctrl: true, alt: false, shift: false, meta: false }
    const results = await Promise.all([
      d.applyGlobalHotkeys({ mic: combo, deafen: null, ptt: null }, h),
      d.applyGlobalHotkeys({ mic: combo, deafen: null, ptt: null }, h),
    ])
    expect(results).toEqual([true, true])
    expect(f.calls.map((c) => c.cmd.split('|')[1])).toEqual(['register', 'unregister', 'register'])
  })

  it('accelerator text puts modifiers in a fixed order', async () => {
    const d = await load()
    expect(d.acceleratorOf({ code: 'KeyM', ctrl: true, alt: false, shift: true, meta: false })).toBe('CTRL+SHIFT+KeyM')
    expect(d.acceleratorOf({ code: 'Space', ctrl: true, alt: true, shift: true, meta: true })).toBe('CTRL+ALT+SHIFT+SUPER+Space')
    expect(d.acceleratorOf({ code: 'F5', ctrl: false, alt: false, shift: false, meta: false })).toBe('F5')
  })

  it('applyGlobalHotkeys registers in order, reports a taken key, routes ptt press and release', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const f = fakeInternals({
      'plugin:global-shortcut|register': (a) => {
        if (a.shortcuts[0] === 'ALT+KeyD') throw 'shortcut ALT+KeyD is taken'
        return null
      },
      'plugin:global-shortcut|unregister': () => { throw 'ignored' },
    })
    const d = await load(f.internals)
    const seen: string[] = []
    const h = {
      onMicToggle: () => seen.push('mic'),
      onDeafenToggle: () => seen.push('deafen'),
      onPttDown: () => seen.push('down'),
      onPttUp: () => seen.push('up'),
    }
    const ok = await d.applyGlobalHotkeys({
      mic: { code: 'KeyM', ctrl: true, alt: false, shift: true, meta: false },
      deafen: { code: 'KeyD', ctrl: false, alt: true, shift: false, meta: false },
      ptt: { code: 'Space', ctrl: true, alt: false, shift: false, meta: false },
    }, h)
    expect(ok).toBe(false)
    const regs = f.calls.filter((c) => c.cmd === 'plugin:global-shortcut|register')
    expect(regs.map((c) => c.args.shortcuts[0])).toEqual(['CTRL+SHIFT+KeyM', 'ALT+KeyD', 'CTRL+Space'])
    expect(err).toHaveBeenCalledWith('[desktop] глобальная клавиша ALT+KeyD не зарегистрирована:', 'shortcut ALT+KeyD is taken')
    const pttChannel = regs[2].args.handler.__qoxChannel
    const micChannel = regs[0].args.handler.__qoxChannel
    f.send(pttChannel, { shortcut: 'CTRL+Space', id: 1, state: 'Pressed' })
    f.send(pttChannel, { shortcut: 'CTRL+Space', id: 1, state: 'Released' })
    f.send(micChannel, { shortcut: 'CTRL+SHIFT+KeyM', id: 2, state: 'Released' })
    f.send(micChannel, { shortcut: 'CTRL+SHIFT+KeyM', id: 2, state: 'Pressed' })
    expect(seen).toEqual(['down', 'up', 'mic'])

    // all null: only the earlier two are unregistered, in one call, failure ignored
    expect(await d.applyGlobalHotkeys({ mic: null, deafen: null, ptt: null }, h)).toBe(true)
    const unregs = f.calls.filter((c) => c.cmd === 'plugin:global-shortcut|unregister')
    expect(unregs).toEqual([{ cmd: 'plugin:global-shortcut|unregister', args: { shortcuts: ['CTRL+SHIFT+KeyM', 'CTRL+Space'] } }])
    expect(await d.applyGlobalHotkeys({ mic: null, deafen: null, ptt: null }, h)).toBe(true)
    expect(f.calls.filter((c) => c.cmd === 'plugin:global-shortcut|unregister')).toHaveLength(1)
  })
})
