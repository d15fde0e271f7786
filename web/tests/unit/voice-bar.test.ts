// The voice bar and the per-member volume menu on the real voice and servers stores; the room module
// is never loaded, so every switch takes the store's own path (state, storage, sounds).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import VoiceBar from '@/components/VoiceBar.vue'
import VolumeMenu from '@/components/VolumeMenu.vue'
import { useVoiceStore } from '@/stores/voice'
import { useServersStore } from '@/stores/servers'
import { onBackNavigation, resetLayers } from '@/lib/viewport'

// The narrow flag is a module-wide media query; a stand-in ref drives it (mocked boundary: happy-dom
// does not resize).
const narrow = vi.hoisted(() => ({ value: false }))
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
const wrappers: VueWrapper<any>[] = []
const flush = async () => {
  for (let i = 0; i < 6; i++) await Promise.resolve()
  await nextTick()
}

function fillServer() {
  const s = useServersStore()
  s.servers = [{
    id: 's1', name: 'Мастерская', iconEmoji: null, accentColor: null, hasJoinKey: false, _count: { members: 1 },
    myRole: { id: 'r', name: 'member', color: null, kind: 'CUSTOM', permissions: 0, position: 1 },
    channels: [
      { id: 'general', serverId: 's1', name: 'general', type: 'TEXT', parentId: null, position: 0, slowmodeSec: 0 },
      { id: 'lobby', serverId: 's1', name: 'Лобби', type: 'VOICE', parentId: null, position: 1, slowmodeSec: 0 },
    ],
  }] as any
  s.activeServerId = 's1'
  return s
}

function mountBar() {
  const w = mount(VoiceBar, { global: { plugins: [pinia] }, attachTo: document.body })
  wrappers.push(w)
  return w
}
const titles = (w: VueWrapper<any>) => w.findAll('.buttons button').map((b) => b.attributes('title'))

beforeEach(() => {
  localStorage.clear()
  played.length = 0
  narrow.value = false
  resetLayers()
  pinia = createPinia()
  setActivePinia(pinia)
  fillServer()
})
afterEach(() => {
  while (wrappers.length) wrappers.pop()!.unmount()
  document.body.innerHTML = ''
})

describe('voice bar', () => {
  it.each([
    ['not in a channel', null, false, null, 'Не в голосе', false, null],
    ['in a channel of the shown server', 'lobby', false, 17, 'Лобби', true, '17 мс'],
    ['in a channel of another server', 'elsewhere', false, null, 'В голосе', true, null],
    ['reconnecting', 'lobby', true, 40, 'Переподключение…', true, '40 мс'],
  ])('%s', async (_name, channel, reconnecting, ping, label, dot, pingText) => {
    const v = useVoiceStore()
    v.activeChannelId = channel
    v.reconnecting = reconnecting
    v.pingMs = ping
    const w = mountBar()
    await nextTick()
    expect(w.get('.label').text()).toBe(label)
    expect(w.find('.dot').exists()).toBe(dot)
    expect(w.find('.dot.warn').exists()).toBe(reconnecting)
    const p = w.find('.ping')
    expect(p.exists() ? p.text() : null).toBe(pingText)
    if (pingText) expect(p.attributes('title')).toBe('Задержка до голосового сервера')
  })

  it('shows microphone, sound and settings outside a channel; screen and leave join them in a channel', async () => {
    const v = useVoiceStore()
    // happy-dom has no getDisplayMedia; the flag is what hides the button
    expect(v.screenShareUnsupported).toBe(true)
    v.screenShareUnsupported = false
    const w = mountBar()
    await nextTick()
    expect(titles(w)).toEqual(['Выключить микрофон', 'Выключить звук', 'Настройки голоса и экрана'])
    v.activeChannelId = 'lobby'
    await nextTick()
    expect(titles(w)).toEqual(['Выключить микрофон', 'Выключить звук', 'Показать экран', 'Настройки голоса и экрана', 'Отключиться'])
    v.screenShareUnsupported = true
    await nextTick()
    expect(titles(w)).not.toContain('Показать экран')
    v.screenShareUnsupported = false
    v.sharingScreen = true
    await nextTick()
    expect(w.get('.vb.screen').classes()).toContain('on')
    expect(w.get('.vb.screen').attributes('title')).toBe('Прекратить показ экрана')
  })

  it('while the room is being got back a share cannot be started, a running one can be stopped', async () => {
    const v = useVoiceStore()
    v.screenShareUnsupported = false
    v.activeChannelId = 'lobby'
    v.reconnecting = true
    const w = mountBar()
    await nextTick()
    const button = w.get<HTMLButtonElement>('.vb.screen')
    expect(button.element.disabled).toBe(true)
    expect(button.attributes('title')).toBe('Показать экран можно после переподключения')
    v.sharingScreen = true
    await nextTick()
    expect(button.element.disabled).toBe(false)
    expect(button.attributes('title')).toBe('Прекратить показ экрана')
    v.sharingScreen = false
    v.reconnecting = false
    await nextTick()
    expect(button.element.disabled).toBe(false)
    expect(button.attributes('title')).toBe('Показать экран')
  })

  it('the switches work outside a channel: stored, sounded and shown', async () => {
    const v = useVoiceStore()
    const w = mountBar()
    await w.get('.vb.mic').trigger('click')
    await flush()
    expect(v.micEnabled).toBe(false)
    expect(localStorage.getItem('qox_mic_enabled')).toBe('0')
    expect(w.get('.vb.mic').classes()).toContain('off')
    expect(w.get('.vb.mic').attributes('title')).toBe('Включить микрофон')
    await w.get('.vb.sound').trigger('click')
    await flush()
    expect(v.deafened).toBe(true)
    expect(localStorage.getItem('qox_deafened')).toBe('1')
    expect(w.get('.vb.sound').classes()).toContain('off')
    expect(w.get('.vb.sound').attributes('title')).toBe('Включить звук')
    // undeafening switches the microphone on again
    await w.get('.vb.sound').trigger('click')
    await flush()
    expect([v.deafened, v.micEnabled]).toEqual([false, true])
    expect(played).toEqual(['mic-off', 'deafen-on', 'deafen-off'])
  })

  it('the unblock button resumes sound; settings opens the dialog and warns while the encoder struggles', async () => {
    const v = useVoiceStore()
    v.audioBlocked = true
    const w = mountBar()
    await nextTick()
    await w.get('.unblock').trigger('click')
    await flush()
    expect(v.audioBlocked).toBe(false)
    expect(w.find('.unblock').exists()).toBe(false)
    expect(w.get('.vb.settings').classes()).not.toContain('warn')
    v.cpuConstrained = true
    await nextTick()
    expect(w.get('.vb.settings').classes()).toContain('warn')
    await w.get('.vb.settings').trigger('click')
    expect(v.screenSettingsOpen).toBe(true)
  })

  // the realtime client keeps its own timer functions, so this waits the real 10-s acknowledgement time-out
  it('leave plays the cue and ends the session even when the server does not answer', async () => {
    const v = useVoiceStore()
    v.activeChannelId = 'lobby'
    const w = mountBar()
    await nextTick()
    await w.get('.vb.leave').trigger('click')
    const end = Date.now() + 12_000
    while (v.activeChannelId !== null && Date.now() < end) await new Promise((r) => setTimeout(r, 50))
    await flush()
    expect(played).toContain('leave')
    expect(v.activeChannelId).toBeNull()
    expect(v.error).toBe('Сервер не ответил')
    expect(w.get('.label').text()).toBe('Не в голосе')
    expect(w.find('.vb.leave').exists()).toBe(false)
  }, 15_000)

  it('narrow: a "more" button with a sheet whose rows close it before acting', async () => {
    narrow.value = true
    const v = useVoiceStore()
    v.activeChannelId = 'lobby'
    v.screenShareUnsupported = false
    const w = mountBar()
    await nextTick()
    expect(titles(w)).toEqual(['Выключить микрофон', 'Выключить звук', 'Ещё', 'Отключиться'])
    await w.get('.vb.more').trigger('click')
    await nextTick()
    const sheet = document.querySelector('.sheet') as HTMLElement
    expect(sheet.getAttribute('aria-label')).toBe('Голос')
    const rows = [...sheet.querySelectorAll('.sheet-row')].map((r) => r.textContent?.trim())
    expect(rows).toEqual(['Показать экран', 'Настройки голоса и экрана'])
    ;(sheet.querySelector('.sheet-row.settings') as HTMLElement).click()
    await nextTick()
    expect(document.querySelector('.sheet')).toBeNull()
    expect(v.screenSettingsOpen).toBe(true)
    // no screen row outside a channel
    v.activeChannelId = null
    await w.get('.vb.more').trigger('click')
    await nextTick()
    expect([...document.querySelectorAll('.sheet-row')].map((r) => r.textContent?.trim())).toEqual(['Настройки голоса и экрана'])
  })
})

describe('volume menu', () => {
  function mountMenu(userId = 'u2') {
    const w = mount(VolumeMenu, {
      props: { userId, username: 'Борис', x: 40, y: 60 },
      global: { plugins: [pinia] },
      attachTo: document.body,
    })
    wrappers.push(w)
    return w
  }
  const q = <T extends Element = HTMLElement>(sel: string) => document.querySelector(sel) as T
  const slide = async (value: number) => {
    const s = q<HTMLInputElement>('.vm-slider')
    s.value = String(value)
    s.dispatchEvent(new Event('input'))
    await nextTick()
  }

  it('100 % has reset disabled; 0 reads "выкл" and unmute returns to 100 %', async () => {
    const v = useVoiceStore()
    mountMenu()
    await nextTick()
    const menu = q('.volume-menu')
    expect(menu.parentElement).toBe(document.body)
    expect(menu.style.left).toBe('40px')
    expect(q('.vm-head').textContent).toBe('Борис')
    expect(q('.vm-value').textContent).toBe('100%')
    expect(q<HTMLButtonElement>('.vm-btn.reset').disabled).toBe(true)
    expect(q('.vm-slider').getAttribute('aria-label')).toBe('Громкость Борис')
    await slide(0)
    expect(q('.vm-value').textContent).toBe('выкл')
    expect(q('.vm-value').classList.contains('danger')).toBe(true)
    expect(q('.vm-btn.mute').textContent?.trim()).toBe('Включить')
    expect(q('.vm-btn.mute').classList.contains('active')).toBe(true)
    expect(v.volumeOf('u2')).toBe(0)
    expect(JSON.parse(localStorage.getItem('qox_user_volumes')!)).toEqual({ u2: 0 })
    q('.vm-btn.mute').click()
    await nextTick()
    expect(q('.vm-value').textContent).toBe('100%')
    expect(q('.vm-btn.mute').textContent?.trim()).toBe('Заглушить')
    expect(JSON.parse(localStorage.getItem('qox_user_volumes')!)).toEqual({})
  })

  it('amplifies above 100 %, resets to 1, and opens with the stored volume', async () => {
    const v = useVoiceStore()
    v.setVolumeFor('u2', 0.35)
    const w = mountMenu()
    await nextTick()
    expect(q('.vm-value').textContent).toBe('35%')
    expect(q<HTMLInputElement>('.vm-slider').value).toBe('35')
    await slide(150)
    expect(v.volumeOf('u2')).toBe(1.5)
    expect(q('.vm-value').textContent).toBe('150%')
    q('.vm-btn.reset').click()
    await nextTick()
    expect(v.volumeOf('u2')).toBe(1)
    expect(q<HTMLButtonElement>('.vm-btn.reset').disabled).toBe(true)
    expect(w.emitted('close')).toBeUndefined()
  })

  it('wide: a press outside closes it, a press inside does not; Escape closes it', async () => {
    const w = mountMenu()
    await nextTick()
    q('.vm-slider').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    expect(w.emitted('close')).toBeUndefined()
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    expect(w.emitted('close')).toHaveLength(1)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(2)
  })

  it('narrow: a bottom sheet over a veil; the veil and back navigation close it', async () => {
    narrow.value = true
    const w = mountMenu()
    await nextTick()
    expect(q('.volume-menu').classList.contains('sheet')).toBe(true)
    expect(q('.volume-menu').style.left).toBe('')
    // a press outside is no close in the narrow form: only the veil is
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    expect(w.emitted('close')).toBeUndefined()
    q('.vm-veil').click()
    expect(w.emitted('close')).toHaveLength(1)
    onBackNavigation()
    expect(w.emitted('close')).toHaveLength(2)
  })
})
