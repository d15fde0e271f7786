// The voice and screen settings dialog on the real voice store and hotkeys; the room module is never
// loaded, so the switches take the store's own path (state, storage, sounds).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import ScreenShareSettings from '@/components/ScreenShareSettings.vue'
import { useVoiceStore } from '@/stores/voice'
import { defaultHotkeys, getHotkeys, hotkeyCapturing, isPttMode, setHotkey, setPttMode, takenHotkeys, type HotkeyCombo } from '@/lib/hotkeys'
import { defaultScreenSettings, estimateBitrateKbps, loadScreenSettings, SCREEN_SETTINGS_KEY } from '@/lib/screen-settings'
import { onBackNavigation, resetLayers } from '@/lib/viewport'

const narrow = vi.hoisted(() => ({ value: false }))
// The narrow flag is a module-wide media query; a stand-in ref drives it (mocked boundary: happy-dom
// does not resize).
vi.mock('@/lib/viewport', async (orig) => {
  const real: any = await orig()
  const { ref: vueRef } = await import('vue')
  const flag = vueRef(false)
  Object.defineProperty(narrow, 'value', { get: () => flag.value, set: (v) => (flag.value = v) })
  return { ...real, isNarrow: flag }
})
// Cues are recorded by name (mocked boundary: no audio output here).
const played = vi.hoisted(() => [] as string[])
vi.mock('@/lib/sounds', async (orig) => ({ ...((await orig()) as object), playSound: async (name: string) => void played.push(name) }))

let pinia: Pinia
let wrapper: VueWrapper<any> | null = null
const q = <T extends Element = HTMLElement>(sel: string) => document.querySelector(sel) as T
const all = (sel: string) => [...document.querySelectorAll(sel)] as HTMLElement[]
const flush = async () => {
  for (let i = 0; i < 6; i++) await Promise.resolve()
  await nextTick()
}
const combo = (code: string, mods: Partial<Omit<HotkeyCombo, 'code'>> = {}): HotkeyCombo =>
  ({ code, ctrl: false, shift: false, alt: false, meta: false, ...mods })
function key(code: string, mods: { ctrl?: boolean; shift?: boolean; alt?: boolean; meta?: boolean } = {}, k = code) {
  const e = new KeyboardEvent('keydown', {
    code, key: k, ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift, altKey: !!mods.alt, metaKey: !!mods.meta, cancelable: true, bubbles: true,
  })
  document.dispatchEvent(e)
  return e
}

async function openDialog(prepare?: (v: ReturnType<typeof useVoiceStore>) => void) {
  const v = useVoiceStore()
  prepare?.(v)
  wrapper = mount(ScreenShareSettings, { global: { plugins: [pinia] }, attachTo: document.body })
  v.screenSettingsOpen = true
  await nextTick()
  return v
}
const selectedTab = () => all('.sss-tab').find((t) => t.getAttribute('aria-selected') === 'true')?.textContent
const setInput = async (sel: string, value: string | number, event = 'input') => {
  const el = q<HTMLInputElement | HTMLSelectElement>(sel)
  el.value = String(value)
  el.dispatchEvent(new Event(event))
  await flush()
}
const keyButton = (action: string) => q(`.key-row[data-action="${action}"] .key-btn`)

beforeEach(() => {
  localStorage.clear()
  played.length = 0
  narrow.value = false
  resetLayers()
  setHotkey('mic', defaultHotkeys.mic)
  setHotkey('deafen', defaultHotkeys.deafen)
  setHotkey('ptt', null)
  setPttMode(false)
  hotkeyCapturing.value = false
  takenHotkeys.value = []
  pinia = createPinia()
  setActivePinia(pinia)
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

describe('dialog frame', () => {
  it.each([
    ['plain', false, false, 'Голос'],
    ['encoder constrained', true, false, 'Видео'],
    ['restart pending', false, true, 'Видео'],
  ])('%s: opens on the expected tab', async (_n, cpu, pending, tab) => {
    await openDialog((v) => {
      v.cpuConstrained = cpu
      v.screenRestartPending = pending
    })
    expect(q('.sss-box').getAttribute('role')).toBe('dialog')
    expect(q('.sss-box').getAttribute('aria-label')).toBe('Настройки голоса и экрана')
    expect(q('.sss-tabs').getAttribute('aria-label')).toBe('Раздел настроек')
    expect(selectedTab()).toBe(tab)
    expect(!!q('.sss-foot')).toBe(tab === 'Видео')
  })

  it.each([
    ['the backdrop', () => q('.sss-backdrop').click()],
    ['the close button', () => q('.sss-close').click()],
    ['Escape', () => void key('Escape')],
  ])('%s closes it, and a click inside the box does not', async (_n, act) => {
    const v = await openDialog()
    q('.sss-box').click()
    await nextTick()
    expect(v.screenSettingsOpen).toBe(true)
    act()
    await nextTick()
    expect(v.screenSettingsOpen).toBe(false)
    expect(q('.sss-box')).toBeNull()
  })

  it('signing out closes it, so the next account does not find it open', async () => {
    const v = await openDialog()
    await v.reset()
    await nextTick()
    expect(v.screenSettingsOpen).toBe(false)
    expect(q('.sss-box')).toBeNull()
  })

  it('watches the microphone level while open and resets it on close', async () => {
    const v = await openDialog()
    v.micLevel = -40
    v.micGain = 4
    v.screenSettingsOpen = false
    await nextTick()
    expect([v.micLevel, v.micGain, v.micOpen]).toEqual([-100, 0, false])
  })

  it('narrow: back navigation closes it', async () => {
    narrow.value = true
    const v = await openDialog()
    onBackNavigation()
    await nextTick()
    expect(v.screenSettingsOpen).toBe(false)
  })
})

describe('voice tab', () => {
  it('noise suppression and the boost: switch, toggle, slider and the applied gain', async () => {
    const v = await openDialog()
    const noise = q<HTMLInputElement>('input[aria-label="Шумоподавление"]')
    expect(noise.checked).toBe(v.noiseSuppression)
    const before = v.noiseSuppression
    noise.click()
    await flush()
    expect(v.noiseSuppression).toBe(!before)
    expect(localStorage.getItem('qox_noise_suppression')).toBe(before ? '0' : '1')

    const boost = q<HTMLInputElement>('input[aria-label="Усиление микрофона"]')
    expect([boost.min, boost.max, boost.step]).toEqual(['-10', '30', '1'])
    expect(boost.disabled).toBe(true)
    expect(q('.boost-auto').textContent?.trim()).toBe('Выравнивать автоматически')
    q('.boost-auto').click()
    await flush()
    expect(v.boostAuto).toBe(false)
    expect(q('.boost-auto').textContent?.trim()).toBe('Выравнивать вручную')
    expect(boost.disabled).toBe(false)
    await setInput('input[aria-label="Усиление микрофона"]', 12)
    expect(v.boostDb).toBe(12)
    expect(localStorage.getItem('qox_mic_boost_db')).toBe('12')
    for (const [gain, text] of [[3.4, '+3 дБ'], [-2.2, '-2 дБ'], [0.2, '0 дБ']] as const) {
      v.micGain = gain
      await nextTick()
      expect(q('.boost .value').textContent).toBe(text)
    }
  })

  it('a key another program holds is said to be taken beside its row, and keeps its recorded combination', async () => {
    const v = await openDialog()
    expect(all('.key-taken')).toHaveLength(0)
    takenHotkeys.value = ['mic', 'deafen']
    await flush()
    expect(all('.key-taken').map((p) => p.dataset.action)).toEqual(['mic', 'deafen'])
    expect(q('.key-taken').textContent).toContain('занято другой программой')
    expect(keyButton('mic').classList.contains('taken')).toBe(true)
    expect(keyButton('mic').textContent?.trim()).toBe('Ctrl+Shift+M')
    // while a key is recorded anew its old state is not claimed; an unbound key is never taken
    keyButton('mic').click()
    await flush()
    expect(all('.key-taken').map((p) => p.dataset.action)).toEqual(['deafen'])
    key('Escape')
    await flush()
    expect(all('.key-taken').map((p) => p.dataset.action)).toEqual(['mic', 'deafen'])
    setHotkey('deafen', null)
    v.screenSettingsOpen = false
    await flush()
    v.screenSettingsOpen = true
    await flush()
    expect(all('.key-taken').map((p) => p.dataset.action)).toEqual(['mic'])
  })

  it('the gate: meter, mark, slider and toggle', async () => {
    const v = await openDialog()
    const slider = q<HTMLInputElement>('input[aria-label="Порог срабатывания микрофона"]')
    expect(slider.disabled).toBe(true)
    expect(q('.meter').classList.contains('off')).toBe(true)
    expect(q('.mark')).toBeNull()
    v.micLevel = -45
    await nextTick()
    expect(q<HTMLElement>('.fill').style.width).toBe('50%')
    // gate off: the fill is lit whatever the gate says
    expect(q('.fill').classList.contains('lit')).toBe(true)
    expect(q('.gate-toggle').textContent?.trim()).toBe('Включить порог')
    q('.gate-toggle').click()
    await flush()
    expect(v.gateEnabled).toBe(true)
    expect(localStorage.getItem('qox_mic_gate')).toBe('1')
    expect(q('.gate-toggle').textContent?.trim()).toBe('Выключить порог')
    expect(q<HTMLElement>('.mark').style.left).toBe('40%')
    expect(q('.fill').classList.contains('lit')).toBe(false)
    v.micOpen = true
    await nextTick()
    expect(q('.fill').classList.contains('lit')).toBe(true)
    await setInput('input[aria-label="Порог срабатывания микрофона"]', -30)
    expect(v.gateThreshold).toBe(-30)
    expect(localStorage.getItem('qox_mic_gate_db')).toBe('-30')
    expect(q('.gate .head-row:last-of-type .value').textContent).toBe('-30 дБ')
    expect(q<HTMLElement>('.mark').style.left).toBe('80%')
    // levels beyond the scale stay inside the meter
    v.micLevel = -100
    await nextTick()
    expect(q<HTMLElement>('.fill').style.width).toBe('0%')
    v.micLevel = 0
    await nextTick()
    expect(q<HTMLElement>('.fill').style.width).toBe('100%')
  })

  it.each([
    ['Space for push-to-talk while deafen is unbound', { deafen: null }, 'ptt', ['Space', {}], 'Пробел', ''],
    ['Ctrl+Shift+M for deafen', {}, 'deafen', ['KeyM', { ctrl: true, shift: true }], 'Ctrl+Shift+D', 'Уже занято: «микрофон»'],
    ['Ctrl+Shift+D for push-to-talk', {}, 'ptt', ['KeyD', { ctrl: true, shift: true }], 'не назначено', 'Уже занято: «наушники»'],
    ['Ctrl+W in a browser', {}, 'ptt', ['KeyW', { ctrl: true }], 'Ctrl+W', 'Браузер не отдаёт это сочетание страницам — в вебе оно работать не будет'],
  ] as const)('recording %s', async (_n, setup, action, [code, mods], shown, note) => {
    for (const [a, c] of Object.entries(setup)) setHotkey(a as 'mic' | 'deafen' | 'ptt', c)
    const before = getHotkeys()
    await openDialog()
    keyButton(action).click()
    await nextTick()
    expect(hotkeyCapturing.value).toBe(true)
    expect(q('.recording-note').textContent).toBe('Нажмите клавишу или сочетание с Ctrl, Alt или Win — Esc отменяет запись.')
    const e = key(code, mods)
    await nextTick()
    expect(e.defaultPrevented).toBe(true)
    expect(hotkeyCapturing.value).toBe(false)
    expect(q('.recording-note')).toBeNull()
    expect(keyButton(action).textContent?.trim()).toBe(shown)
    expect(q('.hotkey-note')?.textContent ?? '').toBe(note)
    const refused = note.startsWith('Уже занято')
    expect(getHotkeys()[action]).toEqual(refused ? before[action] : combo(code, mods))
  })

  it('a lone modifier or Shift keeps waiting; Escape stops recording, a second Escape closes', async () => {
    setHotkey('ptt', null)
    const v = await openDialog()
    keyButton('ptt').click()
    await nextTick()
    expect(keyButton('ptt').textContent?.trim()).toBe('нажмите клавишу…')
    expect(keyButton('ptt').classList.contains('recording')).toBe(true)
    for (const [code, mods] of [['ShiftLeft', { shift: true }], ['ControlLeft', { ctrl: true }], ['KeyA', { shift: true }]] as const) {
      expect(key(code, mods).defaultPrevented).toBe(false)
    }
    await nextTick()
    expect(hotkeyCapturing.value).toBe(true)
    key('Escape')
    await nextTick()
    expect(hotkeyCapturing.value).toBe(false)
    expect(v.screenSettingsOpen).toBe(true)
    expect(keyButton('ptt').textContent?.trim()).toBe('не назначено')
    expect(getHotkeys().ptt).toBeNull()
    key('Escape')
    await nextTick()
    expect(v.screenSettingsOpen).toBe(false)
  })

  it('a second click on the recorded button stops; "сбросить" binds the default; closing stops a recording', async () => {
    setHotkey('mic', combo('F8'))
    const v = await openDialog()
    expect(keyButton('mic').textContent?.trim()).toBe('F8')
    expect(q('.key-row[data-action="ptt"] .key-reset')).toBeNull()
    const reset = q('.key-row[data-action="mic"] .key-reset')
    expect(reset.getAttribute('title')).toBe('Вернуть стандартное сочетание')
    reset.click()
    await nextTick()
    expect(keyButton('mic').textContent?.trim()).toBe('Ctrl+Shift+M')
    expect(getHotkeys().mic).toEqual(defaultHotkeys.mic)
    keyButton('deafen').click()
    await nextTick()
    keyButton('deafen').click()
    await nextTick()
    expect(hotkeyCapturing.value).toBe(false)
    keyButton('deafen').click()
    await nextTick()
    v.screenSettingsOpen = false
    await nextTick()
    expect(hotkeyCapturing.value).toBe(false)
    // the dialog's listeners are gone with it
    expect(key('F9').defaultPrevented).toBe(false)
    expect(getHotkeys().deafen).toEqual(defaultHotkeys.deafen)
  })

  it('the window losing the focus (hidden to the tray, minimised) stops a recording and keeps the binding', async () => {
    await openDialog()
    keyButton('mic').click()
    await nextTick()
    expect(hotkeyCapturing.value).toBe(true)
    window.dispatchEvent(new Event('blur'))
    await nextTick()
    expect(hotkeyCapturing.value).toBe(false)
    expect(q('.recording-note')).toBeNull()
    expect(keyButton('mic').textContent?.trim()).toBe('Ctrl+Shift+M')
    // a key after the focus comes back is no recording
    expect(key('KeyK', { ctrl: true, alt: true }).defaultPrevented).toBe(false)
    expect(getHotkeys().mic).toEqual(defaultHotkeys.mic)
  })

  it('push-to-talk on switches the microphone off with the cue and stores both', async () => {
    const v = await openDialog()
    const ptt = q<HTMLInputElement>('input[aria-label="Push-to-talk"]')
    expect(ptt.checked).toBe(false)
    ptt.click()
    await flush()
    expect(isPttMode()).toBe(true)
    expect(localStorage.getItem('qox_ptt_mode')).toBe('1')
    expect(v.micEnabled).toBe(false)
    expect(localStorage.getItem('qox_mic_enabled')).toBe('0')
    expect(played).toEqual(['mic-off'])
    ptt.click()
    await flush()
    expect(isPttMode()).toBe(false)
    expect(v.micEnabled).toBe(false)
    expect(played).toEqual(['mic-off'])
  })

  it('push-to-talk on with no key says a key is needed, until one is recorded', async () => {
    setHotkey('ptt', null)
    await openDialog()
    const note = () => q('.ptt-key-note')?.textContent?.trim() ?? null
    expect(note()).toBeNull()
    q<HTMLInputElement>('input[aria-label="Push-to-talk"]').click()
    await flush()
    expect(note()).toBe('Назначьте клавишу push-to-talk — без неё микрофон не включится.')
    keyButton('ptt').click()
    await nextTick()
    expect(note()).toBeNull()
    key('F8')
    await nextTick()
    expect(getHotkeys().ptt?.code).toBe('F8')
    expect(note()).toBeNull()
    setPttMode(false)
  })
})

describe('video tab', () => {
  async function openVideo(prepare?: (v: ReturnType<typeof useVoiceStore>) => void) {
    const v = await openDialog(prepare)
    all('.sss-tab')[1].click()
    await nextTick()
    return v
  }
  const applyBtn = () => q<HTMLButtonElement>('.sss-btn.apply')

  it('the bitrate tip: outgoing stream and estimate; VP9 switches the extra layer off and locks it', async () => {
    const v = await openVideo()
    const tip = () => q('.bitrate-field .tip').textContent
    const est = (estimateBitrateKbps(defaultScreenSettings()) / 1000).toFixed(1)
    expect(tip()).toBe('Исходящий поток — примерно 6.0 Мбит/с. Под выбранное разрешение и частоту нужно около ' + est + ' Мбит/с.')
    q<HTMLInputElement>('input.simulcast').click()
    await flush()
    expect(tip()).toContain('примерно 7.5 Мбит/с')
    expect(q('.simulcast-tip .tip').textContent).toBe('Помогает тем, у кого слабый канал, но делит поток — у остальных картинка станет хуже.')
    await setInput('select.codec', 'vp9', 'change')
    expect(q<HTMLInputElement>('input.simulcast').checked).toBe(false)
    expect(q<HTMLInputElement>('input.simulcast').disabled).toBe(true)
    expect(q('.simulcast-tip .tip').textContent).toBe('Недоступно с VP9 и AV1: они кодируют слои внутри одного потока.')
    // only the working copy changed
    expect(v.screenSettings).toEqual(defaultScreenSettings())
    expect(localStorage.getItem(SCREEN_SETTINGS_KEY)).toBeNull()
  })

  it.each([
    ['H.264 on still content', [['select.codec', 'h264']], '.codec-warning', /^H\.264 в браузере/],
    ['120 frames in a browser', [['select.fps', '120']], '.fps-warning', /^Выше 60 кадров/],
    ['too little bitrate for motion', [['select.content', 'motion'], ['select.fps', '60'], ['input.bitrate', '500']], '.bitrate-warning', /^Для \d+×\d+ при 60 кадрах/],
    ['still content at 30 frames keeping resolution', [['select.fps', '30']], '.content-warning', /^«Детали — код, документы» вместе с «беречь чёткость»/],
  ])('%s shows the warning under its field', async (_n, steps, warning, text) => {
    await openVideo()
    expect(q(warning)).toBeNull()
    for (const [sel, value] of steps) await setInput(sel, value, sel.startsWith('select') ? 'change' : 'input')
    expect(q(warning).textContent).toMatch(text)
  })

  it('"По умолчанию" and closing without applying keep the saved settings; "Применить" saves and closes', async () => {
    const saved = { ...defaultScreenSettings(), fps: 30, maxBitrateKbps: 9000 }
    localStorage.setItem(SCREEN_SETTINGS_KEY, JSON.stringify(saved))
    let v = await openVideo()
    expect(v.screenSettings).toEqual(saved)
    expect(applyBtn().disabled).toBe(true)
    expect(q('.sss-btn.restart')).toBeNull()
    q('.sss-btn.defaults').click()
    await nextTick()
    expect(q<HTMLSelectElement>('select.fps').value).toBe('15')
    expect(applyBtn().disabled).toBe(false)
    q('.sss-close').click()
    await nextTick()
    expect(v.screenSettings).toEqual(saved)
    expect(loadScreenSettings()).toEqual(saved)
    // reopening starts from the saved settings again
    v.screenSettingsOpen = true
    await nextTick()
    all('.sss-tab')[1].click()
    await nextTick()
    expect(q<HTMLSelectElement>('select.fps').value).toBe('30')
    await setInput('select.resolution', '1080p', 'change')
    applyBtn().click()
    await flush()
    expect(v.screenSettingsOpen).toBe(false)
    expect(loadScreenSettings()).toEqual({ ...saved, resolution: '1080p' })
    v = useVoiceStore()
    expect(v.screenRestartPending).toBe(false)
  })

  it('while sharing a changed codec warns before applying and keeps the dialog open after', async () => {
    const v = await openVideo((s) => (s.sharingScreen = true))
    expect(q('.restart-notice')).toBeNull()
    await setInput('select.codec', 'h264', 'change')
    expect(q('.restart-notice').textContent).toMatch(/^\s*Кодек, слои и звук задаются при запуске показа/)
    applyBtn().click()
    await flush()
    expect(v.screenSettingsOpen).toBe(true)
    expect(v.screenSettings.codec).toBe('h264')
    expect(v.screenRestartPending).toBe(true)
    expect(q('.restart-notice')).toBeNull()
    expect(q('.pending-notice').textContent).toMatch(/^\s*Настройки сохранены, но к идущей трансляции применились не полностью/)
    expect(applyBtn().disabled).toBe(true)
  })

  it('the processor notice; "Перезапустить показ" saves, closes and stops the share', async () => {
    const v = await openDialog((s) => {
      s.sharingScreen = true
      s.cpuConstrained = true
    })
    expect(selectedTab()).toBe('Видео')
    expect(q('.cpu-notice').textContent).toMatch(/Кодировщик не справляется с текущими настройками/)
    const restart = q('.sss-btn.restart')
    expect(restart.getAttribute('title')).toBe('Остановить и начать показ заново с новыми настройками')
    await setInput('select.fps', '30', 'change')
    const restartSpy = vi.spyOn(v, 'restartScreenShare')
    restart.click()
    await flush()
    expect(v.screenSettingsOpen).toBe(false)
    expect(loadScreenSettings().fps).toBe(30)
    // saved first, then the running share is restarted with them
    expect(restartSpy).toHaveBeenCalledOnce()
  })
})

describe('screen settings in the voice store', () => {
  it('saving while not sharing stores the record and clears the pending flag', async () => {
    const v = useVoiceStore()
    v.screenRestartPending = true
    await v.updateScreenSettings({ ...defaultScreenSettings(), codec: 'av1' })
    expect(v.screenRestartPending).toBe(false)
    expect(loadScreenSettings().codec).toBe('av1')
  })

  it('saving while sharing in a browser with no room module leaves the share needing a restart', async () => {
    const v = useVoiceStore()
    v.sharingScreen = true
    await v.updateScreenSettings({ ...defaultScreenSettings(), fps: 30 })
    expect(v.screenRestartPending).toBe(true)
  })

  it('the share switch does nothing outside a channel and stops a running share', async () => {
    const v = useVoiceStore()
    await v.toggleScreenShare()
    expect([v.sharingScreen, v.error]).toEqual([false, null])
    v.sharingScreen = true
    v.screenRestartPending = true
    v.error = 'старая ошибка'
    await v.toggleScreenShare()
    expect([v.sharingScreen, v.screenRestartPending, v.error]).toEqual([false, false, null])
  })
})
