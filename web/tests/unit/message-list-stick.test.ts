import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { socket } from '@/lib/realtime'
import MessageList from '@/components/MessageList.vue'
import { useMessagesStore } from '@/stores/messages'
import { useAuthStore } from '@/stores/auth'

// Real store and component. Two stand-ins where the test has no real one (happy-dom lays nothing
// out): heights come from 40 px per row plus what the case adds, and the size watcher is a
// stand-in ResizeObserver the test fires by hand when a size "changes".
const fire = (event: string, payload: unknown) => (socket.listeners(event) as ((p: unknown) => void)[]).forEach((l) => l(payload))
const msg = (id: string, sec: number) => ({
  id, channelId: 'c1', author: { id: 'u2', username: 'anna', displayName: 'Анна', avatarUrl: null }, content: `text ${id}`,
  createdAt: new Date(Date.UTC(2026, 0, 1, 12, 0, sec)).toISOString(), updatedAt: new Date(Date.UTC(2026, 0, 1, 12, 0, sec)).toISOString(),
  replyTo: null, attachments: [], reactions: [], mentions: [], pinned: false, pinnedAt: null,
})
const flush = async () => {
  for (let i = 0; i < 6; i++) await nextTick()
  await new Promise((r) => setTimeout(r, 0))
  for (let i = 0; i < 6; i++) await nextTick()
}

class StandInResizeObserver {
  static all: StandInResizeObserver[] = []
  observed = new Set<Element>()
  constructor(private cb: ResizeObserverCallback) {
    StandInResizeObserver.all.push(this)
  }
  observe(el: Element) {
    this.observed.add(el)
  }
  unobserve(el: Element) {
    this.observed.delete(el)
  }
  disconnect() {
    this.observed.clear()
  }
  // what the browser does after a layout in which a watched element changed size
  static resized(el: Element) {
    for (const o of StandInResizeObserver.all)
      if (o.observed.has(el)) o.cb([{ target: el } as unknown as ResizeObserverEntry], o as unknown as ResizeObserver)
  }
}

const ROW_PX = 40
let wrapper: VueWrapper<any> | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
  StandInResizeObserver.all = []
})

const pinia = createPinia()
async function mountAtBottom() {
  vi.stubGlobal('ResizeObserver', StandInResizeObserver)
  setActivePinia(pinia)
  const m = useMessagesStore()
  m.reset()
  m.connect()
  socket.disconnect()
  m.currentChannelId = 'c1'
  useAuthStore().user = { id: 'me', username: 'me' } as any
  for (let i = 0; i < 30; i++) fire('message:new', msg(`m${i}`, i))
  wrapper = mount(MessageList, { global: { plugins: [pinia] }, attachTo: document.body })
  await flush()
  const el = wrapper.find('.mlist').element as HTMLElement
  const content = wrapper.find('.mcontent').element as HTMLElement
  const layout = { extra: 0, view: 400, top: 0 }
  const height = () => el.querySelectorAll('.msg').length * ROW_PX + layout.extra
  Object.defineProperty(el, 'scrollHeight', { configurable: true, get: height })
  Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => layout.view })
  Object.defineProperty(el, 'scrollTop', {
    configurable: true,
    get: () => layout.top,
    set: (v: number) => (layout.top = Math.max(0, Math.min(v, height() - layout.view))),
  })
  el.scrollTop = height()
  el.dispatchEvent(new Event('scroll'))
  await flush()
  return { el, content, layout, fromBottom: () => height() - layout.view - layout.top }
}

describe('MessageList stays at the bottom while sizes change (stand-in size watcher)', () => {
  const cases = [
    { what: 'a row grows (an image has loaded)', watched: 'content', change: (l: { extra: number; view: number }) => (l.extra += 300) },
    { what: 'the view shrinks (a taller composer)', watched: 'scroller', change: (l: { extra: number; view: number }) => (l.view -= 120) },
  ] as const
  for (const c of cases) {
    it(`${c.what}: a view at the bottom is taken back there`, async () => {
      const { el, content, layout, fromBottom } = await mountAtBottom()
      expect(fromBottom()).toBe(0)
      c.change(layout)
      expect(fromBottom()).toBeGreaterThan(0)
      StandInResizeObserver.resized(c.watched === 'content' ? content : el)
      await flush()
      expect(fromBottom()).toBe(0)
    })
  }

  it('a view scrolled up to read stays where it is when a row grows', async () => {
    const { el, content, layout, fromBottom } = await mountAtBottom()
    el.scrollTop = 200
    el.dispatchEvent(new Event('scroll'))
    await flush()
    layout.extra += 300
    StandInResizeObserver.resized(content)
    await flush()
    expect(el.scrollTop).toBe(200)
    expect(fromBottom()).toBeGreaterThan(300)
  })
})
