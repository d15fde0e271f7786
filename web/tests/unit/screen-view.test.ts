// The screens area, its tiles and the stream diagnostics panel with the real voice store, in a browser
// page. The room module is mocked at its boundary (jsdom has no WebRTC): it records which video
// elements were bound to which screen.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import ScreenShareView from '@/components/ScreenShareView.vue'
import ScreenTile from '@/components/ScreenTile.vue'
import ScreenStats from '@/components/ScreenStats.vue'
import { screenAlarms, sendFlags } from '@/components/screen-stats'
import { useVoiceStore, type ScreenShareEntry } from '@/stores/voice'
import { defaultScreenSettings, exceedsSurfaceFps, BROWSER_CAPTURE_FPS_LIMIT } from '@/lib/screen-settings'
import { screenVolumes } from '@/lib/volumes'

const room = vi.hoisted(() => ({ bound: [] as string[], log: [] as string[], tracks: new Set<string>() }))
vi.mock('@/lib/livekit/index', () => ({
  attachScreenTrack: (key: string) => (room.log.push('attach ' + key), room.tracks.has(key)),
  detachScreenTrack: (key: string) => void room.log.push('detach ' + key),
  setVisibleScreens: () => {},
  setScreenAudioVolume: () => {},
  resetScreenStats: () => {},
  screenStats: async () => ({ send: null, recv: [] }),
}))

// no audio output in the test page: cues are dropped
vi.mock('@/lib/sounds', async (orig) => ({ ...(await orig<typeof import('@/lib/sounds')>()), playSound: async () => {} }))

let wrapper: VueWrapper<any> | null = null
const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0))
  await nextTick()
}
const entry = (userId: string, extra: Partial<ScreenShareEntry> = {}): ScreenShareEntry => ({
  userId, username: userId, isLocal: false, hasAudio: false, native: false, ...extra,
})

beforeEach(() => {
  localStorage.clear()
  screenVolumes.reload()
  room.log = []
  room.tracks = new Set(['ann', 'bob', 'me'])
  setActivePinia(createPinia())
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

async function view(shares: ScreenShareEntry[]) {
  const voice = useVoiceStore()
  voice.activeChannelId = 'v1'
  voice.screenShares = shares
  wrapper = mount(ScreenShareView, { attachTo: document.body })
  await flush()
  return voice
}

describe('ScreenShareView', () => {
  it('docked: a grid cell per share, names with «вы», visible while mounted', async () => {
    const voice = await view([entry('ann'), entry('me', { isLocal: true })])
    expect(wrapper!.get('.head .names').text()).toBe('ann, вы')
    expect(wrapper!.findAll('.grid .cell').map((c) => c.attributes('title'))).toEqual(['Развернуть экран ann', 'Развернуть экран «вы»'])
    expect(wrapper!.find('.handle').exists()).toBe(true)
    expect(wrapper!.get('section.screens').attributes('style')).toContain('height: 55%')
    expect(voice.isScreenPaused('ann')).toBe(false)
    wrapper!.unmount()
    wrapper = null
    expect(voice.isScreenPaused('ann')).toBe(true)
  })

  it('collapsed: one bar; "Смотреть" docks it', async () => {
    localStorage.setItem('qox_screens_layout', 'collapsed')
    const voice = await view([entry('ann'), entry('bob')])
    expect(wrapper!.get('.bar').text()).toContain('ann, bob — показ экрана')
    expect(voice.isScreenPaused('ann')).toBe(true)
    await wrapper!.get('.bar button.watch').trigger('click')
    expect(voice.screensLayout).toBe('docked')
    expect(wrapper!.find('.grid').exists()).toBe(true)
  })

  it('theater: the stage and a strip of the others; a thumbnail focuses; Escape docks; one share has no strip', async () => {
    const voice = await view([entry('ann'), entry('bob')])
    await wrapper!.findAll('.grid .cell')[1].trigger('click')
    expect(voice.screensLayout).toBe('theater')
    expect(wrapper!.find('.stage').exists()).toBe(true)
    const thumbs = wrapper!.findAll('.strip button.thumb')
    expect(thumbs.map((t) => t.attributes('title'))).toEqual(['Показать экран ann'])
    expect(thumbs[0].get('.badge.paused').text()).toBe('пауза')
    expect(wrapper!.get('.theater-btn').attributes('title')).toBe('Свернуть в врезку (Esc)')
    await thumbs[0].trigger('click')
    expect(voice.focusedUserId).toBe('ann')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flush()
    expect(voice.screensLayout).toBe('docked')

    voice.screenShares = [entry('ann')]
    await nextTick()
    await wrapper!.get('.theater-btn').trigger('click')
    expect(voice.screensLayout).toBe('theater')
    expect(wrapper!.find('.strip').exists()).toBe(false)
  })

  it('theater pointing at a share that ended shows the grid, not an empty stage', async () => {
    const voice = await view([entry('ann'), entry('bob')])
    voice.focusScreen('bob')
    voice.screenShares = [entry('ann')]
    await nextTick()
    expect(wrapper!.find('.stage').exists()).toBe(false)
    expect(wrapper!.findAll('.grid .cell').length).toBe(1)
  })

  it('header: the power warning and the settings only while sharing; the stats button opens the panel', async () => {
    const voice = await view([entry('me', { isLocal: true })])
    expect(wrapper!.find('.warn').exists()).toBe(false)
    voice.cpuConstrained = true
    voice.sharingScreen = true
    await nextTick()
    await wrapper!.get('.warn').trigger('click')
    expect(voice.screenSettingsOpen).toBe(true)
    expect(wrapper!.find('button[title="Настройки показа экрана"]').exists()).toBe(true)
    await wrapper!.get('.stats-btn').trigger('click')
    await flush()
    expect(voice.screenStatsOpen).toBe(true)
    expect(wrapper!.find('.stats').exists()).toBe(true)
    await wrapper!.get('.hide-btn').trigger('click')
    await flush()
    expect(voice.screenStatsOpen).toBe(false)
    expect(wrapper!.find('.bar').exists()).toBe(true)
    voice.sharingScreen = false
  })
})

describe('ScreenTile', () => {
  const tile = async (props: Record<string, unknown>) => {
    wrapper = mount(ScreenTile, { props: { username: 'Аня', ...props } as any, attachTo: document.body })
    await flush()
    return wrapper
  }

  it.each([
    ['own native share', { userId: 'me', native: true, isLocal: true, hasAudio: true }, { native: true, sound: false }],
    ['remote with sound', { userId: 'ann', hasAudio: true }, { native: false, sound: true }],
    ['remote without sound', { userId: 'ann' }, { native: false, sound: false }],
    ['thumbnail with sound', { userId: 'ann', hasAudio: true, thumb: true }, { native: false, sound: false }],
    ['own browser share', { userId: 'me', isLocal: true, hasAudio: true }, { native: false, sound: false }],
  ])('%s', async (_what, props, want) => {
    const w = await tile(props)
    expect(w.find('.gone.native').exists()).toBe(want.native)
    if (want.native) expect(w.get('.gone.native').text()).toBe('Вы показываете экран')
    expect(w.find('video').exists()).toBe(!want.native)
    expect(w.find('.vol-btn').exists()).toBe(want.sound)
    expect(room.log).toEqual(want.native ? [] : [`attach ${props.userId}`])
  })

  it('a screen with no track shows that the broadcast ended; a new user id rebinds the element', async () => {
    const w = await tile({ userId: 'gone' })
    expect(w.get('.gone').text()).toBe('Трансляция закончилась')
    await w.setProps({ userId: 'ann' })
    await flush()
    expect(room.log).toEqual(['attach gone', 'detach gone', 'attach ann'])
    expect(w.find('.gone').exists()).toBe(false)
  })

  it('the sound pop-up: slider, mute and reset; Escape closes it and is consumed', async () => {
    const voice = useVoiceStore()
    const w = await tile({ userId: 'ann', hasAudio: true })
    expect(w.get('.vol-btn').attributes('title')).toBe('Звук трансляции — 100%')
    await w.get('.vol-btn').trigger('click')
    expect(w.get('.vol-pop .reset').attributes('disabled')).toBeDefined()
    expect(w.get('input[type=range]').attributes('aria-label')).toBe('Громкость трансляции Аня')
    await w.get('input[type=range]').setValue('150')
    expect(voice.screenVolumeOf('ann')).toBe(1.5)
    expect(w.get('.vol-row b').text()).toBe('150%')
    await w.get('.vol-pop .mute').trigger('click')
    expect(voice.screenVolumeOf('ann')).toBe(0)
    expect(w.get('.vol-row b').text()).toBe('выкл')
    expect(w.get('.vol-btn').classes()).toContain('off')
    expect(w.get('.vol-btn').attributes('title')).toBe('Звук трансляции заглушён')
    expect(w.get('.vol-pop .mute').text()).toBe('Включить')
    await w.get('.vol-pop .reset').trigger('click')
    expect(voice.screenVolumeOf('ann')).toBe(1)

    const outer = vi.fn()
    document.addEventListener('keydown', outer)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    document.removeEventListener('keydown', outer)
    expect(w.find('.vol-pop').exists()).toBe(false)
    expect(outer).not.toHaveBeenCalled()
    // a press outside closes it too
    await w.get('.vol-btn').trigger('click')
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await nextTick()
    expect(w.find('.vol-pop').exists()).toBe(false)
  })
})

describe('ScreenStats', () => {
  const settings = { ...defaultScreenSettings(), fps: 60, codec: 'vp8' as const }
  const base = { codec: 'VP8', encoder: 'libvpx', fps: 30, sourceFps: 30, requestedFps: 30, surface: 'monitor' as const, limitation: 'none', upstreamPaused: false }

  it.each([
    ['nothing wrong', {}, false, false, []],
    ['paused', { upstreamPaused: true, fps: 0 }, false, false, ['paused']],
    ['codec swapped', { codec: 'H264' }, false, false, ['codec']],
    ['codec differs but a restart is pending', { codec: 'H264' }, true, false, []],
    ['over TCP', { transport: { protocol: 'TCP', localType: 'host', remoteType: 'host' } }, false, false, ['tcp']],
    ['browser capture limit: 60 asked, 40 captured from a monitor', { requestedFps: 60, sourceFps: 40, fps: 40 }, false, false, ['capture-limit']],
    ['50 of 60 captured is no drop', { requestedFps: 60, sourceFps: 50, fps: 50 }, false, false, []],
    ['the same drop in the desktop shell is a plain capture drop', { requestedFps: 60, sourceFps: 40, fps: 40 }, false, true, ['capture']],
    ['a capture at 0 fps in the desktop shell', { sourceFps: 0, fps: null }, false, true, ['capture']],
    ['a capture at 0 fps in the browser is no browser limit', { requestedFps: 60, sourceFps: 0, fps: 0 }, false, false, ['capture']],
    ['no capture figure yet', { sourceFps: null, fps: null }, false, true, []],
    ['encoder ceiling with nothing limiting (software)', { sourceFps: 30, fps: 20 }, false, false, ['software', 'encoder-ceiling']],
    ['encoder drops on the processor', { sourceFps: 30, fps: 20, limitation: 'cpu', encoder: 'ExternalEncoder' }, false, false, ['encoder']],
    // the native publisher: every codec is software there and it names no limitation
    ['the native encoder falls behind', { encoder: 'libvpx (vp8enc)', limitation: null, requestedFps: 15, sourceFps: 15, fps: 4 }, false, true, ['encoder']],
    ['the native encoder keeps up', { encoder: 'libvpx (vp8enc)', limitation: null, requestedFps: 15, sourceFps: 15, fps: 14 }, false, true, []],
  ])('%s', (_what, change, pending, desktop, kinds) => {
    const send = { ...base, ...change }
    const f = sendFlags(send, settings, pending, desktop, exceedsSurfaceFps)
    expect(screenAlarms(send, f, settings, BROWSER_CAPTURE_FPS_LIMIT).map((a) => a.kind)).toEqual(kinds)
  })

  it('the alarm texts carry the figures', () => {
    const send = { ...base, requestedFps: 60, sourceFps: 40, fps: 40 }
    const [a] = screenAlarms(send, sendFlags(send, settings, false, false, exceedsSurfaceFps), settings, BROWSER_CAPTURE_FPS_LIMIT)
    expect(a.text).toBe(
      ' Попросили 60 кадров, захват отдаёт 40. Источник — экран, а захват рабочего стола выше ~45 кадров не даёт: ни от разрешения, ни от кодека это не зависит. Больше даёт только показ вкладки браузера — на том же железе вкладка отдавала вдвое с лишним больше. ',
    )
  })

  it('renders "Собираем…", then a partial native sample with dashes, then the empty case', async () => {
    const voice = useVoiceStore()
    wrapper = mount(ScreenStats)
    expect(wrapper.text()).toContain('Собираем…')
    voice.screenStats = { send: { codec: 'vp8', width: 1920, height: 1080, sourceFps: 15, requestedFps: 15, surface: 'monitor' }, recv: [] }
    await nextTick()
    const rows = Object.fromEntries(wrapper.findAll('dt').map((dt) => [dt.text(), (dt.element.nextElementSibling as HTMLElement).textContent!.trim()]))
    expect(rows['Кодек']).toBe('vp8')
    expect(rows['Кодировщик']).toBe('—')
    expect(rows['Источник']).toBe('экран')
    expect(rows['В сеть']).toBe('1920×1080')
    expect(rows['Захват']).toBe('—')
    expect(rows['Битрейт']).toContain('— (цель —, потолок 6000)')
    expect(rows['Задержка']).toBe('—')
    expect(rows['Звук']).toBe('не передаётся')
    expect(wrapper.findAll('.alarm').length).toBe(0)
    // the native publisher's whole sample: the sent size apart from the captured one, its sound, its encoder falling behind
    voice.screenStats = {
      send: {
        codec: 'vp8', encoder: 'libvpx (vp8enc)', width: 1280, height: 720, fps: 4, sourceWidth: 1920, sourceHeight: 1080,
        sourceFps: 15, requestedFps: 15, surface: 'monitor', bitrateKbps: 900, targetKbps: 6000, audio: { bitrateKbps: 128, channels: 2 },
      },
      recv: [],
    }
    await nextTick()
    const native = Object.fromEntries(wrapper.findAll('dt').map((dt) => [dt.text(), (dt.element.nextElementSibling as HTMLElement).textContent!.trim()]))
    expect(native['Захват']).toBe('1920×1080')
    expect(native['В сеть']).toBe('1280×720')
    expect(native['Звук']).toBe('128 кбит/с, стерео')
    expect(native['Кадры']).toMatch(/захват 15\s*кодировщик 4/)
    expect(wrapper.get('.alarm[data-kind=encoder]').text()).toBe('Захват отдаёт 15 кадров, кодировщик выдаёт 4 — не справляется кодировщик, а не захват.')
    voice.screenStats = {
      send: null,
      recv: [{ identity: 'ann', name: 'Аня', codec: 'VP9', decoder: 'libvpx', width: 1280, height: 720, fps: 30, bitrateKbps: 2100, freezes: 1, freezeSeconds: 0.4, jitterMs: 3, packetsLost: 0, framesDropped: 2 }],
    }
    await nextTick()
    expect(wrapper.get('.recv h4').text()).toBe('Приём: Аня')
    expect(wrapper.get('.recv').text()).toContain('1280×720, 30 к/с')
    expect(wrapper.get('.recv').text()).toContain('1 раз, 0.4 с всего')
    voice.screenStats = { send: null, recv: [] }
    await nextTick()
    expect(wrapper.text()).toContain('Ни своей трансляции, ни чужих — измерять нечего.')
    await wrapper.get('button.close').trigger('click')
    expect(voice.screenStatsOpen).toBe(false)
  })
})
