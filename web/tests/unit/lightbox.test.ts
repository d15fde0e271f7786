import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import ImageLightbox from '@/components/ImageLightbox.vue'
import MessageAttachments from '@/components/MessageAttachments.vue'
import { useDownloadsStore } from '@/stores/downloads'
import type { Attachment } from '@/lib/types'
import { layerDepth, onBackNavigation, resetLayers } from '@/lib/viewport'

// Downloads here never reach a server: fetch is the faked boundary.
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

const img = (over: Partial<Attachment> = {}): Attachment => ({
  id: 'i1', filename: 'cat.png', size: 2048, mimeType: 'image/png', url: 'http://files.test/cat.png', width: 800, height: 600, ...over,
})

let pinia: Pinia
let wrapper: VueWrapper<any> | null = null
beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  narrow.value = false
  resetLayers()
  document.body.innerHTML = ''
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await new Promise((r) => setTimeout(r, 0))
  await nextTick()
}

function viewer(a = img()) {
  wrapper = mount(ImageLightbox, { props: { attachment: a }, global: { plugins: [pinia] }, attachTo: document.body })
  return wrapper
}

describe('ImageLightbox', () => {
  it('shows the name, the image and a titled close button', () => {
    const w = viewer()
    expect(w.get('.name').text()).toBe('cat.png')
    expect(w.get('img').attributes('src')).toBe('http://files.test/cat.png')
    expect(w.get('button.close').attributes('title')).toBe('Закрыть (Esc)')
  })

  it.each<[string, string, number]>([
    ['the backdrop', '.lightbox', 1],
    ['the image', 'img', 0],
    ['the bar', '.bar', 0],
    ['the name', '.name', 0],
    ['the close button', 'button.close', 1],
  ])('a click on %s closes it %i time(s)', async (_n, sel, closes) => {
    const w = viewer()
    await w.get(sel).trigger('click')
    expect(w.emitted('close')?.length ?? 0).toBe(closes)
  })

  it.each<[string, boolean, number]>([
    ['wide: no back layer', false, 0],
    ['narrow: the system back action closes it', true, 1],
  ])('%s', async (_n, isNarrow, layers) => {
    narrow.value = isNarrow
    const w = viewer()
    expect(layerDepth()).toBe(layers)
    if (isNarrow) {
      onBackNavigation()
      expect(w.emitted('close')).toHaveLength(1)
    }
    w.unmount()
    wrapper = null
    expect(layerDepth()).toBe(0)
  })

  it('catches Escape on the document before other handlers and stops it there', async () => {
    const w = viewer()
    const later = vi.fn()
    document.addEventListener('keydown', later)
    const inField = document.createElement('input')
    document.body.appendChild(inField)
    inField.addEventListener('keydown', later)
    inField.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    expect(w.emitted('close')).toHaveLength(1)
    expect(later).not.toHaveBeenCalled()
    inField.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }))
    expect(later).toHaveBeenCalledTimes(2)
    document.removeEventListener('keydown', later)
    w.unmount()
    wrapper = null
    inField.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    expect(later).toHaveBeenCalledTimes(3)
  })

  it.each<[string, { active: boolean; percent: number | null; error: string | null } | null, string, string]>([
    ['idle', null, 'Скачать', 'icon'],
    ['running without a length', { active: true, percent: null, error: null }, 'Отменить скачивание', '…'],
    ['running at 42', { active: true, percent: 42, error: null }, 'Отменить скачивание', '42%'],
    ['failed', { active: false, percent: null, error: 'Файл больше не доступен' }, 'Файл больше не доступен', 'warn'],
  ])('download button %s: title %j, shows %j', (_n, st, title, shows) => {
    const d = useDownloadsStore()
    if (st) {
      vi.spyOn(d, 'isActive').mockImplementation(() => st.active)
      d.state = { i1: { percent: st.percent, error: st.error } }
    }
    const w = viewer()
    const b = w.get('button.dl')
    expect(b.attributes('title')).toBe(title)
    if (shows === 'icon') expect(b.find('svg.lucide-download').exists()).toBe(true)
    else if (shows === 'warn') expect(b.find('svg.lucide-triangle-alert').exists()).toBe(true)
    else expect(b.text()).toBe(shows)
  })

  it('the download button starts a download and a second click cancels it silently', async () => {
    vi.stubGlobal('fetch', vi.fn((_u: string, init?: RequestInit) => new Promise<Response>((_r, rej) => {
      init?.signal?.addEventListener('abort', () => rej(new DOMException('aborted', 'AbortError')))
    })))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const w = viewer()
    await w.get('button.dl').trigger('click')
    expect(w.get('button.dl').attributes('title')).toBe('Отменить скачивание')
    await w.get('button.dl').trigger('click')
    await flush()
    expect(w.get('button.dl').attributes('title')).toBe('Скачать')
    expect(useDownloadsStore().stateOf('i1')).toBeNull()
    expect(warn).not.toHaveBeenCalled()
  })
})

function attachments(list: Attachment[]) {
  wrapper = mount(MessageAttachments, { props: { attachments: list }, global: { plugins: [pinia] }, attachTo: document.body })
  return wrapper
}

describe('MessageAttachments', () => {
  it.each<[string, string, boolean]>([
    ['image/png', 'png', true],
    ['IMAGE/PNG', 'capital png', true],
    ['image/jpeg', 'jpeg', true],
    ['image/webp', 'webp', true],
    ['image/avif', 'avif', true],
    ['image/bmp', 'bmp', true],
    ['image/gif', 'gif', true],
    ['image/svg+xml', 'svg', false],
    ['application/pdf', 'pdf', false],
  ])('%s (%s) is a preview: %s', (mimeType, _n, preview) => {
    const w = attachments([img({ mimeType })])
    expect(w.find('button.img').exists()).toBe(preview)
    expect(w.find('button.file').exists()).toBe(!preview)
  })

  it.each<[number | null, number | null, Record<string, string>]>([
    [1200, 300, { width: '400px', 'aspect-ratio': '1200 / 300' }],
    [300, 600, { width: '150px', 'aspect-ratio': '300 / 600' }],
    [400, 300, { width: '400px' }],
    [null, null, { 'max-width': 'min(400px, 100%)', 'max-height': '300px' }],
    [500, null, { 'max-height': '300px' }],
  ])('an image of %s × %s gets a box %j', (width, height, expected) => {
    const w = attachments([img({ width, height })])
    const style = (w.get('button.img').element as HTMLElement).style
    for (const [k, v] of Object.entries(expected)) expect(style.getPropertyValue(k)).toBe(v)
    const i = w.get('img')
    expect(i.attributes('loading')).toBe('lazy')
    expect(i.attributes('decoding')).toBe('async')
  })

  it('a preview is titled for opening, emits "view" and opens the viewer over the window', async () => {
    const a = img()
    const w = attachments([a])
    const btn = w.get('button.img')
    expect(btn.attributes('title')).toBe('cat.png — открыть')
    await btn.trigger('click')
    expect(w.emitted('view')).toEqual([[a]])
    // the viewer's code loads on its first opening
    await vi.waitFor(() => expect(document.body.querySelector('.lightbox')).not.toBeNull())
    const box = document.body.querySelector('.lightbox') as HTMLElement
    expect(box.parentElement).toBe(document.body)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(document.body.querySelector('.lightbox')).toBeNull()
  })

  it('a file card: download with progress, then a 404 shows on the card with a danger border', async () => {
    let ctl!: ReadableStreamDefaultController<Uint8Array>
    const responses = [
      () => new Response(new ReadableStream<Uint8Array>({ start: (c) => { ctl = c } }), { headers: { 'Content-Length': '4096' } }),
      () => new Response('', { status: 404 }),
    ]
    vi.stubGlobal('fetch', vi.fn(async () => responses.shift()!()))
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const w = attachments([img({ id: 'f1', filename: 'data.csv', mimeType: 'text/csv', size: 4096 })])
    const card = () => w.get('button.file')
    expect(card().attributes('title')).toBe('Скачать data.csv')
    expect(card().find('small').text()).toBe('4 КБ')
    await card().trigger('click')
    await flush()
    expect(card().attributes('title')).toBe('Отменить скачивание')
    expect(card().find('small').text()).toBe('0% из 4 КБ')
    ctl.enqueue(new Uint8Array(1024))
    await flush()
    expect(card().find('small').text()).toBe('25% из 4 КБ')
    expect((card().get('.fill').element as HTMLElement).style.width).toBe('25%')
    expect(card().find('svg.lucide-x').exists()).toBe(true)
    ctl.enqueue(new Uint8Array(3072))
    ctl.close()
    await flush()
    expect(card().attributes('title')).toBe('Скачать data.csv')
    expect(card().find('small').text()).toBe('4 КБ')
    await card().trigger('click')
    await flush()
    expect(card().find('small.err').text()).toBe('Файл больше не доступен')
    expect(card().classes()).toContain('failed')
    expect(card().find('svg.lucide-triangle-alert').exists()).toBe(true)
  })

  it('without a length the card sweeps and says "скачивание…"', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response(new ReadableStream({ start: () => {} }))))
    const w = attachments([img({ id: 'f2', filename: 'x.bin', mimeType: 'application/octet-stream' })])
    await w.get('button.file').trigger('click')
    await flush()
    expect(w.get('button.file small').text()).toBe('скачивание…')
    expect(w.get('.fill').classes()).toContain('sweep')
  })
})
