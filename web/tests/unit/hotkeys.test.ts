import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// the keys themselves, and their wiring to the voice store that lives beside the stores
type Hotkeys = typeof import('../../src/lib/hotkeys') & typeof import('../../src/stores/voice-hotkeys')
type Combo = import('../../src/lib/hotkeys').HotkeyCombo

const c = (code: string, mods: Partial<Omit<Combo, 'code'>> = {}): Combo => ({
  code, ctrl: false, shift: false, alt: false, meta: false, ...mods,
})

// A stand-in for the voice store records the calls the hotkeys make (the real one would start a call).
function standInVoice() {
  const calls: unknown[][] = []
  const store = {
    toggleMic: () => calls.push(['toggleMic']),
    toggleDeafen: () => calls.push(['toggleDeafen']),
    setMicEnabled: (on: boolean, opts: unknown) => calls.push(['setMicEnabled', on, opts]),
  }
  return { calls, store }
}

let voice = standInVoice()

async function load(stored: Record<string, string> = {}, internals?: unknown): Promise<Hotkeys> {
  vi.resetModules()
  localStorage.clear()
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v)
  if (internals) (window as any).__QOX_INTERNALS__ = internals
  else delete (window as any).__QOX_INTERNALS__
  voice = standInVoice()
  vi.doMock('../../src/stores/voice', () => ({ useVoiceStore: () => voice.store }))
  // imported here, not on the first shortcut call: on a busy machine the import alone can outlast any wait
  if (internals) await Promise.all([import('../../src/frame/global-shortcut'), import('../../src/frame/core')])
  return { ...(await import('../../src/lib/hotkeys')), ...(await import('../../src/stores/voice-hotkeys')) }
}

afterEach(() => {
  vi.doUnmock('../../src/stores/voice')
  delete (window as any).__QOX_INTERNALS__
  localStorage.clear()
})

describe('loading the bindings', () => {
  const M = { code: 'KeyM', ctrl: true, shift: true, alt: false, meta: false }
  const D = { code: 'KeyD', ctrl: true, shift: true, alt: false, meta: false }
  const F8 = c('F8')
  it.each([
    ['nothing stored', undefined, { mic: M, deafen: D, ptt: null }],
    ['text that is not JSON', '{mic', { mic: M, deafen: D, ptt: null }],
    ['JSON that is not an object', '[1,2]', { mic: M, deafen: D, ptt: null }],
    ['JSON null', 'null', { mic: M, deafen: D, ptt: null }],
    ['mic null stays unbound', '{"mic":null}', { mic: null, deafen: D, ptt: null }],
    ['mic 5 gives back the default', '{"mic":5}', { mic: M, deafen: D, ptt: null }],
    ['an empty code is not a combination', '{"deafen":{"code":"","ctrl":true,"shift":false,"alt":false,"meta":false}}', { mic: M, deafen: D, ptt: null }],
    ['a flag that is not a boolean', '{"mic":{"code":"KeyA","ctrl":1,"shift":false,"alt":false,"meta":false}}', { mic: M, deafen: D, ptt: null }],
    ['valid entries are taken', JSON.stringify({ mic: F8, deafen: null, ptt: c('Space') }), { mic: F8, deafen: null, ptt: c('Space') }],
    ['a corrupt ptt is unbound', '{"ptt":"Space"}', { mic: M, deafen: D, ptt: null }],
  ])('%s', async (_what, stored, expected) => {
    const h = await load(stored === undefined ? {} : { qox_hotkeys: stored })
    expect(h.getHotkeys()).toEqual(expected)
  })

  it('extra fields of a stored combination are dropped', async () => {
    const h = await load({ qox_hotkeys: JSON.stringify({ mic: { ...F8, extra: 1 } }) })
    expect(h.getHotkeys().mic).toEqual(F8)
  })

  it('getHotkeys hands out copies', async () => {
    const h = await load()
    h.getHotkeys().mic!.code = 'KeyZ'
    expect(h.getHotkeys().mic!.code).toBe('KeyM')
  })
})

describe('storing bindings and mode', () => {
  it('setHotkey writes all bindings as JSON and a new load reads them back', async () => {
    let h = await load()
    h.setHotkey('ptt', c('Space'))
    h.setHotkey('mic', null)
    expect(JSON.parse(localStorage.getItem('qox_hotkeys')!)).toEqual({
      mic: null, deafen: h.defaultHotkeys.deafen, ptt: c('Space'),
    })
    const saved = localStorage.getItem('qox_hotkeys')!
    h = await load({ qox_hotkeys: saved })
    expect(h.getHotkeys()).toEqual({ mic: null, deafen: h.defaultHotkeys.deafen, ptt: c('Space') })
  })

  it.each([
    [undefined, false], ['1', true], ['0', false], ['true', false], ['yes', false],
  ])('qox_ptt_mode %s reads as %s', async (stored, on) => {
    const h = await load(stored === undefined ? {} : { qox_ptt_mode: stored })
    expect(h.isPttMode()).toBe(on)
  })

  it('setPttMode writes "1" and "0"', async () => {
    const h = await load()
    h.setPttMode(true)
    expect(localStorage.getItem('qox_ptt_mode')).toBe('1')
    expect(h.isPttMode()).toBe(true)
    h.setPttMode(false)
    expect(localStorage.getItem('qox_ptt_mode')).toBe('0')
  })

  it('a failing storage write loses only the write', async () => {
    const h = await load()
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => { throw new Error('full') })
    expect(() => h.setHotkey('mic', c('F9'))).not.toThrow()
    expect(() => h.setPttMode(true)).not.toThrow()
    spy.mockRestore()
    expect(h.getHotkeys().mic).toEqual(c('F9'))
    expect(h.isPttMode()).toBe(true)
  })
})

describe('formatHotkey', () => {
  it.each([
    [c('Numpad5', { ctrl: true }), 'Ctrl+Num 5'],
    [c('KeyM', { ctrl: true, shift: true }), 'Ctrl+Shift+M'],
    [c('Space', { ctrl: true }), 'Ctrl+Пробел'],
    [c('KeyA', { meta: true, shift: true, alt: true, ctrl: true }), 'Ctrl+Alt+Shift+Win+A'],
    [c('F5'), 'F5'],
    [c('F12', { alt: true }), 'Alt+F12'],
    [c('Digit7'), '7'],
    [c('ArrowUp'), '↑'], [c('ArrowDown'), '↓'], [c('ArrowLeft'), '←'], [c('ArrowRight'), '→'],
    [c('Backspace'), 'Backspace'], [c('Delete'), 'Del'], [c('Insert'), 'Ins'],
    [c('Home'), 'Home'], [c('End'), 'End'], [c('PageUp'), 'Page Up'], [c('PageDown'), 'Page Down'],
    [c('Comma'), ','], [c('Period'), '.'], [c('Slash'), '/'], [c('Backslash'), '\\'],
    [c('Minus'), '-'], [c('Equal'), '='], [c('BracketLeft'), '['], [c('BracketRight'), ']'],
    [c('Semicolon'), ';'], [c('Quote'), "'"], [c('Backquote'), '`'],
    [c('NumpadAdd'), 'NumpadAdd'], [c('IntlBackslash'), 'IntlBackslash'], [c('Keyboard'), 'Keyboard'],
  ])('%j shows as %s', async (combo, text) => {
    const h = await load()
    expect(h.formatHotkey(combo)).toBe(text)
  })
})

describe('comboFromKeyEvent', () => {
  const ev = (code: string, m: { ctrl?: boolean; shift?: boolean; alt?: boolean; meta?: boolean } = {}) =>
    new KeyboardEvent('keydown', { code, ctrlKey: !!m.ctrl, shiftKey: !!m.shift, altKey: !!m.alt, metaKey: !!m.meta })
  it.each([
    ['ShiftLeft', { shift: true }, null],
    ['ControlRight', { ctrl: true }, null],
    ['AltLeft', { alt: true }, null],
    ['MetaRight', { meta: true }, null],
    ['KeyA', { shift: true }, null],
    ['KeyA', {}, c('KeyA')],
    ['KeyA', { ctrl: true, shift: true }, c('KeyA', { ctrl: true, shift: true })],
    ['Space', {}, c('Space')],
    ['F5', { alt: true, shift: true }, c('F5', { alt: true, shift: true })],
    ['KeyK', { meta: true }, c('KeyK', { meta: true })],
    ['', {}, null],
  ] as const)('%s %j gives %j', async (code, mods, expected) => {
    const h = await load()
    expect(h.comboFromKeyEvent(ev(code, mods))).toEqual(expected)
  })
})

describe('isBrowserReservedCombo', () => {
  it.each([
    [c('KeyT', { ctrl: true }), true],
    [c('KeyW', { ctrl: true, shift: true }), true],
    [c('KeyN', { ctrl: true, alt: true }), true],
    [c('Tab', { ctrl: true, shift: true }), true],
    [c('Digit1', { ctrl: true }), true],
    [c('Digit0', { ctrl: true, alt: true }), true],
    [c('Digit1', { ctrl: true, shift: true }), false],
    [c('KeyQ', { ctrl: true, shift: true }), true],
    [c('KeyQ', { ctrl: true }), false],
    [c('KeyT', { ctrl: true, meta: true }), false],
    [c('KeyT'), false],
    [c('KeyT', { alt: true }), false],
    [c('KeyM', { ctrl: true, shift: true }), false],
    [c('Numpad1', { ctrl: true }), false],
  ])('%j -> %s', async (combo, reserved) => {
    const h = await load()
    expect(h.isBrowserReservedCombo(combo)).toBe(reserved)
  })
})

describe('page key listeners in a browser', () => {
  const key = (type: 'keydown' | 'keyup', code: string, m: { ctrl?: boolean; shift?: boolean; repeat?: boolean } = {}, target: EventTarget = document.body) => {
    const e = new KeyboardEvent(type, { code, ctrlKey: !!m.ctrl, shiftKey: !!m.shift, repeat: !!m.repeat, bubbles: true, cancelable: true })
    target.dispatchEvent(e)
    return e
  }
  let unbind: (() => void) | null = null
  let field: HTMLInputElement
  beforeEach(() => {
    field = document.createElement('input')
    document.body.appendChild(field)
  })
  afterEach(() => {
    unbind?.()
    unbind = null
    field.remove()
  })

  it('a fresh profile toggles mic and deafen with Ctrl+Shift+M/D and has no push-to-talk', async () => {
    const h = await load()
    unbind = h.bindVoiceHotkeys()
    const e = key('keydown', 'KeyM', { ctrl: true, shift: true })
    expect(e.defaultPrevented).toBe(true)
    key('keydown', 'KeyD', { ctrl: true, shift: true })
    key('keydown', 'Space', { ctrl: true })
    key('keyup', 'Space', { ctrl: true })
    expect(voice.calls).toEqual([['toggleMic'], ['toggleDeafen']])
    expect(h.isPttMode()).toBe(false)
  })

  it('mic and deafen hotkeys never act while typing in a field', async () => {
    const h = await load()
    unbind = h.bindVoiceHotkeys()
    const e = key('keydown', 'KeyM', { ctrl: true, shift: true }, field)
    key('keydown', 'KeyD', { ctrl: true, shift: true }, field)
    expect(e.defaultPrevented).toBe(false)
    expect(voice.calls).toEqual([])
  })

  it('push-to-talk on Space alone: not in a field, auto-repeat is ignored, release switches off', async () => {
    const h = await load({ qox_hotkeys: JSON.stringify({ ptt: c('Space') }), qox_ptt_mode: '1' })
    unbind = h.bindVoiceHotkeys()
    key('keydown', 'Space', {}, field)
    key('keyup', 'Space', {}, field)
    expect(voice.calls).toEqual([])
    const down = key('keydown', 'Space')
    expect(down.defaultPrevented).toBe(true)
    key('keydown', 'Space', { repeat: true })
    key('keyup', 'Space')
    const off = { sound: false, persist: false }
    expect(voice.calls).toEqual([['setMicEnabled', true, off], ['setMicEnabled', false, off]])
  })

  it('push-to-talk with Ctrl+Space works even in a field', async () => {
    const h = await load({ qox_hotkeys: JSON.stringify({ ptt: c('Space', { ctrl: true }) }), qox_ptt_mode: '1' })
    unbind = h.bindVoiceHotkeys()
    key('keydown', 'Space', { ctrl: true }, field)
    key('keyup', 'Space', { ctrl: true }, field)
    expect(voice.calls.map((x) => x[1])).toEqual([true, false])
  })

  it.each([
    [c('F8', { shift: true }), false],
    [c('F8', { alt: true }), true],
    [c('F8', { meta: true }), true],
  ])('push-to-talk %j in a field acts: %s (Shift does not make a combination safe to type with)', async (ptt, acts) => {
    const h = await load({ qox_hotkeys: JSON.stringify({ ptt }), qox_ptt_mode: '1' })
    unbind = h.bindVoiceHotkeys()
    field.dispatchEvent(new KeyboardEvent('keydown', { code: 'F8', shiftKey: ptt.shift, altKey: ptt.alt, metaKey: ptt.meta, bubbles: true }))
    expect(voice.calls.length).toBe(acts ? 1 : 0)
  })

  it('releasing the modifier before the key still ends push-to-talk', async () => {
    const h = await load({ qox_hotkeys: JSON.stringify({ ptt: c('Space', { ctrl: true }) }), qox_ptt_mode: '1' })
    unbind = h.bindVoiceHotkeys()
    key('keydown', 'Space', { ctrl: true })
    key('keyup', 'ControlLeft', {})
    key('keyup', 'Space', {})
    expect(voice.calls.map((x) => x[1])).toEqual([true, false])
  })

  it('leaving the window switches push-to-talk off; with the mode off the key does nothing', async () => {
    const h = await load({ qox_hotkeys: JSON.stringify({ ptt: c('F8') }), qox_ptt_mode: '1' })
    unbind = h.bindVoiceHotkeys()
    key('keydown', 'F8')
    window.dispatchEvent(new Event('blur'))
    expect(voice.calls.map((x) => x[1])).toEqual([true, false])
    h.setPttMode(false)
    key('keydown', 'F8')
    key('keyup', 'F8')
    window.dispatchEvent(new Event('blur'))
    expect(voice.calls.length).toBe(2)
    expect(h.getHotkeys().ptt).toEqual(c('F8'))
  })

  it('a push-to-talk key that is also the mic key only talks', async () => {
    const h = await load({ qox_hotkeys: JSON.stringify({ mic: c('F8'), ptt: c('F8') }), qox_ptt_mode: '1' })
    unbind = h.bindVoiceHotkeys()
    key('keydown', 'F8')
    expect(voice.calls).toEqual([['setMicEnabled', true, { sound: false, persist: false }]])
  })

  it('nothing acts while the dialog records a combination', async () => {
    const h = await load({ qox_hotkeys: JSON.stringify({ ptt: c('F8') }), qox_ptt_mode: '1' })
    unbind = h.bindVoiceHotkeys()
    h.hotkeyCapturing.value = true
    key('keydown', 'KeyM', { ctrl: true, shift: true })
    key('keydown', 'F8')
    key('keyup', 'F8')
    h.hotkeyCapturing.value = false
    expect(voice.calls).toEqual([])
  })

  it('a changed binding applies at once and unbinding removes every listener', async () => {
    const h = await load()
    unbind = h.bindVoiceHotkeys()
    h.setHotkey('mic', c('F9'))
    key('keydown', 'KeyM', { ctrl: true, shift: true })
    key('keydown', 'F9')
    expect(voice.calls).toEqual([['toggleMic']])
    unbind()
    unbind = null
    key('keydown', 'F9')
    window.dispatchEvent(new Event('blur'))
    expect(voice.calls).toEqual([['toggleMic']])
  })
})

describe('global shortcuts in the desktop shell (fake frame internals)', () => {
  // `taken`: combinations another program holds (their register fails the way the frame's does)
  function fakeFrame(taken = new Set<string>()) {
    const calls: { cmd: string; args: any }[] = []
    const channels = new Map<number, (m: unknown) => void>()
    let next = 1
    const internals = {
      invoke(cmd: string, args: unknown) {
        const plain = JSON.parse(JSON.stringify(args ?? {}))
        calls.push({ cmd, args: plain })
        if (cmd === 'plugin:global-shortcut|register' && taken.has(plain.shortcuts[0])) {
          return Promise.reject(`shortcut ${plain.shortcuts[0]} is already registered by another program`)
        }
        return Promise.resolve(null)
      },
      listen: () => () => {},
      channel(cb: (m: unknown) => void) {
        const id = next++
        channels.set(id, cb)
        return id
      },
    }
    const press = (accel: string, state: 'Pressed' | 'Released') => {
      const reg = [...calls].reverse().find((x) => x.cmd === 'plugin:global-shortcut|register' && x.args.shortcuts[0] === accel)
      channels.get(reg!.args.handler.__qoxChannel)!({ shortcut: accel, id: 1, state })
    }
    return { internals, calls, press }
  }
  // load() has imported the frame modules the shortcuts use on first use, so the queued calls are
  // a chain of promises on fake calls that answer at once: a few turns of the event loop run them all
  const settle = async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0))
  }

  it('registers the bound actions, re-registers on change and unregisters on unbind', async () => {
    const f = fakeFrame()
    const h = await load({ qox_ptt_mode: '1' }, f.internals)
    const unbind = h.bindVoiceHotkeys()
    await settle()
    const regs = () => f.calls.filter((x) => x.cmd === 'plugin:global-shortcut|register').map((x) => x.args.shortcuts[0])
    expect(regs()).toEqual(['CTRL+SHIFT+KeyM', 'CTRL+SHIFT+KeyD'])

    f.press('CTRL+SHIFT+KeyM', 'Pressed')
    f.press('CTRL+SHIFT+KeyD', 'Pressed')
    expect(voice.calls).toEqual([['toggleMic'], ['toggleDeafen']])

    h.setHotkey('ptt', c('F8'))
    await settle()
    expect(regs().slice(2)).toEqual(['CTRL+SHIFT+KeyM', 'CTRL+SHIFT+KeyD', 'F8'])
    f.press('F8', 'Pressed')
    f.press('F8', 'Released')
    expect(voice.calls.slice(2).map((x) => x[1])).toEqual([true, false])

    f.calls.length = 0
    unbind()
    await settle()
    expect(f.calls.map((x) => x.cmd)).toEqual(['plugin:global-shortcut|unregister'])
    expect(f.calls[0].args.shortcuts).toEqual(['CTRL+SHIFT+KeyM', 'CTRL+SHIFT+KeyD', 'F8'])
    // after unbinding a change is stored but registers nothing
    h.setHotkey('mic', c('F9'))
    await settle()
    expect(f.calls.length).toBe(1)
  })

  it('keeps the shortcuts grabbed while a combination is recorded (another program cannot take them), and they do nothing meanwhile', async () => {
    const f = fakeFrame()
    const h = await load({}, f.internals)
    const unbind = h.bindVoiceHotkeys()
    await settle()
    const held = () => {
      // what is registered after the calls so far: each register adds, each unregister takes away
      const now = new Set<string>()
      for (const x of f.calls) {
        if (x.cmd === 'plugin:global-shortcut|register') now.add(x.args.shortcuts[0])
        if (x.cmd === 'plugin:global-shortcut|unregister') for (const a of x.args.shortcuts) now.delete(a)
      }
      return [...now].sort()
    }
    const shortcutCalls = () => f.calls.filter((x) => x.cmd.startsWith('plugin:global-shortcut|register') || x.cmd.startsWith('plugin:global-shortcut|unregister')).length
    expect(held()).toEqual(['CTRL+SHIFT+KeyD', 'CTRL+SHIFT+KeyM'])
    let before = shortcutCalls()
    h.hotkeyCapturing.value = true
    await settle()
    expect(shortcutCalls()).toBe(before)
    expect(held()).toEqual(['CTRL+SHIFT+KeyD', 'CTRL+SHIFT+KeyM'])
    // a bound key that fires during the recording does nothing
    f.press('CTRL+SHIFT+KeyM', 'Pressed')
    expect(voice.calls).toEqual([])
    // a recording that ends with nothing changed lets nothing go and grabs nothing again
    h.hotkeyCapturing.value = false
    await settle()
    expect(shortcutCalls()).toBe(before)
    // a binding recorded meanwhile is grabbed when the recording ends
    h.hotkeyCapturing.value = true
    h.setHotkey('ptt', c('F8'))
    await settle()
    expect(shortcutCalls()).toBe(before)
    h.hotkeyCapturing.value = false
    await settle()
    expect(held()).toEqual(['CTRL+SHIFT+KeyD', 'CTRL+SHIFT+KeyM', 'F8'])
    f.press('CTRL+SHIFT+KeyD', 'Pressed')
    expect(voice.calls).toEqual([['toggleDeafen']])
    unbind()
    await settle()
    // unbound: a recording neither grabs nor lets go of anything
    before = f.calls.length
    h.hotkeyCapturing.value = true
    h.hotkeyCapturing.value = false
    await settle()
    expect(f.calls.length).toBe(before)
  })

  it('a combination another program holds is shown as taken, stays recorded and is taken once it frees', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const held = new Set(['CTRL+SHIFT+KeyM', 'CTRL+SHIFT+KeyD'])
    const f = fakeFrame(held)
    const h = await load({}, f.internals)
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    try {
      const unbind = h.bindVoiceHotkeys()
      await settle()
      expect(h.takenHotkeys.value).toEqual(['mic', 'deafen'])
      expect(err).toHaveBeenCalledTimes(2)
      // the recorded keys are not dropped
      expect(h.getHotkeys().mic).toEqual(h.defaultHotkeys.mic)
      expect(JSON.parse(localStorage.getItem('qox_hotkeys') ?? 'null')).toBeNull()

      // still held at the next try: still taken, and the log is not repeated
      vi.advanceTimersByTime(h.TAKEN_RETRY_MS)
      await settle()
      expect(h.takenHotkeys.value).toEqual(['mic', 'deafen'])
      expect(err).toHaveBeenCalledTimes(2)

      // the other program lets go of one: the next try takes it and the key works
      held.delete('CTRL+SHIFT+KeyM')
      vi.advanceTimersByTime(h.TAKEN_RETRY_MS)
      await settle()
      expect(h.takenHotkeys.value).toEqual(['deafen'])
      f.press('CTRL+SHIFT+KeyM', 'Pressed')
      expect(voice.calls).toEqual([['toggleMic']])

      // another key for deafen, free: nothing is taken any more and the tries stop
      h.setHotkey('deafen', c('F9'))
      await settle()
      expect(h.takenHotkeys.value).toEqual([])
      const n = f.calls.length
      vi.advanceTimersByTime(h.TAKEN_RETRY_MS * 3)
      await settle()
      expect(f.calls.length).toBe(n)
      unbind()
      await settle()
    } finally {
      vi.useRealTimers()
      err.mockRestore()
    }
  })

  it('adds no page key listeners in the shell', async () => {
    const f = fakeFrame()
    const h = await load({}, f.internals)
    const unbind = h.bindVoiceHotkeys()
    document.body.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyM', ctrlKey: true, shiftKey: true, bubbles: true }))
    expect(voice.calls).toEqual([])
    unbind()
    await settle()
  })
})
