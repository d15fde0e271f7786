import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { socket } from '@/lib/realtime'
import MessageList from '@/components/MessageList.vue'
import { useMessagesStore } from '@/stores/messages'
import { useAuthStore } from '@/stores/auth'

// Real store and component. Two stand-ins where the test has no real one: the history request is
// answered by a stubbed fetch (no chat server takes part), and the list's heights come from a
// fixed 40 px per row (happy-dom lays nothing out). Animation frames run one at a time, by hand.
const fire = (event: string, payload: unknown) => (socket.listeners(event) as ((p: unknown) => void)[]).forEach((l) => l(payload))
const when = (sec: number) => new Date(Date.UTC(2026, 0, 1, 12, 0, 0) + sec * 1000).toISOString()
const msg = (id: string, sec: number, extra: Record<string, unknown> = {}) => ({
  id, channelId: 'c1', author: { id: 'u2', username: 'anna', displayName: 'Анна', avatarUrl: null }, content: `text ${id}`,
  createdAt: when(sec), updatedAt: when(sec), replyTo: null, attachments: [], reactions: [], mentions: [], pinned: false, pinnedAt: null, ...extra,
})
const flush = async () => {
  for (let i = 0; i < 6; i++) await nextTick()
  await new Promise((r) => setTimeout(r, 0))
  for (let i = 0; i < 6; i++) await nextTick()
}

const ROW_PX = 40
const VIEW_PX = 400
let frames: FrameRequestCallback[] = []
let wrapper: VueWrapper<any> | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
  frames = []
})

const pinia = createPinia()
// a channel whose newest 40 messages are in the list and whose next older page, `older`, the
// server gives when asked (ids o00…o49, oldest first); `last` marks it as the channel's first page
async function mountWithOlder(older: ReturnType<typeof msg>[], last = true) {
  setActivePinia(pinia)
  const m = useMessagesStore()
  m.reset()
  m.connect()
  socket.disconnect()
  m.currentChannelId = 'c1'
  useAuthStore().user = { id: 'me', username: 'me' } as any
  for (let i = 0; i < 40; i++) fire('message:new', msg(`n${String(i).padStart(2, '0')}`, 1000 + i * 10))
  m.windows.get('c1')!.older = 'n00'
  const asked: string[] = []
  vi.stubGlobal('fetch', async (url: string) => {
    asked.push(url)
    return new Response(JSON.stringify({ messages: older, nextCursor: last ? null : older[0].id, nextNewerCursor: null }), { status: 200 })
  })
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
  vi.stubGlobal('cancelAnimationFrame', (n: number) => {
    if (frames[n - 1]) frames[n - 1] = () => {}
  })
  wrapper = mount(MessageList, { global: { plugins: [pinia] }, attachTo: document.body })
  await flush()
  // the layout stand-in: every row is ROW_PX high, the start block 100 px, the view VIEW_PX
  const el = wrapper.find('.mlist').element as HTMLElement
  let top = 0
  const height = () => el.querySelectorAll('.msg').length * ROW_PX + (el.querySelector('.m-start') ? 100 : 0)
  Object.defineProperty(el, 'scrollHeight', { configurable: true, get: height })
  Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => VIEW_PX })
  Object.defineProperty(el, 'scrollTop', { configurable: true, get: () => top, set: (v: number) => (top = Math.max(0, Math.min(v, height() - VIEW_PX))) })
  return { m, el, asked, fromBottom: () => height() - top }
}
const shown = () => wrapper!.findAll('.msg').map((r) => r.attributes('data-msg-id'))
async function runFrame() {
  const queued = frames
  frames = []
  for (const f of queued) f(performance.now())
  await flush()
}
const page = Array.from({ length: 50 }, (_, i) => msg(`o${String(i).padStart(2, '0')}`, i * 10))
const newest = Array.from({ length: 40 }, (_, i) => `n${String(i).padStart(2, '0')}`)

describe('MessageList staged older pages', () => {
  it('an older page comes in over several frames, the rows next to the view first, and the view keeps its distance from the bottom', async () => {
    const { el, asked, fromBottom } = await mountWithOlder(page)
    // 1,600 px of rows: at the bottom the view is three screens from the top, not yet within them
    el.scrollTop = 5000
    await wrapper!.find('.mlist').trigger('scroll')
    await flush()
    expect(el.scrollTop).toBe(3 * VIEW_PX)
    expect(asked.length).toBe(0)
    // within three screens of the top: the page is asked for before the view gets there
    el.scrollTop = 3 * VIEW_PX - 20
    await wrapper!.find('.mlist').trigger('scroll')
    await flush()
    expect(asked.length).toBe(1)
    expect(asked[0]).toContain('before=n00')
    // the page is in the store, none of its rows is mounted yet, and the view has not moved
    expect(useMessagesStore().messages.length).toBe(90)
    expect(shown()).toEqual(newest)
    const held = fromBottom()
    const counts: number[] = []
    for (let i = 0; i < 100 && frames.length && counts.at(-1) !== 90; i++) {
      await runFrame()
      const ids = shown()
      counts.push(ids.length)
      // each step adds the newest of the waiting rows right above the shown ones
      const from = 50 - (ids.length - 40)
      expect(ids).toEqual([...page.slice(from).map((x) => x.id), ...newest])
      expect(fromBottom()).toBe(held)
      // the channel's start block comes with the last rows, not before
      expect(wrapper!.find('.m-start').exists()).toBe(ids.length === 90)
      // the block that took the step's rows is laid out although out of view, so it gets its real height
      expect(wrapper!.find('.mchunk').classes()).toContain('fresh')
      expect(wrapper!.find('.mchunk').find('.msg').attributes('data-msg-id')).toBe(ids[0])
    }
    // two frames after the last step the blocks go back to being skipped out of view
    await runFrame()
    await runFrame()
    expect(wrapper!.findAll('.mchunk.fresh').length).toBe(0)
    expect(counts.length).toBeGreaterThan(1)
    expect(counts.at(-1)).toBe(90)
    expect(el.scrollTop).toBe(3 * VIEW_PX - 20 + 50 * ROW_PX + 100)
    // no further page: the channel's first message is in
    expect(asked.length).toBe(1)
  })

  it('when the last step leaves the view near the top, the next older page is asked for at once', async () => {
    const { el, asked } = await mountWithOlder(page.slice(30), false)
    el.scrollTop = 0
    await wrapper!.find('.mlist').trigger('scroll')
    await flush()
    expect(asked.length).toBe(1)
    for (let i = 0; i < 100 && frames.length && asked.length === 1; i++) await runFrame()
    // 20 rows of 40 px above a view at the top leave it 800 px down: still within three screens
    expect(shown().length).toBe(60)
    expect(el.scrollTop).toBe(800)
    expect(asked.length).toBe(2)
    expect(asked[1]).toContain('before=o30')
  })

  it('older pages fill the top block up to 25 rows, then new blocks in front of it; the blocks below keep their rows', async () => {
    const first = page.slice(30)
    const second = Array.from({ length: 40 }, (_, i) => msg(`p${String(i).padStart(2, '0')}`, -1000 + i * 10))
    const { el, asked } = await mountWithOlder(first, false)
    vi.stubGlobal('fetch', async (url: string) => {
      asked.push(url)
      const body = url.includes('before=n00') ? { messages: first, nextCursor: 'o30', nextNewerCursor: null } : { messages: second, nextCursor: null, nextNewerCursor: null }
      return new Response(JSON.stringify(body), { status: 200 })
    })
    const blocks = () => wrapper!.findAll('.mchunk').map((c) => c.findAll('.msg').map((r) => r.attributes('data-msg-id')!))
    const ids = (from: string, n: number, to: number) => Array.from({ length: to - n + 1 }, (_, i) => `${from}${String(n + i).padStart(2, '0')}`)
    const below = blocks()
    expect(below).toEqual([ids('n', 0, 24), ids('n', 25, 39)])
    el.scrollTop = 0
    await wrapper!.find('.mlist').trigger('scroll')
    await flush()
    for (let i = 0; i < 200 && frames.length && shown().length < 100; i++) {
      await runFrame()
      const b = blocks()
      // every step: no block over 25 rows, the rows in list order, the blocks below untouched
      expect(b.every((rs) => rs.length > 0 && rs.length <= 25)).toBe(true)
      expect(b.flat()).toEqual(shown())
      expect(b.slice(-2)).toEqual(below)
    }
    expect(asked.map((u) => u.match(/before=(\w+)/)?.[1])).toEqual(['n00', 'o30'])
    expect(blocks()).toEqual([ids('p', 0, 9), ids('p', 10, 34), [...ids('p', 35, 39), ...ids('o', 30, 49)], ...below])
  })

  it('a jump to a row that is still waiting brings every waiting row in at once and highlights it', async () => {
    const { el, m } = await mountWithOlder(page)
    el.scrollTop = 100
    await wrapper!.find('.mlist').trigger('scroll')
    await flush()
    await runFrame()
    const partly = shown().length
    expect(partly).toBeGreaterThan(40)
    expect(partly).toBeLessThan(90)
    Element.prototype.scrollIntoView ??= () => {}
    await m.jumpToMessage('c1', 'o03')
    await flush()
    expect(shown().length).toBe(90)
    expect(wrapper!.find('.msg[data-msg-id="o03"]').classes()).toContain('hl')
    // nothing is left to step through
    await runFrame()
    expect(shown().length).toBe(90)
  })
})
